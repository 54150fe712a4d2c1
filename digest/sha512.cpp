/*
 * sha512.cpp - SHA-512 (FIPS 180-4) over memory and over files.
 *
 * Like the SHA-256 engine it keeps no state of its own: everything lives in
 * the caller's sha512_ctx, and the only file-scope data is the read-only
 * constant tables and the process-wide choice of compression function (see
 * sha512_engine.h). Files are opened through the platform seam.
 */
#include "sha512.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "platform.h"
#include "sha512_engine.h"

#if SHA512_HAVE_AVX2
#include <cpuid.h>
#endif

// Round constants: the first 64 bits of the fractional parts of the cube
// roots of the first 80 primes. Shared with the other compression function.
extern "C" const uint64_t sha512_k[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

namespace {

// Initial hash value: the first 64 bits of the fractional parts of the square
// roots of the first 8 primes.
constexpr uint64_t H0[8] = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
};

// sha512_file reads this many bytes at a time into an automatic buffer, so a
// file of any size is hashed in constant memory.
constexpr size_t FILE_CHUNK = 0x40000;

inline void store_be64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (56 - 8 * i));
}

enum engine { ENGINE_UNCHOSEN = -1, ENGINE_PORTABLE = 0, ENGINE_AVX2 = 1 };

// The compression function in use, chosen on first use. Relaxed atomics: a
// race between first users only makes each of them choose, and they all
// choose the same.
std::atomic<int> s_engine{ENGINE_UNCHOSEN};

bool cpu_has_avx2() {
#if SHA512_HAVE_AVX2
  unsigned eax, ebx, ecx, edx;
  // OSXSAVE and AVX, then the OS must save the SSE and AVX register state
  // (XCR0 bits 1 and 2), then AVX2 and BMI2.
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  if ((ecx & (1u << 27)) == 0 || (ecx & (1u << 28)) == 0) return false;
  unsigned xcr0_lo, xcr0_hi;
  __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  if ((xcr0_lo & 6u) != 6u) return false;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ebx & (1u << 5)) && (ebx & (1u << 8));
#else
  return false;
#endif
}

int choose_engine() {
  const char *forced = getenv("REGISTRY_SHA512_PORTABLE");
  if (forced && forced[0] && strcmp(forced, "0") != 0) return ENGINE_PORTABLE;
  return cpu_has_avx2() ? ENGINE_AVX2 : ENGINE_PORTABLE;
}

int current_engine() {
  int e = s_engine.load(std::memory_order_relaxed);
  if (e == ENGINE_UNCHOSEN) {
    e = choose_engine();
    s_engine.store(e, std::memory_order_relaxed);
  }
  return e;
}

// The compression function over `count` consecutive 128-byte blocks.
void transform_blocks(sha512_ctx *ctx, const uint8_t *blocks, size_t count) {
#if SHA512_HAVE_AVX2
  if (current_engine() == ENGINE_AVX2) {
    sha512_avx2_blocks(ctx->state, blocks, count);
    return;
  }
#endif
  sha512_portable_blocks(ctx->state, blocks, count);
}

}  // namespace

extern "C" void sha512_init(sha512_ctx *ctx) {
  memcpy(ctx->state, H0, sizeof H0);
  ctx->bytelen = 0;
  ctx->datalen = 0;
}

extern "C" void sha512_update(sha512_ctx *ctx, const void *data, size_t len) {
  // An empty update may come with a null pointer; memcpy must not see it.
  if (len == 0) return;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  ctx->bytelen += len;

  // Top up a partly filled block first.
  if (ctx->datalen > 0) {
    size_t n = sizeof ctx->data - ctx->datalen;
    if (n > len) n = len;
    memcpy(ctx->data + ctx->datalen, p, n);
    ctx->datalen += n;
    p += n;
    len -= n;
    if (ctx->datalen < sizeof ctx->data) return;
    transform_blocks(ctx, ctx->data, 1);
    ctx->datalen = 0;
  }
  // Whole blocks are hashed where they lie, without a copy through `data`.
  if (len >= sizeof ctx->data) {
    const size_t blocks = len / sizeof ctx->data;
    transform_blocks(ctx, p, blocks);
    p += blocks * sizeof ctx->data;
    len -= blocks * sizeof ctx->data;
  }
  if (len > 0) {
    memcpy(ctx->data, p, len);
    ctx->datalen = len;
  }
}

extern "C" void sha512_final(sha512_ctx *ctx, uint8_t out[64]) {
  // Padding: 0x80, zeros up to 112 bytes into a block, then the message
  // length in bits as a 128-bit big-endian number. A byte count below 2^64
  // makes the bit count's high word the byte count's top three bits.
  const uint64_t bits_hi = ctx->bytelen >> 61, bits_lo = ctx->bytelen << 3;
  size_t i = ctx->datalen;
  ctx->data[i++] = 0x80;
  if (i > 112) {
    memset(ctx->data + i, 0, sizeof ctx->data - i);
    transform_blocks(ctx, ctx->data, 1);
    i = 0;
  }
  memset(ctx->data + i, 0, 112 - i);
  store_be64(ctx->data + 112, bits_hi);
  store_be64(ctx->data + 120, bits_lo);
  transform_blocks(ctx, ctx->data, 1);
  ctx->datalen = 0;
  for (int w = 0; w < 8; w++) store_be64(out + 8 * w, ctx->state[w]);
}

extern "C" int sha512_file(const char *path, uint8_t out[64]) {
  FILE *f = plat_fopen(path, "rb");
  if (!f) return -1;
  sha512_ctx ctx;
  sha512_init(&ctx);
  uint8_t buf[FILE_CHUNK];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) sha512_update(&ctx, buf, n);
  const bool failed = ferror(f) != 0;
  fclose(f);
  if (failed) return -1;
  sha512_final(&ctx, out);
  return 0;
}

extern "C" const char *sha512_engine_name(void) {
  return current_engine() == ENGINE_AVX2 ? "avx2" : "portable";
}

extern "C" void sha512_force_portable(int on) {
  s_engine.store(on ? ENGINE_PORTABLE : choose_engine(), std::memory_order_relaxed);
}

extern "C" void sha512_save(const sha512_ctx *ctx, sha512_saved *out) {
  memset(out, 0, sizeof *out);
  out->version = SHA512_SAVED_VERSION;
  out->datalen = static_cast<uint32_t>(ctx->datalen);
  out->bytelen = ctx->bytelen;
  memcpy(out->state, ctx->state, sizeof out->state);
  memcpy(out->data, ctx->data, sizeof out->data);
}

extern "C" int sha512_restore(sha512_ctx *ctx, const sha512_saved *in) {
  // The partial block holds exactly the bytes past the last whole one:
  // anything else is no saved context.
  if (in->version != SHA512_SAVED_VERSION || in->datalen >= 128 || in->bytelen % 128 != in->datalen)
    return -1;
  memcpy(ctx->state, in->state, sizeof ctx->state);
  memcpy(ctx->data, in->data, sizeof ctx->data);
  ctx->bytelen = in->bytelen;
  ctx->datalen = in->datalen;
  return 0;
}
