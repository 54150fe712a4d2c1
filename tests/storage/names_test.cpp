// The store creates nothing under a repository name the registry's name rule
// (reg_name_valid) refuses: every operation that may create a file under a
// repository refuses such a name with the invalid-name message, and the tree
// is left as it was. Names the rule takes are stored as before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reg_storage.h"
#include "storage_fixture.h"
#include "support.h"

namespace {

using storagetest::last_error;

class StoreNames : public storagetest::StorageFixture {};

TEST_F(StoreNames, OperationsThatCreateRefuseNamesOutsideTheRegistryRule) {
  const std::string config = put_blob("{\"os\":\"linux\"}");
  const std::string body = "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image."
                           "manifest.v1+json\",\"config\":{\"mediaType\":\"application/vnd.oci."
                           "image.config.v1+json\",\"digest\":\"" +
                           config + "\",\"size\":14},\"layers\":[]}";
  const std::string manifest = testsupport::sha256_digest(body);
  const std::vector<std::string> before = testsupport::list_tree(root());

  for (const char *name : {"team/app/_manifests/tags/v1", "team/app/_layers", "team/_uploads",
                           "_manifests", "team/_hidden", "team/.dot", "team/-dash", "team/app_",
                           "team\\app", "team//app"}) {
    SCOPED_TRACE(name);
    char out[REG_ANY_DIGEST_SIZE] = {0};
    char id[REG_UUID_SIZE] = {0};
    EXPECT_EQ(reg_manifest_put(name, "v1", body.data(), body.size(),
                               "application/vnd.oci.image.manifest.v1+json", out),
              -1);
    EXPECT_EQ(last_error(), "invalid repository name: " + std::string(name));
    EXPECT_EQ(reg_storage_last_error_class(), REG_ERROR_INVALID);
    EXPECT_EQ(reg_upload_start(name, id), -1);
    EXPECT_EQ(last_error(), "invalid repository name");
    EXPECT_EQ(reg_repo_blob_link(name, config.c_str()), -1);
    EXPECT_EQ(last_error(), "invalid repository name");
    EXPECT_EQ(reg_referrer_add(name, manifest.c_str(), out), -1);
    EXPECT_EQ(last_error(), "invalid repository name");
    EXPECT_EQ(reg_storage_last_error_class(), REG_ERROR_INVALID);
    EXPECT_EQ(testsupport::list_tree(root()), before);
  }

  // A name the rule takes, nested and with separators inside components.
  char out[REG_ANY_DIGEST_SIZE] = {0};
  char id[REG_UUID_SIZE] = {0};
  const char *good = "team/my_app.v-2/x";
  EXPECT_EQ(reg_manifest_put(good, "v1", body.data(), body.size(),
                             "application/vnd.oci.image.manifest.v1+json", out),
            0)
      << last_error();
  EXPECT_EQ(reg_upload_start(good, id), 0) << last_error();
  EXPECT_EQ(reg_repo_blob_link(good, config.c_str()), 0) << last_error();
}

}  // namespace
