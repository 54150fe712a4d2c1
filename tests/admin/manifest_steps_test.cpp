// A manifest put or delete stopped at each of its steps, as a process killed
// there would leave it: the n-th call that changes the file system fails
// (the platform's failure hook), for n = 1, 2, ... until the operation runs
// through. Each time registry-admin fsck finds the store whole (or whole
// again after fsck --repair, with nothing acknowledged lost), and what the
// operation acknowledged reads back.
#include <errno.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin_test.h"
#include "platform.h"
#include "reg_storage.h"
#include "support.h"

using admintest::admin;
using admintest::kOciIndex;
using admintest::kOciManifest;
using testsupport::sha256_digest;
using testsupport::TempDir;

namespace {

constexpr int kMaxSteps = 64;
constexpr char kRepo[] = "steps/app";

std::string put_blob(const std::string &data) {
  char id[REG_UUID_SIZE] = {0}, digest[REG_ANY_DIGEST_SIZE] = {0};
  EXPECT_EQ(reg_upload_start(kRepo, id), 0) << reg_storage_last_error();
  EXPECT_EQ(reg_blob_append_chunk(id, data.data(), data.size()), 0);
  EXPECT_EQ(reg_upload_finish(kRepo, id, sha256_digest(data).c_str(), digest), 0)
      << reg_storage_last_error();
  return digest;
}

std::string manifest_body(const std::string &config, const std::string &note,
                          const std::string &subject = "") {
  std::string body = "{\"schemaVersion\":2,\"mediaType\":\"" + std::string(kOciManifest) +
                     "\",\"config\":{\"mediaType\":\"application/vnd.oci.image.config.v1+json\","
                     "\"digest\":\"" + config + "\",\"size\":2},\"layers\":[]";
  if (!subject.empty())
    body += ",\"subject\":{\"mediaType\":\"" + std::string(kOciManifest) + "\",\"digest\":\"" +
            subject + "\",\"size\":1}";
  return body + ",\"annotations\":{\"note\":\"" + note + "\"}}";
}

std::string index_body(const std::string &child) {
  return "{\"schemaVersion\":2,\"mediaType\":\"" + std::string(kOciIndex) +
         "\",\"manifests\":[{\"mediaType\":\"" + kOciManifest + "\",\"digest\":\"" + child +
         "\",\"size\":1}]}";
}

bool push(const std::string &ref, const std::string &body, std::string *digest = nullptr) {
  reg_push_result r;
  const int rc =
      reg_manifest_push(kRepo, ref.c_str(), nullptr, 0, body.data(), body.size(), "", &r);
  if (rc == 0 && digest != nullptr) *digest = r.digest;
  return rc == 0;
}

bool readable(const std::string &ref, const std::string &body) {
  int64_t size = 0;
  char type[REG_TYPE_SIZE], digest[REG_ANY_DIGEST_SIZE];
  FILE *f = reg_manifest_open(kRepo, ref.c_str(), &size, type, digest, nullptr, 0);
  if (f == nullptr) return false;
  std::string got(static_cast<size_t>(size), '\0');
  const size_t n = fread(&got[0], 1, got.size(), f);
  fclose(f);
  return n == got.size() && got == body;
}

// The store a step starts from: a config blob, a manifest `base` tagged
// "base", and an index "multi" naming it. What each operation may not
// lose.
struct Start {
  std::string config, base, base_digest, index, index_digest;
};

Start build_start() {
  Start s;
  s.config = put_blob("{}");
  s.base = manifest_body(s.config, "base");
  EXPECT_TRUE(push("base", s.base, &s.base_digest)) << reg_storage_last_error();
  s.index = index_body(s.base_digest);
  EXPECT_TRUE(push("multi", s.index, &s.index_digest)) << reg_storage_last_error();
  return s;
}

struct Step {
  const char *what;
  // Runs the operation on a store built by build_start; true when it
  // answered success. `check` then says what must read back.
  std::function<bool(const Start &)> run;
  std::function<void(const Start &)> check;
};

void fsck_whole(const std::string &root, int step, const char *what) {
  testsupport::ChildResult r = admin({"fsck", "--root", root});
  EXPECT_EQ(r.exit_code, 0) << what << " stopped at step " << step << ":\n" << r.out << r.err;
}

}  // namespace

TEST(ManifestSteps, EveryStopLeavesTheStoreWhole) {
  const std::string subject = sha256_digest("a subject not stored");
  const std::vector<Step> steps = {
      {"put of a manifest with a subject by tag",
       [&](const Start &s) { return push("v1", manifest_body(s.config, "new", subject)); },
       [&](const Start &s) {
         EXPECT_TRUE(readable("v1", manifest_body(s.config, "new", subject)));
       }},
      {"put of an index by digest",
       [&](const Start &s) {
         const std::string body = index_body(s.base_digest) + " ";
         return push(sha256_digest(body), body);
       },
       [&](const Start &s) {
         const std::string body = index_body(s.base_digest) + " ";
         EXPECT_TRUE(readable(sha256_digest(body), body));
       }},
      {"delete of an index by digest, with its tag",
       [&](const Start &s) { return reg_manifest_delete_all(kRepo, s.index_digest.c_str()) == 0; },
       [&](const Start &s) { EXPECT_FALSE(readable("multi", s.index)); }},
      {"delete of a tag", [&](const Start &) { return reg_manifest_untag(kRepo, "base") == 0; },
       [&](const Start &s) { EXPECT_TRUE(readable(s.base_digest, s.base)); }},
  };
  for (const Step &op : steps) {
    SCOPED_TRACE(op.what);
    bool ran_through = false;
    for (int n = 1; n <= kMaxSteps && !ran_through; n++) {
      TempDir dir;
      ASSERT_EQ(reg_storage_init(dir.path().c_str()), 0);
      const Start s = build_start();
      plat_test_fail_nth(n, EIO);
      const bool ok = op.run(s);
      ran_through = plat_test_fail_armed() == 1;  // the n-th call never came
      plat_test_fail_nth(0, 0);
      if (ok) op.check(s);
      // What came before the operation is never lost.
      if (std::string(op.what).find("delete") == std::string::npos) {
        EXPECT_TRUE(readable("base", s.base)) << "step " << n;
        EXPECT_TRUE(readable("multi", s.index)) << "step " << n;
      }
      reg_storage_cleanup();
      fsck_whole(dir.path(), n, op.what);
    }
    EXPECT_TRUE(ran_through) << "more than " << kMaxSteps << " steps";
  }
}
