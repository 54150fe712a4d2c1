/*
 * sha512_compress.h - inside the digest engine: the SHA-512 round as C++
 * source, for the files that compile it: sha512_portable.cpp with the
 * baseline flags, sha512_avx2.cpp with BMI2 (whose rorx rotates into a
 * fresh register and saves the copies the three-way rotations otherwise
 * need). Everything here has internal linkage, so each of them gets its own
 * copy built for its own instruction set.
 */
#ifndef REGISTRY_SHA512_COMPRESS_H
#define REGISTRY_SHA512_COMPRESS_H

#include <stddef.h>
#include <stdint.h>

#include "sha512_engine.h"

namespace {

// The compiler turns this into one rotate instruction.
inline uint64_t rotr(uint64_t x, unsigned n) { return (x >> n) | (x << (64 - n)); }

// One round. The eight working variables do not move: each call names them
// in rotated order, so only d and h change (c enters only through bc).
// ch(e,f,g) = (e & f) ^ (~e & g) is written g ^ (e & (f ^ g)); maj(a,b,c)
// as b ^ ((a ^ b) & (b ^ c)), where b ^ c is the a ^ b of the round before,
// carried over in `bc`.
inline void one_round(uint64_t a, uint64_t b, uint64_t /*c*/, uint64_t &d, uint64_t e, uint64_t f,
                      uint64_t g, uint64_t &h, uint64_t kw, uint64_t &bc) {
  const uint64_t ab = a ^ b;
  h += kw + (g ^ (e & (f ^ g))) + (rotr(e, 14) ^ rotr(e, 18) ^ rotr(e, 41));
  d += h;
  h += (b ^ (ab & bc)) + (rotr(a, 28) ^ rotr(a, 34) ^ rotr(a, 39));
  bc = ab;
}

}  // namespace

#endif
