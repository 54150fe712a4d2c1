// registry-admin retain: removes the tags the rules file's retention lines
// let go, and the manifests only those tags kept, while the registry keeps
// serving.
//
// The plan is made from one read of every repository (scan.cpp): a
// repository's tags with the time each was last set, and its manifests with
// what each names. Of a repository the rules apply to, the tags the verdict
// (oci_rules_retain) lets go are removed, never a protected one. The
// manifests those tags named are candidates, with every child of a
// candidate index and every referrer of a candidate (its "subject"); a
// candidate goes unless something kept reaches it: a kept tag, any other
// manifest of the repository (pushed by digest, say), through index
// children and referrers. So a kept index keeps its children, a kept image
// its signatures and SBOMs, and a referrer whose subject goes goes with it.
//
// Each change is one store operation under the repository's lock that
// looks again before it removes (reg_tag_remove_if: the tag still names
// what it named and was not set again; reg_manifests_remove_unnamed, once
// for a repository's manifests: no tag and no index names the manifest),
// so a push that came after the plan wins. Indexes go before their children. The dry run prints the plan the
// real run follows, line for line. What a gc would then reclaim: the bodies
// removed and the blobs they name that no manifest left in the store names.
#include <stdio.h>
#include <stdlib.h>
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

oci_rules s_rules;

int guard(const char *repo, const char *tag, char *why, size_t why_size, void *) {
  return oci_rules_protected(&s_rules, repo, tag, why, why_size);
}

struct repo_plan {
  std::vector<tag_info> tags;             // to remove
  std::vector<std::string> manifests;     // to remove, indexes before their children
};

// Every manifest reachable from `from` through index children and
// referrers (by subject), within the repository.
std::set<std::string> closure(const repo_scan &r, const std::vector<std::string> &from,
                              const std::map<std::string, std::vector<std::string>> &referrers) {
  std::set<std::string> seen;
  std::vector<std::string> work = from;
  while (!work.empty()) {
    const std::string d = work.back();
    work.pop_back();
    auto m = r.manifests.find(d);
    if (m == r.manifests.end() || !seen.insert(d).second) continue;
    for (const std::string &c : m->second.children) work.push_back(c);
    auto refs = referrers.find(d);
    if (refs != referrers.end())
      for (const std::string &x : refs->second) work.push_back(x);
  }
  return seen;
}

// Appends `d` after every candidate index that names it has been appended:
// a depth-first order of parents before children.
void order_from(const repo_scan &r, const std::string &d, const std::set<std::string> &gone,
                std::set<std::string> *done, std::vector<std::string> *out,
                const std::map<std::string, std::vector<std::string>> &parents) {
  if (done->count(d) != 0) return;
  done->insert(d);
  auto p = parents.find(d);
  if (p != parents.end())
    for (const std::string &parent : p->second)
      if (gone.count(parent) != 0) order_from(r, parent, gone, done, out, parents);
  out->push_back(d);
}

repo_plan plan_repository(const repo_scan &r, int64_t now) {
  repo_plan plan;
  std::vector<const char *> names;
  std::vector<int64_t> times;
  for (const tag_info &t : r.tags) {
    names.push_back(t.tag.c_str());
    times.push_back(t.set_ns);
  }
  std::vector<unsigned char> keep(r.tags.size(), 1);
  oci_rules_retain(&s_rules, r.name.c_str(), names.data(), times.data(), r.tags.size(), now,
                   keep.data());
  std::map<std::string, std::vector<std::string>> referrers, parents;
  for (const auto &[d, m] : r.manifests) {
    if (!m.subject.empty()) referrers[m.subject].push_back(d);
    for (const std::string &c : m.children) parents[c].push_back(d);
  }
  std::vector<std::string> let_go, kept_roots;
  for (size_t i = 0; i < r.tags.size(); i++) {
    if (keep[i]) {
      kept_roots.push_back(r.tags[i].digest);
    } else {
      plan.tags.push_back(r.tags[i]);
      let_go.push_back(r.tags[i].digest);
    }
  }
  if (plan.tags.empty()) return plan;
  const std::set<std::string> candidates = closure(r, let_go, referrers);
  for (const auto &[d, m] : r.manifests)
    if (candidates.count(d) == 0) kept_roots.push_back(d);
  const std::set<std::string> kept = closure(r, kept_roots, referrers);
  std::set<std::string> gone;
  for (const std::string &d : candidates)
    if (kept.count(d) == 0) gone.insert(d);
  std::set<std::string> done;
  for (const std::string &d : gone) order_from(r, d, gone, &done, &plan.manifests, parents);
  return plan;
}

void usage() {
  fputs("usage: registry-admin retain [--root DIR] [--rules FILE] [--dry-run]\n", stderr);
}

}  // namespace

}  // namespace adm

using namespace adm;

extern "C" int adm_retain(int argc, char **argv) {
  const char *root_opt = nullptr;
  const char *rules_path = getenv("REGISTRY_RULES_FILE");
  int dry = 0;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--dry-run") == 0) {
      dry = 1;
    } else if (strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
      root_opt = argv[++i];
    } else if (strcmp(argv[i], "--rules") == 0 && i + 1 < argc) {
      rules_path = argv[++i];
    } else {
      fprintf(stderr, "registry-admin: retain: unknown argument: %s\n", argv[i]);
      usage();
      return ADM_EXIT_USAGE;
    }
  }
  if (rules_path == nullptr || rules_path[0] == '\0') {
    fprintf(stderr, "registry-admin: retain: no rules file (--rules or REGISTRY_RULES_FILE)\n");
    return ADM_EXIT_USAGE;
  }
  char err[OCI_RULES_ERROR_SIZE];
  if (oci_rules_load(rules_path, &s_rules, err, sizeof err) != 0) {
    fprintf(stderr, "registry-admin: retain: %s: %s\n", rules_path, err);
    return ADM_EXIT_USAGE;
  }
  char root[kPathSize];
  if (open_store(root_opt, root) != 0) return ADM_EXIT_USAGE;
  reg_storage_set_tag_guard(guard, nullptr);

  std::vector<std::string> names;
  if (list_repositories(REG_WALK_MANIFESTS, &names) != 0) {
    fprintf(stderr, "registry-admin: retain: the repositories cannot be read\n");
    return ADM_EXIT_DAMAGE;
  }
  std::vector<repo_scan> scans(names.size());
  for (size_t i = 0; i < names.size(); i++) {
    if (scan_repository(root, names[i], &scans[i]) != 0) {
      fprintf(stderr, "registry-admin: retain: %s cannot be read; nothing was removed\n",
              names[i].c_str());
      return ADM_EXIT_DAMAGE;
    }
  }
  const int64_t now = plat_time_ns();
  std::vector<repo_plan> plans(scans.size());
  // Blobs every manifest that stays names, over the whole store.
  std::set<std::string> named_after, named_by_gone;
  int64_t body_bytes = 0;
  for (size_t i = 0; i < scans.size(); i++) {
    if (oci_rules_retention_applies(&s_rules, scans[i].name.c_str()))
      plans[i] = plan_repository(scans[i], now);
    const std::set<std::string> gone(plans[i].manifests.begin(), plans[i].manifests.end());
    for (const auto &[d, m] : scans[i].manifests) {
      std::set<std::string> *to = gone.count(d) != 0 ? &named_by_gone : &named_after;
      to->insert(m.blobs.begin(), m.blobs.end());
      if (gone.count(d) != 0) body_bytes += m.size;
    }
  }
  std::map<std::string, int64_t> sizes;
  int64_t reclaim = body_bytes;
  for (const std::string &b : named_by_gone)
    if (named_after.count(b) == 0) reclaim += blob_size(root, b, &sizes);

  const char *verb = dry ? "would remove" : "removed";
  int64_t tags_done = 0, manifests_done = 0, errors = 0;
  for (size_t i = 0; i < scans.size(); i++) {
    const repo_scan &r = scans[i];
    const repo_plan &p = plans[i];
    for (const tag_info &t : p.tags) {
      if (!dry && reg_tag_remove_if(r.name.c_str(), t.tag.c_str(), t.digest.c_str(),
                                    t.set_ns) != 0) {
        // Set again, or removed, since the plan: it is no longer ours to judge.
        printf("kept tag %s:%s: %s\n", r.name.c_str(), t.tag.c_str(), reg_storage_last_error());
        if (reg_storage_last_error_class() != REG_ERROR_CONFLICT &&
            reg_storage_last_error_class() != REG_ERROR_NOT_FOUND)
          errors++;
        continue;
      }
      printf("%s tag %s:%s (%s)\n", verb, r.name.c_str(), t.tag.c_str(), t.digest.c_str());
      tags_done++;
    }
    // The repository's manifests in one change: its tags and indexes are
    // read once, under the lock, and each manifest judged again.
    std::vector<const char *> digests;
    for (const std::string &d : p.manifests) digests.push_back(d.c_str());
    std::vector<int> results(digests.size(), REG_ERROR_NONE);
    if (!dry && !digests.empty() &&
        reg_manifests_remove_unnamed(r.name.c_str(), digests.data(), digests.size(),
                                     results.data()) < 0) {
      fprintf(stderr, "registry-admin: retain: %s: %s\n", r.name.c_str(),
              reg_storage_last_error());
      errors++;
      continue;
    }
    for (size_t k = 0; k < p.manifests.size(); k++) {
      const std::string &d = p.manifests[k];
      if (results[k] != REG_ERROR_NONE) {
        const reg_error_class cls = static_cast<reg_error_class>(results[k]);
        printf("kept manifest %s@%s: %s\n", r.name.c_str(), d.c_str(),
               cls == REG_ERROR_CONFLICT ? "named by a tag or an index since the plan"
                                         : reg_error_class_name(cls));
        if (cls != REG_ERROR_CONFLICT && cls != REG_ERROR_NOT_FOUND) errors++;
        continue;
      }
      printf("%s manifest %s@%s (%lld bytes)\n", verb, r.name.c_str(), d.c_str(),
             static_cast<long long>(r.manifests.at(d).size));
      manifests_done++;
    }
    // A repository left with nothing leaves the catalog.
    const bool emptied = !p.tags.empty() && p.tags.size() == r.tags.size() &&
                         p.manifests.size() == r.manifests.size();
    if (dry && emptied) printf("would remove repository %s: it would hold nothing\n", r.name.c_str());
    if (!dry && !p.tags.empty() && reg_repository_remove_if_empty(r.name.c_str()) == 0)
      printf("removed repository %s: it holds nothing\n", r.name.c_str());
  }
  printf("summary: %lld tags, %lld manifests %s; gc would then reclaim %lld bytes\n",
         static_cast<long long>(tags_done), static_cast<long long>(manifests_done),
         dry ? "would be removed" : "removed", static_cast<long long>(reclaim));
  fflush(stdout);
  if (!dry) {
    reg_run_record rec = {plat_time(), errors == 0 ? 1 : 0, tags_done + manifests_done};
    if (reg_run_record_write("retain", &rec) != 0) {
      fprintf(stderr, "registry-admin: cannot record the run: %s\n", reg_storage_last_error());
      errors++;
    }
  }
  return errors == 0 ? ADM_EXIT_OK : ADM_EXIT_DAMAGE;
}
