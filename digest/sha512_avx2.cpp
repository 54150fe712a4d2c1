/*
 * sha512_avx2.cpp - the SHA-512 compression function with the message
 * schedule in vector registers.
 *
 * This file alone is compiled with -mavx2 -mbmi2, so nothing else in the
 * program assumes those instructions; sha512.cpp calls in here only after
 * CPUID has shown both and the OS saves the vector registers. On other
 * architectures it compiles to nothing.
 *
 * The rounds run on ordinary registers with BMI2's rorx, which rotates into
 * a fresh register. The schedule does not depend on the chaining value, so
 * it is computed two words at a time in 128-bit registers, sixteen words
 * ahead of the rounds that use them: the vector units do that work while the
 * integer units run the rounds. Each block stands alone, so a single block
 * (a short message, the padding) gains as much as a long run.
 */
#include "sha512_engine.h"

#if SHA512_HAVE_AVX2

#include <immintrin.h>

#include "sha512_compress.h"

namespace {

template <int N>
inline __m128i rotr2(__m128i x) {
  return _mm_or_si128(_mm_srli_epi64(x, N), _mm_slli_epi64(x, 64 - N));
}

// Rotating by 8 moves whole bytes: one shuffle instead of two shifts and an or.
inline __m128i rotr2_8(__m128i x) {
  const __m128i m = _mm_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8);
  return _mm_shuffle_epi8(x, m);
}

inline __m128i small_sigma0_2(__m128i x) {
  return _mm_xor_si128(_mm_xor_si128(rotr2<1>(x), rotr2_8(x)), _mm_srli_epi64(x, 7));
}

inline __m128i small_sigma1_2(__m128i x) {
  return _mm_xor_si128(_mm_xor_si128(rotr2<19>(x), rotr2<61>(x)), _mm_srli_epi64(x, 6));
}

inline __m128i load_k2(int t) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(sha512_k + t));
}

void compress_block(uint64_t state[8], const uint8_t *block) {
  // Reverses the bytes of each 64-bit lane: message words are big-endian.
  const __m128i bswap = _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
  // x[i % 8] holds the schedule words 2i and 2i + 1 of the sixteen last
  // computed; kw[t % 16] holds word t plus round constant t, for round t.
  __m128i x[8];
  alignas(16) uint64_t kw[16];
  for (int i = 0; i < 8; i++) {
    x[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16 * i)),
                            bswap);
    _mm_store_si128(reinterpret_cast<__m128i *>(kw + 2 * i), _mm_add_epi64(x[i], load_k2(2 * i)));
  }
  uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
  uint64_t bc = b ^ c;
#pragma GCC unroll 40
  for (int t = 0; t < 80; t += 2) {
    switch (t & 7) {
      case 0:
        one_round(a, b, c, d, e, f, g, h, kw[t & 15], bc);
        one_round(h, a, b, c, d, e, f, g, kw[(t + 1) & 15], bc);
        break;
      case 2:
        one_round(g, h, a, b, c, d, e, f, kw[t & 15], bc);
        one_round(f, g, h, a, b, c, d, e, kw[(t + 1) & 15], bc);
        break;
      case 4:
        one_round(e, f, g, h, a, b, c, d, kw[t & 15], bc);
        one_round(d, e, f, g, h, a, b, c, kw[(t + 1) & 15], bc);
        break;
      default:
        one_round(c, d, e, f, g, h, a, b, kw[t & 15], bc);
        one_round(b, c, d, e, f, g, h, a, kw[(t + 1) & 15], bc);
        break;
    }
    // Words u and u + 1, sixteen on: they replace words u - 16 and u - 15,
    // whose rounds have just run. Each pair needs only earlier pairs.
    if (t < 64) {
      const int u = t + 16, i = (u / 2) & 7;
      const __m128i w15 = _mm_alignr_epi8(x[(i + 1) & 7], x[i], 8);       // u-15, u-14
      const __m128i w7 = _mm_alignr_epi8(x[(i + 5) & 7], x[(i + 4) & 7], 8);  // u-7, u-6
      x[i] = _mm_add_epi64(_mm_add_epi64(x[i], small_sigma0_2(w15)),
                           _mm_add_epi64(w7, small_sigma1_2(x[(i + 7) & 7])));  // s1(u-2, u-1)
      _mm_store_si128(reinterpret_cast<__m128i *>(kw + (u & 15)), _mm_add_epi64(x[i], load_k2(u)));
    }
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

}  // namespace

extern "C" void sha512_avx2_blocks(uint64_t state[8], const uint8_t *blocks, size_t count) {
  for (; count > 0; count--, blocks += 128) compress_block(state, blocks);
}

#endif
