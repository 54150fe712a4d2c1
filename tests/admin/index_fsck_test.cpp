// registry-admin fsck over the listings' indexes: an index that lacks a
// name is a fault, --repair writes it anew, and names an index holds that
// are gone (what a stopped change leaves) are no fault.
#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin_test.h"
#include "reg_storage.h"
#include "storage_internal.h"  // the index's size knobs
#include "support.h"

using admintest::admin;
using admintest::kOciManifest;
using testsupport::ChildResult;
using testsupport::exists;
using testsupport::make_dirs;
using testsupport::sha256_digest;
using testsupport::TempDir;
using testsupport::write_all;

namespace {

TEST(IndexFsck, AnIndexThatLacksANameIsFoundAndWrittenAnew) {
  TempDir dir;
  ASSERT_EQ(reg_storage_init(dir.path().c_str()), 0);
  const int from = regst::s_index_from;
  regst::s_index_from = 2;
  const std::string cfg = "{}";
  char out[REG_ANY_DIGEST_SIZE];
  char id[REG_UUID_SIZE];
  ASSERT_EQ(reg_blob_start_upload(id), 0);
  ASSERT_EQ(reg_blob_append_chunk(id, cfg.data(), cfg.size()), 0);
  ASSERT_EQ(reg_blob_finish_upload(id, sha256_digest(cfg).c_str(), out), 0);
  const std::string body =
      R"({"schemaVersion":2,"config":{"mediaType":"application/vnd.oci.empty.v1+json","digest":")" +
      sha256_digest(cfg) + R"(","size":2},"layers":[]})";
  for (const char *repo : {"a", "b", "c"})
    for (const char *tag : {"v1", "v2", "v3"})
      ASSERT_EQ(reg_manifest_put(repo, tag, body.data(), body.size(), kOciManifest, out), 0);
  char next[REG_NEXT_SIZE];
  ASSERT_NE(reg_catalog_page_json(10, nullptr, next, sizeof next), nullptr);
  ASSERT_NE(reg_tags_page_json("a", 10, nullptr, next, sizeof next), nullptr);
  regst::s_index_from = from;
  reg_storage_cleanup();
  ASSERT_TRUE(exists(dir.sub("index/catalog/head")));
  ASSERT_TRUE(exists(dir.sub("repositories/a/_manifests/index/tags/head")));

  ChildResult r = admin({"fsck", "--root", dir.path()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

  // A tag and a repository made behind the store's back; a tag removed
  // behind its back is only a name the listing skips.
  make_dirs(dir.sub("repositories/a/_manifests/tags/v9/current"));
  write_all(dir.sub("repositories/a/_manifests/tags/v9/current/link"), out);
  make_dirs(dir.sub("repositories/d/_manifests"));
  ASSERT_EQ(remove(dir.sub("repositories/a/_manifests/tags/v2/current/link").c_str()), 0);
  r = admin({"fsck", "--root", dir.path()});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.out.find("repositories/a/_manifests/index/tags: index lacks 1 of the names it lists"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("index/catalog: index lacks 1 of the names it lists"), std::string::npos)
      << r.out;

  r = admin({"fsck", "--repair", "--root", dir.path()});
  EXPECT_NE(r.out.find("index written anew"), std::string::npos) << r.out;
  r = admin({"fsck", "--root", dir.path()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

  ASSERT_EQ(reg_storage_init(dir.path().c_str()), 0);
  EXPECT_STREQ(reg_tags_page_json("a", 10, nullptr, next, sizeof next),
               R"({"name":"a","tags":["v1","v3","v9"]})");
  EXPECT_STREQ(reg_catalog_page_json(10, nullptr, next, sizeof next),
               R"({"repositories":["a","b","c","d"]})");
  reg_storage_cleanup();
}

}  // namespace
