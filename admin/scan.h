// scan.h - what retain, delete-repository and du read of a repository
// (scan.cpp). Part of registry-admin only; admin.h is its interface.
#ifndef REGISTRY_ADMIN_SCAN_H
#define REGISTRY_ADMIN_SCAN_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace adm {

struct manifest_info {
  std::string digest;                 // "<algorithm>:<hex>"
  int64_t size = 0;                   // of its body
  std::vector<std::string> blobs;     // config, layers, blobs
  std::vector<std::string> children;  // an index's manifests
  std::string subject;                // "" when it refers to nothing
};

struct tag_info {
  std::string tag;
  std::string digest;  // what its link holds
  int64_t set_ns = 0;  // when its link was last written
};

struct repo_scan {
  std::string name;
  std::map<std::string, manifest_info> manifests;  // by digest: those a revision link names
  std::vector<tag_info> tags;                      // by name; tags whose link holds a digest
};

// root + "/" + rel, "" when it does not fit.
std::string full_of(const char *root, const std::string &rel);
// Reads the repository `name` into *out, without its lock: each file is
// read whole as the store publishes it. -1 when a directory or a manifest
// cannot be read (nothing may be judged from a partial view).
int scan_repository(const char *root, const std::string &name, repo_scan *out);
// The stored size of a blob (0 when it is not stored), each looked up once.
int64_t blob_size(const char *root, const std::string &digest,
                  std::map<std::string, int64_t> *cache);

}  // namespace adm

#endif
