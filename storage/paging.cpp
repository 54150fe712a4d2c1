// Paged tag list and catalog over whole directories.
//
// A page is the n smallest names (by byte value) after a given name. The
// walk reads every entry of the directories it covers but keeps at most n
// names, so a repository with tens of thousands of tags costs one pass over
// its tags directory and n names of memory, and the page always fits the
// shared result buffer.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform.h"
#include "storage_internal.h"

namespace regst {

namespace {

constexpr size_t kMaxTag = REG_TAG_MAX;
constexpr size_t kSlotSize = 256;  // one page name and its NUL
static_assert(kSlotSize > kMaxRepoName && kSlotSize > kMaxTag, "a page name fits its slot");
static_assert(REG_NEXT_SIZE >= kSlotSize, "the next-page name always fits");
// Listed names need no escaping (see reg_name_component_valid and reg_tag_valid): a page
// of the largest names, quoted and separated, and the escaped head fit.
static_assert(REG_PAGE_MAX * (kMaxRepoName + 3) + 2048 < kResultSize,
              "a full page fits the result buffer");

// The n smallest names offered that sort after `last`, in order, and
// whether any further name was offered. `names` points into `slots` and is
// kept sorted; inserting moves pointers, never the names themselves.
struct page {
  char (*slots)[kSlotSize] = nullptr;
  char **names = nullptr;
  size_t count = 0;
  size_t cap = 0;
  bool more = false;
  const char *last = nullptr;  // null: from the start

  page() = default;
  page(const page &) = delete;
  page &operator=(const page &) = delete;
  ~page() {
    free(slots);
    free(names);
  }
};

// Room for `cap` names; false when memory runs out.
bool page_alloc(page *p, size_t cap) {
  p->cap = cap;
  if (cap == 0) return true;
  p->slots = static_cast<char(*)[kSlotSize]>(malloc(cap * kSlotSize));
  p->names = static_cast<char **>(malloc(cap * sizeof(char *)));
  return p->slots != nullptr && p->names != nullptr;
}

bool after_last(const page &p, const char *name) {
  return p.last == nullptr || strcmp(name, p.last) > 0;
}

// False when offering `name` could change nothing: it sorts at or before
// `last`, or the page is full, already known to have more, and the name
// sorts after its last. Spares the check of whether a tag is one.
bool page_wants(const page &p, const char *name) {
  if (!after_last(p, name)) return false;
  if (p.count < p.cap || !p.more) return true;
  return strcmp(name, p.names[p.count - 1]) < 0;
}

// Names longer than a slot are never offered (callers check the name rules).
void page_offer(page *p, const char *name) {
  if (!after_last(*p, name) || strlen(name) >= kSlotSize) return;
  char *slot = nullptr;
  if (p->count == p->cap) {
    p->more = true;
    if (p->cap == 0 || strcmp(name, p->names[p->count - 1]) >= 0) return;
    slot = p->names[--p->count];  // the largest name leaves; reuse its slot
  } else {
    slot = p->slots[p->count];
  }
  // First position whose name sorts after `name` (strcmp: unsigned bytes).
  size_t lo = 0, hi = p->count;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (strcmp(p->names[mid], name) <= 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  memmove(p->names + lo + 1, p->names + lo, (p->count - lo) * sizeof(char *));
  memcpy(slot, name, strlen(name) + 1);
  p->names[lo] = slot;
  p->count++;
}

// Writes head, the page's names and "]}" into the result buffer, and the
// next-page name into out_next. Null when the page does not fit (it always
// does within the name rules above).
const char *page_write(const page &p, const char *head, char *out_next, size_t next_size) {
  int count = static_cast<int>(p.count);
  int written = json_write_name_list(s_result, kResultSize, head, p.names, count);
  if (written < 0 || (written == 0 && count > 0)) {
    set_error_class(REG_ERROR_IO, "page does not fit the result buffer");
    return nullptr;
  }
  if (written < count || p.more) {
    snprintf(out_next, next_size, "%s", p.names[written - 1]);
  } else {
    out_next[0] = '\0';
  }
  return s_result;
}

// Sets up the page for size n: negative is refused, above the maximum
// capped.
int page_start(page *p, int n, const char *last) {
  if (n < 0) {
    set_error_class(REG_ERROR_INVALID, "invalid page size");
    return -1;
  }
  if (!page_alloc(p, static_cast<size_t>(n < REG_PAGE_MAX ? n : REG_PAGE_MAX))) {
    set_error_class(REG_ERROR_IO, "out of memory");
    return -1;
  }
  p->last = last != nullptr && last[0] != '\0' ? last : nullptr;
  return 0;
}

// Empties the page for a new try (a scan after an index that failed).
void page_reset(page *p) {
  p->count = 0;
  p->more = false;
}

// A page filled from an index: names come in order, at or after `last`,
// each kept only when `keep` finds it in the store. The page stops at the
// first kept name it has no room for.
struct index_fill {
  page *p;
  bool (*keep)(const char *name, const char *repo_name);
  const char *repo_name;
};

int fill_visit(const char *name, void *arg) {
  index_fill *f = static_cast<index_fill *>(arg);
  page *p = f->p;
  if (!after_last(*p, name) || !f->keep(name, f->repo_name)) return 0;
  if (p->count == p->cap) {
    p->more = true;
    return 1;
  }
  page_offer(p, name);
  return 0;
}

// 0 with the page filled from the index at `dir`; -1 when there is no
// usable index (the page is then empty again).
int page_from_index(page *p, const char *dir, index_fill *f) {
  f->p = p;
  if (index_walk(dir, p->last != nullptr ? p->last : "", fill_visit, f) >= 0) return 0;
  page_reset(p);
  return -1;
}

bool tag_listed(const char *tag, const char *repo_name) {
  return reg_tag_valid(tag) && tag_link_readable(repo_name, tag);
}

bool repo_listed(const char *name, const char *) {
  char dir[kPathSize];
  if (reg_name_valid(name) != 1) return false;
  manifest_dir(name, dir, sizeof dir);
  return dir_exists(dir) != 0;
}

// The checks both page operations begin with.
int page_args_check(const char *out_next, size_t next_size) {
  if (out_next == nullptr) {
    set_error_class(REG_ERROR_INVALID, "NULL argument");
    return -1;
  }
  if (next_size < REG_NEXT_SIZE) {
    set_error_class(REG_ERROR_INVALID, "next buffer too small");
    return -1;
  }
  return 0;
}

}  // namespace

}  // namespace regst

using namespace regst;

extern "C" {

const char *reg_tags_page_json(const char *repo_name, int n, const char *last, char *out_next,
                               size_t next_size) {
  if (repo_name == nullptr) {
    set_error_class(REG_ERROR_INVALID, "repo_name is NULL");
    return nullptr;
  }
  if (page_args_check(out_next, next_size) != 0) return nullptr;
  if (require_ready() != 0) return nullptr;
  if (!repo_name_valid(repo_name)) {
    set_error_class(REG_ERROR_INVALID, "invalid repository name");
    return nullptr;
  }
  page p;
  if (page_start(&p, n, last) != 0) return nullptr;

  char index[kPathSize];
  tags_index_dir(repo_name, index, sizeof index);
  index_fill fill = {nullptr, tag_listed, repo_name};
  if (p.cap > 0 && page_from_index(&p, index, &fill) != 0) {
    char tags[kPathSize];
    manifest_tags_dir(repo_name, tags, sizeof tags);
    // No tags directory: no tags. One that exists but cannot be read to its
    // end fails rather than giving a page with tags silently missing.
    int seen = 0;
    if (dir_exists(tags)) {
      plat_dir *d = plat_dir_open(tags);
      if (d == nullptr) {
        set_error_os("cannot read tags of %s", repo_name);
        return nullptr;
      }
      char name[kNameSize];
      int is_dir = 0;
      int rc = 0;
      while ((rc = plat_dir_next(d, name, sizeof name, &is_dir)) == 1) {
        seen += is_dir;
        if (is_dir && reg_tag_valid(name) && page_wants(p, name) &&
            tag_link_readable(repo_name, name))
          page_offer(&p, name);
      }
      plat_dir_close(d);
      if (rc < 0) {
        set_error_os("cannot read tags of %s", repo_name);
        return nullptr;
      }
    }
    // A repository with many tags gets its index for the next pages; one
    // that cannot be built (a read-only store) only costs this scan again.
    if (seen > s_index_from && index_state(index) != INDEX_COMPLETE) tags_index_build(repo_name);
  }

  char head[2048];
  static_assert(sizeof head > 9 + kMaxRepoName * 6 + 11, "head holds any escaped name");
  size_t len = static_cast<size_t>(snprintf(head, sizeof head, "{\"name\":\""));
  len += json_escape_append(head + len, sizeof head - len, repo_name);
  snprintf(head + len, sizeof head - len, "\",\"tags\":[");
  return page_write(p, head, out_next, next_size);
}

const char *reg_catalog_page_json(int n, const char *last, char *out_next, size_t next_size) {
  if (page_args_check(out_next, next_size) != 0) return nullptr;
  if (require_ready() != 0) return nullptr;
  page p;
  if (page_start(&p, n, last) != 0) return nullptr;

  char index[kPathSize];
  catalog_index_dir(index, sizeof index);
  index_fill fill = {nullptr, repo_listed, nullptr};
  if (p.cap > 0 && page_from_index(&p, index, &fill) != 0) {
    repo_walk w;
    char name[kMaxRepoName + 1];
    int seen = 0;
    int rc = repo_walk_start(&w);
    while (rc == 0 && (rc = repo_walk_next(&w, name, sizeof name)) == 1) {
      page_offer(&p, name);
      seen++;
      rc = 0;
    }
    repo_walk_end(&w);
    if (rc < 0) {
      set_error_os("cannot read the repository area");
      return nullptr;
    }
    if (seen > s_index_from && index_state(index) != INDEX_COMPLETE) catalog_index_build();
  }
  return page_write(p, "{\"repositories\":[", out_next, next_size);
}

namespace {

struct from_visit {
  reg_repo_visit visit;
  void *arg;
};

}  // namespace

int reg_catalog_walk_from(const char *from, reg_repo_visit visit, void *arg) {
  if (from == nullptr || visit == nullptr) {
    set_error_class(REG_ERROR_INVALID, "NULL argument");
    return -1;
  }
  if (require_ready() != 0) return -1;
  char index[kPathSize];
  catalog_index_dir(index, sizeof index);
  from_visit f = {visit, arg};
  // An index walk that fails part way has visited names in order; the scan
  // below starts after the last of them.
  struct resume {
    from_visit *f;
    char last[REG_NEXT_SIZE];
    bool any;
  } r = {&f, "", false};
  const index_visit track = [](const char *name, void *a) {
    resume *res = static_cast<resume *>(a);
    if (!repo_listed(name, nullptr)) return 0;
    snprintf(res->last, sizeof res->last, "%s", name);
    res->any = true;
    return res->f->visit(name, res->f->arg) != 0 ? 1 : 0;
  };
  const int rc = index_walk(index, from, track, &r);
  if (rc >= 0) return rc;
  name_set names;
  if (catalog_truth(&names) != 0) {
    set_error_os("cannot read the repository area");
    return -1;
  }
  if (names.count > static_cast<size_t>(s_index_from) && index_state(index) != INDEX_COMPLETE)
    catalog_index_build();
  for (size_t i = 0; i < names.count; i++) {
    if (strcmp(names.items[i], from) < 0 || (r.any && strcmp(names.items[i], r.last) <= 0))
      continue;
    if (visit(names.items[i], arg) != 0) return 1;
  }
  return 0;
}

}  // extern "C"
