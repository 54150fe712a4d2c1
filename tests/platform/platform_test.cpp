// The operating-system seam: separators, renames with and without replacing,
// directory creation and enumeration, exclusive create, and the test hook
// that fails the n-th mutating call.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform.h"
#include "support.h"

using testsupport::exists;
using testsupport::is_dir;
using testsupport::read_all;
using testsupport::TempDir;
using testsupport::write_all;

namespace {

// The same path with every slash turned into a backslash.
std::string backslashed(std::string p) {
  // Every '/' becomes '\\', so a slash path like "/t/a" is handed to the plat_* calls as "\\t\\a",
  // testing that they read backslashes as separators.
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

// Every entry plat_dir_* delivers, by name, with its directory flag.
std::map<std::string, int> enumerate(const std::string &path) {
  // Keyed by name, so the order plat_dir_next delivers entries in does not matter when the map is
  // compared with an expected one.
  std::map<std::string, int> out;
  plat_dir *d = plat_dir_open(path.c_str());
  // A directory that will not open gives an empty map, so a comparison with a non-empty
  // expectation fails instead of crashing.
  if (d == nullptr) return out;
  char name[PLAT_NAME_MAX];
  int flag = -1;
  while (plat_dir_next(d, name, sizeof name, &flag) == 1) out[name] = flag;
  plat_dir_close(d);
  return out;
}

class PlatformTest : public ::testing::Test {
 protected:
  // Disarms the fail-nth hook after every test, so a failure a test armed but never used cannot
  // hit the next test's calls.
  void TearDown() override { plat_test_fail_nth(0, 0); }
  // A fresh scratch directory per test; every path below comes from it through sub() or path().
  TempDir tmp;
};

TEST_F(PlatformTest, BackslashPathsNameTheSameFilesAsSlashPaths) {
  const std::string dir = backslashed(tmp.sub("a"));
  // Created through the backslash form, then checked through the slash form, so both must name the
  // same directory.
  ASSERT_EQ(plat_mkdir(dir.c_str()), 0);
  ASSERT_TRUE(is_dir(tmp.sub("a")));

  const std::string file = dir + "\\f.bin";
  FILE *f = plat_fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite("12345", 1, 5, f), 5u);
  fclose(f);
  EXPECT_EQ(read_all(tmp.sub("a/f.bin")), "12345");

  int d = -1;
  int64_t size = -1;
  ASSERT_EQ(plat_attr(file.c_str(), &d, &size), 0);
  EXPECT_EQ(d, 0);
  EXPECT_EQ(size, 5);
  // A null size pointer is accepted; only the directory flag is asked for here.
  ASSERT_EQ(plat_attr(dir.c_str(), &d, nullptr), 0);
  EXPECT_EQ(d, 1);

  // Mixed separators and a doubled separator still name the same file.
  const std::string mixed = tmp.path() + "/a\\\\f.bin";
  EXPECT_EQ(plat_attr(mixed.c_str(), nullptr, &size), 0);
  EXPECT_EQ(enumerate(dir).count("f.bin"), 1u);

  const std::string moved = dir + "\\g.bin";
  ASSERT_EQ(plat_rename_noreplace(file.c_str(), moved.c_str()), 0);
  EXPECT_EQ(read_all(tmp.sub("a/g.bin")), "12345");
  ASSERT_EQ(plat_remove(moved.c_str()), 0);
  ASSERT_EQ(plat_rmdir(dir.c_str()), 0);
  EXPECT_FALSE(exists(tmp.sub("a")));
}

TEST_F(PlatformTest, AbsentPathsAndTooLongPathsFailWithErrno) {
  errno = 0;
  EXPECT_EQ(plat_attr(tmp.sub("none").c_str(), nullptr, nullptr), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(plat_dir_open(tmp.sub("none").c_str()), nullptr);
  write_all(tmp.sub("file"), "x");
  EXPECT_EQ(plat_dir_open(tmp.sub("file").c_str()), nullptr);

  // A path of exactly PLAT_PATH_MAX characters is already refused with ENAMETOOLONG, before any
  // file system call.
  const std::string long_path(PLAT_PATH_MAX, 'a');
  errno = 0;
  EXPECT_EQ(plat_mkdir(long_path.c_str()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(plat_fopen(long_path.c_str(), "rb"), nullptr);
  // A null path gives -1 rather than a crash.
  EXPECT_EQ(plat_attr(nullptr, nullptr, nullptr), -1);
}

TEST_F(PlatformTest, RenameNoReplaceRefusesAnExistingTargetAndKeepsIt) {
  write_all(tmp.sub("from"), "new bytes");
  write_all(tmp.sub("to"), "stored bytes");
  errno = 0;
  EXPECT_EQ(plat_rename_noreplace(tmp.sub("from").c_str(), tmp.sub("to").c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  // After the refused rename both files keep their own bytes, so nothing was moved or truncated.
  EXPECT_EQ(read_all(tmp.sub("to")), "stored bytes");
  EXPECT_EQ(read_all(tmp.sub("from")), "new bytes");

  // An absent target is simply taken.
  ASSERT_EQ(plat_rename_noreplace(tmp.sub("from").c_str(), tmp.sub("free").c_str()), 0);
  EXPECT_FALSE(exists(tmp.sub("from")));
  EXPECT_EQ(read_all(tmp.sub("free")), "new bytes");

  // An absent source fails without creating the target.
  EXPECT_EQ(plat_rename_noreplace(tmp.sub("from").c_str(), tmp.sub("other").c_str()), -1);
  EXPECT_FALSE(exists(tmp.sub("other")));
}

TEST_F(PlatformTest, RenameReplaceReplacesAnExistingTarget) {
  write_all(tmp.sub("from"), "new");
  write_all(tmp.sub("to"), "old and longer");
  ASSERT_EQ(plat_rename_replace(tmp.sub("from").c_str(), tmp.sub("to").c_str()), 0);
  EXPECT_FALSE(exists(tmp.sub("from")));
  // The target held the longer "old and longer", so reading back exactly "new" shows it was
  // replaced, not overwritten in place; an in-place write would leave "new and longer".
  EXPECT_EQ(read_all(tmp.sub("to")), "new");
}

TEST_F(PlatformTest, MkdirReportsEexistForAnyExistingEntry) {
  ASSERT_EQ(plat_mkdir(tmp.sub("d").c_str()), 0);
  errno = 0;
  EXPECT_EQ(plat_mkdir(tmp.sub("d").c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  write_all(tmp.sub("f"), "x");
  errno = 0;
  // A plain file in the way also gives EEXIST, not only an existing directory.
  EXPECT_EQ(plat_mkdir(tmp.sub("f").c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  errno = 0;
  // No parents are created: a missing parent gives ENOENT.
  EXPECT_EQ(plat_mkdir(tmp.sub("no/parent").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(PlatformTest, RemoveAndRmdirKeepToTheirKind) {
  ASSERT_EQ(plat_mkdir(tmp.sub("d").c_str()), 0);
  write_all(tmp.sub("d/f"), "x");
  EXPECT_EQ(plat_remove(tmp.sub("d").c_str()), -1);  // never a directory
  EXPECT_EQ(plat_rmdir(tmp.sub("d").c_str()), -1);   // not empty
  EXPECT_TRUE(exists(tmp.sub("d/f")));
  ASSERT_EQ(plat_remove(tmp.sub("d/f").c_str()), 0);
  ASSERT_EQ(plat_rmdir(tmp.sub("d").c_str()), 0);
  EXPECT_FALSE(exists(tmp.sub("d")));
}

TEST_F(PlatformTest, ExclusiveCreateNeverTouchesAnExistingFile) {
  write_all(tmp.sub("f"), "keep");
  errno = 0;
  // "wbx" means exclusive create: an existing file makes the open fail and its bytes stay as they
  // were.
  EXPECT_EQ(plat_fopen(tmp.sub("f").c_str(), "wbx"), nullptr);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read_all(tmp.sub("f")), "keep");

  FILE *f = plat_fopen(tmp.sub("g").c_str(), "wbx");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_TRUE(exists(tmp.sub("g")));
}

TEST_F(PlatformTest, EnumerationFlagsDirectoriesAndNeverFollowsLinks) {
  ASSERT_EQ(plat_mkdir(tmp.sub("sub").c_str()), 0);
  write_all(tmp.sub("file"), "x");
  ASSERT_EQ(symlink(tmp.sub("sub").c_str(), tmp.sub("link-to-dir").c_str()), 0);
  ASSERT_EQ(symlink(tmp.sub("file").c_str(), tmp.sub("link-to-file").c_str()), 0);
  ASSERT_EQ(symlink(tmp.sub("gone").c_str(), tmp.sub("dangling").c_str()), 0);

  // Each link, even one to a directory or to nothing, carries flag 0: the flag describes the entry
  // itself, not its target. "." and ".." are delivered as well.
  const std::map<std::string, int> want = {
      {".", 1},    {"..", 1},           {"sub", 1},          {"file", 0},
      {"dangling", 0}, {"link-to-dir", 0}, {"link-to-file", 0},
  };
  EXPECT_EQ(enumerate(backslashed(tmp.path())), want);
  // Closing a null handle must do nothing.
  plat_dir_close(nullptr);
}

TEST_F(PlatformTest, EnumerationCutsLongNamesToTheBuffer) {
  write_all(tmp.sub("abcdefgh"), "x");
  plat_dir *d = plat_dir_open(tmp.path().c_str());
  ASSERT_NE(d, nullptr);
  // Four bytes hold three characters and the NUL, so "abcdefgh" is delivered cut to "abc" and
  // enumeration goes on past it.
  char name[4];
  int flag = 0;
  bool seen = false;
  while (plat_dir_next(d, name, sizeof name, &flag) == 1) seen |= std::string(name) == "abc";
  plat_dir_close(d);
  EXPECT_TRUE(seen);
}

TEST_F(PlatformTest, FilesBelowTheNamedRootAreNeverOpenedThroughALink) {
  // A link in the store's place of a file, to a file outside it: no mode
  // reads, writes, appends or truncates through it; outside the root and
  // once the root is no longer named, links are followed as fopen does.
  const std::string store = tmp.sub("store"), outside = tmp.sub("outside");
  ASSERT_EQ(plat_mkdir(store.c_str()), 0);
  write_all(outside, "secret");
  write_all(store + "/file", "own");
  ASSERT_EQ(symlink(outside.c_str(), (store + "/link").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), tmp.sub("link-beside").c_str()), 0);
  // Arms link refusal for every path below this root; the trailing slash is part of the root
  // given.
  plat_nofollow_below((store + "/").c_str());
  for (const char *mode : {"rb", "r+b", "ab", "wb", "wbx"}) {
    SCOPED_TRACE(mode);
    errno = 0;
    // The backslash spelling must still be recognised as lying below the slash-named root.
    EXPECT_EQ(plat_fopen((store + "\\link").c_str(), mode), nullptr);
    // An exclusive create fails on the existing link entry with EEXIST before any following; every
    // other mode refuses the link itself with ELOOP.
    EXPECT_EQ(errno, std::string(mode) == "wbx" ? EEXIST : ELOOP);
  }
  EXPECT_EQ(read_all(outside), "secret");
  FILE *f = plat_fopen((store + "\\file").c_str(), "ab");
  ASSERT_NE(f, nullptr);
  EXPECT_GE(fputs("+more", f), 0);
  fclose(f);
  EXPECT_EQ(read_all(store + "/file"), "own+more");
  f = plat_fopen((store + "/new").c_str(), "wbx");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(plat_fopen((store + "/new").c_str(), "wbx"), nullptr);
  EXPECT_EQ(errno, EEXIST);
  // The link beside the store is followed while the root is still armed; the store's own link is
  // followed only after plat_nofollow_below(nullptr) disarms it.
  for (const std::string &followed : {tmp.sub("link-beside"), store + "/link"}) {
    if (followed == store + "/link") plat_nofollow_below(nullptr);
    f = plat_fopen(followed.c_str(), "rb");
    ASSERT_NE(f, nullptr) << followed;
    fclose(f);
  }
}

TEST_F(PlatformTest, FailNthFailsExactlyTheNthMutatingCallOnce) {
  // Reads do not count; the armed failure hits the third mutating call only.
  write_all(tmp.sub("src"), "data");
  // Arms a failure for the third mutating call: the attribute read and the read-only open below do
  // not count, the two mkdir calls are the first and second, and the rename is the third.
  plat_test_fail_nth(3, EIO);
  EXPECT_EQ(plat_attr(tmp.sub("src").c_str(), nullptr, nullptr), 0);
  FILE *r = plat_fopen(tmp.sub("src").c_str(), "rb");
  ASSERT_NE(r, nullptr);
  fclose(r);
  EXPECT_EQ(plat_mkdir(tmp.sub("one").c_str()), 0);
  EXPECT_EQ(plat_mkdir(tmp.sub("two").c_str()), 0);
  errno = 0;
  EXPECT_EQ(plat_rename_noreplace(tmp.sub("src").c_str(), tmp.sub("dst").c_str()), -1);
  EXPECT_EQ(errno, EIO);
  // The failed rename left the source in place and made no target.
  EXPECT_TRUE(exists(tmp.sub("src")));
  EXPECT_FALSE(exists(tmp.sub("dst")));
  // The hook fires once: the same rename now succeeds.
  EXPECT_EQ(plat_rename_noreplace(tmp.sub("src").c_str(), tmp.sub("dst").c_str()), 0);
}

TEST_F(PlatformTest, FailNthCoversEveryMutatingCall) {
  struct Case {
    const char *what;
    int (*call)(const TempDir &);
    // Names the entry the failed call would have removed or moved; null for calls that only
    // create.
    const char *must_still_exist;  // what the failed call would have changed
  };
  static const Case cases[] = {
      {"mkdir", [](const TempDir &t) { return plat_mkdir(t.sub("newdir").c_str()); }, nullptr},
      {"rmdir", [](const TempDir &t) { return plat_rmdir(t.sub("dir").c_str()); }, "dir"},
      {"remove", [](const TempDir &t) { return plat_remove(t.sub("file").c_str()); }, "file"},
      {"rename_noreplace",
       [](const TempDir &t) {
         return plat_rename_noreplace(t.sub("file").c_str(), t.sub("moved").c_str());
       },
       "file"},
      {"rename_replace",
       [](const TempDir &t) {
         return plat_rename_replace(t.sub("file").c_str(), t.sub("moved").c_str());
       },
       "file"},
      {"fopen wb",
       [](const TempDir &t) {
         FILE *f = plat_fopen(t.sub("file").c_str(), "wb");
         if (f) fclose(f);
         return f ? 0 : -1;
       },
       "file"},
      {"fopen ab",
       [](const TempDir &t) {
         FILE *f = plat_fopen(t.sub("new").c_str(), "ab");
         if (f) fclose(f);
         return f ? 0 : -1;
       },
       nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    ASSERT_EQ(mkdir(t.sub("dir").c_str(), 0777), 0);
    write_all(t.sub("file"), "content");
    // Fails the very first mutating call, which is the one under test, since the setup above uses
    // mkdir and write_all directly rather than plat_* calls.
    plat_test_fail_nth(1, EACCES);
    errno = 0;
    EXPECT_EQ(c.call(t), -1);
    EXPECT_EQ(errno, EACCES);
    if (c.must_still_exist) {
      EXPECT_TRUE(exists(t.sub(c.must_still_exist)));
    }
    // The file keeps its content in every case, including "fopen wb", which would have truncated
    // it had it gone through.
    EXPECT_EQ(read_all(t.sub("file")), "content");
    // Neither of the creating calls left anything behind.
    EXPECT_FALSE(exists(t.sub("newdir")));
    EXPECT_FALSE(exists(t.sub("new")));
    // Once only: the same call now goes through.
    EXPECT_EQ(c.call(t), 0);
  }
}

TEST_F(PlatformTest, FailNthZeroDisarms) {
  plat_test_fail_nth(1, EIO);
  plat_test_fail_nth(0, 0);
  EXPECT_EQ(plat_mkdir(tmp.sub("d").c_str()), 0);
}

TEST_F(PlatformTest, FileLengthTimeRandomAndPid) {
  write_all(tmp.sub("f"), std::string(70000, 'z'));
  FILE *f = plat_fopen(tmp.sub("f").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char c;
  ASSERT_EQ(fread(&c, 1, 1, f), 1u);
  EXPECT_EQ(plat_file_length(f), 70000);
  // plat_file_length reports the full length without moving the read position, which stays just
  // past the one byte read.
  EXPECT_EQ(ftell(f), 1);  // position kept
  fclose(f);
  // A null stream gives -1.
  EXPECT_EQ(plat_file_length(nullptr), -1);

  EXPECT_GT(plat_time(), 1600000000);  // after 2020
  unsigned char a[32] = {0}, b[32] = {0};
  ASSERT_EQ(plat_random(a, sizeof a), 0);
  ASSERT_EQ(plat_random(b, sizeof b), 0);
  // Two 32-byte draws must differ; equal buffers would mean plat_random filled nothing or repeated
  // itself.
  EXPECT_NE(std::string(reinterpret_cast<char *>(a), 32),
            std::string(reinterpret_cast<char *>(b), 32));
  // plat_pid must agree with getpid for the running process.
  EXPECT_EQ(plat_pid(), static_cast<unsigned long>(getpid()));
}

}  // namespace
