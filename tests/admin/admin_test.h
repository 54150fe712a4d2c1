// What the registry-admin tests share: the program run as a child over a
// store, and where the store keeps a manifest body and its revision link.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support.h"

namespace admintest {

constexpr const char *kOciManifest = "application/vnd.oci.image.manifest.v1+json";
constexpr const char *kOciIndex = "application/vnd.oci.image.index.v1+json";

inline testsupport::ChildResult admin(const std::vector<std::string> &args,
                                      const std::map<std::string, std::string> &env = {},
                                      const std::string &cwd = "") {
  return testsupport::run_program(REGISTRY_ADMIN, args, env, "", cwd);
}

// Paths below the storage root, for a digest "<algo>:<hex>" of either
// algorithm (testsupport::blob_rel and link_rel give a blob's and a link's).
inline std::string body_rel(const std::string &repo, const std::string &digest) {
  return "repositories/" + repo + "/_manifests/" + digest.substr(7);
}

inline std::string rev_rel(const std::string &repo, const std::string &digest) {
  return "repositories/" + repo + "/_manifests/revisions/" + digest.substr(0, 6) + "/" +
         digest.substr(7) + "/link";
}

// A layer descriptor; `extra` is added inside the object as it is.
inline std::string descriptor(const std::string &digest, size_t size,
                              const std::string &extra = "") {
  return "{\"mediaType\":\"application/vnd.oci.image.layer.v1.tar+gzip\",\"digest\":\"" + digest +
         "\",\"size\":" + std::to_string(size) + extra + "}";
}

}  // namespace admintest
