// Manifests removed for retention, several of one repository in one change
// under its lock: the tags and the indexes of the repository are read once
// for the whole batch rather than once for each manifest.
#include <stdlib.h>
#include <string.h>

#include <yyjson.h>

#include "platform.h"
#include "storage_internal.h"

namespace regst {

namespace {

constexpr int64_t kIndexReadMax = 64 << 20;

// A growing array of hex names (at most 128 digits each), kept sorted once
// filled.
struct hex_list {
  char (*items)[kAnyHexSize] = nullptr;
  size_t count = 0, cap = 0;
  hex_list() = default;
  hex_list(const hex_list &) = delete;
  hex_list &operator=(const hex_list &) = delete;
  ~hex_list() { free(items); }
};

int list_add(hex_list *l, const char *hex) {
  if (l->count == l->cap) {
    const size_t cap = l->cap == 0 ? 64 : l->cap * 2;
    void *grown = realloc(l->items, cap * kAnyHexSize);
    if (grown == nullptr) return -1;
    l->items = static_cast<char (*)[kAnyHexSize]>(grown);
    l->cap = cap;
  }
  snprintf(l->items[l->count++], kAnyHexSize, "%s", hex);
  return 0;
}

int hex_cmp(const void *a, const void *b) {
  return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

bool list_has(const hex_list &l, const char *hex) {
  return l.count > 0 && bsearch(hex, l.items, l.count, kAnyHexSize, hex_cmp) != nullptr;
}

// The hex of every manifest a tag of the repository names (sorted). -1
// when the tags directory cannot be read to its end.
int read_tagged(const char *repo_name, hex_list *out) {
  char dir[kPathSize];
  manifest_tags_dir(repo_name, dir, sizeof dir);
  if (!dir_exists(dir)) return 0;
  plat_dir *d = plat_dir_open(dir);
  if (d == nullptr) return -1;
  char name[kNameSize], path[kPathSize], link[kAnyDigestSize + 8];
  int is_dir = 0, rc = 0;
  while ((rc = plat_dir_next(d, name, sizeof name, &is_dir)) == 1) {
    if (!is_dir || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    manifest_tag_path(repo_name, name, path, sizeof path);
    size_t len = 0;
    if (read_file(path, link, sizeof link, &len) != 0) continue;
    while (len > 0 && (link[len - 1] == '\n' || link[len - 1] == '\r')) link[--len] = '\0';
    if (any_digest_valid(link) && list_add(out, link + kAlgoPrefixLen) != 0) rc = -1;
  }
  plat_dir_close(d);
  if (out->count > 0) qsort(out->items, out->count, kAnyHexSize, hex_cmp);
  return rc < 0 ? -1 : 0;
}

// Every (index, child) pair of the repository's stored indexes: parents[i]
// names children[i]. -1 when the manifest directory cannot be read.
int read_index_edges(const char *repo_name, hex_list *parents, hex_list *children) {
  char dir[kPathSize];
  manifest_dir(repo_name, dir, sizeof dir);
  if (!dir_exists(dir)) return 0;
  plat_dir *d = plat_dir_open(dir);
  if (d == nullptr) return -1;
  char name[kNameSize], path[kPathSize];
  int is_dir = 0, rc = 0;
  while (rc >= 0 && (rc = plat_dir_next(d, name, sizeof name, &is_dir)) == 1) {
    if (is_dir || algo_name_of_hex(name) == nullptr) continue;
    manifest_body_path(repo_name, name, path, sizeof path);
    FILE *f = plat_fopen(path, "rb");
    if (f == nullptr) continue;
    const int64_t size = plat_file_length(f);
    char *buf = size >= 0 && size <= kIndexReadMax
                    ? static_cast<char *>(malloc(size > 0 ? static_cast<size_t>(size) : 1))
                    : nullptr;
    const size_t got = buf != nullptr ? fread(buf, 1, static_cast<size_t>(size), f) : 0;
    fclose(f);
    yyjson_doc *doc = buf != nullptr ? yyjson_read(buf, got, 0) : nullptr;
    free(buf);
    yyjson_val *list = doc != nullptr ? yyjson_obj_get(yyjson_doc_get_root(doc), "manifests")
                                      : nullptr;
    size_t i = 0, n = 0;
    yyjson_val *child = nullptr;
    yyjson_arr_foreach(list, i, n, child) {
      const char *cd = yyjson_is_obj(child) ? yyjson_get_str(yyjson_obj_get(child, "digest"))
                                            : nullptr;
      if (cd == nullptr || !any_digest_valid(cd)) continue;
      if (list_add(parents, name) != 0 || list_add(children, cd + kAlgoPrefixLen) != 0) rc = -1;
    }
    yyjson_doc_free(doc);
  }
  plat_dir_close(d);
  return rc < 0 ? -1 : 0;
}

}  // namespace

}  // namespace regst

using namespace regst;

extern "C" int reg_manifests_remove_unnamed(const char *repo_name, const char *const *digests,
                                            size_t count, int *results) {
  const bool given = repo_name != nullptr && (count == 0 || (digests != nullptr && results != nullptr));
  if (repo_check(given, repo_name, false) != 0) return -1;
  repo_txn txn;
  if (txn.begin(repo_name, false) != 0) return -1;
  hex_list tagged, parents, children;
  if (read_tagged(repo_name, &tagged) != 0 || read_index_edges(repo_name, &parents, &children) != 0) {
    set_error_os("cannot read manifests of %s", repo_name);
    return -1;
  }
  int removed = 0;
  for (size_t i = 0; i < count; i++) {
    const char *digest = digests[i];
    if (digest == nullptr || !any_digest_valid(digest)) {
      results[i] = REG_ERROR_INVALID;
      continue;
    }
    const char *hex = digest + kAlgoPrefixLen;
    char body[kPathSize];
    manifest_body_path(repo_name, hex, body, sizeof body);
    if (!file_exists(body)) {
      results[i] = REG_ERROR_NOT_FOUND;
      continue;
    }
    // Named by a tag, or by an index still stored: it stays.
    bool named = list_has(tagged, hex);
    for (size_t e = 0; e < children.count && !named; e++)
      named = parents.items[e][0] != '\0' && strcmp(children.items[e], hex) == 0;
    if (named) {
      results[i] = REG_ERROR_CONFLICT;
      continue;
    }
    if (manifest_remove_untagged(repo_name, digest) != 0) {
      results[i] = reg_storage_last_error_class();
      continue;
    }
    results[i] = REG_ERROR_NONE;
    removed++;
    // An index removed names nothing any more.
    for (size_t e = 0; e < parents.count; e++)
      if (strcmp(parents.items[e], hex) == 0) parents.items[e][0] = '\0';
  }
  return removed;
}
