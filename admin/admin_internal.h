// admin_internal.h - what the source files of registry-admin share.
//
// Not part of the interface (admin.h is). Paths here are built with forward
// slashes; the platform layer takes them as it takes the storage library's
// backslashes. "rel" paths are relative to the storage root, as printed.
#ifndef REGISTRY_ADMIN_INTERNAL_H
#define REGISTRY_ADMIN_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "platform.h"
#include "reg_storage.h"

#if defined(__GNUC__)
#define ADM_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define ADM_PRINTF(f, a)
#endif

namespace adm {

constexpr size_t kPathSize = 4096;  // every path buffer, as in the store
constexpr size_t kHexSize = 129;     // 128 hex digits (a sha512 digest's) and a NUL
constexpr size_t kDigestSize = 136;  // "sha512:", 128 hex digits and a NUL

// ---- what a path is, through the platform layer ----
enum entry_kind {
  KIND_ABSENT = PLAT_ENTRY_ABSENT,
  KIND_FILE = PLAT_ENTRY_FILE,
  KIND_DIR = PLAT_ENTRY_DIR,
  KIND_OTHER = PLAT_ENTRY_OTHER
};
// What the path itself is (a symbolic link is KIND_OTHER, never followed);
// the size of a regular file through *size when non-null.
inline entry_kind path_kind(const char *path, int64_t *size) {
  return static_cast<entry_kind>(plat_entry(path, size, nullptr));
}
// The same, with the last modification time in nanoseconds (the clock of
// plat_time_ns) through *mtime_ns when non-null.
inline entry_kind path_stat(const char *path, int64_t *size, int64_t *mtime_ns) {
  return static_cast<entry_kind>(plat_entry(path, size, mtime_ns));
}

// ---- store and paths (common.cpp) ----
// Opens the store: reg_storage_init on `root_opt` when given, else the
// registry front's discovery. A root named by the option or by
// REGISTRY_STORAGE_ROOT must already be a directory: a mistyped root is an
// error, not an empty store. On success the root is in `root` (kPathSize);
// on failure the reason is printed on standard error and -1 returned.
int open_store(const char *root_opt, char *root);
// The names in a directory, sorted by byte value, "." and ".." left out;
// -1 when it cannot be read to its end (or is absent).
int sorted_names(const char *path, std::vector<std::string> *names);
// root + "/" + rel into out (kPathSize); -1 when it does not fit.
int full_path(const char *root, const char *rel, char *out);
// Where the store keeps `place` (the storage library's layout,
// reg_layout_path), relative to the root, into out (kPathSize); `repo` and
// `key` as the place needs them. -1 ("" in out) when it is refused or does
// not fit.
int place_rel(reg_place place, const char *repo, const char *key, char *out);
// The same as a string, "" when refused.
std::string place_of(reg_place place, const std::string &repo = std::string(),
                     const std::string &key = std::string());
// An entry `name` listed in the directory `dir_rel`: dir_rel + "/" + name
// into out (kPathSize); -1 when it does not fit.
int child_rel(const char *dir_rel, const char *name, char *out);
// 1 when s is exactly n lowercase hex digits.
int is_hex(const char *s, size_t n);
// 1 when s is a digest the store takes: "sha256:" and 64, or "sha512:"
// and 128 lowercase hex digits.
int is_digest(const char *s);
// The algorithm ("sha256", "sha512") whose digests have exactly as many hex
// digits as `hex` (64, 128); null for any other count.
const char *algo_of_hex(const char *hex);
// 1 when s is an upload id: 8-4-4-4-12 lowercase hex digits and hyphens.
int is_upload_id(const char *s);
// Streams the file through SHA-256, or SHA-512 when `algo` is "sha512", with
// `buf` (cap bytes) as the read buffer; the hex digits into hex (kHexSize)
// and the byte count into *size. 0, or the errno of the failure (ENOENT
// when the file is gone).
int hash_file(const char *path, const char *algo, unsigned char *buf, size_t cap, char *hex,
              int64_t *size);

// A duration: decimal digits and a unit, "s", "m", "h" or "d" ("90s",
// "10m", "24h", "7d"); a bare number is seconds ("0" included). The seconds
// into *seconds; -1 for anything else or more than a hundred years.
int parse_duration(const char *text, int64_t *seconds);
// The repositories of the store by their full names ("a/b"), sorted: the
// storage library's walk (reg_repo_walk) with its `flags`. -1 when the tree
// cannot be read to its end (a missing repository area is no error).
int list_repositories(int flags, std::vector<std::string> *names);

// ---- records of which repositories link each blob (links.cpp) ----
// Names every link of every repository in its blob's record (the store's
// reg_blob_ref_add, safe while the registry serves). How many links were
// looked at into *out_named (may be null). 0, or -1 when a link area
// cannot be read or a record cannot be written (printed).
int build_blob_refs(int64_t *out_named);

// ---- quarantine (common.cpp) ----
// Moves root/rel to root/quarantine/<stamp>/rel, creating the directories
// on the way (stamp fixed for the process at the first move). The path it
// went to, relative to the root, into qrel (kPathSize). Never replaces
// anything. 0, or -1 with errno.
int quarantine_move(const char *root, const char *rel, char *qrel);
// Moves it back from qrel to rel when rel is free; 0 or -1 with errno.
int quarantine_restore(const char *root, const char *qrel, const char *rel);

// ---- fsck's report (fsck.cpp) ----
// One fault: "fault <rel>: <text>"; counted.
void fsck_fault(const char *rel, const char *fmt, ...) ADM_PRINTF(2, 3);
// One repair action: "repaired <rel>: <text>"; counted.
void fsck_repaired(const char *rel, const char *fmt, ...) ADM_PRINTF(2, 3);
// A failed repair: "unrepaired <rel>: <text>".
void fsck_unrepaired(const char *rel, const char *fmt, ...) ADM_PRINTF(2, 3);

// ---- fsck over the repositories (fsck_repos.cpp) ----
struct repo_counts {
  int64_t repositories = 0;
  int64_t manifests = 0;
  int64_t tags = 0;
};
// Checks every repository below root/repositories: manifest bodies (hash,
// JSON, the blobs and child manifests they name) and the revision and tag
// links; with `repair`, moves links that name nothing into quarantine.
void fsck_repositories(const char *root, int repair, repo_counts *counts);

// ---- fsck over the blobs' records of their links (fsck_refs.cpp) ----
// Once the store has them whole: every link named in its blob's record, and
// no name without its link; with `repair` the one is named, the other
// dropped.
void fsck_blob_refs(const char *root, int repair);

// ---- purge-uploads (purge.cpp), also run by gc ----
struct purge_totals {
  int64_t sessions = 0;  // upload sessions removed (or that would be)
  int64_t records = 0;   // owner records and digest states removed
  int64_t bytes = 0;     // their bytes
  int64_t errors = 0;    // removals that failed
};
// Removes upload sessions last written more than `age_s` seconds ago (each
// re-checked under its lock), then the owner records and digest states of
// sessions that are gone. With `dry` only prints what would go. Each item
// is printed as it goes; the totals are added to *t.
void purge_uploads_run(const char *root, int64_t age_s, int dry, purge_totals *t);
// Prints one removal: "removed <what> <rel> (<n> bytes)", or "would remove
// ..." in a dry run.
void report_removal(int dry, const char *what, const char *rel, int64_t bytes);

}  // namespace adm

#endif
