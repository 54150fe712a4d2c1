// What the pull-through cache keeps beside the store's own files:
//   fetching\<algorithm>-<hex>   one file a blob being fetched from an
//                                upstream: its lock (made on first use,
//                                never removed, so that it dies with its
//                                holder) and, while held, the blob's size
// The session a fetch writes has an id made from the digest, so that a
// second puller of the blob finds the file that grows.
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform.h"
#include "storage_internal.h"

namespace regst {
namespace {

int fetch_args(const char *digest) {
  if (digest == nullptr) {
    set_error_class(REG_ERROR_INVALID, "NULL argument");
    return -1;
  }
  if (require_ready() != 0) return -1;
  if (!any_digest_valid(digest)) {
    refuse_digest(digest, "invalid digest");
    return -1;
  }
  return 0;
}

// <root>\fetching and the digest's file below it.
void fetch_path(const char *digest, char *dir, char *path) {
  layout_path(REG_AT_FETCHES, nullptr, nullptr, dir, kPathSize);
  layout_path(REG_AT_FETCH, nullptr, digest, path, kPathSize);
}

}  // namespace

FILE *fetch_file_open(const char *digest) {
  if (fetch_args(digest) != 0) return nullptr;
  char dir[kPathSize], path[kPathSize];
  fetch_path(digest, dir, path);
  FILE *f = plat_fopen(path, "r+b");
  if (f == nullptr && errno == ENOENT) {
    if (mkdirs(dir) == 0) f = plat_fopen(path, "ab");
    if (f != nullptr) {
      fclose(f);
      f = plat_fopen(path, "r+b");
    }
  }
  if (f == nullptr) set_error_os("cannot lock fetch: %s", digest);
  return f;
}

}  // namespace regst

using namespace regst;

extern "C" {

int reg_fetch_note_size(FILE *held, int64_t size) {
  if (held == nullptr) {
    set_error_class(REG_ERROR_INVALID, "NULL argument");
    return -1;
  }
  char text[32];
  int n = size >= 0 ? snprintf(text, sizeof text, "%" PRId64 "\n", size) : 0;
  if (plat_truncate(held, 0) != 0 || fseek(held, 0, SEEK_SET) != 0 ||
      (n > 0 && plat_fwrite(text, static_cast<size_t>(n), held) != static_cast<size_t>(n)) ||
      fflush(held) != 0) {
    set_error_os("cannot note fetch size");
    return -1;
  }
  return 0;
}

int64_t reg_fetch_size(const char *digest) {
  if (fetch_args(digest) != 0) return -1;
  char dir[kPathSize], path[kPathSize];
  fetch_path(digest, dir, path);
  FILE *f = plat_fopen(path, "rb");
  if (f == nullptr) return -1;
  char text[32] = {0};
  const size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  if (n == 0 || text[n - 1] != '\n') return -1;
  char *end = nullptr;
  const long long v = strtoll(text, &end, 10);
  return end != text && *end == '\n' && v >= 0 ? static_cast<int64_t>(v) : -1;
}

void reg_fetch_session_id(const char *digest, char *out_upload_uuid) {
  const char *hex = strchr(digest, ':');
  hex = hex != nullptr ? hex + 1 : digest;
  char h[33] = {0};
  snprintf(h, sizeof h, "%s", hex);
  snprintf(out_upload_uuid, REG_UUID_SIZE, "%.8s-%.4s-%.4s-%.4s-%.12s", h, h + 8, h + 12,
           h + 16, h + 20);
}

FILE *reg_upload_open_read(const char *upload_uuid) {
  if (upload_uuid == nullptr) {
    set_error_class(REG_ERROR_INVALID, "NULL argument");
    return nullptr;
  }
  char path[kPathSize];
  if (session_path_checked(upload_uuid, path) != 0) return nullptr;
  FILE *f = plat_fopen(path, "rb");
  if (f == nullptr) set_error_os("upload not found: %s", upload_uuid);
  return f;
}

int reg_tag_written(const char *repo_name, const char *tag, int64_t *out_time) {
  if (repo_name == nullptr || tag == nullptr || out_time == nullptr) {
    set_error_class(REG_ERROR_INVALID, "NULL argument");
    return -1;
  }
  if (require_ready() != 0) return -1;
  if (reg_name_valid(repo_name) != 1 || reg_tag_valid(tag) != 1) {
    set_error_class(REG_ERROR_INVALID, "invalid tag: %s", tag);
    return -1;
  }
  char path[kPathSize];
  manifest_tag_path(repo_name, tag, path, sizeof path);
  int64_t size = 0, mtime = 0;
  if (plat_entry(path, &size, &mtime) != PLAT_ENTRY_FILE) {
    set_error_class(REG_ERROR_NOT_FOUND, "tag not found: %s:%s", repo_name, tag);
    return -1;
  }
  *out_time = mtime / 1000000000;
  return 0;
}

}  // extern "C"
