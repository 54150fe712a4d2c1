// registry-admin delete-repository: removes a repository's tags, manifests
// (with their referrer records) and blob links, each through the store's
// own operation under the repository's lock, indexes before their
// children; then its manifest area, so that it leaves the catalog. Upload
// sessions the repository owns are left to finish or to expire. The
// registry has no endpoint for this.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "admin.h"
#include "admin_internal.h"
#include "reg_storage.h"
#include "rules.h"
#include "scan.h"

namespace adm {

namespace {

// The only digest algorithms whose link areas are listed; links kept under any other algorithm are
// neither reported nor unlinked.
const char *const kAlgos[] = {"sha256", "sha512"};

// The repository's blob links, by digest.
std::vector<std::string> blob_links(const char *root, const std::string &name) {
  std::vector<std::string> out, hexes;
  for (const char *algo : kAlgos) {
    // An area that sorted_names cannot list is skipped rather than counted as an error, so a
    // repository with no links of an algorithm yields nothing for it.
    if (sorted_names(full_of(root, place_of(REG_AT_BLOB_LINK_AREA, name, algo)).c_str(),
                     &hexes) != 0)
      continue;
    for (const std::string &h : hexes) {
      // A name is kept only when algo_of_hex attributes it to the very algorithm of the area it
      // sits in, so stray files are never passed to reg_repo_blob_unlink.
      const char *of = algo_of_hex(h.c_str());
      if (of != nullptr && strcmp(of, algo) == 0) out.push_back(std::string(algo) + ":" + h);
    }
  }
  return out;
}

// Indexes before the manifests they name.
std::vector<std::string> parents_first(const repo_scan &r) {
  std::vector<std::string> out;
  std::set<std::string> done;
  std::vector<std::pair<std::string, bool>> work;
  // Every manifest starts as a root. `done` visits each one once, so a child named by several
  // indexes, or reached both as a root and as a child, appears once, and a cycle cannot loop.
  for (const auto &[d, m] : r.manifests) work.push_back({d, false});
  // Post-order over children, reversed: every index ends up before its children.
  while (!work.empty()) {
    auto [d, expanded] = work.back();
    work.pop_back();
    // The second visit: the children pushed after this marker were all popped and emitted first,
    // so `d` lands after every descendant.
    if (expanded) {
      out.push_back(d);
      continue;
    }
    // A child digest the scan did not find in this repository is dropped, so only stored manifests
    // are ever deleted.
    if (done.count(d) != 0 || r.manifests.count(d) == 0) continue;
    done.insert(d);
    work.push_back({d, true});
    for (const std::string &c : r.manifests.at(d).children) work.push_back({c, false});
  }
  return std::vector<std::string>(out.rbegin(), out.rend());
}

void usage() {
  fputs("usage: registry-admin delete-repository NAME [--root DIR] [--rules FILE] [--dry-run] "
        "[--force]\n",
        stderr);
}

}  // namespace

}  // namespace adm

using namespace adm;

extern "C" int adm_delete_repository(int argc, char **argv) {
  const char *root_opt = nullptr, *name = nullptr;
  // The environment gives the default; --rules overrides it, and an empty value loads no rules.
  const char *rules_path = getenv("REGISTRY_RULES_FILE");
  int dry = 0, force = 0;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--dry-run") == 0) {
      dry = 1;
    } else if (strcmp(argv[i], "--force") == 0) {
      force = 1;
    } else if (strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
      root_opt = argv[++i];
    } else if (strcmp(argv[i], "--rules") == 0 && i + 1 < argc) {
      rules_path = argv[++i];
    } else if (argv[i][0] != '-' && name == nullptr) {
      name = argv[i];
    } else {
      fprintf(stderr, "registry-admin: delete-repository: unknown argument: %s\n", argv[i]);
      usage();
      return ADM_EXIT_USAGE;
    }
  }
  if (name == nullptr || reg_name_valid(name) != 1) {
    fprintf(stderr, "registry-admin: delete-repository: %s\n",
            name == nullptr ? "no repository named" : "invalid repository name");
    usage();
    return ADM_EXIT_USAGE;
  }
  // Static, so it is zero-initialised when no rules file is loaded.
  static oci_rules rules;
  char err[OCI_RULES_ERROR_SIZE];
  if (rules_path != nullptr && rules_path[0] != '\0' &&
      oci_rules_load(rules_path, &rules, err, sizeof err) != 0) {
    fprintf(stderr, "registry-admin: delete-repository: %s: %s\n", rules_path, err);
    return ADM_EXIT_USAGE;
  }
  char root[kPathSize];
  if (open_store(root_opt, root) != 0) return ADM_EXIT_USAGE;
  if (reg_repository_exists(name) != 1) {
    fprintf(stderr, "registry-admin: delete-repository: no such repository: %s\n", name);
    return ADM_EXIT_USAGE;
  }
  repo_scan r;
  if (scan_repository(root, name, &r) != 0) {
    fprintf(stderr, "registry-admin: delete-repository: %s cannot be read\n", name);
    return ADM_EXIT_DAMAGE;
  }
  // A protected tag keeps the whole repository, unless forced.
  if (!force) {
    for (const tag_info &t : r.tags) {
      char why[256];
      if (oci_rules_protected(&rules, name, t.tag.c_str(), why, sizeof why) == 1) {
        fprintf(stderr,
                "registry-admin: delete-repository: tag %s:%s is protected (%s); nothing "
                "removed (--force removes it)\n",
                name, t.tag.c_str(), why);
        return ADM_EXIT_DAMAGE;
      }
    }
  }
  const char *verb = dry ? "would remove" : "removed";
  int64_t tags = 0, manifests = 0, links = 0, bytes = 0, errors = 0;
  for (const tag_info &t : r.tags) {
    // NOT_FOUND counts as done: a tag that vanished after the scan is still reported and counted
    // as removed.
    if (!dry && reg_manifest_untag(name, t.tag.c_str()) != 0 &&
        reg_storage_last_error_class() != REG_ERROR_NOT_FOUND) {
      fprintf(stderr, "registry-admin: %s:%s: %s\n", name, t.tag.c_str(), reg_storage_last_error());
      errors++;
      continue;
    }
    printf("%s tag %s:%s (%s)\n", verb, name, t.tag.c_str(), t.digest.c_str());
    tags++;
  }
  // Deleting parents first means no manifest is removed while an index that names it is still
  // stored.
  for (const std::string &d : parents_first(r)) {
    if (!dry && reg_manifest_delete_all(name, d.c_str()) != 0 &&
        reg_storage_last_error_class() != REG_ERROR_NOT_FOUND) {
      fprintf(stderr, "registry-admin: %s@%s: %s\n", name, d.c_str(), reg_storage_last_error());
      errors++;
      continue;
    }
    printf("%s manifest %s@%s (%lld bytes)\n", verb, name, d.c_str(),
           static_cast<long long>(r.manifests.at(d).size));
    manifests++;
    // Only manifest bodies as sized by the scan are counted here; blob links add no bytes.
    bytes += r.manifests.at(d).size;
  }
  // The link areas are listed now, after the manifests went, not from the scan.
  for (const std::string &d : blob_links(root, name)) {
    if (!dry && reg_repo_blob_unlink(name, d.c_str()) != 0 &&
        reg_storage_last_error_class() != REG_ERROR_NOT_FOUND) {
      fprintf(stderr, "registry-admin: %s: link %s: %s\n", name, d.c_str(),
              reg_storage_last_error());
      errors++;
      continue;
    }
    printf("%s link %s@%s\n", verb, name, d.c_str());
    links++;
  }
  if (!dry) {
    // A positive result means the repository still holds something; a negative one is a storage
    // error. The dry run skips this, so its summary cannot foresee that outcome.
    const int left = reg_repository_remove_if_empty(name);
    if (left != 0) {
      fprintf(stderr, "registry-admin: %s: %s\n", name,
              left > 0 ? "pushed to meanwhile; it stays" : reg_storage_last_error());
      errors++;
    }
  }
  printf("summary: %lld tags, %lld manifests, %lld links %s (%lld bytes of manifests)\n",
         static_cast<long long>(tags), static_cast<long long>(manifests),
         static_cast<long long>(links), dry ? "would be removed" : "removed",
         static_cast<long long>(bytes));
  // One failed step makes the whole run DAMAGE, though every other step was still attempted.
  return errors == 0 ? ADM_EXIT_OK : ADM_EXIT_DAMAGE;
}
