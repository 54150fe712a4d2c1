// Figures kept as the store changes, so that the statistics need no walk of
// the blob area: counters/blobs-<h>, one file per first hex digit of the
// digest (16 shards, so two pushes wait for each other only when their
// digests begin alike), each "<blobs> <bytes>\n" in fixed-width decimal,
// rewritten in place under its own lock (an flock on the file itself).
//
// Whoever publishes or removes a blob file holds the shard's lock around
// the change and adds its difference after it (blob_count_begin, _end). A
// shard file that is missing or holds no figure is "not counted": changes
// leave it so (a change that began without the file and finds it made
// empties it), and the next reader counts the shard's part of the blob
// area under the lock and writes it (blob_counters_read), so the figures
// are exact from then on. A store whose figures are never read gets no
// counter file. The counters are not flushed: a crash
// of the machine, or of a process between its change and its count, leaves
// a shard off by the blobs being changed then (fewer when one was
// published, more when one was removed); fsck reports a shard that
// disagrees with the blob area and --repair counts it again.
//
// The repositories, tags and manifests are kept the same way in
// counters/repos-<h>, 16 shards by a hash of the repository's name, each
// "<changes> <repositories> <tags> <manifests>\n" in fixed-width decimal
// (repositories -1: not counted). A repository transaction adds what it
// changed when it ends, still under the repository's lock, and holds the
// shard's lock only for that moment, so pushes to different repositories
// wait for nothing of each other's but the few bytes of the shard. Every
// change also advances the shard's change number: a reader that counts a
// shard (its first reader, or fsck) reads every repository of it under
// that repository's lock and writes its figure only when the number is as
// it was before the count began, so no change can be counted twice or
// missed. Changes to a shard with no file write nothing.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform.h"
#include "storage_internal.h"

namespace regst {

namespace {

constexpr int kRecordLen = 42;  // "%020lld %020lld\n"

// The digest whose counter shard is number i (its first hex digit).
void shard_key(int i, char *out, size_t size) {
  snprintf(out, size, "sha256:%x%063d", i, 0);
}

int shard_of(const char *digest) {
  const char *colon = strchr(digest, ':');
  const char c = colon != nullptr ? colon[1] : '0';
  return c >= 'a' ? c - 'a' + 10 : c - '0';
}

// Opens (making when missing and `create`) and locks counter shard i of
// `place`. The stream, or null with errno (ENOENT: not there, not made).
FILE *shard_lock(int i, bool create = true, reg_place place = REG_AT_COUNTER_BLOBS) {
  char key[80], path[kPathSize];
  shard_key(i, key, sizeof key);
  layout_path(place, nullptr, key, path, sizeof path);
  for (int attempt = 0; attempt < 2; attempt++) {
    FILE *f = nullptr;
    const int r = lock_path_once(path, "r+b", &f);
    if (r == 1) return f;
    if (r < 0 && (errno != ENOENT || !create)) return nullptr;
    char dir[kPathSize];
    layout_path(REG_AT_COUNTERS, nullptr, nullptr, dir, sizeof dir);
    if (mkdirs(dir) != 0) return nullptr;
    FILE *made = plat_fopen(path, "ab");  // empty: not counted yet
    if (made == nullptr) return nullptr;
    plat_fclose(made);
  }
  errno = EAGAIN;
  return nullptr;
}

// 1 with the shard's figures, 0 when it holds none, -1 with errno.
int shard_get(FILE *f, blob_tally *out) {
  char text[kRecordLen + 1];
  const int64_t n = plat_pread(f, text, kRecordLen, 0);
  if (n < 0) return -1;
  if (n != kRecordLen || text[kRecordLen - 1] != '\n') return 0;
  text[kRecordLen] = '\0';
  char *end = nullptr;
  const long long count = strtoll(text, &end, 10);
  if (end != text + 20 || *end != ' ') return 0;
  const long long bytes = strtoll(end + 1, &end, 10);
  if (end != text + kRecordLen - 1 || count < 0 || bytes < 0) return 0;
  out->count = count;
  out->bytes = bytes;
  return 1;
}

int shard_put(FILE *f, const blob_tally &t) {
  char text[kRecordLen + 1];
  snprintf(text, sizeof text, "%020lld %020lld\n", static_cast<long long>(t.count),
           static_cast<long long>(t.bytes));
  if (fseek(f, 0, SEEK_SET) != 0) return -1;
  if (plat_fwrite(text, kRecordLen, f) != static_cast<size_t>(kRecordLen) || fflush(f) != 0)
    return -1;
  return 0;
}

bool lower_hex(const char *s, size_t len) {
  if (strlen(s) != len) return false;
  for (size_t i = 0; i < len; i++)
    if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  return true;
}

// Counts the blob files of shard i (every blobs/<algorithm>/<2 hex>/
// directory whose first digit is i's). -1 when a directory that exists
// cannot be read to its end.
int count_shard(int i, blob_tally *out) {
  out->count = 0;
  out->bytes = 0;
  const char digit = "0123456789abcdef"[i];
  static const char *const kAreas[] = {"sha256", "sha512"};
  for (const char *algo : kAreas) {
    const size_t digits = strcmp(algo, "sha512") == 0 ? 128 : 64;
    char area[kPathSize];
    layout_path(REG_AT_BLOB_AREA, nullptr, algo, area, sizeof area);
    for (int second = 0; second < 16; second++) {
      char name[3] = {digit, "0123456789abcdef"[second], '\0'};
      char shard[kPathSize];
      path_join(shard, sizeof shard, area, name);
      plat_dir *d = plat_dir_open(shard);
      if (d == nullptr) {
        if (dir_exists(shard)) return -1;
        continue;
      }
      char entry[kNameSize];
      int is_dir = 0, rc = 0;
      while ((rc = plat_dir_next(d, entry, sizeof entry, &is_dir)) == 1) {
        if (is_dir || !lower_hex(entry, digits) || strncmp(entry, name, 2) != 0) continue;
        int64_t size = 0;
        int entry_is_dir = 0;
        if (plat_dir_entry_attr(d, entry, &entry_is_dir, &size, nullptr) != 0 || entry_is_dir)
          continue;
        out->count++;
        out->bytes += size;
      }
      plat_dir_close(d);
      if (rc < 0) return -1;
    }
  }
  return 0;
}

}  // namespace

namespace {

void shard_path_of(const char *digest, char *out) {
  char key[80];
  shard_key(shard_of(digest), key, sizeof key);
  layout_path(REG_AT_COUNTER_BLOBS, nullptr, key, out, kPathSize);
}

// Writes the figure (or, with `forget`, empties the shard: not counted)
// through a second, writable stream; the caller holds the shard's lock.
void shard_store(const char *path, const blob_tally *t, bool forget) {
  FILE *w = plat_fopen(path, "r+b");
  if (w == nullptr) return;
  if (forget || shard_put(w, *t) != 0) plat_truncate(w, 0);
  fclose(w);
}

}  // namespace

FILE *blob_count_begin(const char *digest) {
  // Opened for reading only: a change of a store whose counters were
  // never read makes no file and writes nothing here.
  char path[kPathSize];
  shard_path_of(digest, path);
  FILE *held = nullptr;
  return lock_path_once(path, "rb", &held) == 1 ? held : nullptr;
}

void blob_count_end(const char *digest, FILE *held, int64_t count, int64_t bytes) {
  char path[kPathSize];
  shard_path_of(digest, path);
  if (held == nullptr) {
    // No shard when the change began; one made since (its first reader
    // counting it) may or may not have seen the change: it is emptied, so
    // its next reader counts it again.
    if (!file_exists(path) || lock_path_once(path, "rb", &held) != 1) return;
    shard_store(path, nullptr, true);
    fclose(held);
    return;
  }
  blob_tally t;
  if ((count != 0 || bytes != 0) && shard_get(held, &t) == 1) {
    t.count += count;
    t.bytes += bytes;
    // A figure that cannot be written is forgotten: the shard is counted
    // again by its next reader.
    shard_store(path, &t, t.count < 0 || t.bytes < 0);
  }
  fclose(held);
}

int blob_counters_read(blob_tally *out) {
  out->count = 0;
  out->bytes = 0;
  for (int i = 0; i < kCounterShards; i++) {
    FILE *f = shard_lock(i);
    blob_tally t;
    if (f == nullptr) {
      // A store this process may not write to (or a full disk) is counted.
      if (count_shard(i, &t) != 0) return -1;
      out->count += t.count;
      out->bytes += t.bytes;
      continue;
    }
    int got = shard_get(f, &t);
    // A shard not counted yet is counted now, under its lock: no change of
    // it can come between the count and the figure.
    if (got == 0 && (got = count_shard(i, &t)) == 0) shard_put(f, t);
    fclose(f);
    if (got < 0) return -1;
    out->count += t.count;
    out->bytes += t.bytes;
  }
  return 0;
}

}  // namespace regst

using namespace regst;

extern "C" {

int reg_blob_counters_check(int repair, int64_t *out_wrong) {
  if (out_wrong == nullptr) {
    set_error_class(REG_ERROR_INVALID, "NULL argument");
    return -1;
  }
  *out_wrong = 0;
  if (require_ready() != 0) return -1;
  for (int i = 0; i < kCounterShards; i++) {
    FILE *f = shard_lock(i, false);
    if (f == nullptr && errno == ENOENT) continue;  // never counted: nothing to hold
    if (f == nullptr) {
      set_error_os("cannot lock the blob counters");
      return -1;
    }
    blob_tally held, walked;
    const int got = shard_get(f, &held);
    if (got < 0 || count_shard(i, &walked) != 0) {
      set_error_os("cannot count the blob area");
      fclose(f);
      return -1;
    }
    // A shard not counted yet is no fault: its first reader counts it.
    if (got == 1 && (held.count != walked.count || held.bytes != walked.bytes)) {
      (*out_wrong)++;
      if (repair && shard_put(f, walked) != 0) {
        set_error_os("cannot write the blob counters");
        fclose(f);
        return -1;
      }
    }
    fclose(f);
  }
  return 0;
}

int reg_blob_remove_counted(const char *digest) {
  if (digest == nullptr) {
    set_error_class(REG_ERROR_INVALID, "NULL argument");
    return -1;
  }
  if (require_ready() != 0) return -1;
  if (!any_digest_valid(digest)) {
    refuse_digest(digest, "invalid digest");
    return -1;
  }
  char path[kPathSize];
  blob_path_any(digest, path, sizeof path);
  FILE *held = blob_count_begin(digest);
  const int64_t size = file_size(path);
  if (plat_remove(path) != 0) {
    const int err = errno;
    blob_count_end(digest, held, 0, 0);
    errno = err;
    set_error_os("cannot remove blob: %s", digest);
    return -1;
  }
  blob_count_end(digest, held, -1, size > 0 ? -size : 0);
  char shard[kPathSize];
  blob_shard_any(digest, shard, sizeof shard);
  plat_rmdir(shard);
  return 0;
}

}  // extern "C"

// ---- repositories, tags and manifests ----

namespace regst {

namespace {

constexpr int kRepoRecordLen = 84;  // "%020lld %020lld %020lld %020lld\n"

struct repo_shard {
  int64_t changes = 0;
  repo_tally t = {-1, 0, 0};  // repos < 0: not counted
};

int repo_shard_of(const char *name) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (const char *p = name; *p != '\0'; p++) {
    h ^= static_cast<unsigned char>(*p);
    h *= 16777619u;
  }
  return static_cast<int>(h & (kCounterShards - 1));
}

// The shard's record; a file that holds none reads as not counted, no
// change made. -1 with errno when it cannot be read.
int repo_shard_get(FILE *f, repo_shard *out) {
  *out = repo_shard();
  char text[kRepoRecordLen + 1];
  const int64_t n = plat_pread(f, text, kRepoRecordLen, 0);
  if (n < 0) return -1;
  if (n != kRepoRecordLen || text[kRepoRecordLen - 1] != '\n') return 0;
  text[kRepoRecordLen] = '\0';
  long long v[4];
  const char *at = text;
  for (int i = 0; i < 4; i++) {
    char *end = nullptr;
    v[i] = strtoll(at, &end, 10);
    if (end != at + 20 || *end != (i == 3 ? '\n' : ' ')) return 0;
    at = end + 1;
  }
  if (v[0] < 0 || v[2] < 0 || v[3] < 0) return 0;
  out->changes = v[0];
  out->t.repos = v[1] < 0 ? -1 : v[1];
  out->t.tags = v[2];
  out->t.manifests = v[3];
  return 0;
}

int repo_shard_put(FILE *f, const repo_shard &r) {
  char text[kRepoRecordLen + 1];
  const bool counted = r.t.repos >= 0 && r.t.tags >= 0 && r.t.manifests >= 0;
  snprintf(text, sizeof text, "%020lld %020lld %020lld %020lld\n",
           static_cast<long long>(r.changes), counted ? static_cast<long long>(r.t.repos) : -1LL,
           counted ? static_cast<long long>(r.t.tags) : 0LL,
           counted ? static_cast<long long>(r.t.manifests) : 0LL);
  if (fseek(f, 0, SEEK_SET) != 0) return -1;
  if (plat_fwrite(text, kRepoRecordLen, f) != static_cast<size_t>(kRepoRecordLen) ||
      fflush(f) != 0)
    return -1;
  return 0;
}

// Opens shard i's file for a change and locks it: null (nothing to write)
// when there is none.
FILE *repo_shard_open(int i) {
  char key[80], path[kPathSize];
  shard_key(i, key, sizeof key);
  layout_path(REG_AT_COUNTER_REPOS, nullptr, key, path, sizeof path);
  FILE *f = nullptr;
  return lock_path_once(path, "r+b", &f) == 1 ? f : nullptr;
}

// Adds one change to repository `name`'s shard.
void repo_count_add(const char *name, const repo_tally &d) {
  FILE *f = repo_shard_open(repo_shard_of(name));
  if (f == nullptr) return;
  repo_shard r;
  if (repo_shard_get(f, &r) == 0) {
    r.changes++;
    if (r.t.repos >= 0) {
      r.t.repos += d.repos;
      r.t.tags += d.tags;
      r.t.manifests += d.manifests;
    }
    // A figure gone below zero, or one that cannot be written, is
    // forgotten: the shard is counted again by its next reader.
    if (repo_shard_put(f, r) != 0) plat_truncate(f, 0);
  }
  fclose(f);
}

// The transaction under way in this process.
char s_count_repo[kMaxRepoName + 1];
bool s_count_open = false;
bool s_count_existed = false;
repo_tally s_count_pending = {0, 0, 0};

bool manifest_area_exists(const char *name) {
  char dir[kPathSize];
  manifest_dir(name, dir, sizeof dir);
  return dir_exists(dir) != 0;
}

// Counts the repositories of the shards marked in `want` (all when null),
// each read under its lock, into per[]. -1 with errno.
int count_repo_shards(const bool *want, repo_tally per[kCounterShards]) {
  for (int i = 0; i < kCounterShards; i++) per[i] = repo_tally{0, 0, 0};
  repo_walk w;
  char name[kMaxRepoName + 1];
  int rc = repo_walk_start(&w);
  while (rc == 0 && (rc = repo_walk_next(&w, name, sizeof name)) == 1) {
    rc = 0;
    const int i = repo_shard_of(name);
    if (want != nullptr && !want[i]) continue;
    // Read under the repository's lock, so no change is half seen; a
    // process that may not take it reads without.
    repo_txn txn;
    txn.begin(name, false);
    int64_t tags = 0, manifests = 0;
    if (!manifest_area_exists(name)) continue;  // removed meanwhile
    if (repo_figures_count(name, &tags, &manifests) != 0) {
      rc = -1;
      break;
    }
    per[i].repos++;
    per[i].tags += tags;
    per[i].manifests += manifests;
  }
  const int err = errno;
  repo_walk_end(&w);
  errno = err;
  return rc < 0 ? -1 : 0;
}

}  // namespace

void repo_count_open(const char *repo_name) {
  s_count_open = strlen(repo_name) < sizeof s_count_repo;
  if (!s_count_open) return;
  snprintf(s_count_repo, sizeof s_count_repo, "%s", repo_name);
  s_count_existed = manifest_area_exists(repo_name);
  s_count_pending = repo_tally{0, 0, 0};
}

void repo_count_note(int64_t tags, int64_t manifests) {
  if (!s_count_open) return;
  s_count_pending.tags += tags;
  s_count_pending.manifests += manifests;
}

void repo_count_close() {
  if (!s_count_open) return;
  s_count_open = false;
  repo_tally d = s_count_pending;
  const bool exists = manifest_area_exists(s_count_repo);
  d.repos = (exists ? 1 : 0) - (s_count_existed ? 1 : 0);
  if (d.repos != 0 || d.tags != 0 || d.manifests != 0) repo_count_add(s_count_repo, d);
}

int repo_counters_read(repo_tally *out) {
  *out = repo_tally{0, 0, 0};
  repo_tally per[kCounterShards];
  for (int attempt = 0; attempt < 3; attempt++) {
    repo_tally sum = {0, 0, 0};
    repo_shard seen[kCounterShards];
    bool want[kCounterShards] = {};
    bool writable[kCounterShards] = {};
    bool any = false;
    for (int i = 0; i < kCounterShards; i++) {
      FILE *f = shard_lock(i, true, REG_AT_COUNTER_REPOS);
      // A store this process may not write to (or a full disk) is counted.
      if (f != nullptr && repo_shard_get(f, &seen[i]) == 0) writable[i] = true;
      if (f != nullptr) fclose(f);
      if (writable[i] && seen[i].t.repos >= 0) {
        sum.repos += seen[i].t.repos;
        sum.tags += seen[i].t.tags;
        sum.manifests += seen[i].t.manifests;
        continue;
      }
      want[i] = any = true;
    }
    if (!any) {
      *out = sum;
      return 0;
    }
    if (count_repo_shards(want, per) != 0) return -1;
    bool moved = false;
    for (int i = 0; i < kCounterShards; i++) {
      if (!want[i]) continue;
      sum.repos += per[i].repos;
      sum.tags += per[i].tags;
      sum.manifests += per[i].manifests;
      if (!writable[i]) continue;
      // Kept only when no change came while the shard was counted.
      FILE *f = shard_lock(i, false, REG_AT_COUNTER_REPOS);
      repo_shard now;
      if (f != nullptr && repo_shard_get(f, &now) == 0 && now.changes == seen[i].changes) {
        now.t = per[i];
        repo_shard_put(f, now);
      } else {
        moved = true;
      }
      if (f != nullptr) fclose(f);
    }
    *out = sum;
    if (!moved) return 0;
  }
  return 0;  // changes kept coming: the figures as walked
}

}  // namespace regst

extern "C" {

int reg_repo_counters_check(int repair, int64_t *out_wrong) {
  if (out_wrong == nullptr) {
    set_error_class(REG_ERROR_INVALID, "NULL argument");
    return -1;
  }
  *out_wrong = 0;
  if (require_ready() != 0) return -1;
  bool want[kCounterShards] = {};
  bool any = false;
  for (int i = 0; i < kCounterShards; i++) {
    FILE *f = shard_lock(i, false, REG_AT_COUNTER_REPOS);
    if (f == nullptr && errno == ENOENT) continue;  // never counted: nothing to hold
    if (f == nullptr) {
      set_error_os("cannot lock the repository counters");
      return -1;
    }
    fclose(f);
    want[i] = any = true;
  }
  // A shard that changes while it is counted is counted again, a few
  // times at most.
  for (int attempt = 0; any && attempt < 3; attempt++) {
    repo_shard seen[kCounterShards];
    for (int i = 0; i < kCounterShards; i++) {
      if (!want[i]) continue;
      FILE *f = shard_lock(i, false, REG_AT_COUNTER_REPOS);
      if (f == nullptr || repo_shard_get(f, &seen[i]) != 0) {
        if (f != nullptr) fclose(f);
        set_error_os("cannot read the repository counters");
        return -1;
      }
      fclose(f);
    }
    repo_tally per[kCounterShards];
    if (count_repo_shards(want, per) != 0) {
      set_error_os("cannot count the repositories");
      return -1;
    }
    any = false;
    for (int i = 0; i < kCounterShards; i++) {
      if (!want[i]) continue;
      FILE *f = shard_lock(i, false, REG_AT_COUNTER_REPOS);
      repo_shard now;
      if (f == nullptr || repo_shard_get(f, &now) != 0) {
        if (f != nullptr) fclose(f);
        set_error_os("cannot read the repository counters");
        return -1;
      }
      if (now.changes != seen[i].changes) {
        any = true;  // changed meanwhile: counted again
      } else {
        want[i] = false;
        // A shard not counted yet is no fault: its first reader counts it.
        const repo_tally &h = now.t;
        if (h.repos >= 0 && (h.repos != per[i].repos || h.tags != per[i].tags ||
                             h.manifests != per[i].manifests)) {
          (*out_wrong)++;
          now.t = per[i];
          if (repair && repo_shard_put(f, now) != 0) {
            set_error_os("cannot write the repository counters");
            fclose(f);
            return -1;
          }
        }
      }
      fclose(f);
    }
  }
  return 0;
}

int reg_repository_counted(const char *repo_name, int64_t tags, int64_t manifests) {
  if (repo_check(repo_name != nullptr, repo_name, false) != 0) return -1;
  if (tags != 0 || manifests != 0) repo_count_add(repo_name, repo_tally{0, tags, manifests});
  return 0;
}

}  // extern "C"
