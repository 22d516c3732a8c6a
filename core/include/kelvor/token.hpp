#pragma once
// Payload tokens: AES-256-GCM sealed bytes, Base64 encoded.
//   token = base64( nonce[16] | tag[16] | ciphertext[N] ),  N = plaintext size
// No associated data; a fresh random nonce per token.
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvor::token {

using Key = std::array<uint8_t, 32>;

// The key both sides hold unless KELVOR_BUILD_KEY says otherwise.
const Key& default_key();

// Parses 64 hexadecimal digits; throws std::invalid_argument otherwise.
Key key_from_hex(std::string_view hex);

// The key for network traffic: KELVOR_BUILD_KEY when set, else the default.
Key key_from_environment();

// A token that does not open: bad Base64, wrong key, altered or cut short.
struct OpenError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

constexpr size_t kNonceSize = 16;
constexpr size_t kTagSize = 16;

// Seals `plaintext`; the key may be 16, 24 or 32 bytes (AES-128/192/256).
std::string seal(std::string_view plaintext, std::string_view key);
inline std::string seal(std::string_view plaintext, const Key& key) {
  return seal(plaintext, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}
// Seals into `out` (cleared first), reusing its capacity across calls.
void seal_into(std::string_view plaintext, std::string_view key, std::string& out);
// Appends the token to `out`, so a caller can wrap it without another copy.
void seal_append(std::string_view plaintext, std::string_view key, std::string& out);

// Opens a token and returns the plaintext.
std::string open(std::string_view token, std::string_view key);
// Opens into `out` (cleared first), reusing its capacity; the token is
// decoded and decrypted in place there, with no second buffer.
void open_into(std::string_view token, std::string_view key, std::string& out);
inline std::string open(std::string_view token, const Key& key) {
  return open(token, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

}  // namespace kelvor::token
