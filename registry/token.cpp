// Access tokens: ES256 JSON Web Tokens signed and checked with libcrypto,
// their claims written and read with yyjson.
//
// libcrypto is loaded only when a token is issued or checked: loading it
// costs a process about as much as the rest of its start, and the programs
// start once per request whether or not tokens are in use.
#include "token.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <yyjson.h>

#include "platform.h"
#include "sha256.h"
#include "tn_cgi.h"

#ifndef REGISTRY_LIBCRYPTO
// The shared library name opened at run time. A build can define another name.
#define REGISTRY_LIBCRYPTO "libcrypto.so.3"
#endif

namespace {

constexpr size_t kErrorSize = 256;
// The decoded header and claims of a token cannot be longer than a token itself.
constexpr size_t kPartSize = OCI_TOKEN_SIZE;
constexpr size_t kKidSize = 64;
constexpr char kAlg[] = "ES256";
// P-256 gives 32-byte coordinates, so r and s together make a 64-byte JWS signature. That encodes
// as 86 base64url characters.
constexpr size_t kCoordSize = 32;  // P-256: r and s are 32 bytes each

// The libcrypto functions used here, looked up by name when first needed.
#define CRYPTO_FUNCTIONS(X)                                                              \
  X(CRYPTO_free) X(i2d_PUBKEY) X(EVP_Digest) X(EVP_sha256) X(EVP_PKEY_get_base_id)       \
  X(EVP_PKEY_get_group_name) X(PEM_read_PrivateKey) X(PEM_read_PUBKEY) X(EVP_PKEY_free)  \
  X(EVP_MD_CTX_new) X(EVP_MD_CTX_free) X(EVP_DigestSignInit) X(EVP_DigestSign)           \
  X(EVP_DigestVerifyInit) X(EVP_DigestVerify) X(d2i_ECDSA_SIG) X(i2d_ECDSA_SIG)          \
  X(ECDSA_SIG_new) X(ECDSA_SIG_free) X(ECDSA_SIG_get0_r) X(ECDSA_SIG_get0_s)             \
  X(ECDSA_SIG_set0) X(BN_bn2binpad) X(BN_bin2bn) X(BN_free)

// One function pointer per name in CRYPTO_FUNCTIONS. Each is typed with decltype of the OpenSSL
// declaration, so calls through lc are checked against the real signatures.
struct crypto_api {
#define CRYPTO_MEMBER(f) decltype(&::f) f;
  CRYPTO_FUNCTIONS(CRYPTO_MEMBER)
#undef CRYPTO_MEMBER
};
// Filled in by load_crypto. It may be used only after load_crypto has returned true.
crypto_api lc;
int s_loaded;  // 0 not tried, 1 loaded, -1 failed
// The claims of the token last verified, as signed.
unsigned char s_claims_text[kPartSize];
// Set to 0 before each verification, and to the decoded length only once the signature and claims
// have passed. oci_token_verify_cached writes exactly this many bytes of s_claims_text to its
// cache.
long s_claims_len;

// The message oci_token_error returns. Each public entry point clears it on entry.
char s_error[kErrorSize];

// Returns -1 so that callers can write "return fail(...)". The message is truncated to fit
// s_error.
int fail(const char *why) {
  tn_strlcpy(s_error, why, sizeof s_error);
  return -1;
}

// The library is tried once per process. s_loaded becomes -1 before the attempt, so a failed load
// is never retried and later calls only report the error. Every listed symbol must resolve, or the
// load counts as failed.
bool load_crypto() {
  if (s_loaded == 0) {
    s_loaded = -1;
    void *lib = plat_library_open(REGISTRY_LIBCRYPTO);
    bool ok = lib != nullptr;
#define CRYPTO_LOOKUP(f)                                                          \
  lc.f = reinterpret_cast<decltype(&::f)>(plat_library_symbol(lib, #f)); \
  ok = ok && lc.f != nullptr;
    CRYPTO_FUNCTIONS(CRYPTO_LOOKUP)
#undef CRYPTO_LOOKUP
    if (ok) s_loaded = 1;
  }
  if (s_loaded != 1) fail("cannot load " REGISTRY_LIBCRYPTO);
  return s_loaded == 1;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// A linear search of kB64. Padding "=" and any byte outside the alphabet give -1.
int b64_value(char ch) {
  for (int i = 0; i < 64; i++)
    if (kB64[i] == ch) return i;
  return -1;
}

// base64url without padding of `len` bytes into `out` (out_size bytes).
bool b64url_encode(const unsigned char *in, size_t len, char *out, size_t out_size) {
  // 4 * ceil(len / 3) + 1 is an upper bound on the unpadded text plus its NUL. For the 64-byte
  // signature the bound is 89, and the text is 86 characters.
  if (4 * ((len + 2) / 3) + 1 > out_size) return false;
  size_t o = 0;
  for (size_t i = 0; i < len; i += 3) {
    unsigned v = static_cast<unsigned>(in[i]) << 16;
    if (i + 1 < len) v |= static_cast<unsigned>(in[i + 1]) << 8;
    if (i + 2 < len) v |= in[i + 2];
    out[o++] = kB64[(v >> 18) & 63];
    out[o++] = kB64[(v >> 12) & 63];
    // A last group of one byte gives two characters and one of two bytes gives three. No "="
    // padding is written.
    if (i + 1 < len) out[o++] = kB64[(v >> 6) & 63];
    if (i + 2 < len) out[o++] = kB64[v & 63];
  }
  out[o] = '\0';
  return true;
}

// The bytes of `len` base64url characters (no padding) into `out`; -1 when
// malformed or longer than out_size.
long b64url_decode(const char *in, size_t len, unsigned char *out, size_t out_size) {
  // A length of 1 mod 4 cannot come from whole bytes. len / 4 * 3 + 2 bounds the decoded size; for
  // example, 86 characters give 65, while the real size is 64.
  if (len % 4 == 1 || len / 4 * 3 + 2 > out_size) return -1;
  size_t o = 0;
  unsigned v = 0;
  int bits = 0;
  for (size_t i = 0; i < len; i++) {
    int d = b64_value(in[i]);
    if (d < 0) return -1;
    // v is unsigned, so the high bits can shift out harmlessly. Only the lowest bits + 8 bits are
    // ever read.
    v = (v << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = static_cast<unsigned char>((v >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero: one text per byte string.
  if ((v & ((1u << bits) - 1)) != 0) return -1;
  return static_cast<long>(o);
}
// The key id: base64url of the SHA-256 of the public key's DER form.
bool key_id(EVP_PKEY *key, char *out, size_t out_size) {
  unsigned char *der = nullptr;
  int len = lc.i2d_PUBKEY(key, &der);
  if (len <= 0) return false;
  unsigned char md[32];
  unsigned int md_len = 0;
  bool ok = lc.EVP_Digest(der, static_cast<size_t>(len), md, &md_len, lc.EVP_sha256(), nullptr) == 1;
  lc.CRYPTO_free(der, __FILE__, __LINE__);
  return ok && b64url_encode(md, md_len, out, out_size);
}

// "prime256v1" is the OpenSSL group name for P-256. A key of any other type or curve is refused.
bool is_p256(EVP_PKEY *key) {
  if (lc.EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64];
  size_t len = 0;
  return lc.EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1 &&
         strcmp(group, "prime256v1") == 0;
}

// priv selects a PEM private key, used to issue tokens, or a PEM public key, used to verify them.
// On any failure, s_error names the reason and the result is nullptr.
EVP_PKEY *read_key(const char *path, bool priv) {
  FILE *f = path != nullptr && path[0] != '\0' ? plat_fopen(path, "rb") : nullptr;
  if (f == nullptr) {
    char msg[kErrorSize];
    tn_snprintf(msg, sizeof msg, "cannot open the key file %s", path != nullptr ? path : "");
    fail(msg);
    return nullptr;
  }
  EVP_PKEY *key = priv ? lc.PEM_read_PrivateKey(f, nullptr, nullptr, nullptr)
                       : lc.PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
  fclose(f);
  if (key == nullptr || !is_p256(key)) {
    lc.EVP_PKEY_free(key);
    fail("the key file holds no P-256 key");
    return nullptr;
  }
  return key;
}

// The words of `actions`; "*" for all of a registry-wide entry.
void add_actions(yyjson_mut_doc *doc, yyjson_mut_val *arr, const char *type, int actions) {
  static const char *const words[] = {"pull", "push", "delete"};
  if (actions == OCI_TOKEN_ALL && strcmp(type, "registry") == 0) {
    yyjson_mut_arr_add_str(doc, arr, "*");
    return;
  }
  for (int i = 0; i < 3; i++)
    if (actions & (1 << i)) yyjson_mut_arr_add_str(doc, arr, words[i]);
}

// The claims as JSON (caller frees with free()).
char *claims_json(const oci_token_claims *c) {
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  if (doc == nullptr) return nullptr;
  yyjson_mut_val *root = yyjson_mut_obj(doc);
  yyjson_mut_doc_set_root(doc, root);
  yyjson_mut_obj_add_str(doc, root, "iss", c->iss);
  yyjson_mut_obj_add_str(doc, root, "sub", c->sub);
  yyjson_mut_obj_add_str(doc, root, "aud", c->aud);
  yyjson_mut_obj_add_int(doc, root, "exp", c->exp);
  yyjson_mut_obj_add_int(doc, root, "nbf", c->nbf);
  yyjson_mut_obj_add_int(doc, root, "iat", c->iat);
  yyjson_mut_obj_add_str(doc, root, "jti", c->jti);
  yyjson_mut_val *list = yyjson_mut_obj_add_arr(doc, root, "access");
  for (int i = 0; i < c->access_count && i < OCI_TOKEN_MAX_ACCESS; i++) {
    const oci_token_access &a = c->access[i];
    yyjson_mut_val *entry = yyjson_mut_arr_add_obj(doc, list);
    yyjson_mut_obj_add_str(doc, entry, "type", a.type);
    yyjson_mut_obj_add_str(doc, entry, "name", a.name);
    add_actions(doc, yyjson_mut_obj_add_arr(doc, entry, "actions"), a.type, a.actions);
  }
  char *text = yyjson_mut_write(doc, 0, nullptr);
  yyjson_mut_doc_free(doc);
  return text;
}

const char *str_of(yyjson_val *obj, const char *key) {
  yyjson_val *v = yyjson_obj_get(obj, key);
  return yyjson_is_str(v) ? yyjson_get_str(v) : nullptr;
}

// yyjson_is_int is false for real numbers, so an "exp" of 1.5 makes the claims malformed.
bool int_of(yyjson_val *obj, const char *key, int64_t *out) {
  yyjson_val *v = yyjson_obj_get(obj, key);
  if (!yyjson_is_int(v)) return false;
  *out = yyjson_get_sint(v);
  return true;
}

// Reads the claims of a verified token; false when a field is missing or
// of the wrong kind.
bool read_claims(const unsigned char *json, size_t len, oci_token_claims *out) {
  memset(out, 0, sizeof *out);
  yyjson_doc *doc = yyjson_read(reinterpret_cast<const char *>(json), len, 0);
  if (doc == nullptr) return false;
  yyjson_val *root = yyjson_doc_get_root(doc);
  const char *iss = str_of(root, "iss"), *sub = str_of(root, "sub"), *aud = str_of(root, "aud");
  const char *jti = str_of(root, "jti");
  yyjson_val *access = yyjson_obj_get(root, "access");
  bool ok = iss != nullptr && sub != nullptr && aud != nullptr && jti != nullptr &&
            int_of(root, "exp", &out->exp) && int_of(root, "nbf", &out->nbf) &&
            int_of(root, "iat", &out->iat) && (access == nullptr || yyjson_is_arr(access)) &&
            strlen(sub) < sizeof out->sub && strlen(iss) < sizeof out->iss &&
            strlen(aud) < sizeof out->aud;
  if (ok) {
    tn_strlcpy(out->iss, iss, sizeof out->iss);
    tn_strlcpy(out->sub, sub, sizeof out->sub);
    tn_strlcpy(out->aud, aud, sizeof out->aud);
    tn_strlcpy(out->jti, jti, sizeof out->jti);
    size_t i, n;
    yyjson_val *entry;
    yyjson_arr_foreach(access, i, n, entry) {
      const char *type = str_of(entry, "type"), *name = str_of(entry, "name");
      yyjson_val *actions = yyjson_obj_get(entry, "actions");
      if (type == nullptr || name == nullptr || !yyjson_is_arr(actions)) continue;
      if (out->access_count == OCI_TOKEN_MAX_ACCESS) break;
      if (strlen(type) >= sizeof out->access[0].type || strlen(name) >= sizeof out->access[0].name)
        continue;
      oci_token_access &a = out->access[out->access_count++];
      tn_strlcpy(a.type, type, sizeof a.type);
      tn_strlcpy(a.name, name, sizeof a.name);
      size_t j, m;
      yyjson_val *word;
      yyjson_arr_foreach(actions, j, m, word) {
        if (yyjson_is_str(word))
          a.actions |= oci_token_actions(yyjson_get_str(word), yyjson_get_len(word));
      }
    }
  }
  yyjson_doc_free(doc);
  return ok;
}

}  // namespace

// check_claims is defined below oci_token_verify, and both oci_token_verify and the cached path
// use it.
static int check_claims(const oci_token_claims *out, const char *issuer,
                        const char *audience, int64_t now);

// Splits text on commas, and the match is case-sensitive. For example, "pull,push" with len 9 has
// words of length 4 at positions 0 and 5; pos then becomes 10, which exceeds 9, so the loop stops
// with pull and push set. A null text gives 0.
int oci_token_actions(const char *text, size_t len) {
  int bits = 0;
  size_t pos = 0;
  // Because of pos <= len, an empty word after a trailing comma is still visited. It matches
  // nothing.
  while (text != nullptr && pos <= len) {
    const char *start = text + pos;
    const char *comma = static_cast<const char *>(memchr(start, ',', len - pos));
    size_t wlen = comma != nullptr ? static_cast<size_t>(comma - start) : len - pos;
    if (wlen == 4 && memcmp(start, "pull", 4) == 0) bits |= OCI_TOKEN_PULL;
    if (wlen == 4 && memcmp(start, "push", 4) == 0) bits |= OCI_TOKEN_PUSH;
    if (wlen == 6 && memcmp(start, "delete", 6) == 0) bits |= OCI_TOKEN_DELETE;
    if (wlen == 1 && start[0] == '*') bits |= OCI_TOKEN_ALL;
    pos += wlen + 1;
  }
  return bits;
}

// The order is: load libcrypto, read the private key, derive the kid, draw 16 random bytes for
// jti, then fill in jti, iss, aud and the three times of the caller's claims in place. Only after
// that are the header and claims encoded and signed. sub and access come from the caller.
int oci_token_issue(const char *key_path, const char *issuer, const char *audience, int64_t now,
                    int64_t ttl, oci_token_claims *claims, char *out, size_t out_size) {
  s_error[0] = '\0';
  if (claims == nullptr || out == nullptr || out_size == 0) return fail("no claims or no room");
  if (!load_crypto()) return -1;
  EVP_PKEY *key = read_key(key_path, true);
  if (key == nullptr) return -1;
  char kid[kKidSize];
  unsigned char rnd[16];
  if (!key_id(key, kid, sizeof kid) || plat_random(rnd, sizeof rnd) != 0) {
    lc.EVP_PKEY_free(key);
    return fail("cannot name the key or draw a token id");
  }
  b64url_encode(rnd, sizeof rnd, claims->jti, sizeof claims->jti);
  tn_strlcpy(claims->iss, issuer != nullptr ? issuer : "", sizeof claims->iss);
  tn_strlcpy(claims->aud, audience != nullptr ? audience : "", sizeof claims->aud);
  claims->iat = now;
  claims->nbf = now;
  claims->exp = now + ttl;

  char header[256];
  // kid is made of base64url characters, so the header needs no JSON escaping.
  tn_snprintf(header, sizeof header, "{\"alg\":\"%s\",\"typ\":\"JWT\",\"kid\":\"%s\"}", kAlg, kid);
  char *payload = claims_json(claims);
  size_t len = 0;
  bool ok = payload != nullptr &&
            b64url_encode(reinterpret_cast<const unsigned char *>(header), strlen(header), out,
                          out_size);
  if (ok) {
    len = strlen(out);
    // There must be room for the "." and at least the NUL after it. b64url_encode checks the rest.
    ok = len + 1 < out_size;
  }
  if (ok) {
    out[len++] = '.';
    ok = b64url_encode(reinterpret_cast<const unsigned char *>(payload), strlen(payload),
                       out + len, out_size - len);
  }
  free(payload);
  // The signature over "<header>.<claims>", DER from libcrypto, sent as r||s.
  unsigned char der[128];
  size_t der_len = sizeof der;
  if (ok) {
    len = strlen(out);
    EVP_MD_CTX *ctx = lc.EVP_MD_CTX_new();
    ok = ctx != nullptr && lc.EVP_DigestSignInit(ctx, nullptr, lc.EVP_sha256(), nullptr, key) == 1 &&
         lc.EVP_DigestSign(ctx, der, &der_len, reinterpret_cast<unsigned char *>(out), len) == 1;
    lc.EVP_MD_CTX_free(ctx);
  }
  lc.EVP_PKEY_free(key);
  unsigned char raw[2 * kCoordSize];
  if (ok) {
    const unsigned char *p = der;
    ECDSA_SIG *sig = lc.d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len));
    // BN_bn2binpad left-pads each coordinate to exactly 32 bytes, as the fixed r||s form of a JWS
    // needs.
    ok = sig != nullptr &&
         lc.BN_bn2binpad(lc.ECDSA_SIG_get0_r(sig), raw, kCoordSize) == static_cast<int>(kCoordSize) &&
         lc.BN_bn2binpad(lc.ECDSA_SIG_get0_s(sig), raw + kCoordSize, kCoordSize) ==
             static_cast<int>(kCoordSize);
    lc.ECDSA_SIG_free(sig);
  }
  // The 64 signature bytes become 86 characters after the ".". b64url_encode refuses them if
  // out_size is too small.
  if (ok && len + 2 < out_size) {
    out[len++] = '.';
    ok = b64url_encode(raw, sizeof raw, out + len, out_size - len);
  } else {
    ok = false;
  }
  if (!ok) {
    // After any failure, out is left as an empty string rather than a partial token.
    out[0] = '\0';
    return fail("cannot sign the token");
  }
  return 0;
}

// The shape check comes first: exactly two dots and a length below OCI_TOKEN_SIZE. The three parts
// are also decoded before libcrypto is loaded, so a malformed token is refused without loading it.
int oci_token_verify(const char *pub_path, const char *token, const char *issuer,
                     const char *audience, int64_t now, oci_token_claims *out) {
  s_error[0] = '\0';
  if (token == nullptr || out == nullptr) return fail("no token");
  memset(out, 0, sizeof *out);
  const char *dot1 = strchr(token, '.');
  const char *dot2 = dot1 != nullptr ? strchr(dot1 + 1, '.') : nullptr;
  if (dot2 == nullptr || strchr(dot2 + 1, '.') != nullptr || strlen(token) >= OCI_TOKEN_SIZE)
    return fail("not a token");

  static unsigned char header[kPartSize];
  unsigned char *claims = s_claims_text;
  // Three spare bytes let the decode bound of 86 / 4 * 3 + 2 = 65 pass. The decoded length must
  // still be exactly 64.
  unsigned char raw[2 * kCoordSize + 3];
  long hlen = b64url_decode(token, static_cast<size_t>(dot1 - token), header, sizeof header - 1);
  long clen = b64url_decode(dot1 + 1, static_cast<size_t>(dot2 - dot1 - 1), claims, sizeof s_claims_text - 1);
  long slen = b64url_decode(dot2 + 1, strlen(dot2 + 1), raw, sizeof raw);
  if (hlen <= 0 || clen <= 0 || slen != static_cast<long>(2 * kCoordSize))
    return fail("not a token");
  // s_claims_len is reset here, so a verification that fails later leaves no claims for the cache
  // to write.
  s_claims_len = 0;

  if (!load_crypto()) return -1;
  EVP_PKEY *key = read_key(pub_path, false);
  if (key == nullptr) return -1;
  char kid[kKidSize];
  bool kid_ok = key_id(key, kid, sizeof kid);
  // The alg of the header is not used to choose the algorithm. It must be exactly ES256, and kid
  // must equal the id of the configured key.
  yyjson_doc *hdoc = yyjson_read(reinterpret_cast<const char *>(header), static_cast<size_t>(hlen), 0);
  yyjson_val *hroot = yyjson_doc_get_root(hdoc);
  const char *alg = str_of(hroot, "alg"), *hkid = str_of(hroot, "kid");
  bool header_ok = alg != nullptr && strcmp(alg, kAlg) == 0 && hkid != nullptr && kid_ok &&
                   strcmp(hkid, kid) == 0;
  yyjson_doc_free(hdoc);
  if (!header_ok) {
    lc.EVP_PKEY_free(key);
    return fail("token not signed with ES256 by this service's key");
  }

  // r||s back to the DER form libcrypto checks.
  bool sig_ok = false;
  // The signature arrives as raw r||s. It is rebuilt into the DER form that EVP_DigestVerify
  // expects for EC keys.
  ECDSA_SIG *sig = lc.ECDSA_SIG_new();
  BIGNUM *r = lc.BN_bin2bn(raw, kCoordSize, nullptr);
  BIGNUM *s = lc.BN_bin2bn(raw + kCoordSize, kCoordSize, nullptr);
  if (sig != nullptr && r != nullptr && s != nullptr && lc.ECDSA_SIG_set0(sig, r, s) == 1) {
    r = s = nullptr;  // owned by sig now
    unsigned char *der = nullptr;
    int der_len = lc.i2d_ECDSA_SIG(sig, &der);
    EVP_MD_CTX *ctx = lc.EVP_MD_CTX_new();
    sig_ok = der_len > 0 && ctx != nullptr &&
             lc.EVP_DigestVerifyInit(ctx, nullptr, lc.EVP_sha256(), nullptr, key) == 1 &&
             lc.EVP_DigestVerify(ctx, der, static_cast<size_t>(der_len),
                              reinterpret_cast<const unsigned char *>(token),
                              static_cast<size_t>(dot2 - token)) == 1;
    lc.EVP_MD_CTX_free(ctx);
    lc.CRYPTO_free(der, __FILE__, __LINE__);
  }
  lc.BN_free(r);
  lc.BN_free(s);
  lc.ECDSA_SIG_free(sig);
  lc.EVP_PKEY_free(key);
  if (!sig_ok) return fail("bad token signature");

  // The claims are read only after the signature has passed.
  if (!read_claims(claims, static_cast<size_t>(clen), out)) return fail("malformed token claims");
  s_claims_len = clen;
  return check_claims(out, issuer, audience, now);
}

// aud and iss must match exactly, and a null argument counts as the empty string. The time window
// extends by OCI_TOKEN_SKEW on both sides; for example, nbf = 1000 makes the token valid from 1000
// - OCI_TOKEN_SKEW.
static int check_claims(const oci_token_claims *out, const char *issuer,
                        const char *audience, int64_t now) {
  if (strcmp(out->aud, audience != nullptr ? audience : "") != 0)
    return fail("token for another service");
  if (strcmp(out->iss, issuer != nullptr ? issuer : "") != 0)
    return fail("token from another issuer");
  if (now < out->nbf - OCI_TOKEN_SKEW) return fail("token not valid yet");
  if (now > out->exp + OCI_TOKEN_SKEW) return fail("token expired");
  return 0;
}

namespace {

// Entries of the cache older than the longest a token can last are removed
// when a new one is written.
constexpr int64_t kCacheKeep = 86400 + 2 * OCI_TOKEN_SKEW;

// File times are the clock's, whatever time the tokens were checked at.
void cache_prune(const char *dir) {
  // plat_time is compared in seconds with the file times converted from nanoseconds. Directories
  // and names beginning with "." are skipped.
  const int64_t now = plat_time();
  plat_dir *d = plat_dir_open(dir);
  char name[128];
  int is_dir = 0;
  while (d != nullptr && plat_dir_next(d, name, sizeof name, &is_dir) == 1) {
    int64_t mtime_ns = 0;
    if (is_dir || name[0] == '.') continue;
    if (plat_dir_entry_attr(d, name, nullptr, nullptr, &mtime_ns) == 0 &&
        mtime_ns / 1000000000 < now - kCacheKeep) {
      char path[1024];
      tn_path_join(path, sizeof path, dir, name);
      plat_remove(path);
    }
  }
  plat_dir_close(d);
}

}  // namespace

// A cache entry is named by the SHA-256 hex of the token and holds its verified claims. A hit
// skips the signature check, but the audience, issuer and times are still checked against now.
int oci_token_verify_cached(const char *pub_path, const char *cache_dir, const char *token,
                            const char *issuer, const char *audience, int64_t now,
                            oci_token_claims *out) {
  if (cache_dir == nullptr || cache_dir[0] == '\0' || token == nullptr || out == nullptr)
    return oci_token_verify(pub_path, token, issuer, audience, now, out);
  s_error[0] = '\0';
  char name[65];
  sha256_hex(token, strlen(token), name);
  char path[1024];
  tn_path_join(path, sizeof path, cache_dir, name);
  FILE *f = plat_fopen(path, "rb");
  if (f != nullptr) {
    size_t n = fread(s_claims_text, 1, sizeof s_claims_text, f);
    fclose(f);
    // When a file fills s_claims_text, or its claims do not parse, it is treated as a miss and the
    // full verification runs.
    if (n > 0 && n < sizeof s_claims_text && read_claims(s_claims_text, n, out))
      return check_claims(out, issuer, audience, now);
  }
  if (oci_token_verify(pub_path, token, issuer, audience, now, out) != 0) return -1;
  // Written whole under a name of its own, then renamed into place.
  char tmp[1100];
  // The process id makes the temporary name differ between processes that verify the same token at
  // the same time.
  tn_snprintf(tmp, sizeof tmp, "%s.%lu.tmp", path, plat_pid());
  FILE *w = plat_fopen(tmp, "wb");
  if (w != nullptr) {
    bool ok = plat_fwrite(s_claims_text, static_cast<size_t>(s_claims_len), w) ==
              static_cast<size_t>(s_claims_len);
    ok = plat_fclose(w) == 0 && ok;
    // A failed cache write does not fail the verification, and the result is still 0. Old entries
    // are pruned only after a successful write.
    if (!ok || plat_rename_replace(tmp, path) != 0) plat_remove(tmp);
    else cache_prune(cache_dir);
  }
  return 0;
}

// Actions are combined over every entry whose type and name match exactly; names take no wildcard
// here. Every requested bit must be present. A request of 0 gives 0.
int oci_token_grants(const oci_token_claims *claims, const char *type, const char *name,
                     int actions) {
  if (claims == nullptr || type == nullptr || name == nullptr) return 0;
  int have = 0;
  for (int i = 0; i < claims->access_count; i++) {
    const oci_token_access &a = claims->access[i];
    if (strcmp(a.type, type) == 0 && strcmp(a.name, name) == 0) have |= a.actions;
  }
  return actions != 0 && (have & actions) == actions;
}

// Returns the shared static buffer. It is empty after a success and overwritten by the next call.
const char *oci_token_error(void) { return s_error; }
