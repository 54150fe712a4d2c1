// The operations the first programs were written against, kept with their
// arguments, rules, texts and results: each is a thin wrapper over the
// store's own operation for the concept (a digest of either algorithm,
// a session owned or not), narrowed to sha256 digests where it always was.
//
// Not here: reg_blob_start_upload and reg_blob_cancel_upload (uploads.cpp)
// and the listings reg_tags_list_json, reg_catalog_json and
// reg_storage_get_stats_json (listings.cpp, stats.cpp) are the operations
// themselves; reg_storage_init, reg_storage_cleanup and
// reg_storage_last_error stay with the context (context.cpp), which every
// program links, so that a program that only lists or counts pulls in no
// session or manifest code through this file; the
// manifest operations reg_manifest_put, reg_manifest_get and
// reg_manifest_delete live with the manifests (manifests.cpp).
#include <stdio.h>
#include <string.h>

#include "storage_internal.h"

using namespace regst;

extern "C" {

// ---- upload sessions ----

int reg_blob_append_chunk(const char *upload_uuid, const void *data, size_t len) {
  if (upload_uuid == nullptr || data == nullptr) {
    set_error_class(REG_ERROR_INVALID, "upload_uuid/data is NULL");
    return -1;
  }
  return append_locked(upload_uuid, -1, data, len);
}

int reg_blob_finish_upload(const char *upload_uuid, const char *expected_digest,
                           char *out_digest) {
  return finish_unowned(upload_uuid, expected_digest, out_digest, false);
}

// ---- blob queries ----

int reg_blob_exists(const char *digest) {
  char path[kPathSize];
  if (blob_checked_path(digest, path, sizeof path) != 0) return -1;
  return file_exists(path);
}

int64_t reg_blob_get_size(const char *digest) {
  char path[kPathSize];
  if (blob_checked_path(digest, path, sizeof path) != 0) return -1;
  // An absent blob answers -1 without a message of its own.
  return file_size(path);
}

int reg_blob_get_filepath(const char *digest, char *out, size_t out_size) {
  if (digest == nullptr || out == nullptr || out_size == 0) {
    set_error_class(REG_ERROR_INVALID, "NULL argument");
    return -1;
  }
  char path[kPathSize];
  if (blob_checked_path(digest, path, sizeof path) != 0) return -1;
  if (!file_exists(path)) {
    set_error_class(REG_ERROR_NOT_FOUND, "blob not found: %s", digest);
    return -1;
  }
  size_t len = strlen(path);
  if (len >= out_size) {
    set_error_class(REG_ERROR_INVALID, "path buffer too small");
    return -1;
  }
  memcpy(out, path, len + 1);
  return 0;
}

int reg_blob_delete(const char *digest) {
  char path[kPathSize];
  if (blob_checked_path(digest, path, sizeof path) != 0) return -1;
  return remove_blob(digest, path);
}

}  // extern "C"
