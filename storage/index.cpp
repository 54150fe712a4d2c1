// Sorted name indexes: how a listing that outgrew a plain scan finds its
// page without reading every name.
//
// An index is one directory of small files:
//   head     "regidx 1 complete\n" ("regidx 1 building\n" while one is
//            made), "next <id>\n" (the next chunk id never used), then one
//            line "<id> <first name>\n" per chunk, in the order of the names
//   c<id>    the chunk's names, sorted by byte value, one a line, at most
//            s_index_chunk of them
// Chunk i holds the names from its first name up to the next chunk's first
// name (chunk 0 also everything below). A page reads the head, then the
// chunk where `last` falls and as many after it as the page needs: the
// head of 100,000 names is a few hundred lines.
//
// A change rewrites one chunk (a name added or removed), or, when a chunk
// grows past the limit, writes its two halves under new ids, then the head,
// then removes the old chunk; a chunk that empties is dropped from the head
// and one that shrinks to a quarter is merged with the next when both fit
// half a chunk. Every file is written through a temporary file and a
// rename; a chunk id is never used twice, so a reader holding an older head
// finds the chunks it names whole or gone (then it scans instead).
//
// An index is never the truth: the listing checks every name it gives
// against the store, and a head that is missing, unfinished or that names
// a chunk that cannot be read makes the listing scan as it would without
// one. Its writers hold the lock of what it indexes (see storage_internal.h).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform.h"
#include "storage_internal.h"

namespace regst {

int s_index_from = 1000;
int s_index_chunk = 512;

namespace {

constexpr size_t kSlot = 256;  // one name and its NUL: repository names, tags, digests
static_assert(kSlot > kMaxRepoName && kSlot > REG_TAG_MAX && kSlot > kAnyDigestSize,
              "every indexed name fits a slot");
constexpr int64_t kHeadMax = 64 << 20;
constexpr char kHeadComplete[] = "regidx 1 complete";
constexpr char kHeadBuilding[] = "regidx 1 building";

struct names_buf {
  char (*names)[kSlot] = nullptr;
  size_t count = 0;
  size_t cap = 0;
  names_buf() = default;
  names_buf(const names_buf &) = delete;
  names_buf &operator=(const names_buf &) = delete;
  ~names_buf() { free(names); }
};

struct head {
  bool complete = false;
  unsigned long next = 1;
  unsigned long *ids = nullptr;
  names_buf firsts;
  size_t cap_ids = 0;
  head() = default;
  head(const head &) = delete;
  head &operator=(const head &) = delete;
  ~head() { free(ids); }
  size_t count() const { return firsts.count; }
};

bool names_push(names_buf *b, const char *name) {
  if (b->count == b->cap) {
    size_t cap = b->cap ? b->cap * 2 : 64;
    void *grown = realloc(b->names, cap * kSlot);
    if (grown == nullptr) return false;
    b->names = static_cast<char(*)[kSlot]>(grown);
    b->cap = cap;
  }
  snprintf(b->names[b->count++], kSlot, "%s", name);
  return true;
}

bool head_push(head *h, unsigned long id, const char *first) {
  if (h->firsts.count == h->cap_ids) {
    size_t cap = h->cap_ids ? h->cap_ids * 2 : 64;
    void *grown = realloc(h->ids, cap * sizeof(unsigned long));
    if (grown == nullptr) return false;
    h->ids = static_cast<unsigned long *>(grown);
    h->cap_ids = cap;
  }
  h->ids[h->firsts.count] = id;
  return names_push(&h->firsts, first);
}

// The whole file (a NUL after it) into a malloc'ed buffer; null with errno
// when it cannot be read or is larger than `cap`.
char *slurp(const char *path, int64_t cap, size_t *out_len) {
  FILE *f = plat_fopen(path, "rb");
  if (f == nullptr) return nullptr;
  const int64_t size = plat_file_length(f);
  if (size < 0 || size > cap) {
    fclose(f);
    errno = EFBIG;
    return nullptr;
  }
  char *buf = static_cast<char *>(malloc(static_cast<size_t>(size) + 1));
  if (buf == nullptr) {
    fclose(f);
    errno = ENOMEM;
    return nullptr;
  }
  const size_t n = fread(buf, 1, static_cast<size_t>(size), f);
  const bool failed = ferror(f) != 0;
  fclose(f);
  if (failed) {
    free(buf);
    errno = EIO;
    return nullptr;
  }
  buf[n] = '\0';
  *out_len = n;
  return buf;
}

void file_in(const char *dir, const char *name, char *out) { path_join(out, kPathSize, dir, name); }

void chunk_path(const char *dir, unsigned long id, char *out) {
  char name[32];
  snprintf(name, sizeof name, "c%lu", id);
  file_in(dir, name, out);
}

// Splits `text` into lines; calls take(line) for each; false when a line
// is too long or take refuses it.
template <typename F>
bool each_line(char *text, size_t len, F take) {
  size_t at = 0;
  while (at < len) {
    char *line = text + at;
    char *end = static_cast<char *>(memchr(line, '\n', len - at));
    if (end == nullptr) return false;  // every line ends with its newline
    *end = '\0';
    at = static_cast<size_t>(end - text) + 1;
    if (!take(line)) return false;
  }
  return true;
}

// 1 read (complete or not), 0 absent, -1 unreadable or malformed.
int head_read(const char *dir, head *h) {
  char path[kPathSize];
  file_in(dir, "head", path);
  size_t len = 0;
  char *text = slurp(path, kHeadMax, &len);
  if (text == nullptr) return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
  int line_no = 0;
  const bool ok = each_line(text, len, [&](char *line) {
    line_no++;
    if (line_no == 1) {
      if (strcmp(line, kHeadComplete) == 0) h->complete = true;
      else if (strcmp(line, kHeadBuilding) != 0) return false;
      return true;
    }
    if (line_no == 2) return sscanf(line, "next %lu", &h->next) == 1;
    char *space = strchr(line, ' ');
    if (space == nullptr || strlen(space + 1) >= kSlot) return false;
    *space = '\0';
    char *end = nullptr;
    const unsigned long id = strtoul(line, &end, 10);
    if (end == line || *end != '\0' || id >= h->next) return false;
    if (h->count() > 0 && strcmp(space + 1, h->firsts.names[h->count() - 1]) <= 0) return false;
    return head_push(h, id, space + 1);
  });
  free(text);
  return ok && line_no >= 2 ? 1 : -1;
}

int head_write(const char *dir, const head *h, bool complete) {
  size_t cap = 64 + h->count() * (kSlot + 24);
  char *text = static_cast<char *>(malloc(cap));
  if (text == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  size_t len = static_cast<size_t>(
      snprintf(text, cap, "%s\nnext %lu\n", complete ? kHeadComplete : kHeadBuilding, h->next));
  for (size_t i = 0; i < h->count(); i++)
    len += static_cast<size_t>(
        snprintf(text + len, cap - len, "%lu %s\n", h->ids[i], h->firsts.names[i]));
  char path[kPathSize];
  file_in(dir, "head", path);
  const int rc = write_file_atomic(path, text, len);
  const int err = errno;
  free(text);
  errno = err;
  return rc;
}

// The chunk's names; -1 when it cannot be read or is not sorted.
int chunk_read(const char *dir, unsigned long id, names_buf *out) {
  char path[kPathSize];
  chunk_path(dir, id, path);
  size_t len = 0;
  char *text = slurp(path, static_cast<int64_t>(kSlot) * 4096, &len);
  if (text == nullptr) return -1;
  const bool ok = each_line(text, len, [&](char *line) {
    if (line[0] == '\0' || strlen(line) >= kSlot) return false;
    if (out->count > 0 && strcmp(line, out->names[out->count - 1]) <= 0) return false;
    return names_push(out, line);
  });
  free(text);
  if (!ok) errno = EINVAL;
  return ok ? 0 : -1;
}

int chunk_write(const char *dir, unsigned long id, const names_buf &b, size_t from, size_t to) {
  char *text = static_cast<char *>(malloc((to - from) * kSlot + 1));
  if (text == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  size_t len = 0;
  for (size_t i = from; i < to; i++) {
    const size_t n = strlen(b.names[i]);
    memcpy(text + len, b.names[i], n);
    text[len + n] = '\n';
    len += n + 1;
  }
  char path[kPathSize];
  chunk_path(dir, id, path);
  const int rc = write_file_atomic(path, text, len);
  const int err = errno;
  free(text);
  errno = err;
  return rc;
}

void chunk_remove(const char *dir, unsigned long id) {
  char path[kPathSize];
  chunk_path(dir, id, path);
  plat_remove(path);
}

// The chunk where `key` belongs: the last whose first name sorts at or
// before it, else the first.
size_t head_find(const head &h, const char *key) {
  size_t lo = 0, hi = h.count();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (strcmp(h.firsts.names[mid], key) <= 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo > 0 ? lo - 1 : 0;
}

// The position of the first name in `b` that sorts at or after `key`.
size_t lower_bound(const names_buf &b, const char *key) {
  size_t lo = 0, hi = b.count;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (strcmp(b.names[mid], key) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

void names_insert(names_buf *b, size_t at, const char *name) {
  // names_push made room at the end; shift the tail up by one.
  memmove(b->names + at + 1, b->names + at, (b->count - 1 - at) * kSlot);
  snprintf(b->names[at], kSlot, "%s", name);
}

void names_erase(names_buf *b, size_t at) {
  memmove(b->names + at, b->names + at + 1, (b->count - at - 1) * kSlot);
  b->count--;
}

// A copy of `h` with chunk `at` replaced by the chunks `ids` (n of them,
// first names `firsts`), `drop` more entries after `at` left out, and the
// next id advanced to `next`.
int head_replace(const char *dir, const head &h, size_t at, size_t drop, const unsigned long *ids,
                 const char *const *firsts, size_t n, unsigned long next) {
  head out;
  out.next = next;
  for (size_t i = 0; i < h.count(); i++) {
    if (i == at) {
      for (size_t k = 0; k < n; k++)
        if (!head_push(&out, ids[k], firsts[k])) return -1;
    } else if (i > at && i <= at + drop) {
      continue;
    } else if (!head_push(&out, h.ids[i], h.firsts.names[i])) {
      errno = ENOMEM;
      return -1;
    }
  }
  return head_write(dir, &out, true);
}

}  // namespace

int index_state(const char *dir) {
  head h;
  const int rc = head_read(dir, &h);
  if (rc == 0) return INDEX_ABSENT;
  return rc == 1 && h.complete ? INDEX_COMPLETE : INDEX_UNFINISHED;
}

int index_add(const char *dir, const char *name) {
  if (strlen(name) >= kSlot || strchr(name, '\n') != nullptr) {
    errno = EINVAL;
    return -1;
  }
  head h;
  const int rc = head_read(dir, &h);
  if (rc == 0 || (rc == 1 && !h.complete)) return 0;  // nothing to keep: a scan lists it
  if (rc < 0) return -1;
  if (h.count() == 0) {
    names_buf one;
    head out;
    out.next = h.next + 1;
    if (!names_push(&one, name) || !head_push(&out, h.next, name)) {
      errno = ENOMEM;
      return -1;
    }
    if (chunk_write(dir, h.next, one, 0, 1) != 0) return -1;
    return head_write(dir, &out, true);
  }
  const size_t at = head_find(h, name);
  names_buf c;
  if (chunk_read(dir, h.ids[at], &c) != 0) return -1;
  const size_t pos = lower_bound(c, name);
  if (pos < c.count && strcmp(c.names[pos], name) == 0) return 0;  // already there
  if (!names_push(&c, name)) return -1;
  names_insert(&c, pos, name);
  if (c.count <= static_cast<size_t>(s_index_chunk)) return chunk_write(dir, h.ids[at], c, 0, c.count);
  // Full: two halves under new ids, then the head, then the old chunk goes.
  const size_t half = c.count / 2;
  const unsigned long ids[2] = {h.next, h.next + 1};
  // The first half keeps the chunk's lower bound; chunk 0 has none, so
  // its first name is its own.
  const char *firsts[2] = {at > 0 ? h.firsts.names[at] : c.names[0], c.names[half]};
  if (chunk_write(dir, ids[0], c, 0, half) != 0 || chunk_write(dir, ids[1], c, half, c.count) != 0)
    return -1;
  if (head_replace(dir, h, at, 0, ids, firsts, 2, h.next + 2) != 0) return -1;
  chunk_remove(dir, h.ids[at]);
  return 0;
}

int index_remove(const char *dir, const char *name) {
  head h;
  const int rc = head_read(dir, &h);
  if (rc == 0 || (rc == 1 && !h.complete)) return 0;
  if (rc < 0 || h.count() == 0) return rc < 0 ? -1 : 0;
  const size_t at = head_find(h, name);
  names_buf c;
  if (chunk_read(dir, h.ids[at], &c) != 0) return -1;
  const size_t pos = lower_bound(c, name);
  if (pos >= c.count || strcmp(c.names[pos], name) != 0) return 0;  // not there
  names_erase(&c, pos);
  if (c.count == 0 && h.count() > 1) {
    if (head_replace(dir, h, at, 0, nullptr, nullptr, 0, h.next) != 0) return -1;
    chunk_remove(dir, h.ids[at]);
    return 0;
  }
  const size_t small = static_cast<size_t>(s_index_chunk) / 4;
  if (c.count <= small && at + 1 < h.count()) {
    names_buf next;
    if (chunk_read(dir, h.ids[at + 1], &next) == 0 &&
        c.count + next.count <= static_cast<size_t>(s_index_chunk) / 2) {
      for (size_t i = 0; i < next.count; i++)
        if (!names_push(&c, next.names[i])) return -1;
      const unsigned long id = h.next;
      const char *first = h.firsts.names[at];
      if (chunk_write(dir, id, c, 0, c.count) != 0) return -1;
      if (head_replace(dir, h, at, 1, &id, &first, 1, h.next + 1) != 0) return -1;
      chunk_remove(dir, h.ids[at]);
      chunk_remove(dir, h.ids[at + 1]);
      return 0;
    }
  }
  return chunk_write(dir, h.ids[at], c, 0, c.count);
}

int index_walk(const char *dir, const char *from, index_visit visit, void *arg) {
  head h;
  if (head_read(dir, &h) != 1 || !h.complete) return -1;
  for (size_t at = h.count() > 0 ? head_find(h, from) : 0; at < h.count(); at++) {
    names_buf c;
    if (chunk_read(dir, h.ids[at], &c) != 0) return -1;
    // Every name of a chunk lies in its range, or the index is not used.
    if (c.count > 0 && ((at > 0 && strcmp(c.names[0], h.firsts.names[at]) < 0) ||
                        (at + 1 < h.count() && strcmp(c.names[c.count - 1], h.firsts.names[at + 1]) >= 0)))
      return -1;
    for (size_t i = lower_bound(c, from); i < c.count; i++)
      if (visit(c.names[i], arg) != 0) return 1;
  }
  return 0;
}

int index_mark_building(const char *dir) {
  if (mkdirs(dir) != 0) return -1;
  head old;
  head building;
  building.next = head_read(dir, &old) == 1 ? old.next : 1;
  return head_write(dir, &building, false);
}

int index_build(const char *dir, char *const *names, size_t count) {
  if (index_mark_building(dir) != 0) return -1;
  head marked;
  if (head_read(dir, &marked) != 1) return -1;
  const unsigned long start = marked.next;
  // The chunks of any earlier index go: no complete head names them now.
  plat_dir *d = plat_dir_open(dir);
  if (d != nullptr) {
    char entry[kNameSize];
    int is_dir = 0;
    while (plat_dir_next(d, entry, sizeof entry, &is_dir) == 1) {
      if (is_dir || entry[0] != 'c') continue;
      char path[kPathSize];
      file_in(dir, entry, path);
      plat_remove(path);
    }
    plat_dir_close(d);
  }
  // Chunks filled to three quarters leave room to grow before they split.
  size_t per = static_cast<size_t>(s_index_chunk) * 3 / 4;
  if (per == 0) per = 1;
  head done;
  done.next = start;
  names_buf chunk;
  for (size_t at = 0; at < count; at += per) {
    const size_t end = at + per < count ? at + per : count;
    chunk.count = 0;
    for (size_t i = at; i < end; i++)
      if (!names_push(&chunk, names[i])) {
        errno = ENOMEM;
        return -1;
      }
    if (chunk_write(dir, done.next, chunk, 0, chunk.count) != 0) return -1;
    if (!head_push(&done, done.next, names[at])) {
      errno = ENOMEM;
      return -1;
    }
    done.next++;
  }
  return head_write(dir, &done, true);
}

}  // namespace regst
