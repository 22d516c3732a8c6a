#include "kelvor/token.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "kelvor/base64.hpp"

namespace kelvor::token {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const EVP_CIPHER* cipher_for(std::string_view key) {
  switch (key.size()) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
  }
  throw std::invalid_argument("Incorrect AES key length (" + std::to_string(key.size()) + " bytes)");
}

Ctx make_ctx(std::string_view key, const unsigned char* nonce, bool encrypt) {
  const EVP_CIPHER* cipher = cipher_for(key);
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::bad_alloc();
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  if (init(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) != 1 ||
      init(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nonce) != 1)
    throw std::runtime_error("AES-GCM initialisation failed");
  return ctx;
}

// OpenSSL takes int lengths; feed large payloads in slices.
constexpr size_t kSlice = size_t(1) << 30;

}  // namespace

const Key& default_key() {
  static const Key key = [] {
    constexpr char text[] = "Xq7Rb2LmWv9TzK4pHs1NcYe8UfJa3GdQ";
    Key k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(text[i]);
    return k;
  }();
  return key;
}

Key key_from_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() != 64) throw std::invalid_argument("KELVOR_BUILD_KEY must be 64 hexadecimal digits");
  Key k{};
  for (size_t i = 0; i < 32; ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) throw std::invalid_argument("KELVOR_BUILD_KEY must be 64 hexadecimal digits");
    k[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return k;
}

Key key_from_environment() {
  const char* v = std::getenv("KELVOR_BUILD_KEY");
  return (v && *v) ? key_from_hex(v) : default_key();
}

void seal_into(std::string_view plaintext, std::string_view key, std::string& out) {
  out.clear();
  seal_append(plaintext, key, out);
}

// Encrypts and encodes in slices that stay in cache, straight into `out`, so
// no sealed copy of the whole payload is ever held. The Base64 of the first
// 33 sealed bytes (nonce, tag and the first ciphertext byte: 44 characters)
// is written last, once the tag is known.
void seal_append(std::string_view plaintext, std::string_view key, std::string& out) {
  cipher_for(key);  // refuse a bad key before drawing randomness
  unsigned char head[kNonceSize + kTagSize + 1];
  if (RAND_bytes(head, int(kNonceSize)) != 1) throw std::runtime_error("no randomness for the nonce");
  Ctx ctx = make_ctx(key, head, true);
  const auto* in = reinterpret_cast<const unsigned char*>(plaintext.data());
  const size_t n = plaintext.size();
  const size_t start = out.size();
  out.resize(start + base64::encoded_size(kNonceSize + kTagSize + n));
  char* text = out.data() + start + 44;
  auto encrypt = [&](const unsigned char* from, size_t len, unsigned char* to) {
    int outl = 0;
    if (EVP_EncryptUpdate(ctx.get(), to, &outl, from, int(len)) != 1) throw std::runtime_error("AES-GCM encryption failed");
  };
  if (n > 0) encrypt(in, 1, head + kNonceSize + kTagSize);
  constexpr size_t kStep = 3 * 8192;  // a multiple of 3: every slice but the last encodes without padding
  unsigned char slice[kStep];
  for (size_t done = n > 0 ? 1 : 0; done < n;) {
    const size_t len = std::min(kStep, n - done);
    encrypt(in + done, len, slice);
    base64::encode_to(slice, len, text);
    text += base64::encoded_size(len);
    done += len;
  }
  int fin = 0;
  unsigned char none[16];  // GCM writes nothing at the end
  if (EVP_EncryptFinal_ex(ctx.get(), none, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), head + kNonceSize) != 1)
    throw std::runtime_error("AES-GCM encryption failed");
  base64::encode_to(head, n > 0 ? sizeof head : kNonceSize + kTagSize, out.data() + start);
}

std::string seal(std::string_view plaintext, std::string_view key) {
  std::string out;
  seal_into(plaintext, key, out);
  return out;
}

// Decodes into `out` and decrypts there in place, so the sealed bytes are
// never held beside the plaintext; nothing of `out` is handed out unless the
// tag matches.
void open_into(std::string_view token, std::string_view key, std::string& out) {
  out.clear();
  base64::decode_append(token, out);
  cipher_for(key);
  if (out.empty()) throw OpenError("Nonce cannot be empty");
  if (out.size() < kNonceSize + kTagSize) {
    out.clear();
    throw OpenError("MAC check failed");
  }
  unsigned char head[kNonceSize + kTagSize];
  std::memcpy(head, out.data(), sizeof head);
  Ctx ctx = make_ctx(key, head, false);
  const size_t n = out.size() - sizeof head;
  auto* text = reinterpret_cast<unsigned char*>(out.data()) + sizeof head;
  size_t done = 0;
  while (done < n) {
    size_t step = std::min(kSlice, n - done);
    int outl = 0;
    if (EVP_DecryptUpdate(ctx.get(), text + done, &outl, text + done, int(step)) != 1) {
      out.clear();
      throw OpenError("MAC check failed");
    }
    done += step;
  }
  int fin = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), head + kNonceSize) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), text + done, &fin) != 1) {
    out.clear();  // never hand out unverified plaintext
    throw OpenError("MAC check failed");
  }
  out.erase(0, sizeof head);
}

std::string open(std::string_view token, std::string_view key) {
  std::string plain;
  open_into(token, key, plain);
  return plain;
}

}  // namespace kelvor::token
