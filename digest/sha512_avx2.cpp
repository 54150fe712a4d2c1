/*
 * sha512_avx2.cpp - the SHA-512 compression function with the message
 * schedule on AVX2.
 *
 * This file alone is compiled with -mavx2 -mbmi2, so nothing else in the
 * program assumes those instructions; sha512.cpp calls in here only after
 * CPUID has shown both and the OS saves the vector registers. On other
 * architectures it compiles to nothing.
 *
 * The schedule is the part of the work that does not depend on the chaining
 * value, so four blocks get theirs at once: one 256-bit register holds the
 * same schedule word of four blocks, one block per 64-bit lane. The rounds
 * then run block after block on ordinary registers, reading the prepared
 * sums of round constant and message word.
 */
#include "sha512_engine.h"

#if SHA512_HAVE_AVX2

#include <immintrin.h>

#include "sha512_compress.h"

namespace {

template <int N>
inline __m256i rotr4(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi64(x, N), _mm256_slli_epi64(x, 64 - N));
}

// Rotating by 8 moves whole bytes: one shuffle instead of two shifts and an or.
inline __m256i rotr4_8(__m256i x) {
  const __m256i m = _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8,  //
                                     1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8);
  return _mm256_shuffle_epi8(x, m);
}

inline __m256i small_sigma0_4(__m256i x) {
  return _mm256_xor_si256(_mm256_xor_si256(rotr4<1>(x), rotr4_8(x)), _mm256_srli_epi64(x, 7));
}

inline __m256i small_sigma1_4(__m256i x) {
  return _mm256_xor_si256(_mm256_xor_si256(rotr4<19>(x), rotr4<61>(x)), _mm256_srli_epi64(x, 6));
}

// The schedules of four blocks: w[t][i] is schedule word t of block i, and
// wk[t][i] that word plus round constant t, which is what the rounds read.
struct Schedule4 {
  alignas(32) uint64_t w[80][4];
  alignas(32) uint64_t wk[80][4];
};

inline void store_word(Schedule4 *s, int t, __m256i w) {
  _mm256_store_si256(reinterpret_cast<__m256i *>(s->w[t]), w);
  _mm256_store_si256(reinterpret_cast<__m256i *>(s->wk[t]),
                     _mm256_add_epi64(w, _mm256_set1_epi64x((long long)sha512_k[t])));
}

// Words 0..15: the four blocks at p[0..3] read as big-endian words.
void schedule_load(const uint8_t *const p[4], Schedule4 *s) {
  // Reverses the bytes of each 64-bit lane.
  const __m256i bswap = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8,  //
                                         7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
  // Words j..j+3 of the four blocks, turned from one block per register
  // into one word per register (a 4 x 4 transpose).
  for (int j = 0; j < 16; j += 4) {
    __m256i r[4];
    for (int i = 0; i < 4; i++) {
      r[i] = _mm256_shuffle_epi8(
          _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p[i] + 8 * j)), bswap);
    }
    const __m256i t0 = _mm256_unpacklo_epi64(r[0], r[1]), t1 = _mm256_unpackhi_epi64(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi64(r[2], r[3]), t3 = _mm256_unpackhi_epi64(r[2], r[3]);
    store_word(s, j, _mm256_permute2x128_si256(t0, t2, 0x20));
    store_word(s, j + 1, _mm256_permute2x128_si256(t1, t3, 0x20));
    store_word(s, j + 2, _mm256_permute2x128_si256(t0, t2, 0x31));
    store_word(s, j + 3, _mm256_permute2x128_si256(t1, t3, 0x31));
  }
}

// Words t and t + 1 (16 <= t < 79) from the ones before.
inline void schedule_two(Schedule4 *s, int t) {
  for (int u = t; u < t + 2; u++) {
    const auto at = [s](int i) {
      return _mm256_load_si256(reinterpret_cast<const __m256i *>(s->w[i]));
    };
    store_word(s, u,
               _mm256_add_epi64(_mm256_add_epi64(at(u - 16), small_sigma0_4(at(u - 15))),
                                _mm256_add_epi64(at(u - 7), small_sigma1_4(at(u - 2)))));
  }
}

// The 80 rounds of one block on the prepared sums in lane `lane` of `cur`.
// When `next` is given, sixteen of its schedule words, from word `first`
// on, are computed along the way: the vector units do that while the
// integer units run the rounds.
void rounds(uint64_t state[8], const Schedule4 *cur, int lane, Schedule4 *next, int first) {
  uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
  uint64_t bc = b ^ c;
  const uint64_t *kw = &cur->wk[0][lane];
#pragma GCC unroll 10
  for (int r = 0; r < 10; r++) {
    eight_rounds<4>(a, b, c, d, e, f, g, h, kw + 32 * r, bc);
    if (next && r < 8) schedule_two(next, first + 2 * r);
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
  // One block alone: the scalar schedule costs less than a four-lane one.
  if (count == 1) {
    compress_blocks(state, blocks, 1);
    return;
  }
  // Groups of four blocks. While the rounds of one group run, the schedule
  // of the next is computed into the other buffer.
  Schedule4 sched[2];
  const auto load = [](const uint8_t *group, size_t n, Schedule4 *s) {
    // Fewer than four blocks: the spare lanes repeat the last one, and
    // their schedules go unused.
    const uint8_t *p[4];
    for (size_t i = 0; i < 4; i++) p[i] = group + 128 * (i < n ? i : n - 1);
    schedule_load(p, s);
  };
  size_t n = count < 4 ? count : 4;
  load(blocks, n, &sched[0]);
  for (int t = 16; t < 80; t += 2) schedule_two(&sched[0], t);
  for (int cur = 0; count > 0; cur ^= 1) {
    const size_t left = count - n;
    const size_t n_next = left < 4 ? left : 4;
    Schedule4 *next = nullptr;
    if (n_next > 0) {
      next = &sched[cur ^ 1];
      load(blocks + 128 * n, n_next, next);
    }
    // The next group's 64 remaining words, sixteen during each of four
    // blocks' rounds; a group of fewer than four is the last one.
    for (size_t i = 0; i < n; i++) rounds(state, &sched[cur], (int)i, next, 16 + 16 * (int)i);
    blocks += 128 * n;
    count = left;
    n = n_next;
  }
}

#endif
