// registry-admin purge-uploads: removes upload sessions nobody finished.
//
// A session is its file uploads/<id>.part. One last written more than the
// age ago (default a day) is abandoned: a client that stopped in the middle,
// or a single-request upload that failed after its session was made. Every
// append holds an flock on the session file across its size check and
// write, so the purge takes that lock too, checks that the path still names
// the file it locked, and reads the mtime again before it removes the file:
// an append in flight either finished (the mtime is fresh: the session
// stays) or starts after the removal on a new file of its own.
//
// Then what belonged to sessions that are gone: the owner records
// repositories/<name>/_uploads/<id>/ and the digest states
// upload-state/<id>.*. A session that finished or was cancelled leaves them
// behind only after a crash; a session this run removed always does. So a
// record or state goes when its session file is absent and it is either a
// session removed now or older than the orphan age (the age, at most ten
// minutes): a session's record may be written a moment before its file.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "admin.h"
#include "admin_internal.h"
#include "platform.h"
#include "reg_storage.h"

namespace adm {

namespace {

constexpr int64_t kSecondNs = 1000000000;
constexpr int64_t kDefaultAge = 24 * 3600;
constexpr int64_t kOrphanAgeMax = 600;

std::string full(const char *root, const std::string &rel) {
  char path[kPathSize];
  if (full_path(root, rel.c_str(), path) != 0) return std::string();
  return path;
}

// One session file older than `before` (ns): removed under its lock. 1
// removed (or would be), 0 kept, -1 failed.
int purge_session(const std::string &id, const std::string &path, int64_t before, int dry,
                  int64_t *bytes) {
  int64_t mt = 0, size = 0;
  if (path_stat(path.c_str(), &size, &mt) != KIND_FILE || mt >= before) return 0;
  if (dry) {
    *bytes = size;
    return 1;
  }
  FILE *f = nullptr;
  const int got = reg_lock_session(id.c_str(), 1, &f);
  if (got != REG_LOCK_HELD) return got < 0 ? -1 : 0;
  int rc = 0;
  if (path_stat(path.c_str(), &size, &mt) == KIND_FILE && mt < before) {
    if (plat_remove(path.c_str()) == 0) {
      *bytes = size;
      rc = 1;
    } else if (errno != ENOENT) {
      rc = -1;
    }
  }
  reg_unlock(f);
  return rc;
}

// Removes a record directory and the files in it.
int remove_record(const std::string &dir) {
  std::vector<std::string> names;
  sorted_names(dir.c_str(), &names);
  for (const std::string &n : names) plat_remove((dir + "/" + n).c_str());
  return plat_rmdir(dir.c_str());
}

// Size of a record directory's files and its newest mtime (ns).
int64_t record_stat(const std::string &dir, int64_t *newest) {
  std::vector<std::string> names;
  int64_t total = 0;
  path_stat(dir.c_str(), nullptr, newest);
  sorted_names(dir.c_str(), &names);
  for (const std::string &n : names) {
    int64_t size = 0, mt = 0;
    if (path_stat((dir + "/" + n).c_str(), &size, &mt) == KIND_FILE) total += size;
    *newest = std::max(*newest, mt);
  }
  return total;
}

}  // namespace

void purge_uploads_run(const char *root, int64_t age_s, int dry, purge_totals *t) {
  const int64_t now = plat_time_ns();
  const int64_t before = now - age_s * kSecondNs;
  const int64_t orphan_before = now - std::min(age_s, kOrphanAgeMax) * kSecondNs;
  std::set<std::string> removed;  // ids of the sessions removed in this run
  std::vector<std::string> names;

  const std::string uploads = place_of(REG_AT_UPLOADS);
  if (sorted_names(full(root, uploads).c_str(), &names) == 0) {
    for (const std::string &n : names) {
      // A session's file: named as the store names the session of its id.
      const std::string id = n.substr(0, 36);
      if (!is_upload_id(id.c_str())) continue;
      const std::string rel = place_of(REG_AT_UPLOAD, "", id);
      if (rel != uploads + "/" + n) continue;
      int64_t bytes = 0;
      int got = purge_session(id, full(root, rel), before, dry, &bytes);
      if (got < 0) {
        fprintf(stderr, "registry-admin: %s: cannot remove: %s\n", rel.c_str(), strerror(errno));
        t->errors++;
      }
      if (got != 1) continue;
      removed.insert(id);
      report_removal(dry, "session", rel.c_str(), bytes);
      t->sessions++;
      t->bytes += bytes;
    }
  }

  auto session_gone = [&](const std::string &id) {
    if (dry && removed.count(id) != 0) return true;
    return path_kind(full(root, place_of(REG_AT_UPLOAD, "", id)).c_str(), nullptr) == KIND_ABSENT;
  };

  std::vector<std::string> repos;
  list_repositories(REG_WALK_ANY_AREA, &repos);
  for (const std::string &repo : repos) {
    const std::string urel = place_of(REG_AT_UPLOAD_OWNERS, repo);
    if (urel.empty() || sorted_names(full(root, urel).c_str(), &names) != 0) continue;
    for (const std::string &id : names) {
      if (!is_upload_id(id.c_str()) || !session_gone(id)) continue;
      const std::string rel = place_of(REG_AT_UPLOAD_OWNER, repo, id);
      const std::string dir = full(root, rel);
      int64_t newest = 0;
      int64_t bytes = record_stat(dir, &newest);
      if (removed.count(id) == 0 && newest >= orphan_before) continue;
      if (!dry && remove_record(dir) != 0 && errno != ENOENT) {
        fprintf(stderr, "registry-admin: %s: cannot remove: %s\n", rel.c_str(), strerror(errno));
        t->errors++;
        continue;
      }
      report_removal(dry, "record", rel.c_str(), bytes);
      t->records++;
      t->bytes += bytes;
    }
  }

  const std::string states = place_of(REG_AT_UPLOAD_STATES);
  if (sorted_names(full(root, states).c_str(), &names) == 0) {
    for (const std::string &n : names) {
      const std::string id = n.substr(0, 36);
      if (n.size() <= 36 || n[36] != '.' || !is_upload_id(id.c_str()) || !session_gone(id))
        continue;
      if (n.find(".tmp-") != std::string::npos) continue;  // a write in flight
      const std::string rel = states + "/" + n;
      const std::string path = full(root, rel);
      int64_t size = 0, mt = 0;
      if (path_stat(path.c_str(), &size, &mt) != KIND_FILE) continue;
      if (removed.count(id) == 0 && mt >= orphan_before) continue;
      if (!dry && plat_remove(path.c_str()) != 0) {
        if (errno != ENOENT) {
          fprintf(stderr, "registry-admin: %s: cannot remove: %s\n", rel.c_str(),
                  strerror(errno));
          t->errors++;
        }
        continue;
      }
      report_removal(dry, "state", rel.c_str(), size);
      t->records++;
      t->bytes += size;
    }
  }
}

}  // namespace adm

using namespace adm;

extern "C" int adm_purge_uploads(int argc, char **argv) {
  const char *root_opt = nullptr;
  int dry = 0;
  int64_t age = kDefaultAge;
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    if (strcmp(a, "--dry-run") == 0) {
      dry = 1;
    } else if (strcmp(a, "--root") == 0 && i + 1 < argc) {
      root_opt = argv[++i];
    } else if (strcmp(a, "--older-than") == 0 && i + 1 < argc && parse_duration(argv[i + 1], &age) == 0) {
      i++;
    } else {
      fprintf(stderr, "registry-admin: purge-uploads: bad argument: %s\n", a);
      fputs("usage: registry-admin purge-uploads [--root DIR] [--older-than DURATION] "
            "[--dry-run]\n",
            stderr);
      return ADM_EXIT_USAGE;
    }
  }
  char root[kPathSize];
  if (open_store(root_opt, root) != 0) return ADM_EXIT_USAGE;
  purge_totals t;
  purge_uploads_run(root, age, dry, &t);
  printf("summary: %lld sessions, %lld records, %lld bytes %s\n",
         static_cast<long long>(t.sessions), static_cast<long long>(t.records),
         static_cast<long long>(t.bytes), dry ? "would be reclaimed" : "reclaimed");
  fflush(stdout);
  if (!dry) {
    reg_run_record rec = {plat_time(), t.errors == 0 ? 1 : 0, t.sessions + t.records};
    if (reg_run_record_write("purge-uploads", &rec) != 0) {
      fprintf(stderr, "registry-admin: cannot record the run: %s\n", reg_storage_last_error());
      t.errors++;
    }
  }
  return t.errors == 0 ? ADM_EXIT_OK : ADM_EXIT_DAMAGE;
}
