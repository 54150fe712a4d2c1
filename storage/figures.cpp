// Exact figures of the whole store: every upload session, however many the
// directory holds, read once through the platform's enumeration; the
// blobs, repositories (at any depth), tags and manifests from the counters
// the store keeps as they change (counters.cpp), so no figure walks the
// blob area or the repositories.
#include <stdio.h>
#include <string.h>

#include "platform.h"
#include "storage_internal.h"

namespace regst {

namespace {

bool is_lower_hex(const char *s, size_t len) {
  if (strlen(s) != len) return false;
  for (size_t i = 0; i < len; i++) {
    char c = s[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// An open directory handle, closed on every path out.
struct dir_reader {
  plat_dir *d = nullptr;
  explicit dir_reader(const char *path) : d(plat_dir_open(path)) {}
  dir_reader(const dir_reader &) = delete;
  dir_reader &operator=(const dir_reader &) = delete;
  ~dir_reader() { plat_dir_close(d); }
};

// A directory that exists but cannot be opened fails the count; one that
// is not there counts nothing.
int open_failed(const char *path) { return dir_exists(path) ? -1 : 0; }

int count_sessions(reg_store_figures *f) {
  char dir[kPathSize];
  layout_path(REG_AT_UPLOADS, nullptr, nullptr, dir, sizeof dir);
  dir_reader d(dir);
  if (d.d == nullptr) return open_failed(dir);
  const int64_t now = plat_time_ns();
  int64_t oldest = 0;
  bool any = false;
  char name[kNameSize];
  int is_dir = 0;
  int rc = 0;
  while ((rc = plat_dir_next(d.d, name, sizeof name, &is_dir)) == 1) {
    size_t len = strlen(name);
    if (is_dir || len != 36 + 5 || strcmp(name + 36, ".part") != 0) continue;
    char id[kUuidSize];
    memcpy(id, name, 36);
    id[36] = '\0';
    if (!uuid_valid(id)) continue;
    int64_t size = 0, mtime = 0;
    int entry_is_dir = 0;
    if (plat_dir_entry_attr(d.d, name, &entry_is_dir, &size, &mtime) != 0 || entry_is_dir)
      continue;
    f->uploads++;
    f->upload_bytes += size;
    if (!any || mtime < oldest) oldest = mtime;
    any = true;
  }
  if (rc < 0) return -1;
  f->oldest_upload_age = any && now > oldest ? (now - oldest) / 1000000000 : 0;
  return 0;
}

}  // namespace

int repo_figures_count(const char *repo, int64_t *tags, int64_t *manifests) {
  *tags = 0;
  *manifests = 0;
  char mdir[kPathSize];
  manifest_dir(repo, mdir, sizeof mdir);
  {
    dir_reader d(mdir);
    if (d.d == nullptr) return open_failed(mdir);
    char name[kNameSize];
    int is_dir = 0;
    int rc = 0;
    while ((rc = plat_dir_next(d.d, name, sizeof name, &is_dir)) == 1) {
      // Bodies stored under a sha256 or a sha512 digest.
      if (!is_dir && (is_lower_hex(name, 64) || is_lower_hex(name, 128))) (*manifests)++;
    }
    if (rc < 0) return -1;
  }
  char dir[kPathSize];
  manifest_tags_dir(repo, dir, sizeof dir);
  dir_reader d(dir);
  if (d.d == nullptr) return open_failed(dir);
  char name[kNameSize];
  int is_dir = 0;
  int rc = 0;
  while ((rc = plat_dir_next(d.d, name, sizeof name, &is_dir)) == 1) {
    if (is_dir && reg_tag_valid(name) && tag_link_readable(repo, name)) (*tags)++;
  }
  return rc < 0 ? -1 : 0;
}

}  // namespace regst

using namespace regst;

extern "C" {

int reg_storage_figures(reg_store_figures *out) {
  if (out == nullptr) {
    set_error_class(REG_ERROR_INVALID, "out is NULL");
    return -1;
  }
  if (require_ready() != 0) return -1;
  reg_store_figures f;
  memset(&f, 0, sizeof f);
  // The blobs from their counters (counters.cpp), not from a walk.
  blob_tally blobs;
  if (blob_counters_read(&blobs) != 0) {
    set_error_os("cannot read the blob store");
    return -1;
  }
  f.blobs = blobs.count;
  f.blob_bytes = blobs.bytes;
  if (count_sessions(&f) != 0) {
    set_error_os("cannot read the upload area");
    return -1;
  }
  // Repositories, tags and manifests from their counters as well.
  repo_tally repos;
  if (repo_counters_read(&repos) != 0) {
    set_error_os("cannot read the repository area");
    return -1;
  }
  f.repositories = repos.repos;
  f.tags = repos.tags;
  f.manifests = repos.manifests;
  *out = f;
  return 0;
}

const char *reg_storage_figures_json(void) {
  reg_store_figures f;
  if (reg_storage_figures(&f) != 0) return nullptr;
  snprintf(s_result, kResultSize,
           "{\"version\":\"1.0.0\",\"repositories\":%lld,\"tags\":%lld,\"manifests\":%lld,"
           "\"blobs\":%lld,\"blob_bytes\":%lld,\"active_uploads\":%lld,\"upload_bytes\":%lld,"
           "\"oldest_upload_age_seconds\":%lld}",
           static_cast<long long>(f.repositories), static_cast<long long>(f.tags),
           static_cast<long long>(f.manifests), static_cast<long long>(f.blobs),
           static_cast<long long>(f.blob_bytes), static_cast<long long>(f.uploads),
           static_cast<long long>(f.upload_bytes), static_cast<long long>(f.oldest_upload_age));
  return s_result;
}

}  // extern "C"
