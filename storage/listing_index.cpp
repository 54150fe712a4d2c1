// The indexes of the three large listings: a repository's tags, the
// catalog and a subject's referrers (index.cpp keeps the files).
//
// An index is made only when a listing outgrows a plain scan: a scan that
// sees more than s_index_from names builds it under the lock of what it
// lists, and from then on the store's writers keep it (small stores never
// carry one). While there is none, or it cannot be read, the listings scan
// as they always did. Every name an index gives is checked against the
// store before it is listed, so an index can hold names that are gone but
// must never lack one that is there: writers add a name before they
// publish what it names and remove it after that is gone.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform.h"
#include "storage_internal.h"

namespace regst {

name_set::~name_set() {
  for (size_t i = 0; i < count; i++) free(items[i]);
  free(items);
}

bool name_set_add(name_set *s, const char *name) {
  if (s->count == s->cap) {
    size_t cap = s->cap ? s->cap * 2 : 256;
    void *grown = realloc(s->items, cap * sizeof(char *));
    if (grown == nullptr) return false;
    s->items = static_cast<char **>(grown);
    s->cap = cap;
  }
  char *copy = xstrdup(name);
  if (copy == nullptr) return false;
  s->items[s->count++] = copy;
  return true;
}

namespace {

int ptr_cmp(const void *a, const void *b) {
  return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

bool is_hex_name(const char *s) {
  const size_t len = strlen(s);
  if (len != 64 && len != 128) return false;
  for (size_t i = 0; i < len; i++)
    if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  return true;
}

// Calls take(name) for each entry of `dir` (a missing one has none); -1
// when it exists but cannot be read to its end or take fails.
template <typename F>
int each_entry(const char *dir, F take) {
  if (!dir_exists(dir)) return 0;
  plat_dir *d = plat_dir_open(dir);
  if (d == nullptr) return -1;
  char name[kNameSize];
  int is_dir = 0;
  int rc = 0;
  while ((rc = plat_dir_next(d, name, sizeof name, &is_dir)) == 1) {
    if (!take(name, is_dir != 0)) {
      rc = -1;
      errno = ENOMEM;
      break;
    }
  }
  const int err = errno;
  plat_dir_close(d);
  errno = err;
  return rc < 0 ? -1 : 0;
}

int catalog_visit(const char *name, void *arg) {
  return name_set_add(static_cast<name_set *>(arg), name) ? 0 : 1;
}

}  // namespace

void name_set_sort(name_set *s) {
  if (s->count < 2) return;
  qsort(s->items, s->count, sizeof(char *), ptr_cmp);
  size_t kept = 1;
  for (size_t i = 1; i < s->count; i++) {
    if (strcmp(s->items[i], s->items[kept - 1]) == 0)
      free(s->items[i]);
    else
      s->items[kept++] = s->items[i];
  }
  s->count = kept;
}

void tags_index_dir(const char *repo_name, char *out, size_t size) {
  layout_path(REG_AT_INDEX_TAGS, repo_name, nullptr, out, size);
}

void catalog_index_dir(char *out, size_t size) {
  layout_path(REG_AT_INDEX_CATALOG, nullptr, nullptr, out, size);
}

void referrers_index_dir(const char *repo_name, const char *subject_hex, char *out, size_t size) {
  layout_path(REG_AT_INDEX_REFERRERS, repo_name, subject_hex, out, size);
}

int tags_truth(const char *repo_name, name_set *out) {
  char dir[kPathSize];
  manifest_tags_dir(repo_name, dir, sizeof dir);
  const int rc = each_entry(dir, [&](const char *name, bool is_dir) {
    if (!is_dir || !reg_tag_valid(name) || !tag_link_readable(repo_name, name)) return true;
    return name_set_add(out, name);
  });
  name_set_sort(out);
  return rc;
}

int catalog_truth(name_set *out) {
  const int rc = reg_repo_walk(REG_WALK_MANIFESTS, catalog_visit, out);
  if (rc == 1) errno = ENOMEM;
  name_set_sort(out);
  return rc == 0 ? 0 : -1;
}

int referrers_truth(const char *repo_name, const char *subject_hex, name_set *out) {
  char dir[kPathSize];
  layout_path(REG_AT_REFERRER_SUBJECT, repo_name, subject_hex, dir, sizeof dir);
  const int rc = each_entry(dir, [&](const char *name, bool is_dir) {
    if (is_dir || !is_hex_name(name)) return true;
    char digest[kAnyDigestSize];
    snprintf(digest, sizeof digest, "%s:%s", algo_name_of_hex(name), name);
    return name_set_add(out, digest);
  });
  name_set_sort(out);
  return rc;
}

namespace {


}  // namespace

int tags_index_build(const char *repo_name) {
  error_kept kept;
  // The repository's lock keeps every tag change out until the head is
  // complete; one already held (a change in progress) counts.
  repo_txn txn;
  if (txn.begin(repo_name, false) != 0) return -1;
  name_set names;
  if (tags_truth(repo_name, &names) != 0) return -1;
  char dir[kPathSize];
  tags_index_dir(repo_name, dir, sizeof dir);
  return index_build(dir, names.items, names.count);
}

int catalog_index_build() {
  error_kept kept;
  FILE *held = nullptr;
  if (catalog_lock(true, &held) != 1) return -1;
  // A repository is made without the catalog's lock while no index is
  // there, and its maker looks for the index once its directory is made:
  // the unfinished head goes first, so that a maker who finds none made
  // its directory before the walk below begins.
  char dir[kPathSize];
  catalog_index_dir(dir, sizeof dir);
  name_set names;
  int rc = index_mark_building(dir);
  if (rc == 0) rc = catalog_truth(&names);
  if (rc == 0) rc = index_build(dir, names.items, names.count);
  const int err = errno;
  fclose(held);
  errno = err;
  return rc;
}

int referrers_index_build(const char *repo_name, const char *subject_hex) {
  error_kept kept;
  repo_txn txn;
  if (txn.begin(repo_name, false) != 0) return -1;
  name_set names;
  if (referrers_truth(repo_name, subject_hex, &names) != 0) return -1;
  char dir[kPathSize];
  referrers_index_dir(repo_name, subject_hex, dir, sizeof dir);
  return index_build(dir, names.items, names.count);
}

int tags_index_add(const char *repo_name, const char *tag) {
  char dir[kPathSize];
  tags_index_dir(repo_name, dir, sizeof dir);
  return index_add(dir, tag);
}

void tags_index_remove(const char *repo_name, const char *tag) {
  // A name left behind is skipped by the listing and dropped by the next
  // build: a removal that fails here fails nothing.
  char dir[kPathSize];
  tags_index_dir(repo_name, dir, sizeof dir);
  index_remove(dir, tag);
}

int referrers_index_add(const char *repo_name, const char *subject_hex, const char *digest) {
  char dir[kPathSize];
  referrers_index_dir(repo_name, subject_hex, dir, sizeof dir);
  return index_add(dir, digest);
}

void referrers_index_remove(const char *repo_name, const char *subject_hex, const char *digest) {
  char dir[kPathSize];
  referrers_index_dir(repo_name, subject_hex, dir, sizeof dir);
  index_remove(dir, digest);
}

int catalog_index_note(const char *repo_name, bool made) {
  (void)made;  // both steps add; the second finds the name there and writes nothing
  char dir[kPathSize];
  catalog_index_dir(dir, sizeof dir);
  if (index_state(dir) == INDEX_ABSENT) return 0;
  FILE *held = nullptr;
  const int got = catalog_lock(false, &held);
  if (got <= 0) return got;
  const int rc = index_add(dir, repo_name);
  const int err = errno;
  fclose(held);
  errno = err;
  return rc;
}

}  // namespace regst

using namespace regst;

namespace {

// The index of `place` at `dir` against `truth`: the names it lacks, the
// names it holds that are gone, how many it holds. -1 when it cannot be
// read whole.
struct compare_state {
  const name_set *truth;
  size_t at;
  reg_index_check *out;
};

int compare_visit(const char *name, void *arg) {
  compare_state *c = static_cast<compare_state *>(arg);
  c->out->names++;
  while (c->at < c->truth->count && strcmp(c->truth->items[c->at], name) < 0) {
    c->out->missing++;
    c->at++;
  }
  if (c->at < c->truth->count && strcmp(c->truth->items[c->at], name) == 0)
    c->at++;
  else
    c->out->stale++;
  return 0;
}

int check_locked(reg_place place, const char *repo_name, const char *subject_hex, int flags,
                 reg_index_check *out) {
  char dir[kPathSize];
  if (place == REG_AT_INDEX_TAGS)
    tags_index_dir(repo_name, dir, sizeof dir);
  else if (place == REG_AT_INDEX_CATALOG)
    catalog_index_dir(dir, sizeof dir);
  else
    referrers_index_dir(repo_name, subject_hex, dir, sizeof dir);
  const int state = index_state(dir);
  if (state == INDEX_ABSENT && (flags & REG_INDEX_BUILD) == 0) return 0;
  name_set truth;
  int rc = 0;
  if (place == REG_AT_INDEX_TAGS)
    rc = tags_truth(repo_name, &truth);
  else if (place == REG_AT_INDEX_CATALOG)
    rc = catalog_truth(&truth);
  else
    rc = referrers_truth(repo_name, subject_hex, &truth);
  if (rc != 0) {
    set_error_os("cannot read what the index lists");
    return -1;
  }
  if (state == INDEX_COMPLETE) {
    compare_state c = {&truth, 0, out};
    if (index_walk(dir, "", compare_visit, &c) < 0) {
      out->state = REG_INDEX_DAMAGED;
    } else {
      out->missing += static_cast<int64_t>(truth.count - c.at);
      out->state = out->missing > 0 ? REG_INDEX_DAMAGED : REG_INDEX_SOUND;
    }
  } else if (state == INDEX_UNFINISHED) {
    out->state = REG_INDEX_DAMAGED;
  }
  const bool rebuild = (out->state == REG_INDEX_DAMAGED && (flags & REG_INDEX_REPAIR) != 0) ||
                       (state == INDEX_ABSENT && (flags & REG_INDEX_BUILD) != 0);
  if (!rebuild) return 0;
  if (index_build(dir, truth.items, truth.count) != 0) {
    set_error_os("cannot write the index");
    return -1;
  }
  out->rebuilt = 1;
  return 0;
}

}  // namespace

extern "C" {

int reg_listing_index_check(reg_place place, const char *repo_name, const char *subject,
                            int flags, reg_index_check *out) {
  if (out == nullptr) {
    set_error_class(REG_ERROR_INVALID, "NULL argument");
    return -1;
  }
  *out = reg_index_check{};
  if (require_ready() != 0) return -1;
  const bool in_repo = place == REG_AT_INDEX_TAGS || place == REG_AT_INDEX_REFERRERS;
  if (place != REG_AT_INDEX_CATALOG && !in_repo) {
    set_error_class(REG_ERROR_INVALID, "no listing index at place %d", static_cast<int>(place));
    return -1;
  }
  if (in_repo && repo_check(repo_name != nullptr, repo_name, false) != 0) return -1;
  if (place == REG_AT_INDEX_REFERRERS && (subject == nullptr || !any_digest_valid(subject))) {
    refuse_digest(subject != nullptr ? subject : "", "invalid digest");
    return -1;
  }
  const char *hex = place == REG_AT_INDEX_REFERRERS ? subject + kAlgoPrefixLen : nullptr;
  if (in_repo) {
    repo_txn txn;
    if (txn.begin(repo_name, false) != 0) return -1;
    return check_locked(place, repo_name, hex, flags, out);
  }
  // No index and none to build: nothing to check, and no lock file made.
  char dir[kPathSize];
  catalog_index_dir(dir, sizeof dir);
  if ((flags & REG_INDEX_BUILD) == 0 && index_state(dir) == INDEX_ABSENT) return 0;
  FILE *held = nullptr;
  const int got = catalog_lock(true, &held);
  if (got < 0) {
    set_error_os("cannot lock the catalog index");
    return -1;
  }
  const int rc = check_locked(place, nullptr, nullptr, flags, out);
  if (held != nullptr) fclose(held);
  return rc;
}

int reg_catalog_index_remove(const char *repo_name) {
  if (repo_check(repo_name != nullptr, repo_name, false) != 0) return -1;
  char dir[kPathSize], manifests[kPathSize];
  catalog_index_dir(dir, sizeof dir);
  if (index_state(dir) == INDEX_ABSENT) return 0;
  FILE *held = nullptr;
  const int got = catalog_lock(false, &held);
  if (got < 0) {
    set_error_os("cannot lock the catalog index");
    return -1;
  }
  if (got == 0) return 0;
  // Only a repository that is gone leaves the index: one made again
  // meanwhile keeps its name.
  manifest_dir(repo_name, manifests, sizeof manifests);
  int rc = dir_exists(manifests) ? 0 : index_remove(dir, repo_name);
  if (rc != 0) set_error_os("cannot write the catalog index");
  fclose(held);
  return rc;
}

}  // extern "C"
