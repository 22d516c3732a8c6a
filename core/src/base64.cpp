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
  out.reserve(out.size() + text.size() / 4 * 3);
  int quad = 0, pads = 0;
  uint32_t left = 0;
  size_t data_chars = 0;
  for (unsigned char ch : text) {
    if (ch == '=') {
      if (quad >= 2 && quad + ++pads >= 4) return;  // complete padding: ignore the rest
      continue;
    }
    uint8_t v = kTable[ch];
    if (v == 0xff) continue;
    ++data_chars;
    pads = 0;
    switch (quad) {
      case 0: quad = 1; left = v; break;
      case 1: quad = 2; out.push_back(char((left << 2) | (v >> 4))); left = v & 0x0f; break;
      case 2: quad = 3; out.push_back(char((left << 4) | (v >> 2))); left = v & 0x03; break;
      case 3: quad = 0; out.push_back(char((left << 6) | v)); left = 0; break;
    }
  }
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
