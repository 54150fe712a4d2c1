// What the pull-through cache records of its pulls, and its figures.
//   A pull of a cached manifest sets the mtime of its revision link, a pull
//   of a cached blob that of the repository's link to it, each at most once
//   an interval: the times registry-admin cache-prune orders content by.
//   The figures of the repositories below the cache's prefixes count their
//   manifests and the distinct blobs they link.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform.h"
#include "storage_internal.h"

namespace regst {
namespace {

constexpr int64_t kSecondNs = 1000000000;

// Sets the file's mtime to now when it is older than `interval_s`: 1 when
// the file is there (touched or recent enough), 0 when it is not, -1 on a
// failure (recorded).
int touch_if_older(const char *path, int64_t interval_s, const char *what) {
  int64_t mtime = 0;
  if (plat_entry(path, nullptr, &mtime) != PLAT_ENTRY_FILE) return 0;
  if (plat_time_ns() - mtime < interval_s * kSecondNs) return 1;
  if (plat_touch(path) == 0) return 1;
  if (errno == ENOENT || errno == ENOTDIR) return 0;
  set_error_os("cannot record the pull of %s", what);
  return -1;
}

int pull_args(const char *repo_name, const char *digest, int64_t interval_s) {
  if (repo_check(repo_name != nullptr && digest != nullptr, repo_name, false) != 0) return -1;
  if (!any_digest_valid(digest)) {
    refuse_digest(digest, "invalid digest");
    return -1;
  }
  if (interval_s < 0) {
    set_error_class(REG_ERROR_INVALID, "invalid interval");
    return -1;
  }
  return 0;
}

// The digests the repositories below the prefixes link, gathered to count
// each blob once.
struct digest_list {
  char (*items)[REG_ANY_DIGEST_SIZE];
  size_t count;
  size_t cap;
};

struct below_walk {
  const char *const *prefixes;
  int prefix_count;
  reg_prefix_figures *out;
  digest_list *digests;
  int failed;
};

bool below_a_prefix(const char *name, const char *const *prefixes, int count) {
  const char *slash = strchr(name, '/');
  if (slash == nullptr) return false;
  const size_t len = static_cast<size_t>(slash - name);
  for (int i = 0; i < count; i++)
    if (strlen(prefixes[i]) == len && strncmp(prefixes[i], name, len) == 0) return true;
  return false;
}

bool hex_of_len(const char *s, size_t len) {
  if (strlen(s) != len) return false;
  for (size_t i = 0; i < len; i++)
    if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  return true;
}

int push_digest(digest_list *l, const char *algo, const char *hex) {
  if (l->count == l->cap) {
    const size_t cap = l->cap == 0 ? 256 : l->cap * 2;
    void *grown = realloc(l->items, cap * sizeof *l->items);
    if (grown == nullptr) return -1;
    l->items = static_cast<char (*)[REG_ANY_DIGEST_SIZE]>(grown);
    l->cap = cap;
  }
  snprintf(l->items[l->count++], REG_ANY_DIGEST_SIZE, "%s:%s", algo, hex);
  return 0;
}

// Calls each(name, is_dir, arg) for every entry of the directory `path`;
// 0 when read to its end (or absent), -1 when it cannot be.
template <typename F>
int each_entry(const char *path, F each) {
  plat_dir *d = plat_dir_open(path);
  if (d == nullptr) return dir_exists(path) ? -1 : 0;
  char name[kNameSize];
  int is_dir = 0, rc = 0;
  while ((rc = plat_dir_next(d, name, sizeof name, &is_dir)) == 1)
    if (each(name, is_dir) != 0) {
      rc = -1;
      break;
    }
  plat_dir_close(d);
  return rc < 0 ? -1 : 0;
}

int visit_below(const char *name, void *arg) {
  below_walk *w = static_cast<below_walk *>(arg);
  if (!below_a_prefix(name, w->prefixes, w->prefix_count)) return 0;
  w->out->repositories++;
  char dir[kPathSize];
  manifest_dir(name, dir, sizeof dir);
  if (each_entry(dir, [&](const char *e, int is_dir) {
        if (!is_dir && (hex_of_len(e, 64) || hex_of_len(e, 128))) w->out->manifests++;
        return 0;
      }) != 0) {
    w->failed = 1;
    return 1;
  }
  static const char *const kAlgos[] = {"sha256", "sha512"};
  for (const char *algo : kAlgos) {
    layout_path(REG_AT_BLOB_LINK_AREA, name, algo, dir, sizeof dir);
    const size_t hex_len = strcmp(algo, "sha256") == 0 ? 64 : 128;
    if (each_entry(dir, [&](const char *hex, int is_dir) {
          if (!is_dir || !hex_of_len(hex, hex_len)) return 0;
          return push_digest(w->digests, algo, hex);
        }) != 0) {
      w->failed = 1;
      return 1;
    }
  }
  return 0;
}

int digest_cmp(const void *a, const void *b) {
  return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

}  // namespace
}  // namespace regst

using namespace regst;

extern "C" {

int reg_manifest_pulled(const char *repo_name, const char *digest, int64_t interval_s) {
  if (pull_args(repo_name, digest, interval_s) != 0) return -1;
  char path[kPathSize];
  layout_path(REG_AT_REVISION_LINK, repo_name, digest, path, sizeof path);
  const int rc = touch_if_older(path, interval_s, digest);
  if (rc == 0) {
    set_error_class(REG_ERROR_NOT_FOUND, "manifest not found: %s@%s", repo_name, digest);
    return -1;
  }
  return rc < 0 ? -1 : 0;
}

int reg_repo_blob_pulled(const char *repo_name, const char *digest, int64_t interval_s) {
  if (pull_args(repo_name, digest, interval_s) != 0) return -1;
  char path[kPathSize];
  layout_path(REG_AT_BLOB_LINK, repo_name, digest, path, sizeof path);
  return touch_if_older(path, interval_s, digest);
}

int reg_storage_figures_below(const char *const *prefixes, int count, reg_prefix_figures *out) {
  if (out == nullptr || (prefixes == nullptr && count > 0) || count < 0) {
    set_error_class(REG_ERROR_INVALID, "NULL argument");
    return -1;
  }
  if (require_ready() != 0) return -1;
  reg_prefix_figures f = {};
  digest_list digests = {nullptr, 0, 0};
  below_walk w = {prefixes, count, &f, &digests, 0};
  const int rc = count > 0 ? reg_repo_walk(REG_WALK_ANY_AREA, visit_below, &w) : 0;
  if (rc < 0 || w.failed) {
    free(digests.items);
    if (w.failed) set_error_class(REG_ERROR_IO, "cannot list the blob links of the cache");
    return -1;
  }
  if (digests.count > 0) qsort(digests.items, digests.count, sizeof *digests.items, digest_cmp);
  for (size_t i = 0; i < digests.count; i++) {
    if (i > 0 && strcmp(digests.items[i], digests.items[i - 1]) == 0) continue;
    char path[kPathSize];
    layout_path(REG_AT_BLOB, nullptr, digests.items[i], path, sizeof path);
    int64_t size = 0;
    if (plat_entry(path, &size, nullptr) != PLAT_ENTRY_FILE) continue;
    f.blobs++;
    f.blob_bytes += size;
  }
  free(digests.items);
  *out = f;
  return 0;
}

}  // extern "C"
