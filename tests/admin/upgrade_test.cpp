// registry-admin upgrade over a store written before the store recorded its
// format (the fixture store-format-1: blobs and one tagged image, without
// the repository's links): it is brought to the current format once, a
// second run changes nothing, and a store of a newer format is refused by
// the tool and by the programs alike.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin_test.h"
#include "reg_storage.h"
#include "support.h"

using admintest::admin;
using testsupport::ChildResult;
using testsupport::exists;
using testsupport::link_rel;
using testsupport::list_tree;
using testsupport::read_all;
using testsupport::TempDir;
using testsupport::write_all;

namespace {

const std::string kConfig = "sha256:5809269daf2d55e988b09feecc13180c284754e4d2376d0f7297ab7c6a90b358";
const std::string kLayer = "sha256:08844a577d66dd1da2389549cf5c1e5e1136c6e9b2fe3c224e9e3682caad5a22";

class Upgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy(REGISTRY_SOURCE_DIR "/tests/admin/fixtures/store-format-1", root(),
                          std::filesystem::copy_options::recursive);
  }
  std::string root() const { return dir_.sub("store"); }
  std::string at(const std::string &rel) const { return root() + "/" + rel; }
  TempDir dir_;
};

TEST_F(Upgrade, BringsAnOlderStoreToTheCurrentFormatOnce) {
  ChildResult r = admin({"upgrade", "--root", root()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("upgrade: store format 1 -> 2\n"), std::string::npos) << r.out;
  EXPECT_TRUE(exists(at(link_rel("team/app", kConfig))));
  EXPECT_TRUE(exists(at(link_rel("team/app", kLayer))));
  EXPECT_EQ(read_all(at("format")), "2\n");

  const std::vector<std::string> after = list_tree(root());
  r = admin({"upgrade", "--root", root()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "upgrade: store format 2 is current\n");
  EXPECT_EQ(list_tree(root()), after);
  ChildResult fsck = admin({"fsck", "--root", root()});
  EXPECT_EQ(fsck.exit_code, 0) << fsck.out;
}

// A store that carries the marker of earlier link-blobs runs is of format 2
// already: it only gets its record.
TEST_F(Upgrade, TheEarlierLinkMarkerCountsAsTheFirstStep) {
  ASSERT_EQ(admin({"link-blobs", "--root", root()}).exit_code, 0);
  ASSERT_EQ(remove(at("format").c_str()), 0);
  write_all(at("links-version"), "1\n");
  ChildResult r = admin({"upgrade", "--root", root()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "upgrade: store format 2 is current\n");
  EXPECT_EQ(read_all(at("format")), "2\n");
}

TEST_F(Upgrade, AStoreOfANewerFormatIsRefusedByTheToolAndThePrograms) {
  write_all(at("format"), "3\n");
  const std::vector<std::string> before = list_tree(root());
  const std::string refusal = "store format 3 is newer than this program knows (2)";
  ChildResult r = admin({"upgrade", "--root", root()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
  r = admin({"gc", "--root", root(), "--grace", "0"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
  EXPECT_EQ(reg_storage_init(root().c_str()), -1);
  EXPECT_NE(std::string(reg_storage_last_error()).find(refusal), std::string::npos);
  // An endpoint program answers as for any store it cannot open.
  r = testsupport::run_program(std::string(REGISTRY_BIN_DIR) + "/v2_catalog", {},
                               {{"REGISTRY_STORAGE_ROOT", root()}, {"REQUEST_METHOD", "GET"},
                                {"PATH_INFO", "/v2/_catalog"}, {"REGISTRY_STORAGE_ERROR_LOG", "0"}},
                               "", dir_.path());
  EXPECT_EQ(r.out.rfind("Status: 500", 0), 0u) << r.out;
  EXPECT_EQ(list_tree(root()), before);
}

// A store written by this version (the fixture store-format-2: an image with
// a sha512 layer, an index, a referrer, the blob links, the repository's
// lock, an open session and its owner record, the format record) is
// current: upgrade changes nothing, fsck and gc find it whole, and the
// store's operations read every kind of file in it.
TEST(UpgradeCurrent, AStoreOfThisVersionIsKeptAsItIs) {
  TempDir dir;
  const std::string root = dir.sub("store");
  std::filesystem::copy(REGISTRY_SOURCE_DIR "/tests/admin/fixtures/store-format-2", root,
                        std::filesystem::copy_options::recursive);
  const std::vector<std::string> before = list_tree(root);
  ChildResult r = admin({"upgrade", "--root", root});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "upgrade: store format 2 is current\n");
  EXPECT_EQ(list_tree(root), before);
  r = admin({"fsck", "--root", root});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("1 repositories, 3 manifests, 2 tags, 1 sessions"), std::string::npos)
      << r.out;
  r = admin({"gc", "--root", root, "--grace", "0s"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

  const std::string manifest =
      "sha256:8b8b90b3e95b62b57665273121a4bd50363ba6d70f54eaa0fc70bb869c1746b8";
  const std::string wide =
      "sha512:d5376bbb077969fc2f1987a2fd2cd9f777f587e76696fab2ff6647e499186cf65cd276cdace56e"
      "885426521a523ea48792ba7e8e42af6580204339baaedeb180";
  ASSERT_EQ(reg_storage_init(root.c_str()), 0) << reg_storage_last_error();
  char type[REG_TYPE_SIZE], digest[REG_ANY_DIGEST_SIZE], next[REG_NEXT_SIZE];
  ASSERT_NE(reg_manifest_get("team/app", "v1", type, digest), nullptr) << reg_storage_last_error();
  EXPECT_EQ(std::string(digest), manifest);
  int64_t size = 0;
  FILE *f = reg_manifest_open("team/app", "multi", &size, type, digest, nullptr, 0);
  ASSERT_NE(f, nullptr) << reg_storage_last_error();
  fclose(f);
  EXPECT_EQ(reg_repo_blob_linked("team/app", wide.c_str()), 1);
  EXPECT_EQ(reg_blob_stat(wide.c_str(), nullptr), 1);
  const char *refs =
      reg_referrers_page_json("team/app", manifest.c_str(), "", 10, "", next, sizeof next);
  ASSERT_NE(refs, nullptr);
  EXPECT_NE(std::string(refs).find("application/example.signature"), std::string::npos) << refs;
  EXPECT_EQ(reg_upload_owned("team/app", "71ae4ad6-7ce0-ff66-c370-4cf725d21aed"), 1);
  EXPECT_EQ(reg_upload_get_size("71ae4ad6-7ce0-ff66-c370-4cf725d21aed"), 4);
  reg_storage_cleanup();
}

}  // namespace
