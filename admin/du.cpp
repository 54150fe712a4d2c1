// registry-admin du: what each repository and each top-level namespace of
// the store takes, in one read of the store (scan.cpp).
//
// Referenced: the bytes of its manifest bodies and of the blobs they name,
// each blob once however often it is named. Unique: the bodies, and the
// blobs no other repository (for a namespace: no repository of another
// namespace) names: what deleting it would let a gc reclaim. Shared: the
// rest. The store's total counts every blob once. Blobs a repository links
// without a manifest naming them (an upload before its manifest) are not
// counted: a gc reclaims them once their grace is over.
#include <stdio.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "admin.h"
#include "admin_internal.h"
#include "platform.h"
#include "reg_storage.h"
#include "rules.h"
#include "scan.h"

namespace adm {

namespace {

struct usage {
  int64_t referenced = 0, unique = 0, shared = 0;
};

std::string namespace_of(const std::string &repo) { return repo.substr(0, repo.find('/')); }

// The figures of each owner (a repository or a namespace) from the blobs
// it names and its bodies' bytes; a blob is unique to an owner when no
// other owner names it.
std::map<std::string, usage> figures(const char *root,
                                     const std::map<std::string, std::set<std::string>> &blobs,
                                     const std::map<std::string, int64_t> &bodies,
                                     std::map<std::string, int64_t> *sizes) {
  std::map<std::string, int> owners;
  for (const auto &[o, set] : blobs)
    for (const std::string &b : set) owners[b]++;
  std::map<std::string, usage> out;
  for (const auto &[o, set] : blobs) {
    usage u;
    u.referenced = u.unique = bodies.at(o);
    for (const std::string &b : set) {
      const int64_t size = blob_size(root, b, sizes);
      u.referenced += size;
      if (owners[b] == 1) u.unique += size;
    }
    u.shared = u.referenced - u.unique;
    out[o] = u;
  }
  return out;
}

void print_row(const char *kind, const std::string &name, const usage &u) {
  printf("%s %s referenced=%lld unique=%lld shared=%lld\n", kind, name.c_str(),
         static_cast<long long>(u.referenced), static_cast<long long>(u.unique),
         static_cast<long long>(u.shared));
}

void usage_text() { fputs("usage: registry-admin du [PATTERN] [--root DIR]\n", stderr); }

}  // namespace

}  // namespace adm

using namespace adm;

extern "C" int adm_du(int argc, char **argv) {
  const char *root_opt = nullptr, *pattern = "*";
  bool have_pattern = false;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
      root_opt = argv[++i];
    } else if (argv[i][0] != '-' && !have_pattern) {
      pattern = argv[i];
      have_pattern = true;
    } else {
      fprintf(stderr, "registry-admin: du: unknown argument: %s\n", argv[i]);
      usage_text();
      return ADM_EXIT_USAGE;
    }
  }
  char root[kPathSize];
  if (open_store(root_opt, root) != 0) return ADM_EXIT_USAGE;
  std::vector<std::string> names;
  if (list_repositories(REG_WALK_MANIFESTS, &names) != 0) {
    fprintf(stderr, "registry-admin: du: the repositories cannot be read\n");
    return ADM_EXIT_DAMAGE;
  }
  std::map<std::string, std::set<std::string>> repo_blobs, ns_blobs;
  std::map<std::string, int64_t> repo_bodies, ns_bodies;
  std::set<std::string> all_blobs;
  int64_t all_bodies = 0;
  for (const std::string &n : names) {
    repo_scan r;
    if (scan_repository(root, n, &r) != 0) {
      fprintf(stderr, "registry-admin: du: %s cannot be read\n", n.c_str());
      return ADM_EXIT_DAMAGE;
    }
    const std::string ns = namespace_of(n);
    std::set<std::string> &rb = repo_blobs[n];
    std::set<std::string> &nb = ns_blobs[ns];
    repo_bodies[n] += 0;
    ns_bodies[ns] += 0;
    for (const auto &[d, m] : r.manifests) {
      rb.insert(m.blobs.begin(), m.blobs.end());
      nb.insert(m.blobs.begin(), m.blobs.end());
      all_blobs.insert(m.blobs.begin(), m.blobs.end());
      repo_bodies[n] += m.size;
      ns_bodies[ns] += m.size;
      all_bodies += m.size;
    }
  }
  std::map<std::string, int64_t> sizes;
  const std::map<std::string, usage> by_repo = figures(root, repo_blobs, repo_bodies, &sizes);
  const std::map<std::string, usage> by_ns = figures(root, ns_blobs, ns_bodies, &sizes);
  for (const auto &[n, u] : by_repo)
    if (oci_rules_match(pattern, n.c_str())) print_row("repository", n, u);
  std::vector<reg_usage_row> rows;
  for (const auto &[n, u] : by_ns) {
    if (oci_rules_match(pattern, n.c_str()) || oci_rules_match(pattern, (n + "/x").c_str()))
      print_row("namespace", n, u);
    if (rows.size() < REG_USAGE_MAX) {
      reg_usage_row row = {};
      snprintf(row.name, sizeof row.name, "%s", n.c_str());
      row.referenced = u.referenced;
      row.unique = u.unique;
      row.shared = u.shared;
      rows.push_back(row);
    }
  }
  int64_t total = all_bodies;
  for (const std::string &b : all_blobs) total += blob_size(root, b, &sizes);
  printf("total referenced=%lld\n", static_cast<long long>(total));
  fflush(stdout);
  if (reg_usage_record_write(plat_time(), rows.data(), rows.size()) != 0) {
    fprintf(stderr, "registry-admin: du: cannot record the figures: %s\n",
            reg_storage_last_error());
    return ADM_EXIT_DAMAGE;
  }
  return ADM_EXIT_OK;
}
