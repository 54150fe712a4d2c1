// registry-admin link-blobs over a store made the old way: blobs pushed and
// manifests put through the storage library's global operations, which
// write no repository links.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin_test.h"
#include "reg_storage.h"
#include "support.h"

using admintest::admin;
using admintest::descriptor;
using admintest::kOciIndex;
using admintest::kOciManifest;
using testsupport::ChildResult;
using testsupport::exists;
using testsupport::link_rel;
using testsupport::read_all;
using testsupport::sha256_digest;
using testsupport::TempDir;
using testsupport::write_all;

namespace {

std::string image(const std::string &config, const std::vector<std::string> &layers) {
  std::string s = "{\"schemaVersion\":2,\"mediaType\":\"" + std::string(kOciManifest) +
                  "\",\"config\":{\"mediaType\":\"application/vnd.oci.image.config.v1+json\","
                  "\"digest\":\"" + sha256_digest(config) + "\",\"size\":" +
                  std::to_string(config.size()) + "},\"layers\":[";
  for (size_t i = 0; i < layers.size(); i++) s += (i ? "," : "") + layers[i];
  return s + "]}";
}

class LinkBlobs : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(reg_storage_init(dir_.path().c_str()), 0); }

  std::string push(const std::string &content) {
    char id[REG_UUID_SIZE], out[REG_ANY_DIGEST_SIZE];
    EXPECT_EQ(reg_blob_start_upload(id), 0);
    EXPECT_EQ(reg_blob_append_chunk(id, content.data(), content.size()), 0);
    EXPECT_EQ(reg_blob_finish_upload(id, sha256_digest(content).c_str(), out), 0);
    return out;
  }
  std::string put(const std::string &repo, const std::string &tag, const std::string &body,
                  const char *type) {
    char out[REG_ANY_DIGEST_SIZE];
    const int rc = std::string(type) == kOciIndex
                       ? reg_manifest_store(repo.c_str(), tag.c_str(), REG_DOC_INDEX, body.data(),
                                            body.size(), type, out)
                       : reg_manifest_store(repo.c_str(), tag.c_str(), REG_DOC_MANIFEST,
                                            body.data(), body.size(), type, out);
    EXPECT_EQ(rc, 0) << reg_storage_last_error();
    return out;
  }
  ChildResult run() {
    return admin({"link-blobs", "--root", dir_.path()});
  }
  std::string at(const std::string &rel) const { return dir_.path() + "/" + rel; }

  TempDir dir_;
};

// The links every image manifest implies, in every repository, nested names
// too; none for a layer kept elsewhere or for what an index names; a blob
// named but gone is reported. A second run writes nothing and leaves the
// links' times alone.
TEST_F(LinkBlobs, WritesTheImpliedLinksOnceAndTheMarker) {
  const std::string cfg = "{\"os\":\"linux\"}", l1 = "layer one", l2 = "layer two";
  const std::string dc = push(cfg), d1 = push(l1), d2 = push(l2);
  const std::string far = sha256_digest("far away");
  const std::string m1 = image(cfg, {descriptor(d1, l1.size()), descriptor(d2, l2.size())});
  const std::string m2 = image(cfg, {descriptor(d1, l1.size()),
                                     descriptor(far, 8, ",\"urls\":[\"https://example.invalid/far\"]")});
  const std::string dm1 = put("team/app", "v1", m1, kOciManifest);
  put("team/app", "all",
      "{\"schemaVersion\":2,\"mediaType\":\"" + std::string(kOciIndex) +
          "\",\"manifests\":[{\"mediaType\":\"" + kOciManifest + "\",\"digest\":\"" + dm1 +
          "\",\"size\":" + std::to_string(m1.size()) + "}]}",
      kOciIndex);
  put("other", "v1", m2, kOciManifest);
  // A manifest in a third repository whose layer is gone since.
  const std::string gone = "gone layer";
  const std::string dg = push(gone);
  put("lone", "v1", image(cfg, {descriptor(dg, gone.size())}), kOciManifest);
  ASSERT_EQ(reg_blob_delete(dg.c_str()), 0);

  ChildResult r = run();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  for (const auto &[repo, digest] : std::vector<std::pair<std::string, std::string>>{
           {"team/app", dc}, {"team/app", d1}, {"team/app", d2}, {"other", dc},
           {"other", d1}, {"lone", dc}}) {
    SCOPED_TRACE(repo + " " + digest);
    ASSERT_TRUE(exists(at(link_rel(repo, digest))));
    EXPECT_EQ(read_all(at(link_rel(repo, digest))), digest);
  }
  EXPECT_FALSE(exists(at(link_rel("other", d2))));
  EXPECT_FALSE(exists(at(link_rel("other", far))));
  EXPECT_FALSE(exists(at(link_rel("lone", dg))));
  EXPECT_NE(r.out.find("missing lone: blob " + dg + " is not stored\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("6 links written"), std::string::npos) << r.out;
  EXPECT_EQ(read_all(at("format")), "2\n");
  // The store's own operations now see the links.
  EXPECT_EQ(reg_repo_blob_linked("team/app", d2.c_str()), 1);
  EXPECT_EQ(reg_repo_blob_linked("other", d2.c_str()), 0);

  const time_t old = time(nullptr) - 7200;
  const struct timespec times[2] = {{old, 0}, {old, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, at(link_rel("team/app", d1)).c_str(), times, 0), 0);
  r = run();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("0 links written, 6 already there"), std::string::npos) << r.out;
  struct stat st {};
  ASSERT_EQ(stat(at(link_rel("team/app", d1)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, old);
}

// A link that cannot be written fails the run, and no format record says
// the store is done.
TEST_F(LinkBlobs, AFailedLinkFailsTheRunWithoutTheFormatRecord) {
  const std::string cfg = "{\"os\":\"linux\"}";
  push(cfg);
  put("team/app", "v1", image(cfg, {}), kOciManifest);
  write_all(at("repositories/team/app/_layers"), "not a directory");
  ChildResult r = run();
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("failed team/app: " + sha256_digest(cfg)), std::string::npos) << r.out;
  EXPECT_FALSE(exists(at("format")));
}

}  // namespace
