// The layout: every place the store writes is where reg_layout_path says,
// for both digest algorithms, and no name or key can make a place reach
// outside its own directory.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage_fixture.h"
#include "support.h"

namespace {

using storagetest::StorageFixture;
using testsupport::exists;
using testsupport::sha256_digest;
using testsupport::sha512_digest;

constexpr char kOciManifest[] = "application/vnd.oci.image.manifest.v1+json";

class Layout : public StorageFixture {
 protected:
  std::string place(reg_place p, const std::string &repo = "", const std::string &key = "") {
    char out[REG_PATH_SIZE];
    EXPECT_EQ(reg_layout_path(p, repo.c_str(), key.c_str(), out, sizeof out), 0)
        << reg_storage_last_error();
    return out;
  }
  std::string push(const std::string &repo, const std::string &data, bool wide) {
    char id[REG_UUID_SIZE], out[REG_ANY_DIGEST_SIZE];
    EXPECT_EQ(reg_upload_start(repo.c_str(), id), 0) << reg_storage_last_error();
    EXPECT_EQ(reg_blob_append_chunk(id, data.data(), data.size()), 0);
    const std::string digest = wide ? sha512_digest(data) : sha256_digest(data);
    EXPECT_EQ(reg_upload_finish(repo.c_str(), id, digest.c_str(), out), 0)
        << reg_storage_last_error();
    return digest;
  }
};

// What the store's own operations write, of either algorithm, is found at
// the places the layout gives the administration tool.
TEST_F(Layout, TheStoreWritesWhereTheLayoutSays) {
  const std::string repo = "team/app";
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "sha512" : "sha256");
    const std::string cfg = push(repo, wide ? "{\"wide\":1}" : "{\"narrow\":1}", wide);
    const std::string body = "{\"schemaVersion\":2,\"config\":{\"digest\":\"" + cfg +
                             "\",\"size\":10},\"layers\":[]}";
    const std::string ref = wide ? sha512_digest(body) : "v1";
    char digest[REG_ANY_DIGEST_SIZE];
    ASSERT_EQ(reg_manifest_store(repo.c_str(), ref.c_str(), REG_DOC_MANIFEST, body.data(),
                                 body.size(), kOciManifest, digest),
              0)
        << reg_storage_last_error();
    const std::vector<std::string> written = {
        place(REG_AT_BLOB, "", cfg),
        place(REG_AT_BLOB_LINK, repo, cfg),
        place(REG_AT_MANIFEST, repo, digest),
        place(REG_AT_MANIFEST_TYPE, repo, digest),
        place(REG_AT_REVISION_LINK, repo, digest),
        place(REG_AT_REPO_LOCK, repo),
    };
    for (const std::string &rel : written) EXPECT_TRUE(exists(at(rel))) << rel;
    // A digest and its digits alone name the same place.
    EXPECT_EQ(place(REG_AT_MANIFEST, repo, digest), place(REG_AT_MANIFEST, repo, digest + 7));
  }
  EXPECT_TRUE(exists(at(place(REG_AT_TAG_LINK, repo, "v1"))));
  char id[REG_UUID_SIZE];
  ASSERT_EQ(reg_upload_start(repo.c_str(), id), 0);
  EXPECT_TRUE(exists(at(place(REG_AT_UPLOAD, "", id))));
  EXPECT_TRUE(exists(at(place(REG_AT_UPLOAD_OWNER_RECORD, repo, id))));
  // The cache's fetch of a blob, of either algorithm.
  for (const std::string &d : {sha256_digest("fetched"), sha512_digest("fetched")}) {
    FILE *held = nullptr;
    ASSERT_EQ(reg_lock_fetch(d.c_str(), 1, &held), REG_LOCK_HELD) << reg_storage_last_error();
    reg_unlock(held);
    EXPECT_TRUE(exists(at(place(REG_AT_FETCH, "", d)))) << d;
  }
  // A token the cache keeps for an upstream.
  ASSERT_EQ(reg_upstream_token_save(sha256_digest("upstream").c_str(), 1, "t"), 0)
      << reg_storage_last_error();
  EXPECT_TRUE(exists(at(place(REG_AT_UPSTREAM_TOKEN, "", sha256_digest("upstream")))));
  ASSERT_EQ(reg_storage_set_format(REG_FORMAT_CURRENT), 0);
  EXPECT_EQ(testsupport::read_all(at(place(REG_AT_FORMAT))), "2\n");
}

// A refused name or key gives no path at all, so nothing built from it can
// name a file outside its place.
TEST_F(Layout, RefusesWhatCouldLeaveItsPlace) {
  const std::string d = sha256_digest("x");
  struct Case {
    const char *what;
    reg_place place;
    const char *repo;
    const char *key;
  };
  const std::vector<Case> cases = {
      {"tag ..", REG_AT_TAG_LINK, "team/app", ".."},
      {"tag with a separator", REG_AT_TAG_LINK, "team/app", "a/b"},
      {"tag with a backslash", REG_AT_TAG, "team/app", "a\\b"},
      {"empty tag", REG_AT_TAG, "team/app", ""},
      {"name with ..", REG_AT_MANIFESTS, "team/../x", nullptr},
      {"no name", REG_AT_BLOB_LINKS, nullptr, nullptr},
      {"short digest", REG_AT_BLOB, nullptr, "sha256:abc"},
      {"digits with a separator", REG_AT_MANIFEST, "team/app", "../../../../etc/passwd"},
      {"other algorithm", REG_AT_BLOB, nullptr, "md5:d41d8cd98f00b204e9800998ecf8427e"},
      {"upper-case digits", REG_AT_BLOB, nullptr,
       "sha256:2D711642B726B04401627CA9FBAC32F5C8530FB1903CC4DB02258717921A4881"},
      {"malformed upload id", REG_AT_UPLOAD, nullptr, "../x"},
      {"fetch of a digest with a separator", REG_AT_FETCH, nullptr, "sha256:../../x"},
      {"token of a key with a separator", REG_AT_UPSTREAM_TOKEN, nullptr, "sha256:../../x"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    char out[REG_PATH_SIZE] = "unchanged";
    EXPECT_EQ(reg_layout_path(c.place, c.repo, c.key, out, sizeof out), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(reg_storage_last_error_class(), REG_ERROR_INVALID);
  }
  char small[16];
  EXPECT_EQ(reg_layout_path(REG_AT_BLOB, nullptr, d.c_str(), small, sizeof small), -1);
  EXPECT_EQ(std::string(reg_storage_last_error()), "path buffer too small");
}

}  // namespace
