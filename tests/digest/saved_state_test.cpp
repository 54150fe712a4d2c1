// A running digest saved as plain data and restored in a fresh context goes
// on exactly where it stood, at every split around the block size; a saved
// copy that does not hold together is refused and leaves the context alone.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "sha256.h"
#include "sha512.h"
#include "support.h"

namespace {

// Writes each byte as two lowercase hex digits, high nibble first, so byte 0x3c becomes "3c".
std::string hex(const uint8_t *md, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[md[i] >> 4];
    s += digits[md[i] & 15];
  }
  return s;
}

// The digest of `data` with the state saved after `split` bytes, the context
// overwritten, and restored from the (byte-copied) saved state.
std::string sha256_split(const std::string &data, size_t split) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.data(), split);
  sha256_saved saved;
  sha256_save(&ctx, &saved);
  // Copying the saved state out through a raw byte buffer and back means restore works only from
  // those bytes, not from the object sha256_save filled.
  unsigned char raw[sizeof saved];
  memcpy(raw, &saved, sizeof raw);
  // Filling the context with 0xa5 bytes makes any field restore fails to set give a wrong digest
  // instead of passing by chance.
  memset(&ctx, 0xa5, sizeof ctx);
  sha256_saved back;
  memcpy(&back, raw, sizeof back);
  EXPECT_EQ(sha256_restore(&ctx, &back), 0);
  sha256_update(&ctx, data.data() + split, data.size() - split);
  uint8_t md[32];
  sha256_final(&ctx, md);
  return hex(md, 32);
}

// Same round trip as sha256_split, for SHA-512 with its 64-byte digest.
std::string sha512_split(const std::string &data, size_t split) {
  sha512_ctx ctx;
  sha512_init(&ctx);
  sha512_update(&ctx, data.data(), split);
  sha512_saved saved;
  sha512_save(&ctx, &saved);
  unsigned char raw[sizeof saved];
  memcpy(raw, &saved, sizeof raw);
  memset(&ctx, 0xa5, sizeof ctx);
  sha512_saved back;
  memcpy(&back, raw, sizeof back);
  EXPECT_EQ(sha512_restore(&ctx, &back), 0);
  sha512_update(&ctx, data.data() + split, data.size() - split);
  uint8_t md[64];
  sha512_final(&ctx, md);
  return hex(md, 64);
}

TEST(SavedDigest, RestoredContextGoesOnWhereItStood) {
  const std::string data = testsupport::varied_bytes(1000, 7);
  // The first seven characters of the testsupport digest string are dropped, so only the rest is
  // compared with the hex() output.
  const std::string want256 = testsupport::sha256_digest(data).substr(7);
  const std::string want512 = testsupport::sha512_digest(data).substr(7);
  // Split 0 saves before any input and 1000 after all of it; 55, 63, 64 and 65 sit around
  // SHA-256's 64-byte block and the last length that still fits its padding, and 111, 127, 128 and
  // 129 do the same for SHA-512's 128-byte block.
  for (size_t split : {0, 1, 55, 63, 64, 65, 111, 127, 128, 129, 999, 1000}) {
    SCOPED_TRACE(split);
    EXPECT_EQ(sha256_split(data, split), want256);
    EXPECT_EQ(sha512_split(data, split), want512);
  }
}

TEST(SavedDigest, ACopyThatDoesNotHoldTogetherIsRefused) {
  // With 70 bytes, SHA-256 holds one full block plus 6 buffered bytes, while SHA-512 holds all 70
  // in its partial block, so each spoil breaks a state that was consistent.
  const std::string data = testsupport::varied_bytes(70, 8);
  struct Case {
    const char *name;
    void (*spoil256)(sha256_saved *);
    void (*spoil512)(sha512_saved *);
  };
  const Case cases[] = {
      {"other version", [](sha256_saved *s) { s->version++; }, [](sha512_saved *s) { s->version++; }},
      {"partial block past its end", [](sha256_saved *s) { s->datalen = 64; },
       [](sha512_saved *s) { s->datalen = 128; }},
      {"partial block not the length's remainder", [](sha256_saved *s) { s->datalen++; },
       [](sha512_saved *s) { s->datalen++; }},
      {"length off", [](sha256_saved *s) { s->bitlen += 4; },
       [](sha512_saved *s) { s->bytelen += 1; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sha256_ctx a;
    sha256_init(&a);
    sha256_update(&a, data.data(), data.size());
    sha256_saved sa;
    sha256_save(&a, &sa);
    c.spoil256(&sa);
    sha256_ctx fresh;
    sha256_init(&fresh);
    // A copy taken before restore lets the memcmp below prove that a refused restore wrote nothing
    // into the context.
    const sha256_ctx before = fresh;
    EXPECT_EQ(sha256_restore(&fresh, &sa), -1);
    EXPECT_EQ(memcmp(&fresh, &before, sizeof fresh), 0);

    sha512_ctx b;
    sha512_init(&b);
    sha512_update(&b, data.data(), data.size());
    sha512_saved sb;
    sha512_save(&b, &sb);
    c.spoil512(&sb);
    sha512_ctx fresh512;
    sha512_init(&fresh512);
    const sha512_ctx before512 = fresh512;
    EXPECT_EQ(sha512_restore(&fresh512, &sb), -1);
    EXPECT_EQ(memcmp(&fresh512, &before512, sizeof fresh512), 0);
  }
}

}  // namespace
