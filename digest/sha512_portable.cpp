/*
 * sha512_portable.cpp - the SHA-512 compression function for any CPU,
 * compiled with the build's baseline flags.
 */
#include "sha512_compress.h"

extern "C" void sha512_portable_blocks(uint64_t state[8], const uint8_t *blocks, size_t count) {
  compress_blocks(state, blocks, count);
}
