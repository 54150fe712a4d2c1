/*
 * sha512.h - SHA-512 (FIPS 180-4) over memory and over files.
 *
 * Calling sequence: sha512_init, any number of sha512_update, one
 * sha512_final. Any split of a message into updates gives the same digest.
 * After sha512_final the context is spent; start again with sha512_init.
 * Contexts are caller-owned and independent; nothing here allocates.
 *
 * Error handling: only sha512_file can fail (-1, no text recorded; its
 * callers word the error). The other operations cannot fail.
 */
#ifndef SHA512_H
#define SHA512_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Digest size in bytes. */
#define SHA512_DIGEST_SIZE 64

typedef struct sha512_ctx {
  uint64_t state[8]; /* chaining value H0..H7 */
  uint64_t bytelen;  /* message bytes absorbed so far (the padding's length
                        field is eight times this, as a 128-bit number) */
  uint8_t data[128]; /* the block being filled */
  size_t datalen;    /* bytes held in data, 0..127 between calls */
} sha512_ctx;

void sha512_init(sha512_ctx *ctx);
/* Absorbs len bytes; data may be null when len is 0. */
void sha512_update(sha512_ctx *ctx, const void *data, size_t len);
/* Pads and writes the 64-byte digest into `out`. */
void sha512_final(sha512_ctx *ctx, uint8_t out[64]);
/* Digest of the file at `path` (read in 256 KiB pieces; backslash and
 * slash both separate directories). 0 with the digest in `out`; -1 when
 * the file cannot be opened or read (out untouched). */
int sha512_file(const char *path, uint8_t out[64]);

/* A context's whole state as plain data, for keeping a hash that is still
 * absorbing (in a file, say) and going on with it later, in this process or
 * another. Its layout changes only with SHA512_SAVED_VERSION. */
#define SHA512_SAVED_VERSION 1
typedef struct sha512_saved {
  uint32_t version;  /* SHA512_SAVED_VERSION */
  uint32_t datalen;  /* bytes held in data, 0..127 */
  uint64_t bytelen;  /* message bytes absorbed so far */
  uint64_t state[8]; /* chaining value */
  uint8_t data[128]; /* the block being filled */
} sha512_saved;

/* Copies the state of a context between sha512_init and sha512_final. */
void sha512_save(const sha512_ctx *ctx, sha512_saved *out);
/* Makes `ctx` the saved context. 0; -1 (ctx untouched) when the copy is of
 * another version or does not hold together (datalen out of range or not
 * the absorbed length modulo 128). */
int sha512_restore(sha512_ctx *ctx, const sha512_saved *in);

#ifdef __cplusplus
}
#endif

#endif
