// The store's locks, all in one place: an advisory lock (plat_lock, an
// flock) on a file that stays where it is, so that the operating system
// lets go of it when its holder dies and no lock is ever left behind.
//   a blob                the blob file itself
//   an upload session     the session file itself
//   a repository          <root>/repositories/<name>/_lock, made on first use
//   the catalog index     <root>/index/catalog.lock, made with the index
// A locker that waited re-checks that the path still names the file it
// opened; when it does not (a session published or cancelled meanwhile, a
// blob removed) it lets go and looks again at whatever the path names now.
#include <errno.h>
#include <stdio.h>

#include "platform.h"
#include "storage_internal.h"

namespace regst {

int lock_path_once(const char *path, const char *mode, FILE **out) {
  *out = nullptr;
  FILE *f = plat_fopen(path, mode);
  if (f == nullptr) return -1;
  if (plat_lock(f) != 0) {
    const int err = errno;
    fclose(f);
    errno = err;
    return -1;
  }
  const int same = plat_same_file(f, path);
  if (same == 1) {
    *out = f;
    return 1;
  }
  const int err = errno;
  fclose(f);
  if (same < 0) {
    errno = err;
    return -1;
  }
  return 0;
}

int blob_lock(const char *digest, FILE **out) {
  *out = nullptr;
  char path[kPathSize];
  blob_path_any(digest, path, sizeof path);
  const int r = lock_path_once(path, "rb", out);
  if (r < 0 && (errno == ENOENT || errno == ENOTDIR || errno == EISDIR)) return 0;
  return r;
}

namespace {

// How often a locker looks again after the path came to name another file.
constexpr int kRelockAttempts = 8;

// Opens `path` read-only and locks it, waiting or not: REG_LOCK_HELD with
// the stream in *out, REG_LOCK_ABSENT when nothing (or, after every
// attempt, always another file) is there, REG_LOCK_BUSY when not waiting
// and another holds it, -1 with errno on failure.
// Takes the lock of `f`, a lock file that stays (null: opening it failed,
// errno says why): REG_LOCK_HELD with *out = f, REG_LOCK_BUSY when another
// holds it and `wait` is 0, -1 with errno on failure; `f` is closed unless
// held.
int hold_lock(FILE *f, int wait, FILE **out) {
  const int got = f == nullptr ? -1 : wait ? (plat_lock(f) == 0 ? 1 : -1) : plat_try_lock(f);
  if (got != 1) {
    const int err = errno;
    if (f != nullptr) fclose(f);
    if (got == 0) return REG_LOCK_BUSY;
    errno = err;
    return -1;
  }
  *out = f;
  return REG_LOCK_HELD;
}

int lock_file(const char *path, int wait, FILE **out) {
  *out = nullptr;
  for (int attempt = 0; attempt < kRelockAttempts; attempt++) {
    FILE *f = plat_fopen(path, "rb");
    if (f == nullptr)
      return errno == ENOENT || errno == ENOTDIR || errno == EISDIR ? REG_LOCK_ABSENT : -1;
    const int got = wait ? (plat_lock(f) == 0 ? 1 : -1) : plat_try_lock(f);
    if (got != 1) {
      const int err = errno;
      fclose(f);
      errno = err;
      return got == 0 ? REG_LOCK_BUSY : -1;
    }
    const int same = plat_same_file(f, path);
    if (same == 1) {
      *out = f;
      return REG_LOCK_HELD;
    }
    const int err = errno;
    fclose(f);
    if (same < 0) {
      errno = err;
      return -1;
    }
  }
  return REG_LOCK_ABSENT;
}

// The repository lock of the change in progress and how many begins it
// answers (one process changes one repository at a time).
FILE *s_txn_held = nullptr;
int s_txn_depth = 0;

// Opens the repository's lock file, making the repository's directory when
// `create`. The stream, or null with errno (ENOENT when the repository is
// not there and not `create`).
FILE *open_repo_lock(const char *repo_name, bool create) {
  char dir[kPathSize], path[kPathSize];
  layout_path(REG_AT_REPOSITORY, repo_name, nullptr, dir, sizeof dir);
  layout_path(REG_AT_REPO_LOCK, repo_name, nullptr, path, sizeof path);
  // The lock file is made once and never removed: a file that stays is
  // what lets the lock die with its holder.
  // Opened for reading when there (a lock needs no write access), so only
  // the first locker of a repository writes anything.
  FILE *f = plat_fopen(path, "rb");
  if (f == nullptr && errno == ENOENT) f = plat_fopen(path, "ab");
  if (create && f == nullptr && (errno == ENOENT || errno == ENOTDIR) && mkdirs(dir) == 0)
    f = plat_fopen(path, "ab");
  return f;
}

}  // namespace

int repo_txn_begin(const char *repo_name, bool create) {
  if (s_txn_depth > 0) {
    s_txn_depth++;
    return 0;
  }
  // A name no put could have made has no repository to hold.
  if (!create && reg_name_valid(repo_name) != 1) {
    s_txn_depth = 1;
    return 0;
  }
  FILE *f = open_repo_lock(repo_name, create);
  if (f == nullptr && !create && (errno == ENOENT || errno == ENOTDIR)) {
    s_txn_depth = 1;  // no repository yet: nothing of it to hold
    repo_count_open(repo_name);
    return 0;
  }
  if (f == nullptr || plat_lock(f) != 0) {
    const int err = errno;
    if (f != nullptr) fclose(f);
    errno = err;
    set_error_os("cannot lock repository: %s", repo_name);
    return -1;
  }
  s_txn_held = f;
  s_txn_depth = 1;
  // What the transaction changes is counted when it ends (counters.cpp).
  repo_count_open(repo_name);
  return 0;
}

void repo_txn_end() {
  if (s_txn_depth == 0 || --s_txn_depth > 0) return;
  repo_count_close();
  if (s_txn_held != nullptr) fclose(s_txn_held);
  s_txn_held = nullptr;
}

int catalog_lock(bool create, FILE **out) {
  *out = nullptr;
  char path[kPathSize];
  layout_path(REG_AT_INDEX_CATALOG_LOCK, nullptr, nullptr, path, sizeof path);
  FILE *f = plat_fopen(path, "rb");
  if (f == nullptr && errno == ENOENT && create) {
    char dir[kPathSize];
    layout_path(REG_AT_INDEX_CATALOG, nullptr, nullptr, dir, sizeof dir);
    if (mkdirs(dir) == 0) f = plat_fopen(path, "ab");
  }
  if (f == nullptr) return errno == ENOENT ? 0 : -1;
  if (plat_lock(f) != 0) {
    const int err = errno;
    fclose(f);
    errno = err;
    return -1;
  }
  *out = f;
  return 1;
}

}  // namespace regst

using namespace regst;

extern "C" {

int reg_lock_blob(const char *digest, int wait, FILE **out) {
  if (out == nullptr || digest == nullptr) {
    set_error_class(REG_ERROR_INVALID, "NULL argument");
    return -1;
  }
  *out = nullptr;
  if (require_ready() != 0) return -1;
  if (!any_digest_valid(digest)) {
    refuse_digest(digest, "invalid digest");
    return -1;
  }
  char path[kPathSize];
  blob_path_any(digest, path, sizeof path);
  const int r = lock_file(path, wait, out);
  if (r < 0) set_error_os("cannot lock blob: %s", digest);
  return r;
}

int reg_lock_session(const char *upload_uuid, int wait, FILE **out) {
  if (out == nullptr || upload_uuid == nullptr) {
    set_error_class(REG_ERROR_INVALID, "NULL argument");
    return -1;
  }
  *out = nullptr;
  if (require_ready() != 0) return -1;
  if (!uuid_valid(upload_uuid)) {
    set_error_class(REG_ERROR_INVALID, "invalid upload uuid");
    return -1;
  }
  char path[kPathSize];
  upload_path_for_uuid(upload_uuid, path, sizeof path);
  const int r = lock_file(path, wait, out);
  if (r < 0) set_error_os("cannot lock upload: %s", upload_uuid);
  return r;
}

int reg_lock_repository(const char *repo_name, int wait, FILE **out) {
  if (out != nullptr) *out = nullptr;
  if (repo_create_check(out != nullptr && repo_name != nullptr, repo_name, false) != 0) return -1;
  const int r = hold_lock(open_repo_lock(repo_name, true), wait, out);
  if (r < 0) set_error_os("cannot lock repository: %s", repo_name);
  return r;
}

int reg_lock_fetch(const char *digest, int wait, FILE **out) {
  if (out == nullptr) {
    set_error_class(REG_ERROR_INVALID, "NULL argument");
    return -1;
  }
  *out = nullptr;
  FILE *f = fetch_file_open(digest);
  if (f == nullptr) return -1;
  const int r = hold_lock(f, wait, out);
  if (r < 0) set_error_os("cannot lock fetch: %s", digest);
  return r;
}

void reg_unlock(FILE *held) {
  if (held != nullptr) fclose(held);
}

}  // extern "C"
