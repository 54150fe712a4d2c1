// Changes that retention and repository removal make: a tag removed only
// while it is as it was judged, a manifest removed only while nothing names
// it, and a repository's manifest area removed once it holds nothing. Each
// is one change under the repository's lock that looks again first.
#include <errno.h>
#include <string.h>

#include "platform.h"
#include "storage_internal.h"

namespace regst {

namespace {

// Below a repository's manifest area directories go at most this deep
// (referrers\<algorithm>\<subject>\<record>).
constexpr int kAreaDepth = 6;

// 1 when a tag of the repository has a link file, or a manifest body (a
// file of 64 or 128 hex digits) is stored; 0 when neither; -1 when a
// directory cannot be read to its end (recorded).
int area_holds_anything(const char *repo_name) {
  char dir[kPathSize];
  manifest_tags_dir(repo_name, dir, sizeof dir);
  plat_dir *d = plat_dir_open(dir);
  char name[kNameSize];
  int is_dir = 0, rc = 0, found = 0;
  while (d != nullptr && found == 0 && (rc = plat_dir_next(d, name, sizeof name, &is_dir)) == 1) {
    if (!is_dir || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    char link[kPathSize];
    manifest_tag_path(repo_name, name, link, sizeof link);
    if (plat_entry(link, nullptr, nullptr) != PLAT_ENTRY_ABSENT) found = 1;
  }
  plat_dir_close(d);
  if (rc < 0) return -1;
  if (found) return 1;
  manifest_dir(repo_name, dir, sizeof dir);
  d = plat_dir_open(dir);
  while (d != nullptr && found == 0 && (rc = plat_dir_next(d, name, sizeof name, &is_dir)) == 1)
    if (!is_dir && algo_name_of_hex(name) != nullptr) found = 1;
  plat_dir_close(d);
  return rc < 0 ? -1 : found;
}

// Removes the tree at `path`: files, then each directory once emptied.
int remove_tree(const char *path, int depth) {
  if (depth == 0) {
    errno = ELOOP;
    return -1;
  }
  plat_dir *d = plat_dir_open(path);
  if (d == nullptr) return errno == ENOENT ? 0 : -1;
  char name[kNameSize];
  int is_dir = 0, rc = 0, failed = 0;
  while ((rc = plat_dir_next(d, name, sizeof name, &is_dir)) == 1) {
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    char child[kPathSize];
    if (path_join(child, sizeof child, path, name) >= static_cast<int>(sizeof child)) {
      failed = 1;
      continue;
    }
    if (is_dir ? remove_tree(child, depth - 1) != 0 : plat_remove(child) != 0 && errno != ENOENT)
      failed = 1;
  }
  plat_dir_close(d);
  if (rc < 0 || failed) return -1;
  return plat_rmdir(path) == 0 || errno == ENOENT ? 0 : -1;
}

}  // namespace

}  // namespace regst

using namespace regst;

extern "C" {

int reg_tag_remove_if(const char *repo_name, const char *tag, const char *digest,
                      int64_t set_ns) {
  const bool given = repo_name != nullptr && tag != nullptr && digest != nullptr;
  if (repo_check(given, repo_name, false) != 0) return -1;
  if (!reg_tag_valid(tag)) {
    set_error_class(REG_ERROR_INVALID, "invalid tag: %s", tag);
    return -1;
  }
  repo_txn txn;
  if (txn.begin(repo_name, false) != 0) return -1;
  char path[kPathSize];
  manifest_tag_path(repo_name, tag, path, sizeof path);
  char link[kAnyDigestSize + 8];
  size_t len = 0;
  int64_t mtime = 0;
  if (read_file(path, link, sizeof link, &len) != 0 ||
      plat_entry(path, nullptr, &mtime) != PLAT_ENTRY_FILE) {
    set_error_class(REG_ERROR_NOT_FOUND, "tag not found: %s:%s", repo_name, tag);
    return -1;
  }
  if (len != strlen(digest) || memcmp(link, digest, len) != 0 || mtime != set_ns) {
    set_error_class(REG_ERROR_CONFLICT, "tag set again meanwhile: %s:%s", repo_name, tag);
    return -1;
  }
  return reg_manifest_untag(repo_name, tag);
}

int reg_manifest_remove_unnamed(const char *repo_name, const char *digest) {
  if (repo_check(repo_name != nullptr && digest != nullptr, repo_name, false) != 0) return -1;
  if (!any_digest_valid(digest)) {
    refuse_digest(digest, "invalid digest reference");
    return -1;
  }
  repo_txn txn;
  if (txn.begin(repo_name, false) != 0) return -1;
  if (manifest_has_tag_for(repo_name, digest + kAlgoPrefixLen)) {
    set_error_class(REG_ERROR_CONFLICT, "manifest %s is tagged", digest);
    return -1;
  }
  char parent[kAnyDigestSize];
  return reg_manifest_delete_unindexed(repo_name, digest, parent);
}

int reg_repository_remove_if_empty(const char *repo_name) {
  if (repo_check(repo_name != nullptr, repo_name, false) != 0) return -1;
  repo_txn txn;
  if (txn.begin(repo_name, false) != 0) return -1;
  char dir[kPathSize];
  manifest_dir(repo_name, dir, sizeof dir);
  if (!dir_exists(dir)) return 0;
  const int holds = area_holds_anything(repo_name);
  if (holds < 0) {
    set_error_os("cannot read manifests of %s", repo_name);
    return -1;
  }
  if (holds > 0) return 1;
  if (remove_tree(dir, kAreaDepth) != 0) {
    set_error_os("cannot remove manifests of %s", repo_name);
    return -1;
  }
  // The catalog index (when the store has one) lets the name go after the
  // area is gone, still under the repository's lock.
  return reg_catalog_index_remove(repo_name);
}

}  // extern "C"
