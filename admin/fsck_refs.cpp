// fsck over the blobs' records of the repositories that link them
// (blob-refs/), once the store recorded them whole: every link must be
// named in its blob's record (a link the record misses could let gc remove
// a blob in use: --repair names it), and every name must still stand for a
// link (a stale name, left by a crash between a link's removal and its
// name's, costs gc a look: --repair drops it).
#include <string.h>

#include <string>
#include <vector>

#include "admin_internal.h"
#include "platform.h"
#include "reg_storage.h"

namespace adm {

namespace {

const char *const kAlgos[] = {"sha256", "sha512"};

// 1 when the blob's record names `repo`, 0 when not (or there is none),
// -1 when it cannot be read.
int record_names(const std::string &digest, const std::string &repo) {
  FILE *held = nullptr;
  const int got = reg_lock_blob_refs(digest.c_str(), &held);
  if (got < 0) return -1;
  if (got == REG_LOCK_ABSENT) return 0;
  const int found = reg_blob_refs_each(
      digest.c_str(), held, [](const char *name, void *arg) { return strcmp(name, static_cast<const char *>(arg)) == 0 ? 1 : 0; },
      const_cast<char *>(repo.c_str()));
  reg_unlock(held);
  return found;
}

void check_links(const char *root, int repair) {
  std::vector<std::string> repos, names;
  if (list_repositories(REG_WALK_ANY_AREA, &repos) != 0) return;  // fsck_repositories says so
  for (const std::string &repo : repos) {
    for (const char *algo : kAlgos) {
      char dir[kPathSize];
      const std::string area = place_of(REG_AT_BLOB_LINK_AREA, repo, algo);
      if (area.empty() || full_path(root, area.c_str(), dir) != 0 || sorted_names(dir, &names) != 0)
        continue;
      for (const std::string &hex : names) {
        const char *of = algo_of_hex(hex.c_str());
        if (of == nullptr || strcmp(of, algo) != 0) continue;
        const std::string digest = std::string(algo) + ":" + hex;
        const std::string lrel = place_of(REG_AT_BLOB_LINK, repo, digest);
        char path[kPathSize];
        if (full_path(root, lrel.c_str(), path) != 0 || path_kind(path, nullptr) != KIND_FILE)
          continue;
        const int named = record_names(digest, repo);
        if (named == 1) continue;
        const std::string rrel = place_of(REG_AT_BLOB_REFS_FILE, "", digest);
        if (named < 0) {
          fsck_fault(rrel.c_str(), "cannot be read");
          continue;
        }
        fsck_fault(lrel.c_str(), "not named in its blob's record %s", rrel.c_str());
        if (!repair) continue;
        if (reg_blob_ref_add(digest.c_str(), repo.c_str()) == 0)
          fsck_repaired(rrel.c_str(), "names %s", repo.c_str());
        else
          fsck_unrepaired(rrel.c_str(), "%s", reg_storage_last_error());
      }
    }
  }
}

struct stale_look {
  const char *root;
  const std::string *digest;
  std::vector<std::string> stale;
};

int note_stale(const char *name, void *arg) {
  stale_look *l = static_cast<stale_look *>(arg);
  bool linked = false;
  for (reg_place p : {REG_AT_BLOB_LINK, REG_AT_BLOB_LINK_DIR}) {
    const std::string rel = place_of(p, name, *l->digest);
    char path[kPathSize];
    if (!rel.empty() && full_path(l->root, rel.c_str(), path) == 0 &&
        path_kind(path, nullptr) != KIND_ABSENT)
      linked = true;
  }
  if (!linked) l->stale.push_back(name);
  return 0;
}

void check_records(const char *root, int repair) {
  std::vector<std::string> shards, files;
  for (const char *algo : kAlgos) {
    const size_t digits = strcmp(algo, "sha512") == 0 ? 128 : 64;
    // The area is the parent of any shard of it.
    std::string arel = place_of(REG_AT_BLOB_REFS_SHARD, "", std::string(algo) + ":" +
                                                                 std::string(digits, '0'));
    arel = arel.substr(0, arel.rfind('/'));
    char area[kPathSize];
    if (full_path(root, arel.c_str(), area) != 0 || sorted_names(area, &shards) != 0) continue;
    for (const std::string &s : shards) {
      if (!is_hex(s.c_str(), 2)) continue;
      char shard[kPathSize];
      if (full_path(root, (arel + "/" + s).c_str(), shard) != 0 || sorted_names(shard, &files) != 0)
        continue;
      for (const std::string &f : files) {
        if (!is_hex(f.c_str(), digits) || f.compare(0, 2, s) != 0) continue;
        const std::string digest = std::string(algo) + ":" + f;
        const std::string rrel = place_of(REG_AT_BLOB_REFS_FILE, "", digest);
        FILE *held = nullptr;
        if (reg_lock_blob_refs(digest.c_str(), &held) != REG_LOCK_HELD) continue;
        stale_look look = {root, &digest, {}};
        const int rc = reg_blob_refs_each(digest.c_str(), held, note_stale, &look);
        reg_unlock(held);
        if (rc < 0) {
          fsck_fault(rrel.c_str(), "cannot be read");
          continue;
        }
        for (const std::string &name : look.stale)
          fsck_fault(rrel.c_str(), "names %s, which does not link the blob", name.c_str());
        if (!repair || look.stale.empty()) continue;
        int64_t dropped = 0;
        if (reg_blob_refs_prune(digest.c_str(), &dropped) == 0)
          fsck_repaired(rrel.c_str(), "%lld stale names dropped", static_cast<long long>(dropped));
        else
          fsck_unrepaired(rrel.c_str(), "%s", reg_storage_last_error());
      }
    }
  }
}

}  // namespace

void fsck_blob_refs(const char *root, int repair) {
  // A store whose records were never built whole has nothing to hold them
  // to: gc and upgrade build them.
  if (reg_blob_refs_complete() != 1) return;
  check_links(root, repair);
  check_records(root, repair);
}

}  // namespace adm
