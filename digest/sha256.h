/*
 * sha256.h - SHA-256 (FIPS 180-4) over memory and over files.
 *
 * Calling sequence: sha256_init, any number of sha256_update, one
 * sha256_final. Any split of a message into updates gives the same digest.
 * After sha256_final the context is spent; start again with sha256_init.
 * Contexts are caller-owned and independent; nothing here allocates.
 */
#ifndef SHA256_H
#define SHA256_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sha256_ctx {
  uint32_t state[8]; /* chaining value H0..H7 */
  uint64_t bitlen;   /* message bits absorbed so far */
  uint8_t data[64];  /* the block being filled */
  size_t datalen;    /* bytes held in data, 0..63 between calls */
} sha256_ctx;

void sha256_init(sha256_ctx *ctx);
void sha256_update(sha256_ctx *ctx, const void *data, size_t len);
/* Pads and writes the 32-byte digest into `out`. */
void sha256_final(sha256_ctx *ctx, uint8_t out[32]);
/* The digest of `len` bytes at `data` as 64 lowercase hexadecimal digits
 * and a NUL into `out`. */
void sha256_hex(const void *data, size_t len, char out[65]);
/* Digest of the file at `path` (read in 64 KiB pieces). 0 with the digest
 * in `out`; -1 when the file cannot be opened or read (out untouched). */
int sha256_file(const char *path, uint8_t out[32]);

/* A context's whole state as plain data, for keeping a hash that is still
 * absorbing (in a file, say) and going on with it later, in this process or
 * another. Its layout changes only with SHA256_SAVED_VERSION. */
#define SHA256_SAVED_VERSION 1
typedef struct sha256_saved {
  uint32_t version;  /* SHA256_SAVED_VERSION */
  uint32_t datalen;  /* bytes held in data, 0..63 */
  uint64_t bitlen;   /* message bits absorbed so far */
  uint32_t state[8]; /* chaining value */
  uint8_t data[64];  /* the block being filled */
} sha256_saved;

/* Copies the state of a context between sha256_init and sha256_final. */
void sha256_save(const sha256_ctx *ctx, sha256_saved *out);
/* Makes `ctx` the saved context. 0; -1 (ctx untouched) when the copy is of
 * another version or does not hold together (datalen out of range or not
 * the absorbed length modulo 64). */
int sha256_restore(sha256_ctx *ctx, const sha256_saved *in);

#ifdef __cplusplus
}
#endif

#endif
