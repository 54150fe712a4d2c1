// storage_internal.h - what the storage library's source files share.
//
// Not part of the interface: endpoint programs use reg_storage.h only. The
// names live in namespace regst so that programs linking the library keep
// short names like mkdirs or path_join for themselves.
//
// Helpers fail silently through their result (the file helpers leave the
// OS's errno as the failing call set it), and the public operation that
// called a helper words the message. The last-error text is written through
// set_error, set_error_class and set_error_os only: by require_ready, by the
// public operations, and by the checks and steps they share (blob and
// session path checks, manifest parsing and shape checks, the repository and
// tag checks, the page set-up and writer, the name list of the listings).
#ifndef REG_STORAGE_INTERNAL_H
#define REG_STORAGE_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "reg_storage.h"
#include "sha256.h"
#include "sha512.h"

struct yyjson_val;

// ---- operations no program calls ----
// The storage files and the tests call these; the programs use the
// operations of reg_storage.h, which cover each of them.
extern "C" {
/* 1 when `digest` is "sha256:" and 64 lowercase hex digits, else 0. */
int reg_digest_valid(const char *digest);
/* Appends like reg_blob_append_chunk, but only when the session holds
 * exactly `expected_offset` bytes: the check and the append are one step
 * under the session's lock, so of two appends that expect the same offset
 * one fails. A session that does not exist holds 0 bytes (an append at 0
 * starts it; at any other offset no file is made). A different size fails
 * with class REG_ERROR_CONFLICT, "upload offset mismatch: expected %lld,
 * held %lld", and appends nothing. */
int reg_blob_append_chunk_at(const char *upload_uuid, int64_t expected_offset, const void *data,
                             size_t len);
/* reg_blob_finish_upload for either algorithm: the session is hashed with
 * the algorithm of `expected_digest`, under the same lock, with the same
 * flush before publishing, the same handling of a stored blob (kept when
 * of the same size, replaced when damaged) and of a shard removed meanwhile.
 * out_digest needs REG_ANY_DIGEST_SIZE bytes. */
int reg_blob_finish_upload_any(const char *upload_uuid, const char *expected_digest,
                               char *out_digest);
/* reg_blob_delete for either algorithm. */
int reg_blob_delete_any(const char *digest);
/* Resolves `reference` to its stored body file, for bodies of any size: the
 * file's path into out_path (path and NUL must fit path_size), its size in
 * bytes into *out_size, the media type into out_content_type (at least 128
 * bytes; at most 126 characters, the default type when none is stored) and
 * the digest into out_digest (at least 72 bytes). Fails as reg_manifest_get
 * does, and with "path buffer too small". Outputs are written only on
 * success. The path joins its components with backslashes: only the
 * platform layer opens it on every system; reg_manifest_open opens the body
 * without a path. */
int reg_manifest_locate(const char *repo_name, const char *reference, char *out_path,
                        size_t path_size, int64_t *out_size, char *out_content_type,
                        char *out_digest);
/* Checks that every blob an image manifest names (its config, then each
 * layer, in document order) is stored. 0 when all are; 1 when one is not,
 * with the first missing digest written into out_missing (at least 72
 * bytes); -1 when the body is not an image manifest by the rule of
 * reg_manifest_put (same messages) or on a bad argument. */
int reg_manifest_check_blobs(const void *body, uint64_t body_len, char *out_missing);
/* Checks that every manifest an image index names (each "manifests" entry's
 * "digest") is stored in the repository. 0 when all are; 1 when one is not,
 * with the first missing digest written into out_missing (at least 72
 * bytes); -1 when the body is not an image index (see reg_index_put) or on a
 * bad argument. */
int reg_index_check_manifests(const char *repo_name, const void *body, uint64_t body_len,
                              char *out_missing);
/* Stores an image index (manifest list) like reg_manifest_put stores a
 * manifest: same files, same atomic writes, same tag rule, digest reference
 * not examined. The body must be a JSON object whose "manifests" is an array
 * of objects, each with a valid "digest" naming a manifest already stored in
 * this repository (an empty array passes). Media type: content_type, or the
 * OCI image index type when null or empty. out_digest (at least 72 bytes)
 * gets the digest. */
int reg_index_put(const char *repo_name, const char *reference, const void *body,
                  uint64_t body_len, const char *content_type, char *out_digest);
/* reg_manifest_check_blobs by the shape rule of reg_manifest_store. The
 * config must always be stored; a layer that lives elsewhere
 * (reg_layer_lives_elsewhere: its "mediaType" and the size of its "urls"
 * array) need not be. out_missing needs REG_ANY_DIGEST_SIZE bytes. */
int reg_manifest_check_blobs_any(const void *body, uint64_t body_len, char *out_missing);
/* reg_index_check_manifests with children named by either algorithm.
 * out_missing needs REG_ANY_DIGEST_SIZE bytes. */
int reg_index_check_manifests_any(const char *repo_name, const void *body, uint64_t body_len,
                                  char *out_missing);
/* The blob check of a manifest put into the repository: the config and
 * every layer that does not live elsewhere (see
 * reg_manifest_check_blobs_any) must be stored and linked in the
 * repository; each one is checked, and its link touched, under the blob's
 * lock. 0 when all are; 1 with the first one that is not in out_missing
 * (REG_ANY_DIGEST_SIZE bytes); -1 on a body that is no image manifest or a
 * failure. */
int reg_manifest_link_blobs(const char *repo_name, const void *body, uint64_t body_len,
                            char *out_missing);
/* Drops a removed repository from the catalog index: call it after the
 * repository's manifest directory is gone (a name whose directory is there
 * stays). Takes the catalog index's lock itself; 0 also when there is no
 * index. -1 (recorded) on a bad name or a failed write. */
int reg_catalog_index_remove(const char *repo_name);
/* Removes the manifest `digest` (either algorithm) with its record, as
 * reg_manifest_delete_unindexed does, only while no tag names it (else
 * conflict, "manifest <digest> is tagged") and no stored index names it
 * (conflict). */
int reg_manifest_remove_unnamed(const char *repo_name, const char *digest);
}

#if defined(__GNUC__)
#define REGST_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define REGST_PRINTF(f, a)
#endif

namespace regst {

constexpr size_t kPathSize = REG_PATH_SIZE;  // every path buffer
constexpr size_t kRootSize = 3500;     // s_root, at most 3499 characters
constexpr size_t kErrorSize = 1024;    // s_error, at most 1023 characters
constexpr size_t kResultSize = 1048576;  // s_result, the shared result buffer
constexpr size_t kDigestSize = REG_DIGEST_SIZE;  // "sha256:" + 64 hex + NUL
constexpr size_t kHexSize = 65;        // 64 hex + NUL
constexpr size_t kUuidSize = REG_UUID_SIZE;  // 36 characters + NUL
constexpr int kListMax = 512;          // entries one listing holds
constexpr size_t kNameSize = 512;      // a listed name, at most 511 characters
constexpr const char *kDefaultManifestType =
    "application/vnd.docker.distribution.manifest.v2+json";

// ---- process-wide state (context.cpp) ----
extern char s_root[kRootSize];
extern int s_ready;
extern char s_result[kResultSize];
extern uint32_t s_seed;
extern int s_durable;  // 1: flush data and directories before and after publishing

// Keeps the last failure as it was across a step whose own failure does not
// count (an index a listing builds, a record written back), and puts it
// back when it goes out of scope.
class error_kept {
 public:
  error_kept();
  ~error_kept();
  error_kept(const error_kept &) = delete;
  error_kept &operator=(const error_kept &) = delete;

 private:
  char text_[kErrorSize];
  reg_error_class cls_;
  int err_;
};

// ---- context and file helpers (context.cpp) ----
// Formats the last-error text into s_error, cut at 1023 characters, and
// records the failure's class; no OS error. set_error records REG_ERROR_IO.
void set_error(const char *fmt, ...) REGST_PRINTF(1, 2);
void set_error_class(reg_error_class cls, const char *fmt, ...) REGST_PRINTF(2, 3);
// For a failure the OS reported through errno: the same text, the class
// errno stands for (error_class_of_errno), and errno kept for
// reg_storage_last_os_error. Reads errno before anything can change it.
void set_error_os(const char *fmt, ...) REGST_PRINTF(1, 2);
// The class errno stands for, as set_error_os decides it.
reg_error_class error_class_of_errno(int err);
// 0 when the store is initialised; otherwise records "not initialized -
// call reg_storage_init first" and gives -1.
int require_ready();
// first part, a backslash, second part; cut at size; the full length.
int path_join(char *out, size_t size, const char *a, const char *b);
// A malloc'ed copy the caller frees; null for null or when memory runs out.
char *xstrdup(const char *s);
// Creates the directory and every missing parent (paths of 1 to 4095
// characters). 0 when every level exists afterwards; a regular file standing
// at the last level also gives 0 (what is later made below it fails).
int mkdirs(const char *path);
// 1 when the path names an entry that is not a directory, else 0.
int file_exists(const char *path);
// 1 when the path names a directory, else 0.
int dir_exists(const char *path);
// The entry's size in bytes (a directory's size attribute too); -1 when its
// attributes cannot be read.
int64_t file_size(const char *path);
// At most cap - 1 bytes from the file's start and a NUL after them, the
// count in *out_len when non-null (a longer file is cut silently). -1 when
// the file cannot be opened or read.
int read_file(const char *path, char *buf, size_t cap, size_t *out_len);
// Creates or empties the file and writes all `len` bytes. -1 on failure,
// which may leave part of the bytes in the file.
int write_file(const char *path, const void *data, size_t len);
// Writes through a temporary file in the same directory and renames it over
// `path`, so readers see the old or the new content, never a part. When the
// store is durable the temporary file's data is flushed before the rename
// and the directory after it. No temporary file remains after a failure.
int write_file_atomic(const char *path, const void *data, size_t len);
// Flushes to stable storage when the store is durable (s_durable), else
// does nothing and gives 0: an open file's data (sync_file), a directory's
// entries (sync_dir), the directory that holds `path` (sync_parent_dir).
int sync_file(FILE *f);
int sync_dir(const char *path);
int sync_parent_dir(const char *path);
// 0 when no file of that name is left (a directory is left alone and gives
// 0 too); -1 when removing an existing file failed.
int remove_file(const char *path);

struct dir_entry {
  char name[kNameSize];  // cut to kNameSize - 1 characters
  int is_dir;
};
struct dir_listing {
  dir_entry entries[kListMax];
  int count;      // entries filled
  int truncated;  // 1 when the directory held more than kListMax entries
};
// The directory's entries in the platform's order, "." and ".." left out.
// -1 (count 0) when the path is no directory or cannot be enumerated.
int list_dir(const char *path, dir_listing *out);

// ---- blob files (blobs.cpp) ----
// The checks every blob query starts with: a digest, a ready store, a
// well-formed digest ("digest is NULL", "invalid digest"). Fills `path`
// with the blob's file path on success. With `any` a sha512 digest is
// taken too, and a digest of another algorithm is refused as unsupported.
int blob_checked_path(const char *digest, char *path, size_t size, bool any = false);
// Removes the blob at `path` (digest checked) and its shard when that
// becomes empty ("blob not found: <digest>", "remove failed").
int remove_blob(const char *digest, const char *path);

// ---- digests and upload identifiers (ids.cpp) ----
// Writes 2 * count lowercase hex digits, most significant half first, and a
// NUL into out.
void bin_to_hex(const unsigned char *bytes, size_t count, char *out);
// 1 when s is "sha256:" and 64 lowercase hex digits, else 0 (null too);
// exported as reg_digest_valid.
int digest_valid(const char *s);
// root\blobs\sha256\<first two digits>\<64 digits>, cut at size. The digest is
// not checked: callers validate it first.
void blob_path_for_digest(const char *digest, char *out, size_t size);

// Digests of every supported algorithm. Both prefixes ("sha256:",
// "sha512:") are 7 characters, so the hex digits start at kAlgoPrefixLen.
constexpr size_t kAlgoPrefixLen = 7;
constexpr size_t kAnyDigestSize = REG_ANY_DIGEST_SIZE;  // "sha512:" + 128 hex + NUL
constexpr size_t kAnyHexSize = 129;                     // 128 hex + NUL
// 1 when s is a sha256 or a sha512 digest (reg_digest_supported).
int any_digest_valid(const char *s);
// The algorithm's name ("sha256", "sha512") of a supported digest, or of
// the hex digits alone by their count (64, 128); null for anything else.
const char *algo_name_of_digest(const char *digest);
const char *algo_name_of_hex(const char *hex);
// root\blobs\<algorithm>\<first two digits>, and the blob file below it, of a
// supported digest (callers validate it first), cut at size.
void blob_shard_any(const char *digest, char *out, size_t size);
void blob_path_any(const char *digest, char *out, size_t size);
// Records the refusal of a digest that is no supported one, by its form:
// "unsupported digest algorithm: <digest>" for a well-formed digest of
// another algorithm, else `malformed_text`. Class REG_ERROR_INVALID.
void refuse_digest(const char *digest, const char *malformed_text);

// Hashing with the algorithm of a supported digest form.
struct digest_ctx {
  reg_digest_form form;
  sha256_ctx s256;
  sha512_ctx s512;
};
void digest_begin(digest_ctx *ctx, reg_digest_form form);
void digest_add(digest_ctx *ctx, const void *data, size_t len);
// Writes the whole digest string ("<algorithm>:<hex>") into out
// (kAnyDigestSize bytes).
void digest_end(digest_ctx *ctx, char *out);
// One xorshift step (shifts 13, 17, 5); 0 stays 0.
void rng_next(uint32_t *state);
// Writes a new upload id (36 characters and a NUL) made from s_seed, which
// it advances, so each call gives the next id.
void uuid_make(char *out);
// 1 when s is 8-4-4-4-12 lowercase hex digits joined by hyphens, else 0.
int uuid_valid(const char *s);
// root\uploads\<uuid>.part, cut at size. The id is not checked.
void upload_path_for_uuid(const char *uuid, char *out, size_t size);

// ---- upload sessions (uploads.cpp) ----
// What every operation on an existing session checks after its own null
// test: a ready store, then a well-formed identifier ("invalid upload
// uuid"). 0 with the session file's path in `path` (kPathSize bytes).
int session_path_checked(const char *upload_uuid, char *path);
// The finish both finish operations share once their arguments passed:
// `session` is the checked session path, `expected_digest` a supported
// digest; the digest goes into out_digest (out_size bytes). Hashes under
// the session's lock with the digest's algorithm, flushes, then publishes
// (a stored blob of the same size kept, a damaged one replaced, a shard
// removed meanwhile made again). Records the failure.
// With a non-null `link_repo` the repository's link for the digest is
// created or touched once the digest is verified and before the file is
// published, under the blob's lock when the blob is already stored.
int finish_checked(const char *upload_uuid, const char *session, const char *expected_digest,
                   char *out_digest, size_t out_size, const char *link_repo = nullptr);

// The body of every append of bytes from memory: with `expected` >= 0 the
// session must hold exactly that many bytes first. Records the failure.
int append_locked(const char *upload_uuid, int64_t expected, const void *data, size_t len);
// A finish of a session no repository owns, after its null checks;
// `any_algorithm` takes sha512 digests as well as sha256 ones.
int finish_unowned(const char *upload_uuid, const char *expected_digest, char *out_digest,
                   bool any_algorithm);

// ---- running digests of upload sessions (upload_state.cpp) ----
// root\upload-state\<uuid>.<sha256|sha512>, cut at size.
void upload_state_path(const char *uuid, reg_digest_form form, char *out, size_t size);
// The saved digest of `form` for the locked, open session file: 0 with the
// context in *ctx and the bytes it absorbed in *size when a state was kept
// for exactly this file at exactly its present size; -1 for anything else
// (none, torn, stale, another algorithm or layout).
int upload_state_load(const char *uuid, FILE *session, reg_digest_form form, digest_ctx *ctx,
                      int64_t *size);
// Keeps `ctx`, which has absorbed the first `size` bytes of the locked
// session file (all of it, written and flushed). Not flushed itself. 0 or -1.
int upload_state_save(const char *uuid, FILE *session, const digest_ctx *ctx, int64_t size);
// Removes the session's saved states, if any.
void upload_state_drop(const char *uuid);

// ---- names, tags and manifest paths (paths.cpp); manifests (manifests.cpp) ----
constexpr size_t kTagLinkRead = 128;  // buffer a tag link is read into
int repo_name_valid(const char *name);
// The checks every operation on a repository begins with, in this order: an
// argument missing (`given` false), the store not ready, the repository name
// refused (the message names it when `show_name`). Records the failure.
int repo_check(bool given, const char *repo_name, bool show_name);
// repo_check for an operation that may create files under the repository:
// the name must also pass the registry's own rule (reg_name_valid), so no
// component is empty, starts with "_", "." or "-", or could be taken for a
// repository's own areas (_manifests, _layers, _uploads). The refusal has
// repo_check's class and message.
int repo_create_check(bool given, const char *repo_name, bool show_name);
// A repository's own areas, by name: what the walk tells repositories by
// and never enters.
extern const char kAreaManifests[];  // manifests, revisions, tags, referrers
extern const char kAreaBlobLinks[];  // the blobs it links
extern const char kAreaOwners[];     // the upload sessions it owns
// The layout (paths.cpp): reg_layout_path's table, with the separator
// `sep`. With `strict` the repository name must pass the store's rule, a
// digest key be a supported digest or its 64 or 128 digits, an upload id
// well-formed; without, the callers inside the store have checked their
// arguments and a key of another length is kept where sha256 lives. 0 or a
// LAYOUT_ code (out then ""); records nothing.
enum { LAYOUT_BAD_PLACE = -1, LAYOUT_BAD_NAME = -2, LAYOUT_BAD_KEY = -3, LAYOUT_TOO_LONG = -4 };
// The file of a blob's fetch (fetches.cpp): made on first use, never
// removed, open for reading and writing; null, with the last error set,
// when the digest is refused or the file cannot be opened.
FILE *fetch_file_open(const char *digest);
int layout_build(reg_place place, const char *repo_name, const char *key, char sep, bool strict,
                 char *out, size_t size);
// The place below s_root, joined with backslashes, cut at out_size; "" when
// the key cannot be a component of it.
void layout_path(reg_place place, const char *repo_name, const char *key, char *out,
                 size_t out_size);
void repos_dir(char *out, size_t out_size);
void manifest_dir(const char *repo_name, char *out, size_t out_size);
void manifest_tags_dir(const char *repo_name, char *out, size_t out_size);
// manifest dir, tags, tag, current: the directory of a tag's link.
void manifest_tag_dir(const char *repo_name, const char *tag, char *out, size_t out_size);
void manifest_tag_path(const char *repo_name, const char *tag, char *out, size_t out_size);
void manifest_body_path(const char *repo_name, const char *digest_hex, char *out,
                        size_t out_size);
void manifest_ct_path(const char *repo_name, const char *digest_hex, char *out,
                      size_t out_size);
// revisions\<algorithm>\<hex>: sha512 for 128 digits, else sha256.
void manifest_rev_dir(const char *repo_name, const char *digest_hex, char *out,
                      size_t out_size);
void manifest_rev_path(const char *repo_name, const char *digest_hex, char *out,
                       size_t out_size);
// Whether the tag's link file can be read, whatever it holds: what makes a
// tag directory a tag for the listings and the statistics.
bool tag_link_readable(const char *repo_name, const char *tag);
int manifest_resolve(const char *repo_name, const char *reference, char *out_hex);
// Removes the files of manifest `hex`: its revision link, then the body,
// then its media type. Records the failure ("delete manifest failed").
int remove_manifest_files(const char *repo_name, const char *hex);
// reg_manifest_delete and reg_manifest_delete_all without the referrer
// record (referrers.cpp removes it around them).
int manifest_delete_ref(const char *repo_name, const char *reference);
int manifest_delete_digest(const char *repo_name, const char *digest);
// Removes the stored manifest `digest` (either algorithm), which no tag
// names, with its referrer record: the body's subject is read first, the
// files removed, then the record. The caller holds the repository's lock
// and has checked the arguments. Records the failure.
int manifest_remove_untagged(const char *repo_name, const char *digest);
int manifest_has_tag_for(const char *repo_name, const char *digest_hex);
// Whether a blob named by a manifest counts as there: 1 yes, 0 no, -1 a
// failure (recorded).
using blob_probe = int (*)(const char *digest, void *ctx);
// The blob check of reg_manifest_check_blobs_any with `probe` deciding each
// blob (config first, then the layers that do not live elsewhere); stops at
// the first one missing. 0, 1 (missing named in out_missing), -1.
int manifest_check_blobs_with(const void *body, uint64_t body_len, char *out_missing,
                              size_t missing_size, blob_probe probe, void *ctx);
// 1 with its digest in out_parent (kAnyDigestSize) when a stored manifest
// body of the repository other than `digest` is an index whose "manifests"
// name `digest`; 0 when none does; -1 when the manifest directory cannot be
// read to its end (recorded).
int manifest_index_naming(const char *repo_name, const char *digest, char *out_parent,
                          size_t parent_size);
// write_file_atomic into `path` below the directory `dir`, which is made
// (mkdirs) only when the first write finds it missing: a write into a
// directory that is there costs no mkdir. 0; -1 when the write failed, -2
// when the directory could not be made (errno set).
int write_file_atomic_mkdirs(const char *dir, const char *path, const void *data, size_t len);
// The referrer record of the body `hex` of a put, parsed as `root`,
// `body_len` bytes served as `type`, when it has a subject of either
// algorithm (referrers.cpp): 1 with the subject in out_subject
// (kAnyDigestSize bytes), 0 with "" when it has none, -1 recorded.
int referrer_record(const char *repo_name, const char *hex, yyjson_val *root, const char *type,
                    uint64_t body_len, char *out_subject);

// ---- the store's format (format.cpp) ----
// The format of the store at `root` into *out (see reg_storage_format).
// -1 (recorded) when its record cannot be read.
int format_read(const char *root, int *out);

// ---- locks (locks.cpp) ----
// Opens `path` with `mode` and takes its advisory lock, waiting. 1 with the
// locked stream in *out when the path still names the file locked; 0 when
// it names another file (or none) by then: it was replaced or removed
// while the lock was awaited, and the stream is closed; -1 with errno set
// when it cannot be opened, locked or compared.
int lock_path_once(const char *path, const char *mode, FILE **out);

// Opens the stored blob `digest` read-only and takes its lock (the blob's
// exclusive advisory lock), then checks that the path still names the file
// it locked. 1 with the locked stream in *out; 0 when the blob is not
// stored (or was removed or replaced while the lock was awaited); -1 with
// errno on a failure.
int blob_lock(const char *digest, FILE **out);
// The repository's lock around one change of its manifests and tags (the
// calling sequence is in the locks section of reg_storage.h). Taken by the
// store's public operations, never by their callers; an operation that calls
// another inside its change holds it once (the second begin only counts).
// With `create` the repository's directory is made when missing; without,
// a repository that does not exist yet is not locked (nothing of it can be
// changed) and the change goes on as if it were. 0, or -1 (recorded:
// "cannot lock repository: <name>").
int repo_txn_begin(const char *repo_name, bool create);
void repo_txn_end();
// Holds the repository's lock from begin() to the end of its scope.
class repo_txn {
 public:
  repo_txn() = default;
  repo_txn(const repo_txn &) = delete;
  repo_txn &operator=(const repo_txn &) = delete;
  ~repo_txn() {
    if (held_) repo_txn_end();
  }
  int begin(const char *repo_name, bool create) {
    if (repo_txn_begin(repo_name, create) != 0) return -1;
    held_ = true;
    return 0;
  }

 private:
  bool held_ = false;
};

// The catalog index's lock (<root>/index/catalog.lock): every change of the
// catalog index and its building hold it; taken after a repository's lock
// when both are held. 1 with the locked stream in *out (fclose lets go); 0
// when the lock file is not there and not `create` (no catalog index was
// ever made); -1 with errno.
int catalog_lock(bool create, FILE **out);

// ---- protected tags (tag_guard.cpp) ----
// 0 when the tag may be set to `new_digest` (null: removed): it is not set,
// it names new_digest already, or no guard protects it. -1 recorded
// (REG_ERROR_DENIED) when the guard forbids the change. Called under the
// repository's lock, before anything is written.
int tag_change_allowed(const char *repo_name, const char *tag, const char *new_digest);

// ---- repository links and session owners (links.cpp) ----
// Creates the repository's link for `digest`, or sets its mtime to now
// when it exists. Records the failure.
int repo_link_touch_or_create(const char *repo_name, const char *digest);
// The blob probe of a manifest put into the repository `ctx` (its name):
// 1 when, under the blob's lock, the blob is stored and linked there (the
// link is touched), 0 when not, -1 recorded.
int repo_link_probe(const char *digest, void *ctx);

// ---- which repositories link each blob (blob_refs.cpp) ----
// Takes the lock of the blob's record (after the blob's own lock when both
// are held), made with its shard when `create`. 1 with the locked stream
// in *out; 0 when there is none and not `create`; -1 with errno.
int blob_refs_lock(const char *digest, bool create, FILE **out);
// Adds `repo_name` to the held record unless it names it already; the
// line is flushed (when the store is durable) before this returns, so the
// link may be written after it. 0, or -1 with errno.
int blob_refs_add(FILE *held, const char *digest, const char *repo_name);
// Removes `repo_name` from the held record (the file when no name is
// left). 0, or -1 with errno.
int blob_refs_drop_locked(FILE *held, const char *digest, const char *repo_name);

// ---- counters (counters.cpp) ----
constexpr int kCounterShards = 16;
struct blob_tally {
  int64_t count;
  int64_t bytes;
};
// Around a publish or removal of the blob `digest`'s file: takes its
// counter shard's lock (null when it cannot: the change then goes
// uncounted, and fsck finds the shard off); blob_count_end adds the
// change's difference to a counted shard and lets go.
FILE *blob_count_begin(const char *digest);
void blob_count_end(const char *digest, FILE *held, int64_t count, int64_t bytes);
// Every blob and byte, from the counters (a shard not counted yet is
// counted now). 0, or -1 with errno.
int blob_counters_read(blob_tally *out);
// Repositories, tags and manifests (counters/repos-<h>, by a hash of the
// repository's name). Every repository transaction (repo_txn) notes
// whether the repository's manifest area was there when it began
// (repo_count_open) and adds, when it ends (repo_count_close), the
// repository that came or went and the tags and manifests its changes
// noted (repo_count_note), each where the change is made.
struct repo_tally {
  int64_t repos;
  int64_t tags;
  int64_t manifests;
};
void repo_count_open(const char *repo_name);
void repo_count_note(int64_t tags, int64_t manifests);
void repo_count_close();
// Every repository, tag and manifest, from the counters (shards not
// counted yet are counted now, in one walk). 0, or -1 with errno.
int repo_counters_read(repo_tally *out);
// The tags (valid names with a readable link) and manifest bodies of one
// repository, read from its directories. -1 when one exists but cannot be
// read to its end.
int repo_figures_count(const char *repo, int64_t *tags, int64_t *manifests);

// ---- the walk over every repository (walk.cpp) ----
constexpr size_t kMaxRepoName = REG_NAME_MAX;
// A directory name that can be one component of a repository name: letters
// and digits, with ".", "_" and "-" inside. Leaves out "_manifests" and
// every other name a client could not ask for.
bool repo_component_ok(const char *s);
// Depth-first, parents before the repositories below them, each directory's
// subdirectories in the platform's order; the subdirectory names of a level
// are read and its handle closed before the walk descends.
// One level for the repository area and one per component: a 255-character
// name has at most 128 components.
constexpr int kWalkDepth = 1 + (kMaxRepoName + 1) / 2;
struct repo_walk_level {
  char **items = nullptr;
  size_t count = 0;
  size_t cap = 0;
  size_t next = 0;
};
struct repo_walk {
  repo_walk_level levels[kWalkDepth];
  int depth = 0;
  char name[kMaxRepoName + 1] = {};  // the name of the deepest open level
  bool any_area = false;              // _layers or _uploads make a repository too
};
// Calling sequence: repo_walk_start, then repo_walk_next until it gives 0
// (1: the next repository's full name is in out_name; a name that does not
// fit `size` is skipped), then repo_walk_end on every path out. -1 from
// either when a directory cannot be read to its end or memory runs out.
// A missing repository area is an empty walk. With `any_area` a directory
// holding _layers or _uploads is a repository as well as one holding
// _manifests.
int repo_walk_start(repo_walk *w, bool any_area = false);
int repo_walk_next(repo_walk *w, char *out_name, size_t size);
void repo_walk_end(repo_walk *w);

// ---- sorted name indexes (index.cpp) ----
// The file format and its rules are described at the top of index.cpp.
// Writers hold the lock of what the index lists: the repository's for its
// tags and referrers, catalog_lock for the catalog. Results 0 / -1 with
// errno; nothing recorded.
extern int s_index_from;   // a scan listing more names than this builds the index
extern int s_index_chunk;  // names a chunk holds at most (tests lower both)
enum { INDEX_ABSENT = 0, INDEX_COMPLETE = 1, INDEX_UNFINISHED = 2 };
// What the head at `dir` says: absent, complete (listings use it), or
// unfinished (a build that stopped, or a head that cannot be read).
int index_state(const char *dir);
// Adds `name` (no newline, below 256 bytes) to a complete index: rewrites
// one chunk, or splits it in two and rewrites the head. Without a complete
// index nothing is written and 0 given.
int index_add(const char *dir, const char *name);
// Removes `name` from a complete index (a chunk that empties leaves the
// head, a small one merges with the next); otherwise as index_add.
int index_remove(const char *dir, const char *name);
// Calls visit(name, arg) for the names of a complete index that sort at or
// after `from` ("" for all), in byte order, until visit answers non-zero.
// 1 when visit stopped it, 0 at the end, -1 when there is no complete
// index or a chunk cannot be read or lies outside its range (visit may
// have been called already: the caller starts its listing afresh).
using index_visit = int (*)(const char *name, void *arg);
int index_walk(const char *dir, const char *from, index_visit visit, void *arg);
// Makes `dir` when missing and writes an unfinished head there: writers
// that find it wait for the lock of the build and keep the index after it.
int index_mark_building(const char *dir);
// Writes a new index of `names` (sorted by byte value, no duplicates) at
// `dir`, made when missing: an unfinished head first, the old chunks
// removed, the new chunks, then the complete head.
int index_build(const char *dir, char *const *names, size_t count);

// ---- the listings' indexes (listing_index.cpp) ----
// A growing array of malloc'ed names.
struct name_set {
  char **items = nullptr;
  size_t count = 0;
  size_t cap = 0;
  name_set() = default;
  name_set(const name_set &) = delete;
  name_set &operator=(const name_set &) = delete;
  ~name_set();
};
bool name_set_add(name_set *s, const char *name);
// Sorts by byte value and drops repeated names.
void name_set_sort(name_set *s);
// Where each index lives (layout places REG_AT_INDEX_*), below s_root.
void tags_index_dir(const char *repo_name, char *out, size_t size);
void catalog_index_dir(char *out, size_t size);
void referrers_index_dir(const char *repo_name, const char *subject_hex, char *out, size_t size);
// What each listing would list without an index: the valid tags with a
// readable link; every repository of the walk; the referrer records'
// digests ("<algorithm>:<hex>") below the subject. Sorted. -1 when a
// directory cannot be read to its end (errno), or memory runs out.
int tags_truth(const char *repo_name, name_set *out);
int catalog_truth(name_set *out);
int referrers_truth(const char *repo_name, const char *subject_hex, name_set *out);
// Builds the index from the truth: the tags' under the repository's lock
// (taken here unless the caller holds it), the catalog's under its lock,
// the referrers' under the repository's lock. 0 or -1; records nothing.
int tags_index_build(const char *repo_name);
int catalog_index_build();
int referrers_index_build(const char *repo_name, const char *subject_hex);
// The writers' side, each under the repository's lock. A tag or a referrer
// is added before its link or record is published and removed after it is
// gone, so a crash between the two leaves a name the listing checks and
// skips, never a listed name the index lacks. -1 (errno) when an index
// that exists could not take the name: the change must not go on.
int tags_index_add(const char *repo_name, const char *tag);
void tags_index_remove(const char *repo_name, const char *tag);
int referrers_index_add(const char *repo_name, const char *subject_hex, const char *digest);
void referrers_index_remove(const char *repo_name, const char *subject_hex, const char *digest);
// A repository's first manifest: catalog_index_note(repo, false) before its
// manifest directory is made, catalog_index_note(repo, true) after. The
// first adds it when a catalog index is there; the second adds it when an
// index appeared meanwhile (built by a listing that may have walked past
// the new directory). -1 (errno) when the index could not take it.
int catalog_index_note(const char *repo_name, bool made);

// ---- listings (listings.cpp) ----
size_t json_escape_append(char *dst, size_t room, const char *src);
int str_cmp(const char *a, const char *b);
void sort_str(char **items, int count);
// Writes `head` (raw JSON), then names[0..count) as quoted, escaped strings
// separated by commas, then "]}", into buf of capacity cap. The first name
// that would not fit together with the closing "]}" and NUL ends the list,
// so the text is always whole JSON, cut before a name and never inside one.
// Returns how many names went in, or -1 when not even head and "]}" fit
// (buf then holds "" when cap > 0).
int json_write_name_list(char *buf, size_t cap, const char *head, char *const *names,
                         int count);

// ---- statistics (stats.cpp) ----
int count_repos();
int count_tags();
int64_t count_blobs(int *out_count);
int count_uploads(int64_t *out_bytes);

}  // namespace regst

#endif
