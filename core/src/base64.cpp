#include "kelvor/base64.hpp"

#include <array>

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

}  // namespace

void encode_append(std::string_view data, std::string& out) {
  size_t start = out.size();
  out.resize(start + encoded_size(data.size()));
  char* o = out.data() + start;
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t n = data.size(), i = 0;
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

std::string encode(std::string_view data) {
  std::string out;
  encode_append(data, out);
  return out;
}

void decode_append(std::string_view text, std::string& out) {
  const size_t base = out.size();
  out.resize(base + text.size() / 4 * 3 + 3);  // room for every quad and a partial one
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
      // Fast path: whole quads of alphabet characters, three bytes at a time.
      while (i + 4 <= n) {
        uint8_t a = kTable[p[i]], b = kTable[p[i + 1]], c = kTable[p[i + 2]], d = kTable[p[i + 3]];
        if ((a | b | c | d) & 0x80) break;
        uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | d;
        dst[0] = char(v >> 16);
        dst[1] = char(v >> 8);
        dst[2] = char(v);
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
