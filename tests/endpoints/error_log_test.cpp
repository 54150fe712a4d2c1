// The storage-failure line each endpoint program writes to standard error
// (the web server's error log): present with the real cause when a request
// fails for a storage reason, absent on success and when turned off.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "support.h"

namespace {

using eptest::Request;
using testsupport::TempDir;

const std::string kSid = "91e3a35b-f173-0dfb-938b-ee4b3dc38bf5";

struct Case {
  std::string what;
  std::string program;
  Request req;
  bool root_under_file;  // the storage root lies below a regular file
  std::optional<std::string> setting;  // REGISTRY_STORAGE_ERROR_LOG; nullopt: unset
  std::string want_err;  // exact standard error; "{ROOT}" stands for the root
  std::vector<std::pair<std::string, std::string>> files{};  // seeded below the root
};

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

TEST(StorageErrorLog, OneLineWithTheCauseOnlyWhenAStorageStepFails) {
  const std::string blob = "sha256:" + std::string(64, 'a');
  const std::string start_fail =
      "-> 500: mkdirs failed: {ROOT} (not found: Not a directory)\n";
  const std::vector<Case> cases = {
      {"a store that cannot be made, by default", "v2_blobs",
       {.method = "GET", .path = "/v2/app/blobs/" + blob}, true, std::nullopt,
       "registry: GET /v2/app/blobs/" + blob + " " + start_fail},
      {"the same turned off", "v2_blobs", {.method = "GET", .path = "/v2/app/blobs/" + blob},
       true, "0", ""},
      {"a blob that is not there is the client's", "v2_blobs",
       {.method = "GET", .path = "/v2/app/blobs/" + blob}, false, std::nullopt, ""},
      {"a success", "v2_stats", {.method = "GET", .path = "/v2/_stats"}, false, std::nullopt, ""},
      {"the upload endpoint is silent by default", "v2_upload",
       {.method = "PUT", .path = "/v2/app/blobs/uploads/" + kSid, .query = "digest=" + blob},
       false, std::nullopt, ""},
      // app owns the session, whose file is gone.
      {"the upload endpoint when turned on: a missing session", "v2_upload",
       {.method = "PUT", .path = "/v2/app/blobs/uploads/" + kSid, .query = "digest=" + blob},
       false, "1",
       "registry: PUT /v2/app/blobs/uploads/" + kSid + " -> 400: upload not found: " + kSid +
           " (not found)\n",
       {{eptest::owner_file("app", kSid), "1700000000"}}},
      {"a chunk for a session the repository does not own is the client's", "v2_upload",
       {.method = "PATCH", .path = "/v2/app/blobs/uploads/" + kSid, .body = "chunk"}, false, "1",
       ""},
      {"control bytes of the path are not written", "v2_upload",
       {.method = "POST", .path = "/v2/app\n/blobs/uploads/"}, true, "1",
       "registry: POST /v2/app?/blobs/uploads/ " + start_fail},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    testsupport::make_dirs(tmp.sub("cwd"));
    std::string root = tmp.sub("store");
    if (c.root_under_file) {
      testsupport::write_all(tmp.sub("file"), "x");
      root = tmp.sub("file") + "/store";
    }
    if (!c.root_under_file) {
      testsupport::make_dirs(root);
      eptest::seed_store(root, {.files = c.files});
    }
    Request req = c.req;
    // The harness turns the lines off; each case sets them as it says.
    req.env["REGISTRY_STORAGE_ERROR_LOG"] = c.setting.value_or("");
    const testsupport::ChildResult r = eptest::run(c.program, root, req, tmp.sub("cwd"));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, replace_all(c.want_err, "{ROOT}", root));
  }
}

}  // namespace
