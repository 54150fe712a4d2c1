// registry-admin cache-prune: the bounds of the pull-through cache.
//
// Content of the repositories below the cache's prefixes is ordered by when
// it was last pulled (a manifest: its revision link's mtime; a blob: the
// latest of its cache links' mtimes), each manifest named by an index
// counted as pulled when the index was, and each blob when the latest cached
// manifest naming it was. Then, least recently pulled first (at one time an
// index before its manifests, manifests before blobs), content goes while it
// is older than the age or the cache holds more than the size: the cache's
// bytes are its manifest bodies and the blobs only cache repositories link.
//
// Safe while the registry serves, by the store's own rules: a manifest goes
// through the store's delete (under the repository's lock, refused while an
// index still names it) and only when it was not pulled since the scan; a
// blob's cache links go under the blob's lock, again only when not pulled
// since, and its file only when no repository at all links it then (the
// repositories listed anew under the lock, as gc does). A blob another
// repository links loses its cache links only; its bytes stay. A pull that
// races with an eviction fetches again from the upstream.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <yyjson.h>

#include "admin.h"
#include "admin_internal.h"
#include "cache.h"

namespace adm {
namespace {

constexpr const char *kAlgos[] = {"sha256", "sha512"};
constexpr int64_t kSecondNs = 1000000000;

struct cached_manifest {
  std::string repo, digest;
  int64_t pulled_ns = 0;  // own, before what names it is counted
  int64_t when_ns = 0;    // with the index naming it
  int64_t bytes = 0;
  bool index = false;
  std::vector<std::string> names;  // children of an index, or blobs
};

struct cached_blob {
  std::map<std::string, int64_t> links;  // cache repository -> link mtime
  int64_t when_ns = 0;
  int64_t bytes = 0;
  bool stored = false;
  bool shared = false;  // another repository links it too
};

struct unit {
  int64_t when_ns;
  int rank;  // 0 index, 1 manifest, 2 blob
  std::string key;
  size_t manifest;  // index into the manifests for ranks 0 and 1
};

struct totals {
  int64_t manifests = 0, links = 0, blobs = 0, bytes = 0, errors = 0;
};

std::string full(const char *root, const std::string &rel) {
  return std::string(root) + "/" + rel;
}

int64_t mtime_ns(const std::string &path, int64_t *size) {
  int64_t m = 0;
  if (path_stat(path.c_str(), size, &m) != KIND_FILE) return -1;
  return m;
}

// "512", "500M", "20G": bytes, with an optional unit K, M, G or T (powers of
// 1024). -1 for anything else.
int parse_size(const char *text, int64_t *out) {
  char *end = nullptr;
  if (text[0] < '0' || text[0] > '9') return -1;
  const unsigned long long n = strtoull(text, &end, 10);
  int shift = 0;
  if (*end != '\0') {
    const char u = static_cast<char>(*end | 0x20);
    shift = u == 'k' ? 10 : u == 'm' ? 20 : u == 'g' ? 30 : u == 't' ? 40 : -1;
    if (shift < 0 || end[1] != '\0') return -1;
  }
  if (n > (static_cast<unsigned long long>(INT64_MAX) >> shift)) return -1;
  *out = static_cast<int64_t>(n << shift);
  return 0;
}

// The digests a manifest body names: an index's children, or a manifest's
// config and layers.
void names_of(const std::string &body, cached_manifest *m) {
  yyjson_doc *doc = yyjson_read(body.data(), body.size(), 0);
  yyjson_val *root = yyjson_doc_get_root(doc);
  yyjson_val *list = yyjson_obj_get(root, "manifests");
  m->index = yyjson_is_arr(list);
  auto take = [&](yyjson_val *desc) {
    const char *d = yyjson_get_str(yyjson_obj_get(desc, "digest"));
    if (d != nullptr && is_digest(d)) m->names.push_back(d);
  };
  size_t i, max;
  yyjson_val *item;
  if (m->index) {
    yyjson_arr_foreach(list, i, max, item) take(item);
  } else {
    take(yyjson_obj_get(root, "config"));
    yyjson_arr_foreach(yyjson_obj_get(root, "layers"), i, max, item) take(item);
  }
  yyjson_doc_free(doc);
}

bool read_body(const std::string &path, std::string *out) {
  FILE *f = plat_fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char buf[65536];
  size_t n;
  out->clear();
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  const bool ok = !ferror(f);
  fclose(f);
  return ok;
}

// The digests a repository links: "<algo>:<hex>" of each link directory.
int links_of(const char *root, const std::string &repo, std::vector<std::string> *out) {
  out->clear();
  for (const char *algo : kAlgos) {
    const std::string area = place_of(REG_AT_BLOB_LINK_AREA, repo, algo);
    if (path_kind(full(root, area).c_str(), nullptr) == KIND_ABSENT) continue;
    std::vector<std::string> names;
    if (sorted_names(full(root, area).c_str(), &names) != 0) return -1;
    for (const std::string &h : names) {
      const char *of = algo_of_hex(h.c_str());
      if (of != nullptr && strcmp(of, algo) == 0) out->push_back(std::string(algo) + ":" + h);
    }
  }
  return 0;
}

// Reads every cached manifest and blob link, and which blobs other
// repositories link. -1 when the store cannot be read whole.
int scan(const char *root, const cache_upstream *ups, int count,
         std::vector<cached_manifest> *manifests, std::map<std::string, cached_blob> *blobs,
         std::set<std::string> *cache_repos) {
  std::vector<std::string> repos;
  if (list_repositories(REG_WALK_ANY_AREA, &repos) != 0) return -1;
  std::set<std::string> elsewhere;
  for (const std::string &repo : repos) {
    char remote[kPathSize];
    const bool cached = cache_upstream_of(ups, count, repo.c_str(), remote, sizeof remote) != nullptr;
    std::vector<std::string> linked;
    if (links_of(root, repo, &linked) != 0) return -1;
    if (!cached) {
      elsewhere.insert(linked.begin(), linked.end());
      continue;
    }
    cache_repos->insert(repo);
    for (const std::string &d : linked) {
      const int64_t m = mtime_ns(full(root, place_of(REG_AT_BLOB_LINK, repo, d)), nullptr);
      if (m >= 0) (*blobs)[d].links[repo] = m;
    }
    for (const char *algo : kAlgos) {
      const std::string area = place_of(REG_AT_REVISION_AREA, repo, algo);
      if (path_kind(full(root, area).c_str(), nullptr) == KIND_ABSENT) continue;
      std::vector<std::string> names;
      if (sorted_names(full(root, area).c_str(), &names) != 0) return -1;
      for (const std::string &h : names) {
        const char *of = algo_of_hex(h.c_str());
        if (of == nullptr || strcmp(of, algo) != 0) continue;
        cached_manifest m;
        m.repo = repo;
        m.digest = std::string(algo) + ":" + h;
        m.pulled_ns = mtime_ns(full(root, place_of(REG_AT_REVISION_LINK, repo, m.digest)), nullptr);
        std::string body;
        const std::string bpath = full(root, place_of(REG_AT_MANIFEST, repo, m.digest));
        if (m.pulled_ns < 0 || !read_body(bpath, &body)) continue;
        m.bytes = static_cast<int64_t>(body.size());
        m.when_ns = m.pulled_ns;
        names_of(body, &m);
        manifests->push_back(m);
      }
    }
  }
  // A manifest an index names is pulled with it; a blob with the manifests
  // naming it.
  std::map<std::string, size_t> by_key;
  for (size_t i = 0; i < manifests->size(); i++)
    by_key[(*manifests)[i].repo + "@" + (*manifests)[i].digest] = i;
  for (const cached_manifest &m : *manifests) {
    if (!m.index) continue;
    for (const std::string &c : m.names) {
      auto it = by_key.find(m.repo + "@" + c);
      if (it != by_key.end())
        (*manifests)[it->second].when_ns = std::max((*manifests)[it->second].when_ns, m.when_ns);
    }
  }
  for (auto &b : *blobs)
    for (const auto &l : b.second.links) b.second.when_ns = std::max(b.second.when_ns, l.second);
  for (const cached_manifest &m : *manifests) {
    if (m.index) continue;
    for (const std::string &d : m.names) {
      auto it = blobs->find(d);
      if (it != blobs->end()) it->second.when_ns = std::max(it->second.when_ns, m.when_ns);
    }
  }
  for (auto &b : *blobs) {
    int64_t size = 0;
    b.second.stored = path_kind(full(root, place_of(REG_AT_BLOB, "", b.first)).c_str(), &size) ==
                      KIND_FILE;
    b.second.bytes = b.second.stored ? size : 0;
    b.second.shared = elsewhere.count(b.first) != 0;
  }
  return 0;
}

// Evicts one manifest: only when it was not pulled since the scan. False
// when it stays.
bool evict_manifest(const char *root, int dry, const cached_manifest &m, totals *t) {
  const std::string rel = place_of(REG_AT_MANIFEST, m.repo, m.digest);
  if (mtime_ns(full(root, place_of(REG_AT_REVISION_LINK, m.repo, m.digest)), nullptr) !=
      m.pulled_ns)
    return false;
  if (!dry) {
    char parent[kDigestSize];
    if (reg_manifest_delete_unindexed(m.repo.c_str(), m.digest.c_str(), parent) != 0) {
      if (reg_storage_last_error_class() == REG_ERROR_NOT_FOUND) return true;
      if (reg_storage_last_error_class() != REG_ERROR_CONFLICT) {
        fprintf(stderr, "registry-admin: cache-prune: %s: %s\n", rel.c_str(),
                reg_storage_last_error());
        t->errors++;
      }
      return false;
    }
    // A repository evicted whole leaves the catalog.
    reg_repository_remove_if_empty(m.repo.c_str());
  }
  report_removal(dry, "manifest", rel.c_str(), m.bytes);
  t->manifests++;
  t->bytes += m.bytes;
  return true;
}

// A blob chosen to go, with its lock while its batch is judged.
struct blob_eviction {
  std::string digest;
  const cached_blob *b = nullptr;
  FILE *lock = nullptr;
  int got = REG_LOCK_ABSENT;
  bool fresh = false;
  std::set<std::string> unlinked;  // cache repositories whose link went
};

// How many blob locks are held at once while the repositories are listed
// again: one listing serves the batch.
constexpr size_t kBlobBatch = 512;

// Evicts a batch of blobs: under each one's lock, its cache links when none
// was pulled since the scan; then, with every lock of the batch held, the
// repositories are listed anew and the file of each blob no repository
// links any more goes. A store of format 1 has manifests without links:
// there the bytes are left to gc.
void evict_blobs(const char *root, int dry, int format, std::vector<blob_eviction> *batch,
                 totals *t) {
  if (batch->empty()) return;
  for (blob_eviction &e : *batch) {
    const cached_blob &b = *e.b;
    e.got = b.stored ? reg_lock_blob(e.digest.c_str(), 1, &e.lock) : REG_LOCK_ABSENT;
    if (e.got < 0) {
      fprintf(stderr, "registry-admin: cache-prune: cannot lock blob %s\n", e.digest.c_str());
      t->errors++;
      continue;
    }
    for (const auto &l : b.links)
      if (mtime_ns(full(root, place_of(REG_AT_BLOB_LINK, l.first, e.digest)), nullptr) > l.second)
        e.fresh = true;
    for (const auto &l : b.links) {
      if (e.fresh) break;
      const std::string lrel = place_of(REG_AT_BLOB_LINK, l.first, e.digest);
      int64_t size = 0;
      if (mtime_ns(full(root, lrel), &size) < 0) continue;
      if (!dry && reg_repo_blob_unlink(l.first.c_str(), e.digest.c_str()) != 0) {
        if (reg_storage_last_error_class() != REG_ERROR_NOT_FOUND) {
          fprintf(stderr, "registry-admin: cache-prune: %s: %s\n", lrel.c_str(),
                  reg_storage_last_error());
          t->errors++;
        }
        continue;
      }
      e.unlinked.insert(l.first);
      report_removal(dry, "link", lrel.c_str(), size);
      t->links++;
    }
  }
  // Every link left, by repository and digest (a link directory without its
  // file counts: a link being made).
  std::set<std::pair<std::string, std::string>> linked;
  std::vector<std::string> repos;
  bool listed = format >= 2 && list_repositories(REG_WALK_ANY_AREA, &repos) == 0;
  std::vector<std::string> digests;
  for (const std::string &repo : repos) {
    if (!listed) break;
    if (links_of(root, repo, &digests) != 0) listed = false;
    for (const std::string &d : digests) linked.insert({d, repo});
  }
  if (format >= 2 && !listed) {
    fprintf(stderr, "registry-admin: cache-prune: the repositories cannot be listed; no blob "
                    "file removed\n");
    t->errors++;
  }
  for (blob_eviction &e : *batch) {
    bool go = listed && e.got == REG_LOCK_HELD && !e.fresh && !e.b->shared;
    for (auto it = linked.lower_bound({e.digest, std::string()});
         go && it != linked.end() && it->first == e.digest; ++it)
      if (!(dry && e.unlinked.count(it->second) != 0)) go = false;
    const std::string rel = place_of(REG_AT_BLOB, "", e.digest);
    if (go && !dry && reg_blob_remove_counted(e.digest.c_str()) != 0) {
      if (errno != ENOENT) {
        fprintf(stderr, "registry-admin: cache-prune: cannot remove %s\n", rel.c_str());
        t->errors++;
      }
      go = false;
    }
    if (e.lock != nullptr) reg_unlock(e.lock);
    e.lock = nullptr;
    if (!go) continue;
    report_removal(dry, "blob", rel.c_str(), e.b->bytes);
    t->blobs++;
    t->bytes += e.b->bytes;
  }
  batch->clear();
}

void usage() {
  fputs("usage: registry-admin cache-prune [--root DIR] [--upstreams FILE] [--max-size SIZE]\n"
        "                                  [--max-age DURATION] [--dry-run]\n",
        stderr);
}

}  // namespace
}  // namespace adm

using namespace adm;

extern "C" int adm_cache_prune(int argc, char **argv) {
  const char *root_opt = nullptr;
  const char *file = getenv("REGISTRY_UPSTREAMS_FILE");
  const char *size_text = getenv("REGISTRY_CACHE_MAX_SIZE");
  const char *age_text = getenv("REGISTRY_CACHE_MAX_AGE");
  int dry = 0;
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    if (strcmp(a, "--dry-run") == 0) {
      dry = 1;
    } else if (strcmp(a, "--root") == 0 && i + 1 < argc) {
      root_opt = argv[++i];
    } else if (strcmp(a, "--upstreams") == 0 && i + 1 < argc) {
      file = argv[++i];
    } else if (strcmp(a, "--max-size") == 0 && i + 1 < argc) {
      size_text = argv[++i];
    } else if (strcmp(a, "--max-age") == 0 && i + 1 < argc) {
      age_text = argv[++i];
    } else {
      fprintf(stderr, "registry-admin: cache-prune: unknown argument: %s\n", a);
      usage();
      return ADM_EXIT_USAGE;
    }
  }
  int64_t max_size = -1, max_age = -1;
  if (size_text != nullptr && size_text[0] != '\0' && parse_size(size_text, &max_size) != 0) {
    fprintf(stderr, "registry-admin: cache-prune: bad size: %s\n", size_text);
    usage();
    return ADM_EXIT_USAGE;
  }
  if (age_text != nullptr && age_text[0] != '\0' && parse_duration(age_text, &max_age) != 0) {
    fprintf(stderr, "registry-admin: cache-prune: bad duration: %s\n", age_text);
    usage();
    return ADM_EXIT_USAGE;
  }
  if (max_size < 0 && max_age < 0) {
    fprintf(stderr, "registry-admin: cache-prune: no bound: give --max-size or --max-age "
                    "(or REGISTRY_CACHE_MAX_SIZE, REGISTRY_CACHE_MAX_AGE)\n");
    usage();
    return ADM_EXIT_USAGE;
  }
  static cache_upstream ups[CACHE_MAX_UPSTREAMS];
  int count = 0;
  if (file == nullptr || file[0] == '\0' ||
      cache_upstreams_load(file, ups, CACHE_MAX_UPSTREAMS, &count) != 0) {
    fprintf(stderr, "registry-admin: cache-prune: upstreams file %s: %s\n",
            file != nullptr && file[0] != '\0' ? file : "(none: --upstreams or REGISTRY_UPSTREAMS_FILE)",
            file != nullptr && file[0] != '\0' ? cache_error() : "not given");
    return ADM_EXIT_USAGE;
  }
  char root[kPathSize];
  if (open_store(root_opt, root) != 0) return ADM_EXIT_USAGE;
  int format = 1;
  if (reg_storage_format(&format) != 0) format = 1;

  const int64_t t0 = plat_time_ns();
  std::vector<cached_manifest> manifests;
  std::map<std::string, cached_blob> blobs;
  std::set<std::string> cache_repos;
  totals t;
  if (scan(root, ups, count, &manifests, &blobs, &cache_repos) != 0) {
    fprintf(stderr, "registry-admin: cache-prune: the store cannot be read whole; nothing "
                    "removed\n");
    return ADM_EXIT_DAMAGE;
  }
  std::vector<unit> units;
  int64_t held = 0;
  for (size_t i = 0; i < manifests.size(); i++) {
    const cached_manifest &m = manifests[i];
    units.push_back({m.when_ns, m.index ? 0 : 1, m.repo + "@" + m.digest, i});
    held += m.bytes;
  }
  for (const auto &b : blobs) {
    units.push_back({b.second.when_ns, 2, b.first, 0});
    if (!b.second.shared) held += b.second.bytes;
  }
  std::sort(units.begin(), units.end(), [](const unit &a, const unit &b) {
    if (a.when_ns != b.when_ns) return a.when_ns < b.when_ns;
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.key < b.key;
  });
  const int64_t before = held;
  // What a manifest that stays names stays with it. Blobs go in batches,
  // each after every manifest naming it (they come later in the order); the
  // bytes they free are counted as they are chosen.
  std::set<std::string> kept;
  std::vector<blob_eviction> batch;
  for (const unit &u : units) {
    const bool expired = max_age >= 0 && u.when_ns < t0 - max_age * kSecondNs;
    const bool over = max_size >= 0 && held > max_size;
    if (!expired && !over) break;
    if (u.rank < 2) {
      const cached_manifest &m = manifests[u.manifest];
      if (kept.count(m.repo + "@" + m.digest) == 0 && evict_manifest(root, dry, m, &t)) {
        held -= m.bytes;
      } else {
        for (const std::string &d : m.names) kept.insert(m.index ? m.repo + "@" + d : d);
      }
    } else if (kept.count(u.key) == 0) {
      const cached_blob &b = blobs[u.key];
      blob_eviction e;
      e.digest = u.key;
      e.b = &b;
      batch.push_back(e);
      if (!b.shared) held -= b.bytes;
      if (batch.size() >= kBlobBatch) evict_blobs(root, dry, format, &batch, &t);
    }
  }
  evict_blobs(root, dry, format, &batch, &t);
  held = before - t.bytes;
  printf("summary: %lld manifests, %lld links, %lld blobs, %lld bytes %s; the cache holds "
         "%lld of %lld bytes\n",
         static_cast<long long>(t.manifests), static_cast<long long>(t.links),
         static_cast<long long>(t.blobs), static_cast<long long>(t.bytes),
         dry ? "would be reclaimed" : "reclaimed", static_cast<long long>(held),
         static_cast<long long>(before));
  fflush(stdout);
  if (!dry) {
    reg_run_record rec = {plat_time(), t.errors == 0 ? 1 : 0,
                          t.manifests + t.links + t.blobs};
    if (reg_run_record_write("cache-prune", &rec) != 0) {
      fprintf(stderr, "registry-admin: cannot record the run: %s\n", reg_storage_last_error());
      t.errors++;
    }
  }
  return t.errors == 0 ? ADM_EXIT_OK : ADM_EXIT_DAMAGE;
}
