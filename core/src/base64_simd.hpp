#pragma once
// AVX2 kernels for the bulk of Base64 work; the scalar code in base64.cpp
// handles the rest (and everything on processors without AVX2).
#include <cstddef>
#include <cstdint>

namespace kelvor::base64::simd {

// True when the running processor has AVX2.
bool available();

// Encodes whole 24-byte blocks while at least 28 input bytes remain (the loads
// read 4 bytes ahead). Returns the input bytes consumed; writes 4/3 as many.
size_t encode_blocks(const uint8_t* in, size_t n, char* out);

// Decodes whole 32-character blocks of alphabet characters, stopping before
// the first block holding anything else ('=', white space, junk). Returns the
// characters consumed; writes 3/4 as many bytes, and may write up to 8 bytes
// past them (the caller leaves that room).
size_t decode_blocks(const uint8_t* in, size_t n, char* out);

}  // namespace kelvor::base64::simd
