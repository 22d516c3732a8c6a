#pragma once
// Standard Base64 (RFC 4648 alphabet, padded, no line breaks).
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvor::base64 {

// Thrown for input that cannot be decoded (Python: binascii.Error, a ValueError).
struct DecodeError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

inline size_t encoded_size(size_t n) { return 4 * ((n + 2) / 3); }

// Writes the encoding of `data` (encoded_size(n) characters) to `out`.
void encode_to(const void* data, size_t n, char* out);
// Appends the encoding of `data` to `out`.
void encode_append(std::string_view data, std::string& out);
std::string encode(std::string_view data);

// Lenient decoding exactly like Python's base64.b64decode(validate=False):
// characters outside the alphabet are skipped, a complete padding sequence
// ends the input, and a missing pad is "Incorrect padding".
void decode_append(std::string_view text, std::string& out);
std::string decode(std::string_view text);

}  // namespace kelvor::base64
