/*
 * sha512_engine.h - inside the SHA-512 engine: which compression function
 * runs. Used by the engine's sources, its tests and the benchmarks; not part
 * of the engine's public interface (sha512.h).
 *
 * Two compression functions give identical results: portable C++, and one
 * with the message schedule in vector registers and the rounds on BMI2
 * rotates, for x86 CPUs with AVX2 and BMI2 (the x86 SHA-512 instructions
 * are too rare to be worth a third). The engine picks
 * one the first time it hashes a block: the AVX2 one when this build has it,
 * the CPU reports AVX2 and BMI2 and the OS saves the 256-bit registers,
 * unless the environment variable REGISTRY_SHA512_PORTABLE is set to
 * anything but "" or "0". The choice is made once per process and then kept.
 */
#ifndef REGISTRY_SHA512_ENGINE_H
#define REGISTRY_SHA512_ENGINE_H

#include <stddef.h>
#include <stdint.h>

/* The build defines REGISTRY_SHA512_AVX2 when it compiles sha512_avx2.cpp
 * with -mavx2 -mbmi2; the architecture test keeps other targets safe. */
#if defined(REGISTRY_SHA512_AVX2) && (defined(__x86_64__) || defined(__i386__))
#define SHA512_HAVE_AVX2 1
#else
#define SHA512_HAVE_AVX2 0
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Name of the compression function in use: "avx2" or "portable".
 * Makes the choice if it has not been made yet. */
const char *sha512_engine_name(void);

/* For tests and benchmarks. on = 1: the portable code from now on.
 * on = 0: the choice is made afresh, as at start-up (build, CPU, and
 * REGISTRY_SHA512_PORTABLE read again). Not for use while another thread
 * is hashing. */
void sha512_force_portable(int on);

/* The 80 round constants. */
extern const uint64_t sha512_k[80];

/* The compression function over `count` consecutive 128-byte blocks,
 * chaining value in `state` (H0..H7). */
void sha512_portable_blocks(uint64_t state[8], const uint8_t *blocks, size_t count);
#if SHA512_HAVE_AVX2
/* The same with the schedule in vector registers; only to be called where the CPU has
 * AVX2 and BMI2 and the OS saves the 256-bit registers. */
void sha512_avx2_blocks(uint64_t state[8], const uint8_t *blocks, size_t count);
#endif

#ifdef __cplusplus
}
#endif

#endif
