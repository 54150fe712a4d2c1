// The seam's flushes, locks and file identity, and the test hooks that fail
// calls by kind and record flushes and renames.
#include <errno.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform.h"
#include "support.h"

using testsupport::exists;
using testsupport::read_all;
using testsupport::TempDir;
using testsupport::write_all;

namespace {

unsigned long long ino(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

class SyncLockTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int k = 0; k < PLAT_FAIL_KINDS; k++) plat_test_fail_kind(static_cast<plat_fail_kind>(k), 0, 0);
    plat_test_record(nullptr, 0);
  }
  TempDir tmp;
};

TEST_F(SyncLockTest, WriteFlushAndCloseDeliverTheBytes) {
  FILE *f = plat_fopen(tmp.sub("f").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(plat_fwrite("hello", 5, f), 5u);
  EXPECT_EQ(plat_fwrite("", 0, f), 0u);
  EXPECT_EQ(plat_fsync_file(f), 0);
  EXPECT_EQ(read_all(tmp.sub("f")), "hello");  // flushed out of the stream's buffer
  EXPECT_EQ(plat_fclose(f), 0);
  EXPECT_EQ(plat_fsync_dir(tmp.path().c_str()), 0);

  // A stream open for reading only can be flushed too.
  FILE *r = plat_fopen(tmp.sub("f").c_str(), "rb");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(plat_fsync_file(r), 0);
  fclose(r);

  errno = 0;
  EXPECT_EQ(plat_fsync_dir(tmp.sub("none").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(plat_fsync_file(nullptr), -1);
  EXPECT_EQ(plat_fclose(nullptr), -1);
}

TEST_F(SyncLockTest, FailKindFailsTheNthCallOfThatKindOnce) {
  struct Case {
    const char *what;
    plat_fail_kind kind;
    // One call of the kind on the open stream `f` of file `path`; 0 or -1.
    std::function<int(FILE *f, const std::string &dir)> call;
    const char *content_after_failure;  // of the file, after the failed call and a close
  };
  const std::vector<Case> cases = {
      {"write writes half", PLAT_FAIL_WRITE,
       [](FILE *f, const std::string &) { return plat_fwrite("abcdef", 6, f) == 6 ? 0 : -1; },
       "abc"},
      {"flush", PLAT_FAIL_FLUSH,
       [](FILE *f, const std::string &) {
         plat_fwrite("xy", 2, f);
         return plat_fsync_file(f);
       },
       "xy"},
      {"file sync", PLAT_FAIL_SYNC, [](FILE *f, const std::string &) { return plat_fsync_file(f); },
       ""},
      {"directory sync", PLAT_FAIL_SYNC,
       [](FILE *, const std::string &dir) { return plat_fsync_dir(dir.c_str()); }, ""},
      {"lock", PLAT_FAIL_LOCK, [](FILE *f, const std::string &) {
         int rc = plat_lock(f);
         if (rc == 0) plat_unlock(f);
         return rc;
       },
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    FILE *f = plat_fopen(t.sub("f").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // The first call of the kind goes through, the second fails, the third
    // goes through again; other kinds are not counted.
    plat_test_fail_kind(c.kind, 2, ENOSPC);
    EXPECT_EQ(c.call(f, t.path()), 0);
    EXPECT_EQ(plat_mkdir(t.sub("d").c_str()), 0);
    errno = 0;
    EXPECT_EQ(c.call(f, t.path()), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(plat_test_fail_armed(), 0);
    EXPECT_EQ(plat_fclose(f), 0);
    if (c.kind == PLAT_FAIL_WRITE) {
      EXPECT_EQ(read_all(t.sub("f")), std::string("abcdef") + c.content_after_failure);
    }
  }

  // An injected close failure still closes the stream and flushes it.
  FILE *f = plat_fopen(tmp.sub("c").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  plat_fwrite("kept", 4, f);
  plat_test_fail_kind(PLAT_FAIL_CLOSE, 1, EIO);
  errno = 0;
  EXPECT_EQ(plat_fclose(f), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(read_all(tmp.sub("c")), "kept");

  // plat_test_fail_nth is the mutating kind's counter.
  plat_test_fail_nth(1, EACCES);
  EXPECT_EQ(plat_test_fail_armed(), 1);
  plat_test_fail_kind(PLAT_FAIL_MUTATE, 0, 0);
  EXPECT_EQ(plat_test_fail_armed(), 0);
  EXPECT_EQ(plat_mkdir(tmp.sub("m").c_str()), 0);
}

TEST_F(SyncLockTest, ALockExcludesOtherProcessesUntilReleased) {
  write_all(tmp.sub("f"), "");
  FILE *mine = plat_fopen(tmp.sub("f").c_str(), "rb");
  ASSERT_NE(mine, nullptr);
  ASSERT_EQ(plat_lock(mine), 0);
  pid_t kid = fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    // Waits for the parent's lock, then leaves its mark.
    FILE *f = plat_fopen(tmp.sub("f").c_str(), "ab");
    if (f == nullptr || plat_lock(f) != 0) _exit(1);
    fputs("child", f);
    fclose(f);
    _exit(0);
  }
  struct timespec ts = {0, 200 * 1000 * 1000};
  nanosleep(&ts, nullptr);
  EXPECT_EQ(read_all(tmp.sub("f")), "") << "the child did not wait for the lock";
  ASSERT_EQ(plat_unlock(mine), 0);
  int status = 0;
  ASSERT_EQ(waitpid(kid, &status, 0), kid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_all(tmp.sub("f")), "child");
  fclose(mine);
  EXPECT_EQ(plat_lock(nullptr), -1);
}

TEST_F(SyncLockTest, SameFileTellsWhetherThePathStillNamesTheOpenFile) {
  write_all(tmp.sub("a"), "a");
  FILE *f = plat_fopen(tmp.sub("a").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(plat_same_file(f, tmp.sub("a").c_str()), 1);
  ASSERT_EQ(rename(tmp.sub("a").c_str(), tmp.sub("b").c_str()), 0);
  EXPECT_EQ(plat_same_file(f, tmp.sub("a").c_str()), 0);  // renamed away
  EXPECT_EQ(plat_same_file(f, tmp.sub("b").c_str()), 1);
  write_all(tmp.sub("a"), "new file, same name");
  EXPECT_EQ(plat_same_file(f, tmp.sub("a").c_str()), 0);
  ASSERT_EQ(unlink(tmp.sub("b").c_str()), 0);
  EXPECT_EQ(plat_same_file(f, tmp.sub("b").c_str()), 0);  // no name at all
  fclose(f);
  EXPECT_EQ(plat_same_file(nullptr, tmp.sub("a").c_str()), -1);
}

TEST_F(SyncLockTest, TheRecordListsSyncsAndRenamesInOrder) {
  std::vector<char> buf(4096);
  plat_test_record(buf.data(), buf.size());
  FILE *f = plat_fopen(tmp.sub("t").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  plat_fwrite("x", 1, f);
  ASSERT_EQ(plat_fsync_file(f), 0);
  fclose(f);
  const unsigned long long n = ino(tmp.sub("t"));
  ASSERT_EQ(plat_rename_replace(tmp.sub("t").c_str(), tmp.sub("u").c_str()), 0);
  ASSERT_EQ(plat_rename_noreplace(tmp.sub("u").c_str(), tmp.sub("v").c_str()), 0);
  const std::string backslashed = tmp.path() + "\\.";
  ASSERT_EQ(plat_fsync_dir(backslashed.c_str()), 0);
  // Failed calls are not recorded.
  EXPECT_EQ(plat_rename_noreplace(tmp.sub("u").c_str(), tmp.sub("w").c_str()), -1);
  plat_test_record(nullptr, 0);
  ASSERT_EQ(plat_fsync_dir(tmp.path().c_str()), 0);  // no longer recorded

  const std::string id = std::to_string(n);
  EXPECT_EQ(std::string(buf.data()), "sync " + id + "\nrename " + id + " " + tmp.sub("u") +
                                         "\nrename " + id + " " + tmp.sub("v") + "\ndirsync " +
                                         tmp.path() + "/.\n");

  // Lines that do not fit are dropped; the record stays terminated.
  char small[12];
  plat_test_record(small, sizeof small);
  ASSERT_EQ(plat_fsync_dir(tmp.path().c_str()), 0);
  plat_test_record(nullptr, 0);
  EXPECT_EQ(std::string(small), "");
}

}  // namespace
