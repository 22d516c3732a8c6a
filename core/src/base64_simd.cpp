// Vectorised Base64 after Muła and Lemire, "Faster Base64 Encoding and
// Decoding using AVX2 Instructions" (ACM TWEB, 2018).
#include "base64_simd.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace kelvor::base64::simd {

// The CPU check runs once, on the first call; later calls return the cached result.
bool available() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

namespace {

// 12 input bytes per 128-bit lane -> 16 six-bit values, one per byte.
__attribute__((target("avx2"))) inline __m256i enc_reshuffle(__m256i in) {
  in = _mm256_shuffle_epi8(in, _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,
                                                1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
  // The shuffle gave each 32-bit word three input bytes; each mask keeps two of the word's four
  // six-bit fields, and the two multiplies by powers of two shift those fields to the low bits of
  // separate bytes.
  const __m256i t0 = _mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00));
  const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
  const __m256i t2 = _mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0));
  const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
  return _mm256_or_si256(t1, t3);
}

// Six-bit values -> ASCII characters of the standard alphabet.
__attribute__((target("avx2"))) inline __m256i enc_translate(__m256i in) {
  const __m256i lut = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,
                                       65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  // Values 0–25 use index 0 and 26–51 index 1; 52–63 map to 2–13 (saturating subtract, then plus
  // one where the compare gave −1). The entry is an offset added to the value: 0+65 is 'A', 26+71
  // is 'a', 62−19 is '+', 63−16 is '/'.
  __m256i indices = _mm256_subs_epu8(in, _mm256_set1_epi8(51));
  const __m256i mask = _mm256_cmpgt_epi8(in, _mm256_set1_epi8(25));
  indices = _mm256_sub_epi8(indices, mask);
  return _mm256_add_epi8(in, _mm256_shuffle_epi8(lut, indices));
}

// 32 six-bit values -> 24 bytes in the low 24 bytes of the result.
__attribute__((target("avx2"))) inline __m256i dec_reshuffle(__m256i in) {
  // maddubs joins neighbouring six-bit values into 12-bit pairs and madd joins two pairs into one
  // 24-bit group per 32-bit word; the shuffle then takes each word's three bytes, high byte first.
  const __m256i ab_bc = _mm256_maddubs_epi16(in, _mm256_set1_epi32(0x01400140));
  __m256i out = _mm256_madd_epi16(ab_bc, _mm256_set1_epi32(0x00011000));
  out = _mm256_shuffle_epi8(out, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,
                                                  2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
  // Brings the two lanes' 12 bytes together in the low 24 bytes; the last two indices only fill
  // the top 8 bytes, which are the bytes decode_blocks writes past its output.
  return _mm256_permutevar8x32_epi32(out, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1));
}

}  // namespace

__attribute__((target("avx2"))) size_t encode_blocks(const uint8_t* in, size_t n, char* out) {
  size_t i = 0;
  // Each pass loads 16 bytes at i and at i+12 but uses 12 of each, so 28 must remain: for n = 52
  // blocks start at 0 and 24, and 48 is returned.
  for (; i + 28 <= n; i += 24) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
    __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    v = enc_translate(enc_reshuffle(v));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
    out += 32;
  }
  return i;
}

__attribute__((target("avx2"))) size_t decode_blocks(const uint8_t* in, size_t n, char* out) {
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a,
                                          0x1b, 0x1b, 0x1b, 0x1a, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x11, 0x11, 0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,
                                            0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2f);
  size_t i = 0;
  // Only whole 32-character blocks are taken, so the count returned is a multiple of 32 and always
  // ends on a quad boundary.
  for (; i + 32 <= n; i += 32) {
    __m256i str = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    // shuffle_epi8 looks up by each byte's low four bits, so these fetch each character's entry by
    // its high and by its low nibble; a valid character's two entries share no bit.
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(str, 4), mask_2f);
    const __m256i lo_nibbles = _mm256_and_si256(str, mask_2f);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    if (!_mm256_testz_si256(lo, hi)) break;  // something outside the alphabet: the scalar path takes over
    const __m256i eq_2f = _mm256_cmpeq_epi8(str, mask_2f);
    // The offset is chosen by high nibble; '/' shares its nibble with '+', so its −1 compare mask
    // steps it to the previous entry: '+' 43+19=62, '/' 47+16=63, 'A' 65−65=0, 'a' 97−71=26, '0'
    // 48+4=52.
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(eq_2f, hi_nibbles));
    str = dec_reshuffle(_mm256_add_epi8(str, roll));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), str);
    out += 24;
  }
  return i;
}

}  // namespace kelvor::base64::simd

#else

namespace kelvor::base64::simd {
// Here available is false and each kernel consumes nothing.
bool available() { return false; }
size_t encode_blocks(const uint8_t*, size_t, char*) { return 0; }
size_t decode_blocks(const uint8_t*, size_t, char*) { return 0; }
}  // namespace kelvor::base64::simd

#endif
