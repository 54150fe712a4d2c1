// The walk over every repository of the store, at any depth below the
// repository area, one directory open at a time.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform.h"
#include "storage_internal.h"

namespace regst {

namespace {

bool subdirs_add(repo_walk_level *l, const char *name) {
  if (l->count == l->cap) {
    size_t cap = l->cap ? l->cap * 2 : 16;
    char **items = static_cast<char **>(realloc(l->items, cap * sizeof(char *)));
    if (items == nullptr) return false;
    l->items = items;
    l->cap = cap;
  }
  char *copy = xstrdup(name);
  if (copy == nullptr) return false;
  l->items[l->count++] = copy;
  return true;
}

void level_free(repo_walk_level *l) {
  for (size_t i = 0; i < l->count; i++) free(l->items[i]);
  free(l->items);
  *l = repo_walk_level{};
}

// Reads the subdirectories of `dir` that can be name components into a new
// level, and whether `dir` is a repository: it holds _manifests, or with
// `any_area` also _layers or _uploads. -1 when the directory cannot be read
// to its end or memory runs out.
int level_read(const char *dir, bool any_area, repo_walk_level *l, bool *is_repo) {
  *l = repo_walk_level{};
  *is_repo = false;
  plat_dir *d = plat_dir_open(dir);
  if (d == nullptr) return -1;
  char entry[kNameSize];
  int is_dir = 0;
  int rc = 0;
  while ((rc = plat_dir_next(d, entry, sizeof entry, &is_dir)) == 1) {
    if (!is_dir) continue;
    if (strcmp(entry, kAreaManifests) == 0 ||
        (any_area && (strcmp(entry, kAreaBlobLinks) == 0 || strcmp(entry, kAreaOwners) == 0))) {
      *is_repo = true;
    } else if (repo_component_ok(entry) && !subdirs_add(l, entry)) {
      rc = -1;
      break;
    }
  }
  plat_dir_close(d);
  if (rc < 0) {
    level_free(l);
    return -1;
  }
  return 0;
}

}  // namespace

bool repo_component_ok(const char *s) { return reg_name_component_valid(s, strlen(s)) == 1; }

int repo_walk_start(repo_walk *w, bool any_area) {
  *w = repo_walk{};
  w->any_area = any_area;
  char dir[kPathSize];
  repos_dir(dir, sizeof dir);
  if (!dir_exists(dir)) return 0;  // no repository area: nothing to walk
  bool is_repo = false;
  if (level_read(dir, any_area, &w->levels[0], &is_repo) != 0) return -1;
  w->depth = 1;
  return 0;
}

int repo_walk_next(repo_walk *w, char *out_name, size_t size) {
  while (w->depth > 0) {
    repo_walk_level *top = &w->levels[w->depth - 1];
    if (top->next == top->count) {
      level_free(top);
      w->depth--;
      // Back to the parent's name.
      char *slash = strrchr(w->name, '/');
      if (slash != nullptr)
        *slash = '\0';
      else
        w->name[0] = '\0';
      continue;
    }
    const char *sub = top->items[top->next++];
    char full[sizeof w->name];
    int full_len = w->name[0] == '\0' ? snprintf(full, sizeof full, "%s", sub)
                                      : snprintf(full, sizeof full, "%s/%s", w->name, sub);
    if (full_len < 0 || static_cast<size_t>(full_len) > kMaxRepoName || !reg_name_valid(full))
      continue;
    char repos[kPathSize], path[kPathSize];
    repos_dir(repos, sizeof repos);
    int path_len = path_join(path, sizeof path, repos, full);
    if (path_len < 0 || static_cast<size_t>(path_len) >= kPathSize) continue;
    // Names stop at 255 characters, so the depth is bounded by the levels.
    if (w->depth == kWalkDepth) continue;
    bool is_repo = false;
    if (level_read(path, w->any_area, &w->levels[w->depth], &is_repo) != 0) {
      // A directory that vanished since it was listed holds nothing.
      if (!dir_exists(path)) continue;
      return -1;
    }
    w->depth++;
    memcpy(w->name, full, static_cast<size_t>(full_len) + 1);
    if (is_repo) {
      if (static_cast<size_t>(full_len) >= size) continue;
      memcpy(out_name, full, static_cast<size_t>(full_len) + 1);
      return 1;
    }
  }
  return 0;
}

void repo_walk_end(repo_walk *w) {
  while (w->depth > 0) level_free(&w->levels[--w->depth]);
}

}  // namespace regst

using namespace regst;

extern "C" int reg_repo_walk(int flags, reg_repo_visit visit, void *arg) {
  if (visit == nullptr) {
    set_error_class(REG_ERROR_INVALID, "visit is NULL");
    return -1;
  }
  if (require_ready() != 0) return -1;
  repo_walk w;
  char name[kMaxRepoName + 1];
  int rc = repo_walk_start(&w, (flags & REG_WALK_ANY_AREA) != 0);
  while (rc == 0 && (rc = repo_walk_next(&w, name, sizeof name)) == 1) {
    rc = visit(name, arg) != 0 ? 2 : 0;
  }
  repo_walk_end(&w);
  if (rc < 0) {
    set_error_os("cannot read the repository area");
    return -1;
  }
  return rc == 2 ? 1 : 0;
}
