/*
 * token.h - signed access tokens: issuing and checking them.
 *
 * With REGISTRY_AUTH=token a client first asks the token program for a
 * token naming what it may do (its "access": repository names with the
 * actions pull, push and delete, and "registry:catalog:*"), then sends it
 * as "Authorization: Bearer <token>" with every API request. A token is a
 * JSON Web Token signed with ES256 (ECDSA on P-256 with SHA-256, OpenSSL's
 * libcrypto): three base64url parts, the header {"alg","typ","kid"}, the
 * claims {"iss","sub","aud","exp","nbf","iat","jti","access"} and the
 * 64-byte signature. "kid" names the signing key (a digest of its public
 * half), so a replaced key refuses every token signed with the old one.
 *
 * Calling sequence: the token program fills an oci_token_claims (sub and
 * access) and calls oci_token_issue with the private key's file; every API
 * program calls oci_token_verify with the public key's file and asks
 * oci_token_grants. Results are 0 / -1 with oci_token_error saying why.
 */
#ifndef OCI_TOKEN_H
#define OCI_TOKEN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Room for a token's text, its terminator included. */
#define OCI_TOKEN_SIZE 8192
/* Most entries one token's access holds. */
#define OCI_TOKEN_MAX_ACCESS 16
/* Seconds a clock may be off: a token is taken from nbf - skew until
 * exp + skew. */
#define OCI_TOKEN_SKEW 30

/* Action bits of an access entry: 1 << OCI_ACCESS_PULL and so on. */
#define OCI_TOKEN_PULL 1
#define OCI_TOKEN_PUSH 2
#define OCI_TOKEN_DELETE 4
#define OCI_TOKEN_ALL 7 /* "*" */

typedef struct oci_token_access {
  char type[16];   /* "repository" or "registry" */
  char name[256];  /* a repository name, or "catalog" */
  int actions;     /* OCI_TOKEN_* bits */
} oci_token_access;

typedef struct oci_token_claims {
  char iss[128];
  char sub[256]; /* the user; "" for an anonymous token */
  char aud[128];
  char jti[64];
  int64_t iat, nbf, exp;
  int access_count;
  oci_token_access access[OCI_TOKEN_MAX_ACCESS];
} oci_token_claims;

/* The bits of an actions list ("pull,push", "*"); unknown words add
 * nothing. `len` bytes of `text`. */
int oci_token_actions(const char *text, size_t len);

/* Signs a token for claims->sub and claims->access with the PEM private
 * key (P-256) at key_path: iss and aud from the arguments, iat and nbf
 * `now`, exp now + ttl, a random jti; those fields of *claims are written.
 * The token goes to `out` (out_size bytes, OCI_TOKEN_SIZE is enough). */
int oci_token_issue(const char *key_path, const char *issuer, const char *audience, int64_t now,
                    int64_t ttl, oci_token_claims *claims, char *out, size_t out_size);

/* Checks `token` against the PEM public key at pub_path: its form, alg
 * ES256, the key's kid, the signature, aud equal to `audience`, iss equal
 * to `issuer`, and now within [nbf - OCI_TOKEN_SKEW, exp + OCI_TOKEN_SKEW].
 * 0 with *out filled (access entries past OCI_TOKEN_MAX_ACCESS dropped). */
int oci_token_verify(const char *pub_path, const char *token, const char *issuer,
                     const char *audience, int64_t now, oci_token_claims *out);

/* oci_token_verify through a cache of tokens already verified: the
 * directory cache_dir (writable by this account only; emptied whenever the
 * key changes) holds the signed claims of each under the SHA-256 of the
 * token's text, so that a token seen before is taken without libcrypto;
 * aud, iss and the times are checked every time. A token verified now is
 * added, and entries older than a day removed. Null or "" cache_dir: plain
 * oci_token_verify. */
int oci_token_verify_cached(const char *pub_path, const char *cache_dir, const char *token,
                            const char *issuer, const char *audience, int64_t now,
                            oci_token_claims *out);

/* 1 when the claims grant every bit of `actions` on (type, name). */
int oci_token_grants(const oci_token_claims *claims, const char *type, const char *name,
                     int actions);

/* Why the last call failed; "" after a success. Borrowed. */
const char *oci_token_error(void);

#ifdef __cplusplus
}
#endif

#endif
