#include "kelvor/base64.hpp"

#include "base64_simd.hpp"

#include <array>
#include <cstring>

namespace kelvor::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 0xff;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

// Two output characters for every 12-bit group: the encoder does two lookups
// per three input bytes instead of four.
struct PairTable {
  uint16_t pair[4096];
};
constexpr PairTable make_pairs() {
  PairTable t{};
  for (int i = 0; i < 4096; ++i) {
    // Stored so that a little-endian 16-bit write puts the first character first.
    t.pair[i] = uint16_t(uint8_t(kAlphabet[i >> 6]) | (uint16_t(uint8_t(kAlphabet[i & 63])) << 8));
  }
  return t;
}
constexpr PairTable kPairs = make_pairs();

// Each character's six bits already shifted to their place in a 24-bit group,
// one table per position; a character outside the alphabet sets the top bit.
struct QuadTables {
  uint32_t at[4][256];
};
constexpr QuadTables make_quads() {
  QuadTables t{};
  for (int k = 0; k < 4; ++k)
    for (int c = 0; c < 256; ++c)
      t.at[k][c] = kTable[c] == 0xff ? 0x80000000u : uint32_t(kTable[c]) << (6 * (3 - k));
  return t;
}
constexpr QuadTables kQuads = make_quads();

inline uint64_t load_be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

}  // namespace

void encode_to(const void* data, size_t n, char* o) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t i = 0;
  if (simd::available()) {
    i = simd::encode_blocks(p, n, o);
    o += i / 3 * 4;
  }
  // Six input bytes (read as one 8-byte load) give eight characters.
  for (; i + 8 <= n; i += 6) {
    uint64_t v = load_be64(p + i) >> 16;
    uint16_t c[4] = {kPairs.pair[(v >> 36) & 4095], kPairs.pair[(v >> 24) & 4095], kPairs.pair[(v >> 12) & 4095],
                     kPairs.pair[v & 4095]};
    std::memcpy(o, c, 8);
    o += 8;
  }
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  if (size_t rest = n - i) {
    uint32_t v = uint32_t(p[i]) << 16;
    if (rest == 2) v |= uint32_t(p[i + 1]) << 8;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
}

void encode_append(std::string_view data, std::string& out) {
  size_t start = out.size();
  out.resize(start + encoded_size(data.size()));
  encode_to(data.data(), data.size(), out.data() + start);
}

std::string encode(std::string_view data) {
  std::string out;
  encode_append(data, out);
  return out;
}

void decode_append(std::string_view text, std::string& out) {
  const size_t base = out.size();
  out.resize(base + text.size() / 4 * 3 + 12);  // every quad, a partial one, and the fast paths' spare bytes
  char* dst = out.data() + base;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  int quad = 0, pads = 0;
  uint32_t left = 0;
  size_t data_chars = 0;
  auto finish = [&] { out.resize(size_t(dst - out.data())); };
  while (i < n) {
    if (quad == 0) {
      // Fast paths: blocks of 32 alphabet characters, then whole quads.
      if (simd::available()) {
        size_t used = simd::decode_blocks(p + i, n - i, dst);
        i += used;
        dst += used / 4 * 3;
        data_chars += used;
      }
      while (i + 4 <= n) {
        uint32_t v = kQuads.at[0][p[i]] | kQuads.at[1][p[i + 1]] | kQuads.at[2][p[i + 2]] | kQuads.at[3][p[i + 3]];
        if (v & 0x80000000u) break;
        const uint32_t w = __builtin_bswap32(v << 8);  // the three bytes first; the fourth is overwritten next
        std::memcpy(dst, &w, 4);
        dst += 3;
        i += 4;
        data_chars += 4;
      }
      if (i >= n) break;
    }
    const uint8_t ch = p[i++];
    if (ch == '=') {
      if (quad >= 2 && quad + ++pads >= 4) return finish();  // complete padding: ignore the rest
      continue;
    }
    uint8_t v = kTable[ch];
    if (v == 0xff) continue;
    ++data_chars;
    pads = 0;
    switch (quad) {
      case 0: quad = 1; left = v; break;
      case 1: quad = 2; *dst++ = char((left << 2) | (v >> 4)); left = v & 0x0f; break;
      case 2: quad = 3; *dst++ = char((left << 4) | (v >> 2)); left = v & 0x03; break;
      case 3: quad = 0; *dst++ = char((left << 6) | v); left = 0; break;
    }
  }
  finish();
  if (quad == 1)
    throw DecodeError("Invalid base64-encoded string: number of data characters (" + std::to_string(data_chars) +
                      ") cannot be 1 more than a multiple of 4");
  if (quad != 0) throw DecodeError("Incorrect padding");
}

std::string decode(std::string_view text) {
  std::string out;
  decode_append(text, out);
  return out;
}

}  // namespace kelvor::base64
