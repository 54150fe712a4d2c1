/*
 * oci_common.h - the registry front shared by the endpoint programs.
 *
 * Finds the storage root and brings the storage library up once per process,
 * writes the registry's JSON replies, checks repository names, and splits a
 * request path into repository name and the identifier after a marker.
 *
 * Storage root, first match wins: the environment variable
 * REGISTRY_STORAGE_ROOT; the "storage_root" (else "registry_storage_root")
 * string in the first 2047 bytes of ./config.json, read as plain text; the
 * default "./registry_storage".
 *
 * Every endpoint program enters here: oci_begin (the method, with the
 * storage up), then the path split of its resource (oci_parse_repo_marker
 * for the upload resource, oci_resource for the others), the name, tag and
 * digest rules, the reply heads, and the error replies, among them the one
 * rule that answers a storage failure by its class (oci_send_storage_error).
 *
 * Error replies end the process with exit status 0; the outcome of a request
 * is carried only by its Status header.
 */
#ifndef OCI_COMMON_H
#define OCI_COMMON_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "reg_storage.h"
#include "tn_cgi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when storage is ready (initialised now or earlier in this process);
 * otherwise reg_storage_init's failure result, and a later call retries. */
int oci_init_storage(void);
/* Space of the file system holding the storage root (after
 * oci_init_storage): bytes free for the registry into *free_bytes, its whole
 * size into *total_bytes. 0, or -1 when it cannot be queried. */
int oci_storage_space(uint64_t *free_bytes, uint64_t *total_bytes);

/* Writes the error reply {"errors":[{"code":CODE,"message":MESSAGE}]} with
 * status `status` (no reason phrase) and exits with status 0. A null code is
 * "UNKNOWN", a null message "Unknown error"; the code is written as given,
 * the message JSON-escaped. */
TN_NORETURN void oci_send_error(int status, const char *code, const char *message);

/* oci_send_error with `line` (a header line without line end, or null for
 * none) written right after the API version line, e.g. the Range a client
 * must resume from. Exits with status 0. */
TN_NORETURN void oci_send_error_line(int status, const char *code, const char *message,
                                     const char *line);

/* oci_send_error_line followed, when code and message need no JSON
 * escapes, by "Content-Length: <length of the error body>" after `line`:
 * for a reply the web server streams through, which then sends it with its
 * length as it sends a reply it took whole (not in chunks). Exits with
 * status 0. */
TN_NORETURN void oci_send_error_sized(int status, const char *code, const char *message,
                                      const char *line);

/* Writes a JSON reply: status line, API version header, JSON content type,
 * then `json` and a line feed ("{}\n" when json is null or empty). Returns. */
void oci_send_json(int status, const char *json);

/* The storage root named in the text of a config.json: the text is not
 * parsed as JSON; the value is the text between the next two quotation
 * marks after "storage_root": (else, only when that key is absent,
 * "registry_storage_root":), taken literally. 1 with it copied into `root`
 * (OCI_CONFIG_ROOT_SIZE bytes); 0 when a key or quotation mark is missing or
 * the value has OCI_CONFIG_ROOT_SIZE characters or more (root untouched). */
#define OCI_CONFIG_ROOT_SIZE 1024
int oci_config_storage_root(const char *text, char *root);

/* 1 when `name` is a valid repository name: 1 to 255 characters, ASCII
 * letters and digits, and "-", "_", ".", "/" never first or last, no "//". */
int oci_valid_repo_name(const char *name);

/* The upload resource's split. Splits `path` (leading "/" and one "v2/", or
 * a whole "v2", skipped) at the FIRST `marker`:
 * the text before it is the name (must be valid and shorter than name_size),
 * the text after it, leading "/" skipped and one trailing "/" removed, is the
 * id (cut to id_size - 1; id may be null or id_size 0). 1 on success, 0 when
 * there is no marker or the name is empty, too long or invalid. */
int oci_parse_repo_marker(const char *path, const char *marker, char *name, size_t name_size,
                          char *id, size_t id_size);

/* ---- entering a request ---------------------------------------------------- */

#define OCI_REST_SIZE 256 /* the text after a resource's marker, at most 255 */

/* The request's method (cgi_method), with the storage brought up
 * (oci_init_storage); when it cannot come up, answers 500 STORAGE_ERROR
 * "Failed to initialize registry storage" and exits. */
const char *oci_begin(void);

/* Splits `path` ("/v2/<name><marker><rest>", leading slashes and one "v2/"
 * skipped) at the LAST occurrence of `marker`, so that a name may itself
 * hold "manifests" or "blobs" as a component. 1 with the name and the rest
 * copied; 0 when the name fails reg_name_valid (or is too long); -1 when the
 * path has no marker, an empty name, or a rest that does not fit or holds a
 * "/". The buffers are written only on 1. */
int oci_split_resource(const char *path, const char *marker, char *name, size_t name_size,
                       char *rest, size_t rest_size);
/* oci_split_resource on PATH_INFO, answering the request when it fails: 404
 * NAME_UNKNOWN "repository name not known" for a path without the marker
 * (or with an empty name or a rest that cannot be one), 400 NAME_INVALID
 * "invalid repository name" for an invalid name. Returns only with `name`
 * and `rest` filled. */
void oci_resource(const char *marker, char *name, size_t name_size, char *rest,
                  size_t rest_size);
/* Returns for a supported digest (sha256 or sha512, reg_digest_form_of);
 * answers 400 DIGEST_INVALID "unsupported digest algorithm" for a
 * well-formed digest of another algorithm and "invalid digest" for
 * anything else. */
void oci_require_digest(const char *digest);
/* A manifest reference: 1 for a digest (it holds ":"; answered as
 * oci_require_digest answers it unless supported), 0 for a tag (400
 * TAG_INVALID "invalid tag" unless reg_tag_valid). */
int oci_reference(const char *reference);

/* ---- replies ---------------------------------------------------------------- */

/* Status line with reason phrase (none when null or empty, or the standard
 * phrase of the status when REGISTRY_REASON_PHRASES is "1") and the API
 * version line: the head every registry reply starts with. */
void oci_head(int status, const char *reason);
/* A whole reply without body: oci_head, "Content-Length: 0", blank line. */
void oci_reply_empty(int status, const char *reason);

/* ---- error log ---------------------------------------------------------------- */

/* One line on standard error (the web server's error log) for a request
 * that failed for a storage reason:
 *   registry: <METHOD> <PATH_INFO> -> <status>: <last-error text> (<class>[: <OS text>])
 * Control bytes of the path are shown as "?". Nothing is written when the
 * storage library has recorded no failure. Written when the environment
 * variable REGISTRY_STORAGE_ERROR_LOG is "1", never when it is "0", and
 * otherwise as the program's default says (on unless oci_log_default(0)). */
void oci_log_storage_failure(int status);
void oci_log_default(int on);

/* How one operation's storage failure is answered (oci_send_storage_error):
 * REG_ERROR_NOT_FOUND with unknown_status, unknown_code, unknown_message;
 * REG_ERROR_INVALID and REG_ERROR_MISMATCH with 400, invalid_code,
 * invalid_message; REG_ERROR_NO_SPACE with 507 STORAGE_ERROR and
 * failed_message followed by ": no space left in storage"; REG_ERROR_DENIED
 * (a protected tag) with 403 DENIED and the store's own text; every other
 * class with 500 STORAGE_ERROR and failed_message. Every class but not
 * found, invalid and denied (the client's own) is logged (oci_log_storage_failure). */
typedef struct oci_storage_replies {
  int unknown_status;
  const char *unknown_code;
  const char *unknown_message;
  const char *invalid_code;
  const char *invalid_message;
  const char *failed_message;
} oci_storage_replies;
/* Answers the storage library's last failure by its class
 * (reg_storage_last_error_class) and exits. */
TN_NORETURN void oci_send_storage_error(const oci_storage_replies *replies);

/* 1 when the storage library's last failure is a full file system or an
 * exhausted quota (REG_ERROR_NO_SPACE), else 0. */
int oci_storage_full(void);
/* The reply to a full store: 507 STORAGE_ERROR "<failed_message>: no space
 * left in storage", with `line` (a header line, or null) after the API
 * version line, as oci_send_error_line writes it. Logs nothing; exits. */
TN_NORETURN void oci_send_no_space(const char *failed_message, const char *line);

/* The page size from query parameter `name`: absent or empty gives
 * REG_PAGE_MAX, decimal digits give their value (above REG_PAGE_MAX:
 * REG_PAGE_MAX). 0 with *out set; -1 for anything else (a sign, a non-digit,
 * a space). */
int oci_page_size(const char *name, int *out);
/* The start of a Content-Range "a-b" (also "bytes a-b" or "bytes=a-b"),
 * each optionally followed by "/" and anything: 1 with a in *start when a
 * and b are decimal numbers of 64 bits and a <= b; 0 when malformed (*start
 * untouched). */
int oci_content_range_start(const char *h, uint64_t *start);

/* What a Range request header asks of a blob of `size` bytes. */
#define OCI_RANGE_WHOLE 0         /* absent, malformed, another unit or several ranges */
#define OCI_RANGE_PART 1          /* bytes *first to *last, both inside the blob */
#define OCI_RANGE_UNSATISFIABLE 2 /* starts at or past the end, or a suffix of 0 bytes */
/* One byte range "bytes=a-b", "bytes=a-" or "bytes=-n" against `size`; the
 * end is cut to the last byte. *first and *last are written only for
 * OCI_RANGE_PART. A header that is not one such range is ignored (the whole
 * blob is sent), as HTTP allows. */
int oci_byte_range(const char *h, uint64_t size, uint64_t *first, uint64_t *last);

/* Sends a listing page as a whole reply: 200, the JSON content type and,
 * when `next` is not empty, the header
 *   Link: <BASE?n=N&last=NEXT>; rel="next"
 * then, when with_body, `doc` and a line end. */
void oci_send_page(const char *base, int n, const char *next, const char *doc, int with_body);
/* Writes `count` bytes of `f` from `offset` on to standard output: inside
 * the kernel where the system can (plat_copy_file_range_to), else in 64 KiB
 * pieces. 0 when all were written; -1 when the file ended early or a read or
 * write failed (the reply is then cut short; nothing else can be done once
 * the head is out). */
int oci_send_file(FILE *f, uint64_t offset, uint64_t count);
/* Hands the body to the web server when it said it sends files itself
 * (the environment variable REGISTRY_X_SENDFILE is "1", or "accel" for
 * nginx) and `path` (a path from reg_blob_open or reg_manifest_open) is
 * absolute: writes the header
 *   X-Sendfile: <path, every byte but letters, digits and "-._~/" as %XX>
 * or, for "accel" and a path below REGISTRY_STORAGE_ROOT,
 *   X-Accel-Redirect: /_store/<the path below the root, encoded so>
 * and returns 1; the server then sends the whole file as the body and the
 * program writes none. 0 otherwise, nothing written: the program sends the
 * bytes itself (oci_send_file). Called among the header writers, before
 * cgi_headers_end. */
int oci_server_sends_file(const char *path);
/* Answers a GET (`with_body` 1) or HEAD of a stored blob opened as `f`,
 * `size` bytes at `path`, and closes `f`: the whole blob (200) or the one
 * range the request's Range header names (206), 416 "requested range not
 * satisfiable" for one that starts past the end; several ranges, another
 * unit or a malformed header get the whole blob. The web server sends the
 * file, or cuts the range out of it, where it said it can
 * (oci_server_sends_file, oci_server_cuts_ranges). */
void oci_send_blob(FILE *f, const char *path, uint64_t size, const char *digest, int with_body);
/* 1 when oci_server_sends_file would name `path` to the server; writes
 * nothing. */
int oci_server_can_send(const char *path);
/* 1 when the web server cuts a range out of a file it sends for the program
 * (REGISTRY_SERVER_RANGES is "1": Apache and nginx): a range of a stored
 * file can be answered by the server, from a whole-file reply the program
 * names, and a request with a Range header the program answers whole must
 * not name the file (the server would cut it). */
int oci_server_cuts_ranges(void);
/* 1 when the web server writes "Accept-Ranges: bytes" itself on a file it
 * sends for the program (nginx). */
int oci_server_says_ranges(void);

#ifdef __cplusplus
}
#endif

#endif
