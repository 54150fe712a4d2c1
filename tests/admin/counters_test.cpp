// The blob, repository, tag and manifest figures come from counters the
// store keeps as it changes: after every change the figures are exact,
// with many processes pushing at once too; a change the counters missed (a
// crash between a change and its count) is reported by fsck and counted
// again by --repair.
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "admin_test.h"
#include "reg_storage.h"
#include "support.h"

using admintest::admin;
using testsupport::ChildResult;
using testsupport::sha256_digest;
using testsupport::TempDir;

namespace {

using Fig = std::pair<int64_t, int64_t>;  // blobs, bytes
using Repos = std::tuple<int64_t, int64_t, int64_t>;  // repositories, tags, manifests

class Counters : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(reg_storage_init(root().c_str()), 0); }
  void TearDown() override { reg_storage_cleanup(); }
  std::string root() const { return dir_.path(); }

  std::string push(const std::string &repo, const std::string &data) {
    char id[REG_UUID_SIZE] = {0}, digest[REG_ANY_DIGEST_SIZE] = {0};
    EXPECT_EQ(reg_upload_start(repo.c_str(), id), 0) << reg_storage_last_error();
    EXPECT_EQ(reg_blob_append_chunk(id, data.data(), data.size()), 0);
    EXPECT_EQ(reg_upload_finish(repo.c_str(), id, sha256_digest(data).c_str(), digest), 0)
        << reg_storage_last_error();
    return digest;
  }
  Fig blobs() {
    reg_store_figures f;
    EXPECT_EQ(reg_storage_figures(&f), 0) << reg_storage_last_error();
    return {f.blobs, f.blob_bytes};
  }
  Repos repos() {
    reg_store_figures f;
    EXPECT_EQ(reg_storage_figures(&f), 0) << reg_storage_last_error();
    return {f.repositories, f.tags, f.manifests};
  }
  // The figures counted afresh from the repositories: the repository
  // counters are dropped first, so their next reader counts them.
  Repos walked() {
    for (int i = 0; i < 16; i++)
      std::filesystem::remove(root() + "/counters/repos-" + "0123456789abcdef"[i]);
    return repos();
  }
  // An image manifest of a config of its own (`seed`), stored under `ref`
  // (a tag, or "" for its digest) in `repo`.
  std::string image(const std::string &repo, const std::string &ref, int seed) {
    const std::string config = "{\"seed\":" + std::to_string(seed) + "}";
    const std::string cd = push(repo, config);
    const std::string body =
        std::string("{\"schemaVersion\":2,\"mediaType\":\"") + admintest::kOciManifest +
        "\",\"config\":{\"mediaType\":\"application/vnd.oci.image.config.v1+json\","
        "\"digest\":\"" + cd + "\",\"size\":" + std::to_string(config.size()) +
        "},\"layers\":[]}";
    char digest[REG_ANY_DIGEST_SIZE] = {0};
    const std::string r = ref.empty() ? sha256_digest(body) : ref;
    EXPECT_EQ(reg_manifest_put(repo.c_str(), r.c_str(), body.data(), body.size(),
                               admintest::kOciManifest, digest),
              0)
        << reg_storage_last_error();
    return digest;
  }
  void run_admin(const std::vector<std::string> &args) {
    std::vector<std::string> full = args;
    full.insert(full.end(), {"--root", root()});
    ChildResult r = admin(full);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  TempDir dir_;
};

// Each change of the blob area, and the figures right after it.
TEST_F(Counters, EveryChangeLeavesExactFigures) {
  EXPECT_EQ(blobs(), Fig(0, 0));
  std::string a, b;
  struct Step {
    const char *what;
    std::function<void()> change;
    Fig want;
  } steps[] = {
      {"a first push", [&] { a = push("app", "aaaa"); }, {1, 4}},
      {"the same bytes pushed again elsewhere", [&] { push("other", "aaaa"); }, {1, 4}},
      {"a mount", [&] { ASSERT_EQ(reg_repo_blob_link("third", a.c_str()), 0); }, {1, 4}},
      {"a second blob", [&] { b = push("app", "bbbbbbb"); }, {2, 11}},
      {"a delete of the blob file", [&] { ASSERT_EQ(reg_blob_delete(a.c_str()), 0); }, {1, 7}},
      {"gc removes an unlinked blob",
       [&] {
         ASSERT_EQ(reg_repo_blob_unlink("app", b.c_str()), 0);
         const std::string blob = root() + "/" + testsupport::blob_rel(b);
         struct timespec t[2];
         clock_gettime(CLOCK_REALTIME, &t[0]);
         t[0].tv_sec -= 7200;
         t[1] = t[0];
         ASSERT_EQ(utimensat(AT_FDCWD, blob.c_str(), t, 0), 0);
         ChildResult r = admin({"gc", "--root", root(), "--grace", "1h"});
         ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
       },
       {0, 0}},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    EXPECT_EQ(blobs(), s.want);
  }
  ChildResult r = admin({"fsck", "--root", root()});
  EXPECT_EQ(r.exit_code, 0) << r.out;
}

// Processes pushing at once, some of the same bytes: the figures equal a
// count of the blob area.
TEST_F(Counters, ConcurrentPushesGiveExactTotals) {
  blobs();  // counted from here on
  admintest::in_processes(8, root(), [](int p) {
    for (int i = 0; i < 25; i++) {
      const std::string data = i < 5 ? "shared " + std::to_string(i)
                                     : "own " + std::to_string(p) + " " + std::to_string(i);
      char id[REG_UUID_SIZE] = {0}, digest[REG_ANY_DIGEST_SIZE] = {0};
      if (reg_upload_start("app", id) != 0 ||
          reg_blob_append_chunk(id, data.data(), data.size()) != 0 ||
          reg_upload_finish("app", id, sha256_digest(data).c_str(), digest) != 0)
        return 1;
    }
    return 0;
  });
  int64_t bytes = 0;
  for (int i = 0; i < 5; i++) bytes += static_cast<int64_t>(("shared " + std::to_string(i)).size());
  for (int p = 0; p < 8; p++)
    for (int i = 5; i < 25; i++)
      bytes += static_cast<int64_t>(("own " + std::to_string(p) + " " + std::to_string(i)).size());
  EXPECT_EQ(blobs(), Fig(5 + 8 * 20, bytes));
}

// A blob published without its count (as a crash between the two leaves
// it): fsck reports the shard, --repair counts it again.
TEST_F(Counters, FsckFindsAndRepairsAMissedChange) {
  push("app", "counted");
  blobs();
  const std::string missed = sha256_digest("missed");
  const std::string rel = testsupport::blob_rel(missed);
  testsupport::make_dirs(root() + "/" + rel.substr(0, rel.rfind('/')));
  testsupport::write_all(root() + "/" + rel, "missed");
  EXPECT_EQ(blobs(), Fig(1, 7));
  ChildResult r = admin({"fsck", "--root", root()});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("fault counters: the blob figures of 1 shards differ"), std::string::npos)
      << r.out;
  r = admin({"fsck", "--repair", "--root", root()});
  EXPECT_NE(r.out.find("repaired counters: counted again"), std::string::npos) << r.out;
  EXPECT_EQ(blobs(), Fig(2, 13));
  EXPECT_EQ(admin({"fsck", "--root", root()}).exit_code, 0);
}

// Each change of tags, manifests and repositories, by the endpoints'
// operations and by the administration jobs, and the figures right after
// it, which also equal a fresh count of the repositories.
TEST_F(Counters, EveryRepositoryChangeLeavesExactFigures) {
  EXPECT_EQ(repos(), Repos(0, 0, 0));  // counted from here on
  std::string m1, m2, m3, m4, loose;
  const std::string rules = root() + "/../rules-" + std::to_string(getpid());
  struct Step {
    const char *what;
    std::function<void()> change;
    Repos want;
  } steps[] = {
      {"a first tag", [&] { m1 = image("app", "v1", 1); }, {1, 1, 1}},
      {"the same manifest under a second tag",
       [&] {
         char ct[128] = {0}, d[REG_ANY_DIGEST_SIZE] = {0};
         const char *got = reg_manifest_get("app", "v1", ct, d);
         ASSERT_NE(got, nullptr);
         const std::string copy = got;
         ASSERT_EQ(reg_manifest_put("app", "latest", copy.data(), copy.size(), ct, d), 0);
       },
       {1, 2, 1}},
      {"a tag moved to a new manifest", [&] { m2 = image("app", "latest", 2); }, {1, 2, 2}},
      {"the same push again", [&] { image("app", "latest", 2); }, {1, 2, 2}},
      {"a tag deleted: its manifest goes with its last tag",
       [&] { ASSERT_EQ(reg_manifest_delete("app", "v1"), 0) << reg_storage_last_error(); },
       {1, 1, 1}},
      {"a new repository by digest", [&] { m3 = image("other", "", 3); }, {2, 1, 2}},
      {"a manifest under two tags", [&] {
         m4 = image("app", "a", 4);
         image("app", "b", 4);
       }, {2, 3, 3}},
      {"a manifest deleted by digest takes its tags",
       [&] { ASSERT_EQ(reg_manifest_delete_all("app", m4.c_str()), 0); },
       {2, 1, 2}},
      {"an untagged manifest deleted by digest",
       [&] { ASSERT_EQ(reg_manifest_delete("other", m3.c_str()), 0); },
       {2, 1, 1}},
      {"an emptied repository removed",
       [&] { ASSERT_EQ(reg_repository_remove_if_empty("other"), 0); },
       {1, 1, 1}},
      {"a manifest no index names removed, as cache-prune does",
       [&] {
         loose = image("app", "", 5);
         char parent[REG_ANY_DIGEST_SIZE] = {0};
         ASSERT_EQ(reg_manifest_delete_unindexed("app", loose.c_str(), parent), 0);
       },
       {1, 1, 1}},
      {"delete-repository", [&] { run_admin({"delete-repository", "app", "--force"}); },
       {0, 0, 0}},
      {"retain empties a repository",
       [&] {
         image("solo", "x", 6);
         image("keep", "y", 7);
         testsupport::write_all(rules, "solo never-keep *\n");
         run_admin({"retain", "--rules", rules});
       },
       {1, 1, 1}},
      {"gc --untagged removes an untagged manifest",
       [&] {
         image("keep", "", 8);
         for (const auto &e : std::filesystem::recursive_directory_iterator(root()))
           admintest::set_age(e.path().string(), 7200);
         run_admin({"gc", "--grace", "1h", "--untagged"});
       },
       {1, 1, 1}},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    EXPECT_EQ(repos(), s.want);
    EXPECT_EQ(walked(), s.want);
  }
  std::filesystem::remove(rules);
  ChildResult r = admin({"fsck", "--root", root()});
  EXPECT_EQ(r.exit_code, 0) << r.out;
}

// Processes storing and removing tags and manifests at once, in repositories
// of their own and shared ones: the figures equal a fresh count.
TEST_F(Counters, ConcurrentManifestChangesGiveExactTotals) {
  repos();  // counted from here on
  admintest::in_processes(6, root(), [&](int p) {
    for (int i = 0; i < 12; i++) {
      const std::string repo = i % 2 == 0 ? "shared/r" + std::to_string(i % 3)
                                          : "own/p" + std::to_string(p) + "-" + std::to_string(i);
      const std::string tag = "t" + std::to_string(i % 4);
      image(repo, tag, p * 100 + i);
      if (i % 3 == 0) reg_manifest_delete(repo.c_str(), tag.c_str());
      if (i % 5 == 0) reg_repository_remove_if_empty(repo.c_str());
    }
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  const Repos kept = repos();
  EXPECT_GT(std::get<0>(kept), 0);
  EXPECT_EQ(kept, walked());
}

// A tag link and a repository written behind the store's back (as a crash
// between a change and its count leaves them): fsck reports the shards,
// --repair counts them again.
TEST_F(Counters, FsckFindsAndRepairsMissedRepositoryChanges) {
  const std::string m = image("app", "v1", 1);
  EXPECT_EQ(repos(), Repos(1, 1, 1));
  testsupport::make_dirs(root() + "/repositories/app/_manifests/tags/v2/current");
  testsupport::write_all(root() + "/repositories/app/_manifests/tags/v2/current/link", m);
  testsupport::make_dirs(root() + "/repositories/ghost/_manifests");
  EXPECT_EQ(repos(), Repos(1, 1, 1));
  ChildResult r = admin({"fsck", "--root", root()});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("fault counters: the repository figures of "), std::string::npos) << r.out;
  r = admin({"fsck", "--repair", "--root", root()});
  EXPECT_NE(r.out.find("repaired counters: counted again"), std::string::npos) << r.out;
  // fsck --repair may also take away the empty area it found: the figures
  // are those of the repositories as it left them.
  const Repos after = repos();
  EXPECT_EQ(std::get<1>(after), 2);
  EXPECT_EQ(after, walked());
  EXPECT_EQ(admin({"fsck", "--root", root()}).exit_code, 0);
}

}  // namespace
