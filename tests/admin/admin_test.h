// What the registry-admin tests share: the program run as a child over a
// store, and where the store keeps a manifest body and its revision link.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reg_storage.h"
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

// Sets the access and modification times of `path` to `seconds_ago`.
inline void set_age(const std::string &path, int64_t seconds_ago) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds_ago;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The lines of `out` that begin with `prefix`, the prefix cut off.
inline std::vector<std::string> lines_after(const std::string &out, const std::string &prefix) {
  std::vector<std::string> found;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(pos, end - pos);
    if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line.substr(prefix.size()));
    pos = end + 1;
  }
  return found;
}

// "<what> <rel>" of every line of an administration run's output that
// begins with `prefix` ("removed <what> <rel> (...)", "would remove ...").
inline std::set<std::string> removals(const std::string &out,
                                      const std::string &prefix = "removed ") {
  std::set<std::string> found;
  for (const std::string &rest : lines_after(out, prefix))
    found.insert(rest.substr(0, rest.find(" (")));
  return found;
}

// Runs body(p) for each p below n in n processes at once, each with the
// store at `root` opened anew, and expects each to end with 0 (its result).
inline void in_processes(int n, const std::string &root, const std::function<int(int)> &body) {
  std::vector<pid_t> kids;
  for (int p = 0; p < n; p++) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (reg_storage_init(root.c_str()) != 0) _exit(3);
      _exit(body(p));
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int status = 0;
    waitpid(k, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

}  // namespace admintest
