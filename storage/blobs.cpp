// Blob store queries: presence, size, file path and removal of stored blobs.
// Presence and size come from the file's attributes; reg_blob_open is the
// one query that opens a blob.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "platform.h"
#include "storage_internal.h"

namespace regst {

// The checks every blob query starts with: a digest, a ready store, a
// well-formed digest. Fills `path` with the blob's file path on success.
// With `any` a sha512 digest is taken too, and a digest of another
// algorithm is refused as unsupported.
int blob_checked_path(const char *digest, char *path, size_t size, bool any) {
  if (digest == nullptr) {
    set_error_class(REG_ERROR_INVALID, "digest is NULL");
    return -1;
  }
  if (require_ready() != 0) return -1;
  if (any) {
    if (!any_digest_valid(digest)) {
      refuse_digest(digest, "invalid digest");
      return -1;
    }
    blob_path_any(digest, path, size);
    return 0;
  }
  if (!digest_valid(digest)) {
    set_error_class(REG_ERROR_INVALID, "invalid digest");
    return -1;
  }
  blob_path_for_digest(digest, path, size);
  return 0;
}

// Removes the blob at `path` (digest checked) and its shard when that
// becomes empty. Records the failure.
int remove_blob(const char *digest, const char *path) {
  if (!file_exists(path)) {
    set_error_class(REG_ERROR_NOT_FOUND, "blob not found: %s", digest);
    return -1;
  }
  FILE *count = blob_count_begin(digest);
  const int64_t size = file_size(path);
  if (remove_file(path) != 0) {
    const int err = errno;
    blob_count_end(digest, count, 0, 0);
    errno = err;
    set_error_os("remove failed");
    return -1;
  }
  blob_count_end(digest, count, -1, size > 0 ? -size : 0);
  // The shard goes with its last blob: the platform removes only an empty
  // directory, so a shard that still holds other blobs stays.
  char shard[kPathSize];
  blob_shard_any(digest, shard, sizeof shard);
  plat_rmdir(shard);
  return 0;
}

}  // namespace regst

using namespace regst;

extern "C" {

FILE *reg_blob_open(const char *digest, int64_t *out_size, char *out_path, size_t path_size) {
  if (out_path != nullptr && path_size > 0) out_path[0] = '\0';
  if (digest == nullptr || out_size == nullptr) {
    set_error_class(REG_ERROR_INVALID, "NULL argument");
    return nullptr;
  }
  char path[kPathSize];
  if (blob_checked_path(digest, path, sizeof path, true) != 0) return nullptr;
  // A directory of that name is no blob.
  if (!file_exists(path)) {
    set_error_class(REG_ERROR_NOT_FOUND, "blob not found: %s", digest);
    return nullptr;
  }
  // Gone since the test above: ENOENT, so not found again.
  FILE *f = plat_fopen(path, "rb");
  if (f == nullptr) {
    set_error_os("blob not found: %s", digest);
    return nullptr;
  }
  const int64_t size = plat_file_length(f);
  if (size < 0) {
    set_error_os("blob not found: %s", digest);
    fclose(f);
    return nullptr;
  }
  *out_size = size;
  if (out_path != nullptr && path_size > 0 && plat_native_path(path, out_path, path_size) != 0) {
    out_path[0] = '\0';
  }
  return f;
}

int reg_blob_delete_any(const char *digest) {
  char path[kPathSize];
  if (blob_checked_path(digest, path, sizeof path, true) != 0) return -1;
  return remove_blob(digest, path);
}

int reg_blob_stat(const char *digest, int64_t *out_size) {
  char path[kPathSize];
  if (blob_checked_path(digest, path, sizeof path, true) != 0) return -1;
  if (!file_exists(path)) return 0;
  if (out_size != nullptr) {
    const int64_t size = file_size(path);
    // Removed between the two looks: not stored.
    if (size < 0) return 0;
    *out_size = size;
  }
  return 1;
}

}  // extern "C"
