#include "kelvor/json_writer.hpp"

namespace kelvor::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// `unit` must fit in 16 bits; only four hex digits are written.
void append_u_escape(std::string& out, uint32_t unit) {
  char buf[6] = {'\\', 'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15], kHex[unit & 15]};
  out.append(buf, 6);
}

bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence starting at s[i] (strict, as Python's
// decoder: no overlong forms, no encoded surrogates, nothing above U+10FFFF),
// or 0 when the byte there does not start one. Stores the code point.
size_t decode_one(std::string_view s, size_t i, uint32_t& cp) {
  // `i` must be below s.size(); `left` counts the bytes from `i` onward.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const size_t left = s.size() - i;
  unsigned char c = p[0];
  // Lead bytes 0xC0 and 0xC1 would only give overlong forms, so the range starts at 0xC2.
  if (c >= 0xC2 && c <= 0xDF) {
    if (left < 2 || !is_cont(p[1])) return 0;
    cp = (uint32_t(c & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !is_cont(p[1]) || !is_cont(p[2])) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && p[1] > 0x9F) return 0;  // UTF-16 surrogate
    cp = (uint32_t(c & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !is_cont(p[1]) || !is_cont(p[2]) || !is_cont(p[3])) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && p[1] > 0x8F) return 0;  // above U+10FFFF
    cp = (uint32_t(c & 0x07) << 18) | (uint32_t(p[1] & 0x3F) << 12) | (uint32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    return 4;
  }
  // Stray continuation bytes, 0xF5 and above, and the other bytes left here start no sequence.
  return 0;
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          // DEL is escaped as well, so the output holds only printable ASCII.
          if (c < 0x20 || c == 0x7F) {  // outside printable ASCII
            append_u_escape(out, c);
          } else {
            out.push_back(char(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = decode_one(s, i, cp);
    if (n == 0) {
      append_u_escape(out, 0xDC00 + c);  // surrogateescape
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_u_escape(out, 0xD800 + (cp >> 10));
      append_u_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
    i += n;
  }
  out.push_back('"');
}

// Returns the buffer after the key and ": ", so the value must be appended before the next member
// is started.
std::string& ObjectWriter::member(std::string_view key) {
  if (!first_) out_ += ", ";
  first_ = false;
  append_string(out_, key);
  out_ += ": ";
  return out_;
}

ObjectWriter& ObjectWriter::string(std::string_view key, std::string_view value) {
  append_string(member(key), value);
  return *this;
}

ObjectWriter& ObjectWriter::integer(std::string_view key, int64_t value) {
  member(key) += std::to_string(value);
  return *this;
}

// `json` is appended as given, so it must already be valid JSON.
ObjectWriter& ObjectWriter::raw(std::string_view key, std::string_view json) {
  member(key).append(json);
  return *this;
}

}  // namespace kelvor::json
