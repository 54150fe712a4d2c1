/*
 * sha512_portable.cpp - the SHA-512 compression function for any CPU,
 * compiled with the build's baseline flags.
 */
#include "sha512_compress.h"

namespace {

// Byte by byte, which the compiler turns into one load and a byte swap;
// the block needs no particular alignment.
inline uint64_t load_be64(const uint8_t *p) {
  return (uint64_t)p[0] << 56 | (uint64_t)p[1] << 48 | (uint64_t)p[2] << 40 |
         (uint64_t)p[3] << 32 | (uint64_t)p[4] << 24 | (uint64_t)p[5] << 16 |
         (uint64_t)p[6] << 8 | (uint64_t)p[7];
}

inline uint64_t small_sigma0(uint64_t x) { return rotr(x, 1) ^ rotr(x, 8) ^ (x >> 7); }
inline uint64_t small_sigma1(uint64_t x) { return rotr(x, 19) ^ rotr(x, 61) ^ (x >> 6); }

// Eight rounds on the values kw[0..7] (round constant plus message word).
inline void eight_rounds(uint64_t &a, uint64_t &b, uint64_t &c, uint64_t &d, uint64_t &e,
                         uint64_t &f, uint64_t &g, uint64_t &h, const uint64_t kw[8],
                         uint64_t &bc) {
  one_round(a, b, c, d, e, f, g, h, kw[0], bc);
  one_round(h, a, b, c, d, e, f, g, kw[1], bc);
  one_round(g, h, a, b, c, d, e, f, kw[2], bc);
  one_round(f, g, h, a, b, c, d, e, kw[3], bc);
  one_round(e, f, g, h, a, b, c, d, kw[4], bc);
  one_round(d, e, f, g, h, a, b, c, kw[5], bc);
  one_round(c, d, e, f, g, h, a, b, kw[6], bc);
  one_round(b, c, d, e, f, g, h, a, kw[7], bc);
}

// The compression function of FIPS 180-4 over `count` consecutive 128-byte
// blocks. The message schedule lives in a ring of sixteen words: word t
// replaces word t - 16 in place.
void compress_blocks(uint64_t state[8], const uint8_t *blocks, size_t count) {
  const uint64_t *k = sha512_k;
  for (; count > 0; count--, blocks += 128) {
    uint64_t w[16], kw[16];
    uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
    uint64_t bc = b ^ c;
    for (int j = 0; j < 16; j++) {
      w[j] = load_be64(blocks + 8 * j);
      kw[j] = k[j] + w[j];
    }
    eight_rounds(a, b, c, d, e, f, g, h, kw, bc);
    eight_rounds(a, b, c, d, e, f, g, h, kw + 8, bc);
    for (int t = 16; t < 80; t += 16) {
#pragma GCC unroll 16
      for (int j = 0; j < 16; j++) {
        w[j] += small_sigma1(w[(j + 14) & 15]) + w[(j + 9) & 15] + small_sigma0(w[(j + 1) & 15]);
        kw[j] = k[t + j] + w[j];
      }
      eight_rounds(a, b, c, d, e, f, g, h, kw, bc);
      eight_rounds(a, b, c, d, e, f, g, h, kw + 8, bc);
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
}

}  // namespace

extern "C" void sha512_portable_blocks(uint64_t state[8], const uint8_t *blocks, size_t count) {
  compress_blocks(state, blocks, count);
}
