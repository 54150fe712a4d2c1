/*
 * access.h - who may pull, push and delete where.
 *
 * The web server authenticates (HTTP Basic against a users file) and hands
 * the user's name over in REMOTE_USER; this unit decides what that user may
 * do in which repository, from a permissions file of lines
 *
 *   <pattern> <pull> <push> <delete>
 *
 * A pattern is a repository name in which "*" stands for any run of
 * characters ("/" included) and "$user" for the requesting user's name;
 * "*" alone is every repository. Each of the three lists is "-" (nobody),
 * "*" (every authenticated user) or user names separated by commas, where
 * "$user" names the user the pattern's "$user" matched. A pull list may
 * also name ":anonymous" (OCI_ACCESS_ANONYMOUS; no user name holds a
 * colon): requests without a user may then pull there, and so may every
 * user; it is refused in push and delete lists and with a "$user" pattern.
 * Lines only grant:
 * an action is allowed when any line whose pattern matches the repository
 * grants it to the user. Blank lines and lines starting with "#" are
 * skipped. Example (the README shows it as a file): "$user" followed by
 * "/" and "*" with "$user" in all three lists gives every user their own
 * namespace; "team/" and "*", then "alice,bob alice,bob alice", lets two
 * users pull and push below team/ and one of them delete there; "*" with
 * "admin" in all three lists makes one user the administrator.
 *
 * A file with any malformed line is refused whole (every request is then
 * denied, with the line named), and so is a file that cannot be read.
 *
 * Settings, from the request environment (the web server configuration
 * sets them):
 *   REGISTRY_USERS             "1" when the server authenticates users
 *   REGISTRY_PERMISSIONS_FILE  path of the permissions file; unset or
 *                              empty: every authenticated user may do
 *                              everything
 *   REGISTRY_ANONYMOUS_PULL    "1": requests without a user may pull
 *                              every repository, and so may every user
 *   REGISTRY_METRICS_USERS     users given the store's figures beside
 *                              those who may pull every repository
 * A request comes without a user only when it brought no credentials: the
 * web server refuses wrong ones before any program runs.
 * With neither users nor a permissions file (a local run) everything is
 * allowed. Replies that refuse end the process with exit status 0, as
 * oci_send_error does.
 */
#ifndef OCI_ACCESS_H
#define OCI_ACCESS_H

#include <stddef.h>

#include "tn_cgi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The three actions; GET and HEAD pull, POST, PATCH and PUT push, DELETE
 * deletes (any other method counts as push). */
#define OCI_ACCESS_PULL 0
#define OCI_ACCESS_PUSH 1
#define OCI_ACCESS_DELETE 2

/* What a request works on: one repository's own content, or content every
 * repository shares (blobs), whose deletion needs delete on every
 * repository (a line with the pattern "*"). */
#define OCI_ACCESS_REPO 0
#define OCI_ACCESS_SHARED 1

/* The word of a pull list that grants requests without a user. */
#define OCI_ACCESS_ANONYMOUS ":anonymous"

/* Most lines a permissions file may hold (comments and blank lines not
 * counted); longest line, in bytes. */
#define OCI_ACCESS_MAX_RULES 256
#define OCI_ACCESS_LINE_MAX 1024

/* The action a request method stands for. */
int oci_access_action(const char *method);

/* Replaces the rules with those of `text` (`len` bytes, need not be
 * terminated). 0 when every line is well formed; -1 otherwise, with no rule
 * kept and oci_access_error naming the first bad line ("line 3: ..."). */
int oci_access_parse(const char *text, size_t len);
/* oci_access_parse on the whole file at `path`; -1 as well, with the
 * reason, when it cannot be read. */
int oci_access_load(const char *path);
/* Why the last parse or load failed; "" after a success. Borrowed. */
const char *oci_access_error(void);

/* 1 when the rules last parsed grant `action` on repository `name` to
 * `user` ("" for a request without a user, which ":anonymous" lines alone
 * grant), 0 otherwise (also after a failed parse). With `scope`
 * OCI_ACCESS_SHARED the action must be granted by a "*" line. */
int oci_access_allowed(const char *user, int action, const char *name, int scope);

/* 1 when a line with the pattern "*" of the rules last parsed lets `user`
 * (non-empty) pull, by name or with "*" (":anonymous" does not count). */
int oci_access_pulls_everything(const char *user);

/* Returns when the request may do what REQUEST_METHOD means on `name`
 * (scope as above), for the user in REMOTE_USER. Otherwise answers and
 * exits: 401 UNAUTHORIZED (with a Basic challenge) when a user is needed
 * but none was given (also for a pull the rules do not open to requests
 * without a user), 403 DENIED when the user may not, 500 DENIED when the
 * permissions file cannot be used. */
void oci_access_require(const char *name, int scope);

/* Returns when the request's user may have the figures of the whole store
 * (statistics, metrics): every request when there are no users; else a
 * user named in REGISTRY_METRICS_USERS, every user when there is no
 * permissions file, or one oci_access_pulls_everything names. Otherwise
 * answers and exits as oci_access_require does. */
void oci_access_require_figures(void);

/* 1 when oci_access_require_figures would let the request through, 0
 * otherwise; never answers. */
int oci_access_may_figures(void);

/* Returns when no permissions file is set or the one set can be used;
 * otherwise answers 500 DENIED naming why the file is refused, and exits.
 * For the resources that belong to no repository (the version check, the
 * statistics, the monitoring figures): a refused file refuses every
 * request. */
void oci_access_require_usable(void);
/* 1 when the request's user (REMOTE_USER) may do `action` on repository
 * `name`, 0 otherwise; unlike oci_access_require it never answers. For a
 * second repository a request touches, such as the source of a mount. */
int oci_access_may(const char *name, int action);

/* The catalog page the request's user may see: like reg_catalog_page_json
 * (n, last, out_next of next_size bytes, at least REG_NEXT_SIZE) but with
 * only the repositories the user may pull, the page filled up to n of them
 * and out_next naming the last one sent when more visible ones follow.
 * Answers 401/500 as oci_access_require does; null when the store fails.
 * The text lives in this unit's own buffer until the next call. */
const char *oci_access_catalog_page(int n, const char *last, char *out_next, size_t next_size);

/* ---- tokens -------------------------------------------------------------
 * With REGISTRY_AUTH=token the request's user is the subject of the token
 * in "Authorization: Bearer" (checked with token.h against the public key
 * in REGISTRY_TOKEN_PUBLIC_KEY, for the service REGISTRY_TOKEN_SERVICE and
 * the issuer OCI_ACCESS_TOKEN_ISSUER; tokens seen before are looked up in
 * the directory REGISTRY_TOKEN_CACHE), and every check above first needs
 * the token to grant what is asked: repository:<name>:<action>, and
 * registry:catalog:* for the catalog. A request without a valid token, or
 * with one that does not grant it, is answered 401 UNAUTHORIZED with
 *   WWW-Authenticate: Bearer realm="<realm>",service="<service>",
 *                     scope="repository:<name>:<pull|pull,push|delete>"
 * (",error=\"insufficient_scope\"" after it when a valid token was sent),
 * the realm REGISTRY_TOKEN_REALM or else <scheme>://<Host>/token. The rules
 * still apply to the token's subject. The figures keep the web server's
 * login (REMOTE_USER). */
#define OCI_ACCESS_TOKEN_ISSUER "registry-token-service"
#define OCI_ACCESS_TOKEN_SERVICE "registry"

/* Machine credentials (registry-admin token create) log in to the token
 * service as this prefix and the credential's name; their tokens carry
 * that as subject and grant only the credential's scopes, which the
 * permissions file does not narrow. No user of the users file can use
 * tokens under such a name. */
#define OCI_ACCESS_MACHINE_PREFIX "token+"

/* 1 when `name` matches `pattern`, a repository name in which "*" stands
 * for any run of characters ("/" included), as in the permissions file. */
int oci_access_pattern_matches(const char *pattern, const char *name);

/* REGISTRY_TOKEN_SERVICE, or OCI_ACCESS_TOKEN_SERVICE when unset. */
const char *oci_access_token_service(void);
/* The request's user is the web server's login also in token mode (the
 * token program, which hands out tokens for logins). */
void oci_access_use_login(void);
/* The request's user is `user`, a login the token program checked itself
 * (the OAuth2 form carries it, not the web server's REMOTE_USER). */
void oci_access_use_checked_login(const char *user);
/* Names a second repository the request reads, such as the source of a
 * mount: a challenge then asks for pull there too. */
void oci_access_note_source(const char *name);
/* In token mode, answers 401 with a challenge naming no scope unless the
 * request brings a valid token; returns at once otherwise. */
void oci_access_require_login(void);

#ifdef __cplusplus
}
#endif

#endif
