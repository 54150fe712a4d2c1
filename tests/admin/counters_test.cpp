// The blob figures come from counters the store keeps as it changes: after
// every change the figures are exact, with many processes pushing at once
// too; a change the counters missed (a crash between a publish and its
// count) is reported by fsck and counted again by --repair.
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>

#include <functional>
#include <string>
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
  std::vector<pid_t> kids;
  for (int p = 0; p < 8; p++) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (reg_storage_init(root().c_str()) != 0) _exit(3);
      for (int i = 0; i < 25; i++) {
        const std::string data = i < 5 ? "shared " + std::to_string(i)
                                       : "own " + std::to_string(p) + " " + std::to_string(i);
        char id[REG_UUID_SIZE] = {0}, digest[REG_ANY_DIGEST_SIZE] = {0};
        if (reg_upload_start("app", id) != 0 ||
            reg_blob_append_chunk(id, data.data(), data.size()) != 0 ||
            reg_upload_finish("app", id, sha256_digest(data).c_str(), digest) != 0)
          _exit(1);
      }
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int status = 0;
    waitpid(k, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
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

}  // namespace
