#include "kelvor/json_string.hpp"

#include <cstdint>

namespace kelvor::json {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits after "\u" at s[i].
uint32_t read_unit(std::string_view s, size_t i) {
  if (i + 4 > s.size()) throw BadString("a \\u escape is cut short");
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = hex_value(s[i + k]);
    if (h < 0) throw BadString("a \\u escape holds a non-hexadecimal digit");
    // Digits are read most significant first: "00e9" gives 0xe9.
    v = v << 4 | uint32_t(h);
  }
  return v;
}

// `cp` must not exceed 0x10FFFF. Units below 0x10000 and joined pairs both stay within that range.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | cp >> 6));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | cp >> 12));
    out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | cp >> 18));
    out.push_back(char(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string decode_string(std::string_view lit) {
  if (lit.size() < 2 || lit.front() != '"' || lit.back() != '"') throw BadString("not a JSON string");
  std::string_view s = lit.substr(1, lit.size() - 2);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c != '\\') {
      out.push_back(c);  // the parser has checked the document is UTF-8
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) throw BadString("a string ends in a backslash");
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case '"': out.push_back('"'); continue;
      case '\\': out.push_back('\\'); continue;
      case '/': out.push_back('/'); continue;
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'u': break;
      default: throw BadString("an unknown escape in a string");
    }
    // `i` was already moved past the backslash and the 'u'.
    uint32_t unit = read_unit(s, i);
    i += 4;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
      uint32_t low = read_unit(s, i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 6;
        continue;
      }
    }
    if (unit >= 0xDC80 && unit <= 0xDCFF) {
      out.push_back(char(unit - 0xDC00));
      continue;
    }
    // This is also reached by a high surrogate whose next escape is not a low surrogate.
    if (unit >= 0xD800 && unit <= 0xDFFF) throw BadString("a lone surrogate that stands for no byte");
    append_utf8(out, unit);
  }
  return out;
}

}  // namespace kelvor::json
