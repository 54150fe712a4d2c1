// A repository's tags with the time each was last set, sorted by name or by
// that time and cut to one window: what a page of a browsing view shows.
// The tags directory is read once and each tag link is looked at (a stat,
// never opened); manifests are not read here at all.
#include <stdlib.h>
#include <string.h>

#include "platform.h"
#include "storage_internal.h"

namespace regst {

namespace {

// Every tag kept by one call: a heap array, released on every path out.
struct tag_rows {
  reg_tag_row *items = nullptr;
  int count = 0;
  int cap = 0;

  tag_rows() = default;
  tag_rows(const tag_rows &) = delete;
  tag_rows &operator=(const tag_rows &) = delete;
  ~tag_rows() { free(items); }
};

int rows_push(tag_rows *rows, const char *tag, int64_t pushed_ns) {
  if (rows->count == rows->cap) {
    const int cap = rows->cap == 0 ? 256 : rows->cap * 2;
    void *grown = realloc(rows->items, static_cast<size_t>(cap) * sizeof(reg_tag_row));
    if (grown == nullptr) {
      set_error_class(REG_ERROR_IO, "out of memory");
      return -1;
    }
    rows->items = static_cast<reg_tag_row *>(grown);
    rows->cap = cap;
  }
  reg_tag_row *row = &rows->items[rows->count++];
  snprintf(row->tag, sizeof row->tag, "%s", tag);
  row->pushed_ns = pushed_ns;
  return 0;
}

int by_name(const void *a, const void *b) {
  return strcmp(static_cast<const reg_tag_row *>(a)->tag,
                static_cast<const reg_tag_row *>(b)->tag);
}

// Newest first; tags set at the same time by name, so pages never overlap.
int by_time(const void *a, const void *b) {
  const reg_tag_row *x = static_cast<const reg_tag_row *>(a);
  const reg_tag_row *y = static_cast<const reg_tag_row *>(b);
  if (x->pushed_ns != y->pushed_ns) return x->pushed_ns > y->pushed_ns ? -1 : 1;
  return strcmp(x->tag, y->tag);
}

// Reads the tags directory into `rows`: valid tag names whose link is a
// file, each with the link's modification time.
int rows_read(const char *repo_name, reg_tag_keep keep, void *arg, tag_rows *rows) {
  char dir[kPathSize];
  manifest_tags_dir(repo_name, dir, sizeof dir);
  if (!dir_exists(dir)) return 0;
  plat_dir *d = plat_dir_open(dir);
  if (d == nullptr) {
    set_error_os("cannot read tags of %s", repo_name);
    return -1;
  }
  char name[kNameSize];
  int is_dir = 0;
  int rc = 0;
  while ((rc = plat_dir_next(d, name, sizeof name, &is_dir)) == 1) {
    if (!is_dir || !reg_tag_valid(name)) continue;
    if (keep != nullptr && !keep(name, arg)) continue;
    char link[kPathSize];
    manifest_tag_path(repo_name, name, link, sizeof link);
    int64_t mtime = 0;
    if (plat_entry(link, nullptr, &mtime) != PLAT_ENTRY_FILE) continue;
    if (rows_push(rows, name, mtime) != 0) {
      plat_dir_close(d);
      return -1;
    }
  }
  plat_dir_close(d);
  if (rc < 0) {
    set_error_os("cannot read tags of %s", repo_name);
    return -1;
  }
  return 0;
}

}  // namespace

}  // namespace regst

using namespace regst;

extern "C" {

int reg_tag_rows(const char *repo_name, int order, reg_tag_keep keep, void *arg, int offset,
                 reg_tag_row *out_rows, int cap, int *out_count, int *out_total) {
  if (repo_name == nullptr || out_count == nullptr || out_total == nullptr ||
      (out_rows == nullptr && cap > 0)) {
    set_error_class(REG_ERROR_INVALID, "null argument");
    return -1;
  }
  if (require_ready() != 0) return -1;
  if (!repo_name_valid(repo_name)) {
    set_error_class(REG_ERROR_INVALID, "invalid repository name");
    return -1;
  }
  if ((order != REG_TAG_ORDER_NAME && order != REG_TAG_ORDER_PUSHED) || offset < 0 || cap < 0) {
    set_error_class(REG_ERROR_INVALID, "invalid tag window");
    return -1;
  }
  tag_rows rows;
  if (rows_read(repo_name, keep, arg, &rows) != 0) return -1;
  if (rows.count > 1)
    qsort(rows.items, static_cast<size_t>(rows.count), sizeof(reg_tag_row),
          order == REG_TAG_ORDER_NAME ? by_name : by_time);
  int n = 0;
  for (int i = offset; i < rows.count && n < cap; i++) out_rows[n++] = rows.items[i];
  *out_count = n;
  *out_total = rows.count;
  return 0;
}

}  // extern "C"
