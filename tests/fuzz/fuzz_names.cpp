// The name, tag and digest rules and the path splits in front of them
// (reg_name_valid, oci_valid_repo_name, the store's own name rule,
// reg_tag_valid, reg_digest_valid, oci_split_resource,
// oci_parse_repo_marker): whatever a rule accepts must give a path that
// stays where it belongs below the storage root, read the way the
// operating system reads it (backslashes are separators, "." and "..").
//
// Input: one text, tried as each of them and as a request path.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_check.h"
#include "oci_common.h"
#include "reg_storage.h"
#include "storage_internal.h"

namespace {

std::string s_root;
constexpr char kHex[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// `path` resolved, relative to the root; empty when it climbs out.
std::vector<std::string> below_root(const std::string &path) {
  std::vector<std::string> parts;
  FUZZ_CHECK(path.compare(0, s_root.size(), s_root) == 0);
  FUZZ_CHECK(fuzz::resolve(path.substr(s_root.size()), &parts));
  return parts;
}

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void check_name_paths(const std::string &name, bool served) {
  char path[REG_PATH_SIZE];
  regst::manifest_rev_path(name.c_str(), kHex, path, sizeof path);
  std::vector<std::string> parts = below_root(path);
  // Below the repository area, never above it: the store's own rule is
  // looser than the served one ("." or "/" name the area itself) but keeps
  // every path inside.
  FUZZ_CHECK(parts.size() >= 6);
  FUZZ_CHECK(parts[0] == "repositories");
  if (served) {
    // A name the programs serve is its own directory, component for
    // component.
    FUZZ_CHECK(parts == join(join({"repositories"}, fuzz::split(name, '/')),
                             {"_manifests", "revisions", "sha256", kHex, "link"}));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  s_root = fuzz::scratch_dir("names");
  reg_storage_set_durable(0);
  if (reg_storage_init(s_root.c_str()) != 0) abort();
  s_root = reg_storage_root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string s = fuzz::c_text(data, size);
  const char *c = s.c_str();
  char path[REG_PATH_SIZE];

  const bool served = reg_name_valid(c) == 1;
  const bool store = regst::repo_name_valid(c) == 1;
  const bool front = oci_valid_repo_name(c) == 1;
  if (served) {
    // The promise of reg_storage.h: every served name passes both others.
    FUZZ_CHECK(store && front);
    FUZZ_CHECK(!s.empty() && s.size() <= REG_NAME_MAX);
    FUZZ_CHECK(s.find("..") == std::string::npos && s.find('\\') == std::string::npos);
  }
  if (front) FUZZ_CHECK(!s.empty() && s.size() <= REG_NAME_MAX);
  if (store) check_name_paths(s, served);

  if (reg_tag_valid(c)) {
    FUZZ_CHECK(!s.empty() && s.size() <= REG_TAG_MAX);
    regst::manifest_tag_path("r", c, path, sizeof path);
    FUZZ_CHECK(below_root(path) == std::vector<std::string>({"repositories", "r", "_manifests",
                                                             "tags", s, "current", "link"}));
  }

  if (reg_digest_valid(c)) {
    FUZZ_CHECK(s.size() == REG_DIGEST_LEN);
    regst::blob_path_for_digest(c, path, sizeof path);
    FUZZ_CHECK(below_root(path) == std::vector<std::string>({"blobs", "sha256", s.substr(7, 2),
                                                             s.substr(7)}));
  }

  if (regst::uuid_valid(c)) {
    regst::upload_path_for_uuid(c, path, sizeof path);
    FUZZ_CHECK(below_root(path) == std::vector<std::string>({"uploads", s + ".part"}));
  }

  // The text as a request path.
  char name[REG_NAME_SIZE], rest[OCI_REST_SIZE];
  const int split = oci_split_resource(c, "/manifests/", name, sizeof name, rest, sizeof rest);
  FUZZ_CHECK(split >= -1 && split <= 1);
  if (split == 1) {
    FUZZ_CHECK(reg_name_valid(name) == 1);
    FUZZ_CHECK(strchr(rest, '/') == nullptr);
    // The name, the marker and the rest are the path's own tail.
    const std::string whole = std::string(name) + "/manifests/" + rest;
    FUZZ_CHECK(s.size() >= whole.size() && s.compare(s.size() - whole.size(), whole.size(),
                                                     whole) == 0);
  }
  char id[128];
  if (oci_parse_repo_marker(c, "/blobs/uploads", name, sizeof name, id, sizeof id) == 1) {
    FUZZ_CHECK(oci_valid_repo_name(name) == 1);
    FUZZ_CHECK(strlen(id) < sizeof id);
    FUZZ_CHECK(s.find(std::string(name) + "/blobs/uploads") != std::string::npos);
    // An upload's name reaches the store only through its own rule.
    if (regst::repo_name_valid(name)) check_name_paths(name, reg_name_valid(name) == 1);
  }
  return 0;
}
