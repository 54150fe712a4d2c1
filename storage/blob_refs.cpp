// Which repositories link each blob: below blob-refs/<algorithm>/<2 hex>/
// <hex>/ one empty directory per repository that links the blob, named by
// the repository's name with each "/" written "+" (a character no name
// has), so that a collector judges a blob by the links its own record
// names instead of listing every repository. Adding or removing a name is
// one mkdir or rmdir, however many repositories share the blob.
//
// The blob's record directory is also its lock (an flock on it, re-checked
// with plat_same_file, so a record removed while a locker waited is looked
// up again). Whoever holds the blob's own lock too takes that one first.
// The order of the steps keeps every link named in its record:
//   link    lock the record, add the name (flushed), write the link, unlock
//   unlink  lock the record, remove the link, remove the name, unlock
// so a crash between the two steps leaves a record naming a repository
// that no longer links the blob (a stale name: fsck reports it, --repair
// drops it), never a link its record does not name.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "platform.h"
#include "storage_internal.h"

namespace regst {

namespace {

constexpr int kRelockAttempts = 8;

void record_dir(const char *digest, char *out) {
  layout_path(REG_AT_BLOB_REFS_FILE, nullptr, digest, out, kPathSize);
}

// The entry of `repo_name` in the record directory `dir`, into out.
void name_entry(const char *dir, const char *repo_name, char *out) {
  char enc[REG_NAME_SIZE];
  snprintf(enc, sizeof enc, "%s", repo_name);
  for (char *c = enc; *c != '\0'; c++)
    if (*c == '/') *c = '+';
  path_join(out, kPathSize, dir, enc);
}

// Whether the repository's link to the blob is there, or its directory
// (a link being made): 1, else 0.
int link_there(const char *repo_name, const char *digest) {
  char path[kPathSize];
  layout_path(REG_AT_BLOB_LINK, repo_name, digest, path, sizeof path);
  if (plat_entry(path, nullptr, nullptr) != PLAT_ENTRY_ABSENT) return 1;
  layout_path(REG_AT_BLOB_LINK_DIR, repo_name, digest, path, sizeof path);
  return plat_entry(path, nullptr, nullptr) != PLAT_ENTRY_ABSENT ? 1 : 0;
}

// Calls visit(name, arg) for each name of the record directory `dir`
// (decoded). 1 when visit stopped, 0, -1 with errno when it cannot be read.
int each_name(const char *dir, reg_repo_visit visit, void *arg) {
  plat_dir *d = plat_dir_open(dir);
  if (d == nullptr) return errno == ENOENT ? 0 : -1;
  char entry[kNameSize];
  int is_dir = 0, rc = 0;
  while ((rc = plat_dir_next(d, entry, sizeof entry, &is_dir)) == 1) {
    // "." and "..", and anything else no repository name begins with.
    if (!is_dir || entry[0] == '.') continue;
    for (char *c = entry; *c != '\0'; c++)
      if (*c == '+') *c = '/';
    if (visit(entry, arg) != 0) {
      plat_dir_close(d);
      return 1;
    }
  }
  const int err = errno;
  plat_dir_close(d);
  errno = err;
  return rc < 0 ? -1 : 0;
}

struct prune_arg {
  const char *digest;
  const char *dir;
  int64_t dropped;
};

int drop_if_stale(const char *name, void *arg) {
  prune_arg *p = static_cast<prune_arg *>(arg);
  if (repo_name_valid(name) && link_there(name, p->digest)) return 0;
  char entry[kPathSize];
  name_entry(p->dir, name, entry);
  if (plat_rmdir(entry) == 0) p->dropped++;
  return 0;
}

}  // namespace

int blob_refs_lock(const char *digest, bool create, FILE **out) {
  *out = nullptr;
  char dir[kPathSize];
  record_dir(digest, dir);
  for (int attempt = 0; attempt < kRelockAttempts; attempt++) {
    const int r = lock_path_once(dir, "rb", out);
    if (r == 1) return 1;
    if (r == 0) continue;  // removed meanwhile: look again
    if (errno != ENOENT && errno != ENOTDIR) return -1;
    if (!create) return 0;
    char shard[kPathSize];
    layout_path(REG_AT_BLOB_REFS_SHARD, nullptr, digest, shard, sizeof shard);
    // The record's own name reaches stable storage before the first name
    // is made in it (blob_refs_add flushes the record directory after),
    // flushed once: here when the shard was there (also when another
    // process made the record and may not have flushed it yet), by mkdirs
    // when it makes the shard and the record.
    if (plat_mkdir(dir) == 0 || errno == EEXIST) {
      if (sync_dir(shard) != 0) return -1;
    } else if (errno != ENOENT || mkdirs(dir) != 0) {
      return -1;
    }
  }
  errno = EAGAIN;
  return -1;
}

int blob_refs_add(FILE *, const char *digest, const char *repo_name) {
  char dir[kPathSize], entry[kPathSize];
  record_dir(digest, dir);
  name_entry(dir, repo_name, entry);
  if (plat_mkdir(entry) != 0) return errno == EEXIST ? 0 : -1;
  // Flushed before the link is written.
  return sync_dir(dir);
}

int blob_refs_drop_locked(FILE *, const char *digest, const char *repo_name) {
  char dir[kPathSize], entry[kPathSize];
  record_dir(digest, dir);
  name_entry(dir, repo_name, entry);
  if (plat_rmdir(entry) != 0 && errno != ENOENT) return -1;
  plat_rmdir(dir);  // the record goes with its last name
  return 0;
}

}  // namespace regst

using namespace regst;

extern "C" {

namespace {

int refs_args(const char *digest, bool need_repo, const char *repo_name) {
  if (digest == nullptr || (need_repo && repo_name == nullptr)) {
    set_error_class(REG_ERROR_INVALID, "NULL argument");
    return -1;
  }
  if (require_ready() != 0) return -1;
  if (!any_digest_valid(digest)) {
    refuse_digest(digest, "invalid digest");
    return -1;
  }
  if (need_repo && !reg_name_valid(repo_name)) {
    set_error_class(REG_ERROR_INVALID, "invalid repository name");
    return -1;
  }
  return 0;
}

}  // namespace

int reg_lock_blob_refs(const char *digest, FILE **out) {
  if (out == nullptr) {
    set_error_class(REG_ERROR_INVALID, "NULL argument");
    return -1;
  }
  *out = nullptr;
  if (refs_args(digest, false, nullptr) != 0) return -1;
  const int r = blob_refs_lock(digest, false, out);
  if (r < 0) {
    set_error_os("cannot lock the links record of %s", digest);
    return -1;
  }
  return r == 1 ? REG_LOCK_HELD : REG_LOCK_ABSENT;
}

int reg_blob_refs_each(const char *digest, FILE *held, reg_repo_visit visit, void *arg) {
  if (held == nullptr || visit == nullptr || refs_args(digest, false, nullptr) != 0) {
    if (held == nullptr || visit == nullptr) set_error_class(REG_ERROR_INVALID, "NULL argument");
    return -1;
  }
  char dir[kPathSize];
  record_dir(digest, dir);
  const int rc = each_name(dir, visit, arg);
  if (rc < 0) set_error_os("cannot read the links record of %s", digest);
  return rc;
}

int reg_blob_refs_remove(const char *digest, FILE *held) {
  if (held == nullptr || refs_args(digest, false, nullptr) != 0) {
    if (held == nullptr) set_error_class(REG_ERROR_INVALID, "NULL argument");
    return -1;
  }
  char dir[kPathSize];
  record_dir(digest, dir);
  prune_arg p = {digest, dir, 0};
  // Every name goes: drop_if_stale keeps none of a blob that is gone, as
  // no repository it names links it (the caller looked, under both locks).
  struct all {
    static int drop(const char *name, void *arg) {
      prune_arg *q = static_cast<prune_arg *>(arg);
      char entry[kPathSize];
      name_entry(q->dir, name, entry);
      plat_rmdir(entry);
      return 0;
    }
  };
  if (each_name(dir, all::drop, &p) < 0 || (plat_rmdir(dir) != 0 && errno != ENOENT)) {
    set_error_os("cannot remove the links record of %s", digest);
    return -1;
  }
  char shard[kPathSize];
  layout_path(REG_AT_BLOB_REFS_SHARD, nullptr, digest, shard, sizeof shard);
  plat_rmdir(shard);
  return 0;
}

int reg_blob_ref_add(const char *digest, const char *repo_name) {
  if (refs_args(digest, true, repo_name) != 0) return -1;
  FILE *held = nullptr;
  if (blob_refs_lock(digest, true, &held) != 1 || blob_refs_add(held, digest, repo_name) != 0) {
    set_error_os("cannot record the link of %s to %s", repo_name, digest);
    if (held != nullptr) fclose(held);
    return -1;
  }
  fclose(held);
  return 0;
}

int reg_blob_refs_prune(const char *digest, int64_t *out_dropped) {
  if (out_dropped != nullptr) *out_dropped = 0;
  if (refs_args(digest, false, nullptr) != 0) return -1;
  FILE *held = nullptr;
  const int r = blob_refs_lock(digest, false, &held);
  if (r == 0) return 0;
  char dir[kPathSize];
  record_dir(digest, dir);
  prune_arg p = {digest, dir, 0};
  if (r < 0 || each_name(dir, drop_if_stale, &p) < 0) {
    set_error_os("cannot prune the links record of %s", digest);
    if (held != nullptr) fclose(held);
    return -1;
  }
  plat_rmdir(dir);  // when no name is left
  fclose(held);
  if (out_dropped != nullptr) *out_dropped = p.dropped;
  return 0;
}

int reg_blob_refs_complete(void) {
  if (require_ready() != 0) return -1;
  char path[kPathSize];
  layout_path(REG_AT_BLOB_REFS_DONE, nullptr, nullptr, path, sizeof path);
  return file_exists(path);
}

int reg_blob_refs_set_complete(void) {
  if (require_ready() != 0) return -1;
  char dir[kPathSize], path[kPathSize];
  layout_path(REG_AT_BLOB_REFS, nullptr, nullptr, dir, sizeof dir);
  layout_path(REG_AT_BLOB_REFS_DONE, nullptr, nullptr, path, sizeof path);
  if (write_file_atomic_mkdirs(dir, path, "1\n", 2) != 0) {
    set_error_os("cannot record that every link is named");
    return -1;
  }
  return 0;
}

}  // extern "C"
