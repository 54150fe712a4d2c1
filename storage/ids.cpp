// Digest strings and upload identifiers: making, checking and mapping them
// to files in the tree.
#include <stdio.h>
#include <string.h>

#include "storage_internal.h"

namespace regst {

namespace {

// Each value 0 to 15 picks its digit here, so bin_to_hex and uuid_make only ever write characters
// that is_lower_hex accepts.
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kDigestPrefix[] = "sha256:";
constexpr size_t kPrefixLen = sizeof kDigestPrefix - 1;
// "sha256:" is 7 characters, so kDigestSize must be 72; a change to the prefix or the buffer size
// fails the build instead of overrunning.
static_assert(kPrefixLen + 64 + 1 == kDigestSize, "digest buffers hold prefix, 64 digits, NUL");

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Positions 8, 13, 18 and 23 give the 8-4-4-4-12 grouping of a 36-character identifier.
bool is_hyphen_pos(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

// Each byte becomes two digits, high half first: 0xa5 gives "a5". out must hold 2 * count + 1
// characters.
void bin_to_hex(const unsigned char *bytes, size_t count, char *out) {
  for (size_t i = 0; i < count; i++) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
  }
  out[2 * count] = '\0';
}

// Accepts only the sha256 form: the prefix, then exactly 64 lowercase digits. A sha512 digest or
// uppercase digits give 0, though reg_digest_form_of would accept the sha512 one.
int digest_valid(const char *s) {
  if (s == nullptr) return 0;
  if (strncmp(s, kDigestPrefix, kPrefixLen) != 0) return 0;
  const char *hex = s + kPrefixLen;
  if (strlen(hex) != 64) return 0;
  for (size_t i = 0; i < 64; i++)
    if (!is_lower_hex(hex[i])) return 0;
  return 1;
}

void blob_path_for_digest(const char *digest, char *out, size_t size) {
  layout_path(REG_AT_BLOB, nullptr, digest, out, size);
}

int any_digest_valid(const char *s) { return reg_digest_supported(s); }

const char *algo_name_of_digest(const char *digest) {
  switch (reg_digest_form_of(digest)) {
    case REG_DIGEST_SHA256:
      return "sha256";
    case REG_DIGEST_SHA512:
      return "sha512";
    default:
      return nullptr;
  }
}

// Judged by length alone: the digits themselves are not checked.
const char *algo_name_of_hex(const char *hex) {
  const size_t len = strlen(hex);
  if (len == 64) return "sha256";
  if (len == 128) return "sha512";
  return nullptr;
}

void blob_shard_any(const char *digest, char *out, size_t size) {
  layout_path(REG_AT_BLOB_SHARD, nullptr, digest, out, size);
}

// digest_end writes the same kAlgoPrefixLen characters for either algorithm's prefix, so skipping
// that many leaves only the digits as the file name.
void blob_path_any(const char *digest, char *out, size_t size) {
  char shard[kPathSize];
  blob_shard_any(digest, shard, sizeof shard);
  path_join(out, size, shard, digest + kAlgoPrefixLen);
}

// A well-formed digest of an unknown algorithm gets its own message; a malformed one gets the
// caller's text.
void refuse_digest(const char *digest, const char *malformed_text) {
  if (reg_digest_form_of(digest) == REG_DIGEST_UNSUPPORTED)
    set_error_class(REG_ERROR_INVALID, "unsupported digest algorithm: %s", digest);
  else
    set_error_class(REG_ERROR_INVALID, "%s", malformed_text);
}

// Any form other than SHA512, malformed ones included, hashes with sha256. digest_add and
// digest_end choose by ctx->form, so this must run first.
void digest_begin(digest_ctx *ctx, reg_digest_form form) {
  ctx->form = form;
  if (form == REG_DIGEST_SHA512)
    sha512_init(&ctx->s512);
  else
    sha256_init(&ctx->s256);
}

void digest_add(digest_ctx *ctx, const void *data, size_t len) {
  if (ctx->form == REG_DIGEST_SHA512)
    sha512_update(&ctx->s512, data, len);
  else
    sha256_update(&ctx->s256, data, len);
}

// For sha256, n stays 32 bytes, giving 64 digits after the prefix; sha512 gives 128. out needs the
// prefix, those digits and a NUL.
void digest_end(digest_ctx *ctx, char *out) {
  uint8_t md[SHA512_DIGEST_SIZE];
  size_t n = 32;
  if (ctx->form == REG_DIGEST_SHA512) {
    sha512_final(&ctx->s512, md);
    n = SHA512_DIGEST_SIZE;
  } else {
    sha256_final(&ctx->s256, md);
  }
  memcpy(out, ctx->form == REG_DIGEST_SHA512 ? "sha512:" : "sha256:", kAlgoPrefixLen);
  bin_to_hex(md, n, out + kAlgoPrefixLen);
}

// One xorshift step on the state shared through s_seed.
void rng_next(uint32_t *state) {
  uint32_t x = *state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  *state = x;
}

// Each of the 16 bytes is the low 8 bits of a new generator step. out must hold 37 characters.
void uuid_make(char *out) {
  // Each identifier advances the generator, so every session started in
  // one process gets a new identifier.
  unsigned char bytes[16];
  for (unsigned char &b : bytes) {
    rng_next(&s_seed);
    b = static_cast<unsigned char>(s_seed & 0xff);
  }
  size_t nibble = 0;
  for (size_t i = 0; i < 36; i++) {
    if (is_hyphen_pos(i)) {
      out[i] = '-';
      continue;
    }
    // Byte 0xa5 is written as "5a".
    unsigned char b = bytes[nibble / 2];
    // Lower half first: the reverse of bin_to_hex.
    out[i] = kHexDigits[(nibble % 2 == 0) ? (b & 0x0f) : (b >> 4)];
    nibble++;
  }
  out[36] = '\0';
}

// Lowercase digits with hyphens at the four group positions, which is the only shape uuid_make
// writes. Uppercase identifiers are refused.
int uuid_valid(const char *s) {
  if (s == nullptr || strlen(s) != 36) return 0;
  for (size_t i = 0; i < 36; i++) {
    if (is_hyphen_pos(i) ? s[i] != '-' : !is_lower_hex(s[i])) return 0;
  }
  return 1;
}

void upload_path_for_uuid(const char *uuid, char *out, size_t size) {
  layout_path(REG_AT_UPLOAD, nullptr, uuid, out, size);
}

}  // namespace regst

namespace {

// An algorithm component of a digest: [a-z0-9]+.
bool algo_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool algo_separator(char c) { return c == '+' || c == '.' || c == '_' || c == '-'; }
bool encoded_char(char c) {
  return reg_ascii_alnum(static_cast<unsigned char>(c)) || c == '=' || c == '_' || c == '-';
}

// s is exactly n lowercase hex digits.
bool hex_run(const char *s, size_t n) {
  // The final check refuses a longer run. A shorter run already fails on its NUL, which is not a
  // hex digit.
  for (size_t i = 0; i < n; i++)
    if (!regst::is_lower_hex(s[i])) return false;
  return s[n] == '\0';
}

}  // namespace

extern "C" {

int reg_digest_valid(const char *digest) { return regst::digest_valid(digest); }

// Example: "sha256+x:abc" has the well-formed algorithm "sha256+x", so algo_len is 8 and the
// result is UNSUPPORTED. "sha256:ABC" is MALFORMED.
reg_digest_form reg_digest_form_of(const char *digest) {
  if (digest == nullptr) return REG_DIGEST_MALFORMED;
  // algorithm: components of [a-z0-9]+ joined by single separators.
  const char *p = digest;
  for (;;) {
    // Each component must start with a letter or digit, so a leading or doubled separator is
    // refused.
    if (!algo_char(*p)) return REG_DIGEST_MALFORMED;
    while (algo_char(*p)) p++;
    if (*p == ':') break;
    // A string with no ':' reaches its NUL here, which is not a separator, so it is malformed.
    if (!algo_separator(*p)) return REG_DIGEST_MALFORMED;
    p++;
  }
  const size_t algo_len = static_cast<size_t>(p - digest);
  const char *enc = p + 1;
  // An empty encoded part is malformed whatever the algorithm.
  if (*enc == '\0') return REG_DIGEST_MALFORMED;
  for (const char *q = enc; *q != '\0'; q++)
    if (!encoded_char(*q)) return REG_DIGEST_MALFORMED;
  // A known algorithm with digits of the wrong form is malformed, not
  // another algorithm.
  if (algo_len == 6 && strncmp(digest, "sha256", 6) == 0)
    return hex_run(enc, 64) ? REG_DIGEST_SHA256 : REG_DIGEST_MALFORMED;
  if (algo_len == 6 && strncmp(digest, "sha512", 6) == 0)
    return hex_run(enc, 128) ? REG_DIGEST_SHA512 : REG_DIGEST_MALFORMED;
  return REG_DIGEST_UNSUPPORTED;
}

int reg_digest_supported(const char *digest) {
  const reg_digest_form f = reg_digest_form_of(digest);
  return f == REG_DIGEST_SHA256 || f == REG_DIGEST_SHA512 ? 1 : 0;
}

// Any URL marks the layer as foreign, whatever its type. Otherwise only an exact match with one of
// the listed media types does.
int reg_layer_lives_elsewhere(const char *media_type, size_t url_count) {
  static const char *const kForeignTypes[] = {
      "application/vnd.oci.image.layer.nondistributable.v1.tar",
      "application/vnd.oci.image.layer.nondistributable.v1.tar+gzip",
      "application/vnd.oci.image.layer.nondistributable.v1.tar+zstd",
      "application/vnd.docker.image.rootfs.foreign.diff.tar.gzip",
  };
  if (url_count > 0) return 1;
  if (media_type == nullptr) return 0;
  for (const char *t : kForeignTypes)
    if (strcmp(media_type, t) == 0) return 1;
  return 0;
}

}  // extern "C"
