// registry-admin fsck: checks a whole store.
//
// Blobs: every file below blobs/ must be blobs/sha256/<2 hex>/<64 hex> or
// blobs/sha512/<2 hex>/<128 hex>, a regular file whose name starts with its
// shard's digits and whose content hashes to its name with its area's
// algorithm. Each blob is read once, by one of N hashing threads
// (--jobs, two by default), while the main thread checks the repositories
// (fsck_repos.cpp) and the upload sessions. Sessions: every entry of
// uploads/ must be a regular file <upload id>.part; each is listed with its
// size.
//
// The store may be in use: the registry keeps serving while fsck runs. A
// blob or session that vanishes during the walk is no fault, every fault is
// looked at again before it is reported, and --repair re-hashes a blob
// before and after moving it, so a blob that hashes right stays in place.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "admin.h"
#include "admin_internal.h"
#include "platform.h"
#include "reg_storage.h"

namespace adm {

namespace {

constexpr size_t kHashBuffer = 1 << 20;  // each worker's read buffer
constexpr int kMaxJobs = 64;

enum blob_state { BLOB_PENDING = 0, BLOB_OK, BLOB_MISMATCH, BLOB_GONE, BLOB_UNREADABLE };

// One file of the blob store with a blob's name, to be hashed.
struct blob_entry {
  char hex[kHexSize];
  char actual[kHexSize];  // what it hashed to, for BLOB_MISMATCH
  int64_t size;           // bytes hashed
  int state;
  int err;                // errno for BLOB_UNREADABLE
};

// ---- process-wide state of one fsck run ----
int64_t s_faults;
int64_t s_repairs;
std::vector<blob_entry> s_blobs;
std::atomic<size_t> s_next;         // next entry of s_blobs a worker takes
std::atomic<size_t> s_done;         // entries hashed
std::atomic<int64_t> s_done_bytes;  // bytes hashed
int64_t s_listed_bytes;             // sizes of the listed blobs, for progress

void print_line(const char *word, const char *rel, const char *fmt, va_list ap) {
  char text[2048];
  vsnprintf(text, sizeof text, fmt, ap);
  printf("%s %s: %s\n", word, rel, text);
}

// The blob's place, its area found from the number of digits.
const char *blob_rel(const char *hex, char *out) {
  place_rel(REG_AT_BLOB, nullptr, hex, out);
  return out;
}

// The blob areas: each algorithm's directory and the digits of its names.
struct blob_area {
  const char *name;
  size_t hex_len;
};
constexpr blob_area kAreas[] = {{"sha256", 64}, {"sha512", 128}};

// Something below blobs/ that is no blob: reported, and with --repair moved
// into quarantine (nothing in the store can reach it under that name).
void stray(const char *root, const char *rel, const char *what, int repair) {
  char path[kPathSize];
  if (full_path(root, rel, path) != 0 || path_kind(path, nullptr) == KIND_ABSENT) return;
  fsck_fault(rel, "%s", what);
  if (!repair) return;
  char qrel[kPathSize];
  if (quarantine_move(root, rel, qrel) == 0)
    fsck_repaired(rel, "moved to %s", qrel);
  else
    fsck_unrepaired(rel, "cannot move to quarantine: %s", strerror(errno));
}

// Lists one algorithm's area of blobs/ into s_blobs. The sha256 area is
// always there; the sha512 area only once such a blob was stored.
void list_area(const char *root, const blob_area &area, int repair) {
  char path[kPathSize], rel[kPathSize], arel[kPathSize];
  std::vector<std::string> shards, files;
  place_rel(REG_AT_BLOB_AREA, nullptr, area.name, arel);
  full_path(root, arel, path);
  if (sorted_names(path, &shards) != 0) {
    if (&area == &kAreas[0] || path_kind(path, nullptr) != KIND_ABSENT)
      fsck_fault(arel, "cannot be read");
    return;
  }
  for (const std::string &s : shards) {
    child_rel(arel, s.c_str(), rel);
    full_path(root, rel, path);
    entry_kind kind = path_kind(path, nullptr);
    if (kind == KIND_ABSENT) continue;  // removed since the listing
    if (kind != KIND_DIR || !is_hex(s.c_str(), 2)) {
      stray(root, rel, "not a shard directory (two lowercase hex digits)", repair);
      continue;
    }
    if (sorted_names(path, &files) != 0) {
      if (path_kind(path, nullptr) == KIND_DIR) fsck_fault(rel, "cannot be read");
      continue;
    }
    for (const std::string &f : files) {
      char frel[kPathSize], fpath[kPathSize];
      if (child_rel(rel, f.c_str(), frel) != 0) continue;
      if (full_path(root, frel, fpath) != 0) continue;
      int64_t size = 0;
      entry_kind fk = path_kind(fpath, &size);
      if (fk == KIND_ABSENT) continue;
      if (!is_hex(f.c_str(), area.hex_len) || f.compare(0, 2, s) != 0) {
        char what[128];
        snprintf(what, sizeof what,
                 "not a blob name (%zu lowercase hex digits beginning with the shard's)",
                 area.hex_len);
        stray(root, frel, what, repair);
        continue;
      }
      if (fk != KIND_FILE) {
        stray(root, frel, "not a regular file", repair);
        continue;
      }
      blob_entry e;
      memset(&e, 0, sizeof e);
      snprintf(e.hex, sizeof e.hex, "%s", f.c_str());
      s_blobs.push_back(e);
      s_listed_bytes += size;
    }
  }
}

// Lists blobs/ into s_blobs, reporting (and moving) whatever is no blob.
void list_blobs(const char *root, int repair) {
  char path[kPathSize], rel[kPathSize], brel[kPathSize];
  std::vector<std::string> top;
  place_rel(REG_AT_BLOBS, nullptr, nullptr, brel);
  full_path(root, brel, path);
  if (sorted_names(path, &top) != 0) {
    fsck_fault(brel, "cannot be read");
    return;
  }
  for (const std::string &t : top) {
    bool area = false;
    for (const blob_area &a : kAreas) area = area || t == a.name;
    if (area) continue;
    child_rel(brel, t.c_str(), rel);
    stray(root, rel, "not part of the blob store", repair);
  }
  for (const blob_area &area : kAreas) list_area(root, area, repair);
}

void hash_worker(const char *root) {
  unsigned char *buf = static_cast<unsigned char *>(malloc(kHashBuffer));
  for (;;) {
    size_t i = s_next.fetch_add(1);
    if (i >= s_blobs.size()) break;
    blob_entry &e = s_blobs[i];
    char rel[kPathSize], path[kPathSize];
    full_path(root, blob_rel(e.hex, rel), path);
    int err = buf == nullptr ? ENOMEM
                             : hash_file(path, algo_of_hex(e.hex), buf, kHashBuffer, e.actual,
                                         &e.size);
    if (err == ENOENT)
      e.state = BLOB_GONE;
    else if (err != 0) {
      e.state = BLOB_UNREADABLE;
      e.err = err;
    } else {
      e.state = strcmp(e.actual, e.hex) == 0 ? BLOB_OK : BLOB_MISMATCH;
    }
    s_done_bytes.fetch_add(e.size);
    s_done.fetch_add(1);
  }
  free(buf);
}

// Hashes the blob again: 1 when it now hashes to its name or is gone (no
// longer a fault), 0 when it is still damaged. `actual` gets what it hashed
// to.
int blob_fine_now(const char *path, const char *hex, char *actual, int64_t *size) {
  unsigned char *buf = static_cast<unsigned char *>(malloc(kHashBuffer));
  int err = buf == nullptr ? ENOMEM : hash_file(path, algo_of_hex(hex), buf, kHashBuffer, actual,
                                                size);
  free(buf);
  if (err == ENOENT) return 1;
  if (err != 0) return 0;
  return strcmp(actual, hex) == 0;
}

// One kind of counter: checked (and with --repair counted again), each
// shard that disagrees with what it counts reported in `wrong_text` (one
// %lld: how many).
void check_counters(int (*check)(int, int64_t *), int repair, const char *wrong_text) {
  int64_t wrong = 0;
  const std::string place = place_of(REG_AT_COUNTERS);
  if (check(repair, &wrong) != 0) {
    fsck_fault(place.c_str(), "cannot be checked: %s", reg_storage_last_error());
  } else if (wrong > 0) {
    fsck_fault(place.c_str(), wrong_text, static_cast<long long>(wrong));
    if (repair) fsck_repaired(place.c_str(), "counted again");
  }
}

// A blob that hashed wrong: reported when it is still there; with --repair
// re-hashed in place, moved into quarantine, and re-hashed there: should the
// moved file hash right after all (a sound blob took the name in between),
// it is put back.
void damaged_blob(const char *root, blob_entry *e, int repair) {
  char rel[kPathSize], path[kPathSize], actual[kHexSize];
  blob_rel(e->hex, rel);
  full_path(root, rel, path);
  int64_t size = e->size;
  snprintf(actual, sizeof actual, "%s", e->actual);
  if (repair) {
    if (blob_fine_now(path, e->hex, actual, &size)) return;
  } else if (path_kind(path, nullptr) == KIND_ABSENT) {
    return;
  }
  fsck_fault(rel, "content (%lld bytes) hashes to %s:%s, not to its name",
             static_cast<long long>(size), algo_of_hex(e->hex), actual);
  if (!repair) return;
  char qrel[kPathSize], qpath[kPathSize];
  if (quarantine_move(root, rel, qrel) != 0) {
    if (errno != ENOENT) fsck_unrepaired(rel, "cannot move to quarantine: %s", strerror(errno));
    return;
  }
  full_path(root, qrel, qpath);
  char again[kHexSize];
  int64_t again_size = 0;
  unsigned char *buf = static_cast<unsigned char *>(malloc(kHashBuffer));
  int err = buf == nullptr ? ENOMEM
                           : hash_file(qpath, algo_of_hex(e->hex), buf, kHashBuffer, again,
                                       &again_size);
  free(buf);
  if (err == 0 && strcmp(again, e->hex) == 0) {
    if (quarantine_restore(root, qrel, rel) == 0)
      printf("kept %s: hashes to its name after all, left in place\n", rel);
    else
      printf("kept %s: a sound copy is in %s (the store has the blob again)\n", rel, qrel);
    return;
  }
  fsck_repaired(rel, "moved to %s", qrel);
}

// Checks uploads/: every entry a regular file <upload id>.part.
void check_sessions(const char *root, int64_t *count, int64_t *bytes) {
  char path[kPathSize], urel[kPathSize];
  std::vector<std::string> names;
  place_rel(REG_AT_UPLOADS, nullptr, nullptr, urel);
  full_path(root, urel, path);
  if (sorted_names(path, &names) != 0) {
    fsck_fault(urel, "cannot be read");
    return;
  }
  for (const std::string &n : names) {
    char rel[kPathSize], fpath[kPathSize];
    if (child_rel(urel, n.c_str(), rel) != 0) continue;
    if (full_path(root, rel, fpath) != 0) continue;
    int64_t size = 0;
    entry_kind kind = path_kind(fpath, &size);
    if (kind == KIND_ABSENT) continue;  // finished or cancelled meanwhile
    // Named as the store names a session: its id's place is this entry.
    const std::string id = n.substr(0, 36);
    int named = is_upload_id(id.c_str()) && place_of(REG_AT_UPLOAD, "", id) == rel;
    if (!named) {
      fsck_fault(rel, "not an upload session (<upload id>.part)");
    } else if (kind != KIND_FILE) {
      fsck_fault(rel, "upload session is not a regular file");
    } else {
      printf("session %s: %lld bytes\n", rel, static_cast<long long>(size));
      (*count)++;
      *bytes += size;
    }
  }
}

void show_progress(int final) {
  size_t total = s_blobs.size();
  fprintf(stderr, "\rfsck: hashed %zu of %zu blobs, %.1f of %.1f MiB%s", s_done.load(), total,
          static_cast<double>(s_done_bytes.load()) / 1048576.0,
          static_cast<double>(s_listed_bytes) / 1048576.0, final ? "\n" : "");
  fflush(stderr);
}

void usage() {
  fputs("usage: registry-admin fsck [--repair] [--root DIR] [--jobs N]\n", stderr);
}

}  // namespace

void fsck_fault(const char *rel, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  print_line("fault", rel, fmt, ap);
  va_end(ap);
  s_faults++;
}

void fsck_repaired(const char *rel, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  print_line("repaired", rel, fmt, ap);
  va_end(ap);
  s_repairs++;
}

void fsck_unrepaired(const char *rel, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  print_line("unrepaired", rel, fmt, ap);
  va_end(ap);
}

}  // namespace adm

using namespace adm;

extern "C" int adm_fsck(int argc, char **argv) {
  int repair = 0, jobs = 2;
  const char *root_opt = nullptr;
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    if (strcmp(a, "--repair") == 0) {
      repair = 1;
    } else if (strcmp(a, "--root") == 0 && i + 1 < argc && argv[i + 1][0] != '\0') {
      root_opt = argv[++i];
    } else if (strcmp(a, "--jobs") == 0 && i + 1 < argc) {
      char *end = nullptr;
      long n = strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || n < 1 || n > kMaxJobs) {
        fprintf(stderr, "registry-admin fsck: --jobs takes a number from 1 to %d\n", kMaxJobs);
        return ADM_EXIT_USAGE;
      }
      jobs = static_cast<int>(n);
    } else {
      fprintf(stderr, "registry-admin fsck: unknown or incomplete option: %s\n", a);
      usage();
      return ADM_EXIT_USAGE;
    }
  }
  char root[kPathSize];
  if (open_store(root_opt, root) != 0) return ADM_EXIT_USAGE;

  s_faults = 0;
  s_repairs = 0;
  s_blobs.clear();
  s_next = 0;
  s_done = 0;
  s_done_bytes = 0;
  s_listed_bytes = 0;
  int progress = plat_stderr_is_terminal();

  list_blobs(root, repair);
  std::vector<std::thread> workers;
  for (int j = 0; j < jobs; j++) workers.emplace_back(hash_worker, root);

  repo_counts repos;
  fsck_repositories(root, repair, &repos);
  int64_t sessions = 0, session_bytes = 0;
  check_sessions(root, &sessions, &session_bytes);
  fsck_blob_refs(root, repair);
  fflush(stdout);

  while (progress && s_done.load() < s_blobs.size()) {
    show_progress(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (std::thread &w : workers) w.join();
  if (progress) show_progress(1);

  int64_t blobs = 0, bytes = 0;
  for (blob_entry &e : s_blobs) {
    if (e.state == BLOB_GONE) continue;  // deleted during the walk
    if (e.state == BLOB_UNREADABLE) {
      char rel[kPathSize];
      blob_rel(e.hex, rel);
      fsck_fault(rel, "cannot be read: %s", strerror(e.err));
      continue;
    }
    blobs++;
    bytes += e.size;
    if (e.state == BLOB_MISMATCH) damaged_blob(root, &e, repair);
  }

  // The counters, after any blob, tag link or manifest went into quarantine.
  check_counters(reg_blob_counters_check, repair,
                 "the blob figures of %lld shards differ from the blob area");
  check_counters(reg_repo_counters_check, repair,
                 "the repository figures of %lld shards differ from the repositories");

  printf("summary: %lld blobs, %lld blob bytes, %lld repositories, %lld manifests, %lld tags, "
         "%lld sessions, %lld session bytes, %lld faults",
         static_cast<long long>(blobs), static_cast<long long>(bytes),
         static_cast<long long>(repos.repositories), static_cast<long long>(repos.manifests),
         static_cast<long long>(repos.tags), static_cast<long long>(sessions),
         static_cast<long long>(session_bytes), static_cast<long long>(s_faults));
  if (repair) printf(", %lld repaired", static_cast<long long>(s_repairs));
  printf("\n");
  fflush(stdout);
  s_blobs.clear();
  // The outcome is kept for monitoring (the metrics program shows it); a
  // store that cannot take the record still had its check.
  reg_run_record rec = {plat_time(), s_faults == 0 ? 1 : 0, s_faults};
  if (reg_run_record_write("fsck", &rec) != 0)
    fprintf(stderr, "registry-admin: cannot record the run: %s\n", reg_storage_last_error());
  return s_faults == 0 ? ADM_EXIT_OK : ADM_EXIT_DAMAGE;
}
