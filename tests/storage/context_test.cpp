// Storage bring-up and the file helpers beneath every storage operation:
// root shapes and limits, re-initialisation, the storage's config.json, the
// last-error text, and the helpers' edge cases, checked on disk from outside.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform.h"
#include "storage_fixture.h"
#include "storage_internal.h"
#include "support.h"

using testsupport::exists;
using testsupport::is_dir;
using testsupport::list_names;
using testsupport::make_dirs;
using testsupport::read_all;
using testsupport::TempDir;
using testsupport::write_all;

namespace {

using storagetest::last_error;
using storagetest::mkdir_calls;
using storagetest::mkdir_levels;

// The exact bytes init writes to config.json when the file is absent (110 bytes, as checked
// below).
constexpr char kConfigText[] =
    "{\n  \"schemaVersion\": 2,\n  \"title\": \"tolvaren-registry-storage\",\n"
    "  \"version\": \"1.0.0\",\n  \"maxUploadSize\": -1\n}\n";

// Runs the test body in another working directory and comes back.
class CwdGuard {
 public:
  // If getcwd fails, old_ stays empty and the destructor does not try to go back. A failed chdir
  // records a test failure but does not stop the test.
  explicit CwdGuard(const std::string &dir) {
    if (getcwd(old_, sizeof old_) == nullptr) old_[0] = '\0';
    if (chdir(dir.c_str()) != 0) ADD_FAILURE() << "chdir " << dir;
  }
  ~CwdGuard() {
    if (old_[0] != '\0' && chdir(old_) != 0) ADD_FAILURE() << "chdir back";
  }

 private:
  char old_[4096];
};

// `base` followed by slash-separated components of at most 200 characters,
// exactly `total` characters long.
std::string path_of_length(const std::string &base, size_t total) {
  // Appends "/" plus up to 200 'r' characters until the length is reached, keeping each component
  // within the usual per-name limit of file systems. Example: a 10-character base with total 15
  // gets "/rrrr". A base already at or beyond total is returned unchanged.
  std::string p = base;
  while (p.size() < total) {
    size_t room = total - p.size() - 1;  // after the slash
    // At total-1 characters, "/" plus one character would overshoot by one. Instead, the last
    // character becomes 'q' and one more 'q' is appended, making the length exactly total.
    if (room == 0) {                     // no room for a component: widen the last one
      p.back() = 'q';
      p += 'q';
      break;
    }
    p += '/';
    p += std::string(room > 200 ? 200 : room, 'r');
  }
  return p;
}

class StorageContextTest : public ::testing::Test {
 protected:
  // s_root and s_ready are globals, so every test disarms the failure injector and drops the
  // store. Otherwise one test's state would reach the next.
  void TearDown() override {
    plat_test_fail_nth(0, 0);
    reg_storage_cleanup();
  }
  TempDir tmp;
};

// ---- reg_storage_init --------------------------------------------------------

TEST_F(StorageContextTest, InitKeepsTheRootShapeAndDropsOneTrailingBackslash) {
  // Drive-style roots, relative to a working directory where "D:" is a
  // directory standing in for the drive.
  struct Case {
    const char *root;
    const char *stored;
  };
  // Exactly one trailing backslash is dropped. "D:\\reg\\\\" keeps one of its two, and a trailing
  // forward slash is never dropped.
  static const Case cases[] = {
      {"D:\\reg", "D:\\reg"},
      {"D:\\reg\\", "D:\\reg"},
      {"D:\\reg\\\\", "D:\\reg\\"},  // only the last backslash goes
      {"D:/reg/", "D:/reg/"},        // a forward slash stays
      {"D:/reg", "D:/reg"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.root);
    // The root is resolved from the working directory, so a "D:" directory inside a fresh temp dir
    // stands for the drive. Every root shape must build the same D:/reg tree there.
    TempDir t;
    make_dirs(t.sub("D:"));
    CwdGuard cwd(t.path());
    ASSERT_EQ(reg_storage_init(c.root), 0) << last_error();
    EXPECT_STREQ(regst::s_root, c.stored);
    EXPECT_EQ(regst::s_ready, 1);
    for (const char *d : {"D:/reg/blobs/sha256", "D:/reg/repositories", "D:/reg/uploads"})
      EXPECT_TRUE(is_dir(t.sub(d))) << d;
    EXPECT_EQ(read_all(t.sub("D:/reg/config.json")), kConfigText);
    // Nothing is created beside "D:" in the working directory.
    EXPECT_EQ(list_names(t.path()), std::vector<std::string>{"D:"});
  }
}

TEST_F(StorageContextTest, RootOf3499CharactersPassesAnd3500Fails) {
  // The root is built to exactly the limit, 3499 characters, and then one more for the failing
  // case.
  const std::string ok = path_of_length(tmp.sub("a"), 3499);
  ASSERT_EQ(ok.size(), 3499u);
  ASSERT_EQ(reg_storage_init(ok.c_str()), 0) << last_error();
  EXPECT_EQ(std::string(regst::s_root), ok);
  EXPECT_TRUE(is_dir(ok + "/blobs/sha256"));
  EXPECT_TRUE(exists(ok + "/config.json"));

  const std::string too_long = path_of_length(tmp.sub("b"), 3500);
  ASSERT_EQ(too_long.size(), 3500u);
  EXPECT_EQ(reg_storage_init(too_long.c_str()), -1);
  EXPECT_EQ(last_error(), "storage root dir too long (max 3499 chars)");
  // The over-long root is refused before anything is made on disk.
  EXPECT_FALSE(exists(tmp.sub("b")));
  // The ready store was dropped before the length test.
  EXPECT_EQ(regst::s_ready, 0);
  EXPECT_STREQ(regst::s_root, "");
}

// A null or empty root fails with the same text and leaves s_ready and s_root as they were,
// whether or not the store was ready.
TEST_F(StorageContextTest, NullOrEmptyRootChangesNothing) {
  ASSERT_EQ(reg_storage_init(tmp.path().c_str()), 0);
  for (const char *root : {static_cast<const char *>(nullptr), ""}) {
    EXPECT_EQ(reg_storage_init(root), -1);
    EXPECT_EQ(last_error(), "storage root dir is empty");
    EXPECT_EQ(regst::s_ready, 1);
    EXPECT_EQ(std::string(regst::s_root), tmp.path());
  }
  // Not ready: still nothing changes.
  reg_storage_cleanup();
  EXPECT_EQ(reg_storage_init(""), -1);
  EXPECT_EQ(regst::s_ready, 0);
  EXPECT_STREQ(regst::s_root, "");
}

// A second init switches the store to the new root without a cleanup in between. Cleanup can be
// repeated and always ends with an empty root.
TEST_F(StorageContextTest, ReinitMovesTheStoreToTheNewRoot) {
  ASSERT_EQ(reg_storage_init(tmp.sub("one").c_str()), 0);
  ASSERT_EQ(reg_storage_init(tmp.sub("two").c_str()), 0);
  EXPECT_EQ(std::string(regst::s_root), tmp.sub("two"));
  EXPECT_TRUE(is_dir(tmp.sub("two/uploads")));
  reg_storage_cleanup();
  reg_storage_cleanup();  // any number of times
  EXPECT_EQ(regst::s_ready, 0);
  EXPECT_STREQ(regst::s_root, "");
}

TEST_F(StorageContextTest, FailureWhileBuildingTheTreeLeavesRootSetAndNotReady) {
  const std::string root = tmp.sub("reg");
  // The root's parent is there: one creation makes the root. blobs is not
  // yet when blobs\sha256 is asked for: that creation fails and the walk
  // makes every level. repositories and uploads then take one each.
  const int root_calls = 1;
  // Each failure point below is the sum of the calls before it plus one: root, blobs,
  // repositories, uploads, then the config.json write. So plat_test_fail_nth's nth mutating call
  // lands on the first call of the step named in each case.
  const int blobs_calls = 1 + mkdir_levels(root + "\\blobs\\sha256");
  const int repos_calls = 1;
  const int uploads_calls = 1;
  struct Case {
    const char *what;
    std::function<void()> setup;
    std::string arg;  // the root handed to init
    std::string message;
    std::vector<std::string> made;  // below root, in place afterwards
    std::vector<std::string> not_made;
  };
  // In the first case the argument is root plus "\\sub", so the message names that path. With its
  // parent a file, nothing below root is made.
  const std::vector<Case> cases = {
      {"root's parent is a file", [&] { write_all(root, "x"); }, root + "\\sub",
       "mkdirs failed: " + root + "\\sub", {}, {}},
      {"root cannot be made", [&] { plat_test_fail_nth(root_calls, EACCES); }, root,
       "mkdirs failed: " + root, {}, {"blobs"}},
      {"blobs is a file",
       [&] {
         make_dirs(root);
         write_all(root + "/blobs", "x");
       },
       root, "mkdirs failed: " + root + "\\blobs\\sha256", {}, {"repositories"}},
      {"blobs\\sha256 cannot be made",
       [&] { plat_test_fail_nth(root_calls + blobs_calls, EACCES); }, root,
       "mkdirs failed: " + root + "\\blobs\\sha256", {"blobs"}, {"blobs/sha256", "repositories"}},
      {"repositories cannot be made",
       [&] { plat_test_fail_nth(root_calls + blobs_calls + repos_calls, EACCES); }, root,
       "mkdirs failed: " + root + "\\repositories", {"blobs/sha256"}, {"repositories", "uploads"}},
      {"uploads cannot be made",
       [&] { plat_test_fail_nth(root_calls + blobs_calls + repos_calls + uploads_calls, EACCES); },
       root, "mkdirs failed: " + root + "\\uploads", {"repositories"}, {"uploads", "config.json"}},
      {"config.json cannot be written",
       [&] {
         plat_test_fail_nth(root_calls + blobs_calls + repos_calls + uploads_calls + 1, EACCES);
       },
       root, "write config.json failed", {"uploads"}, {"config.json"}},
      {"config.json is a directory", [&] { make_dirs(root + "/config.json"); }, root,
       "write config.json failed", {"uploads", "config.json"}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::remove_tree(root);
    // Each case starts from a ready store at another root. This shows that a failed init leaves
    // the store not ready, with s_root set to the failed argument.
    ASSERT_EQ(reg_storage_init(tmp.sub("ready").c_str()), 0);
    c.setup();
    EXPECT_EQ(reg_storage_init(c.arg.c_str()), -1);
    // The injector is disarmed before the checks, so the test's own helpers cannot meet an unspent
    // failure.
    plat_test_fail_nth(0, 0);
    EXPECT_EQ(last_error(), c.message);
    EXPECT_EQ(regst::s_ready, 0);
    EXPECT_EQ(std::string(regst::s_root), c.arg);
    for (const auto &m : c.made) EXPECT_TRUE(exists(root + "/" + m)) << m;
    for (const auto &m : c.not_made) EXPECT_FALSE(exists(root + "/" + m)) << m;
  }
}

// The error text keeps at most 1023 characters. A mkdirs failure for a 3499-character root below a
// file produces a longer message, which is cut to that length. set_error formats like printf and
// cuts the same way.
TEST_F(StorageContextTest, LongFailureTextIsCutTo1023Characters) {
  write_all(tmp.sub("file"), "x");
  const std::string root = path_of_length(tmp.sub("file"), 3499);
  EXPECT_EQ(reg_storage_init(root.c_str()), -1);
  const std::string full = "mkdirs failed: " + root;
  EXPECT_EQ(last_error(), full.substr(0, 1023));

  const std::string text(2000, 'e');
  regst::set_error("%s", text.c_str());
  EXPECT_EQ(last_error(), text.substr(0, 1023));
  regst::set_error("short %d", 7);
  EXPECT_EQ(last_error(), "short 7");
}

// config.json is written only when it is absent. Existing contents, even empty or binary, are
// never replaced. Removing the file makes the next init write it again.
TEST_F(StorageContextTest, ConfigJsonIsWrittenOnceAndNeverRewritten) {
  ASSERT_EQ(reg_storage_init(tmp.path().c_str()), 0);
  const std::string cfg = tmp.sub("config.json");
  EXPECT_EQ(read_all(cfg), kConfigText);
  EXPECT_EQ(read_all(cfg).size(), 110u);

  for (const std::string &content : {std::string(), std::string("{\"mine\":1}\r\n"),
                                     std::string("\0\xff binary", 9)}) {
    write_all(cfg, content);
    ASSERT_EQ(reg_storage_init(tmp.path().c_str()), 0);
    EXPECT_EQ(read_all(cfg), content);
  }
  remove(cfg.c_str());
  ASSERT_EQ(reg_storage_init(tmp.path().c_str()), 0);
  EXPECT_EQ(read_all(cfg), kConfigText);
}

// The error text is cleared only by init. Successful operations and helper calls leave an earlier
// failure's text in place.
TEST_F(StorageContextTest, LastErrorSurvivesSuccessesUntilTheNextInit) {
  ASSERT_EQ(reg_storage_init(tmp.path().c_str()), 0);
  EXPECT_EQ(last_error(), "");
  EXPECT_EQ(reg_blob_exists("sha256:not-a-digest"), -1);
  const std::string failure = last_error();
  EXPECT_EQ(failure, "invalid digest");

  // A well-formed digest of a blob that is not stored gives 0, which is not a failure and so does
  // not replace the text.
  EXPECT_EQ(reg_blob_exists(("sha256:" + std::string(64, '0')).c_str()), 0);
  EXPECT_EQ(regst::mkdirs(tmp.sub("x").c_str()), 0);
  EXPECT_EQ(regst::require_ready(), 0);
  EXPECT_EQ(last_error(), failure);

  ASSERT_EQ(reg_storage_init(tmp.path().c_str()), 0);
  EXPECT_EQ(last_error(), "");
  // The last-error text is never null, even when it is empty.
  EXPECT_NE(reg_storage_last_error(), nullptr);

  reg_storage_cleanup();
  // After cleanup, every operation that calls require_ready fails with this text.
  EXPECT_EQ(regst::require_ready(), -1);
  EXPECT_EQ(last_error(), "not initialized - call reg_storage_init first");
}

// ---- file helpers ----------------------------------------------------------

TEST_F(StorageContextTest, PathJoinAlwaysInsertsOneBackslash) {
  struct Case {
    const char *a, *b, *want;
  };
  // Exactly one backslash always goes between the parts, even after an existing separator or next
  // to an empty part.
  static const Case cases[] = {
      {"a", "b", "a\\b"},
      {"", "x", "\\x"},
      {"a\\", "b", "a\\\\b"},
      {"a/", "b", "a/\\b"},
      {"a", "", "a\\"},
  };
  for (const Case &c : cases) {
    char out[64];
    EXPECT_EQ(regst::path_join(out, sizeof out, c.a, c.b), static_cast<int>(strlen(c.want)));
    EXPECT_STREQ(out, c.want);
  }
  // Like snprintf, path_join returns the full length, here 3+1+3=7, and writes what fits in 5
  // bytes: "abc\\" plus its terminator. The '#' fill shows that the terminator is really written.
  char small[5];
  memset(small, '#', sizeof small);
  EXPECT_EQ(regst::path_join(small, sizeof small, "abc", "def"), 7);  // full length
  EXPECT_STREQ(small, "abc\\");
}

// Mixed separators and a trailing separator both work, and a path that already exists succeeds. A
// regular file as the last component also returns 0 but leaves no directory. A regular file above
// the last component, an empty path, or 4096 characters gives -1.
TEST_F(StorageContextTest, MkdirsCreatesEveryLevelAndRefusesBadPaths) {
  struct Case {
    const char *what;
    std::string path;
    int want;
    std::string must_exist;  // a directory afterwards ("" for none)
  };
  write_all(tmp.sub("plain"), "x");
  make_dirs(tmp.sub("have/some"));
  const std::vector<Case> cases = {
      {"nested, mixed separators", tmp.path() + "\\a/b\\c", 0, tmp.sub("a/b/c")},
      {"trailing separator", tmp.sub("t/u/"), 0, tmp.sub("t/u")},
      {"already there", tmp.sub("have/some"), 0, tmp.sub("have/some")},
      {"last component a regular file", tmp.sub("plain"), 0, ""},
      {"intermediate regular file", tmp.sub("plain/below"), -1, ""},
      {"empty", "", -1, ""},
      {"4096 characters", path_of_length(tmp.sub("long"), 4096), -1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(regst::mkdirs(c.path.c_str()), c.want);
    if (!c.must_exist.empty()) {
      EXPECT_TRUE(is_dir(c.must_exist));
    }
  }
  // The too-long path is refused before any level is created.
  EXPECT_FALSE(exists(tmp.sub("long")));  // nothing made for the long path
  EXPECT_FALSE(is_dir(tmp.sub("plain")));
}

TEST_F(StorageContextTest, MkdirsNeverCreatesABareDrive) {
  CwdGuard cwd(tmp.path());
  // No "C:" here: creating C:\a fails, and C: itself is never attempted.
  EXPECT_EQ(regst::mkdirs("C:\\a\\b"), -1);
  EXPECT_EQ(regst::mkdirs("C:"), 0);  // the whole path is always made
  // C: is removed again so the next call meets the same absent drive. With forward slashes the
  // result is the same, and C: is still not made.
  ASSERT_EQ(rmdir("C:"), 0);
  EXPECT_EQ(regst::mkdirs("C:/a"), -1);
  EXPECT_FALSE(exists(tmp.sub("C:")));

  // With the drive present, every level below it is made.
  make_dirs(tmp.sub("C:"));
  EXPECT_EQ(regst::mkdirs("C:\\a\\b"), 0);
  EXPECT_TRUE(is_dir(tmp.sub("C:/a/b")));
  // Drive-relative: "C:x" is the first level made.
  EXPECT_EQ(regst::mkdirs("C:x\\y"), 0);
  EXPECT_TRUE(is_dir(tmp.sub("C:x/y")));
}

TEST_F(StorageContextTest, MkdirsStopsAtTheFirstLevelThatCannotBeMade) {
  const std::string path = tmp.sub("a/b");
  // The whole path is tried first and fails for want of "a"; then the walk.
  // Earlier levels exist already, so a failure injected there is absorbed;
  // the failure of "a" itself is not.
  plat_test_fail_nth(1 + mkdir_levels(tmp.path()), EACCES);
  // The first arming lands on a level that already exists, so its failure is absorbed and mkdirs
  // succeeds. The second counts the levels up to "a", so the failure lands on creating "a" itself;
  // mkdirs returns -1 and nothing is made.
  EXPECT_EQ(regst::mkdirs(path.c_str()), 0);
  testsupport::remove_tree(tmp.sub("a"));
  plat_test_fail_nth(1 + mkdir_levels(tmp.sub("a")), EACCES);
  EXPECT_EQ(regst::mkdirs(path.c_str()), -1);
  EXPECT_FALSE(exists(tmp.sub("a")));
}

TEST_F(StorageContextTest, MkdirsTakesOneCallWhenOnlyTheLastLevelOrNoneIsMissing) {
  // Counted with the failure injector: a failure aimed at the second
  // mutating call must stay unspent (the probe afterwards meets it) when
  // mkdirs made only one. A failure of that one call is mkdirs' failure,
  // with its errno, and no walk repeats it.
  struct Case {
    const char *what;
    std::string path;
    std::function<void()> setup;
    int fail_nth;
    int rc;
    int err;            // errno after a failure
    bool probe_fails;   // the injected failure was still armed afterwards
    bool dir_after;     // a directory stands at the path afterwards
  };
  const std::string deep = tmp.sub("x/y/z");
  // A fail_nth of 2 checks that mkdirs made one call at most. "a file above the last level" arms
  // nothing and gets a real ENOTDIR. "parents missing" aims one call past the first try plus the
  // walk, so an armed probe proves the walk used exactly that many calls.
  const std::vector<Case> cases = {
      {"path exists", tmp.sub("have"), [&] { make_dirs(tmp.sub("have")); }, 2, 0, 0, true, true},
      {"last level missing", tmp.sub("p/new"), [&] { make_dirs(tmp.sub("p")); }, 2, 0, 0, true, true},
      {"last level refused", tmp.sub("q/new"), [&] { make_dirs(tmp.sub("q")); }, 1, -1, EACCES,
       false, false},
      {"a file at the last level", tmp.sub("f"), [&] { write_all(tmp.sub("f"), "x"); }, 2, 0, 0,
       true, false},
      {"a file above the last level", tmp.sub("g/new"), [&] { write_all(tmp.sub("g"), "x"); }, 0,
       -1, ENOTDIR, false, false},
      {"parents missing: the walk", deep, [] {}, 1 + mkdir_levels(deep) + 1, 0, 0, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.setup();
    // A zero count leaves the injector disarmed, as in TearDown.
    plat_test_fail_nth(c.fail_nth, EACCES);
    errno = 0;
    EXPECT_EQ(regst::mkdirs(c.path.c_str()), c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(errno, c.err);
    }
    errno = 0;
    // The probe is a fresh mkdir. It fails with EACCES only if the injected failure was still
    // armed when mkdirs returned.
    const bool probe_fails = plat_mkdir(tmp.sub("probe").c_str()) != 0 && errno == EACCES;
    plat_test_fail_nth(0, 0);
    EXPECT_EQ(probe_fails, c.probe_fails);
    testsupport::remove_tree(tmp.sub("probe"));
    EXPECT_EQ(is_dir(c.path), c.dir_after);
  }
}

TEST_F(StorageContextTest, ExistenceAndSizeQueries) {
  write_all(tmp.sub("f"), std::string(1234, 'x'));
  make_dirs(tmp.sub("d"));
  struct Case {
    std::string path;
    int file, dir;
    int64_t size;  // -2: any size of 0 or more
  };
  // file_exists is 1 only for a regular file and dir_exists only for a directory. file_size is -1
  // for a missing path and some value of 0 or more for a directory. A backslash separator is
  // accepted.
  const std::vector<Case> cases = {
      {tmp.sub("f"), 1, 0, 1234},
      {tmp.path() + "\\f", 1, 0, 1234},
      {tmp.sub("d"), 0, 1, -2},
      {tmp.sub("none"), 0, 0, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(regst::file_exists(c.path.c_str()), c.file);
    EXPECT_EQ(regst::dir_exists(c.path.c_str()), c.dir);
    if (c.size == -2) {
      EXPECT_GE(regst::file_size(c.path.c_str()), 0);
    } else {
      EXPECT_EQ(regst::file_size(c.path.c_str()), c.size);
    }
  }
}

TEST_F(StorageContextTest, RemoveFileOnlyRemovesFiles) {
  write_all(tmp.sub("f"), "x");
  make_dirs(tmp.sub("d"));
  // A missing path and a directory both return 0, and the directory stays. A failed removal
  // returns -1 and keeps the file, and a retry then removes it.
  EXPECT_EQ(regst::remove_file(tmp.sub("none").c_str()), 0);
  EXPECT_EQ(regst::remove_file(tmp.sub("d").c_str()), 0);
  EXPECT_TRUE(is_dir(tmp.sub("d")));
  plat_test_fail_nth(1, EACCES);
  EXPECT_EQ(regst::remove_file(tmp.sub("f").c_str()), -1);
  EXPECT_TRUE(exists(tmp.sub("f")));
  EXPECT_EQ(regst::remove_file(tmp.sub("f").c_str()), 0);
  EXPECT_FALSE(exists(tmp.sub("f")));
}

// read_file copies at most cap-1 bytes, NUL-terminates them and stores the count in len. Example:
// cap 128 gives 127 bytes; cap 1 gives none. len may be null, and on failure it is left as it was.
TEST_F(StorageContextTest, ReadFileGivesAtMostCapacityLessOneBytes) {
  std::string data(200, '\0');
  // Each byte holds its own index, from 0 to 199, so any shift or truncation shows, and NUL bytes
  // must survive.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i);  // NULs inside
  write_all(tmp.sub("f"), data);
  struct Case {
    size_t cap;
    size_t want;
  };
  for (const Case c : {Case{128, 127}, Case{201, 200}, Case{1000, 200}, Case{1, 0}}) {
    SCOPED_TRACE(c.cap);
    std::vector<char> buf(c.cap, '#');
    size_t len = 999;
    ASSERT_EQ(regst::read_file(tmp.sub("f").c_str(), buf.data(), c.cap, &len), 0);
    EXPECT_EQ(len, c.want);
    EXPECT_EQ(std::string(buf.data(), len), data.substr(0, c.want));
    EXPECT_EQ(buf[len], '\0');
  }
  char buf[8];
  EXPECT_EQ(regst::read_file(tmp.sub("f").c_str(), buf, sizeof buf, nullptr), 0);
  size_t len = 77;
  EXPECT_EQ(regst::read_file(tmp.sub("none").c_str(), buf, sizeof buf, &len), -1);
  EXPECT_EQ(len, 77u);
}

TEST_F(StorageContextTest, WriteFileCreatesOrEmptiesAndWritesAll) {
  const std::string f = tmp.sub("f");
  write_all(f, "previous content");
  // An empty write still creates or empties the file, so no tail of the previous content remains.
  EXPECT_EQ(regst::write_file(f.c_str(), "", 0), 0);
  EXPECT_TRUE(exists(f));
  EXPECT_EQ(read_all(f), "");

  const std::string data("a\0b\r\n", 5);
  EXPECT_EQ(regst::write_file(tmp.sub("g").c_str(), data.data(), data.size()), 0);
  EXPECT_EQ(read_all(tmp.sub("g")), data);

  make_dirs(tmp.sub("d"));
  // A directory as the target or a missing parent returns -1, and the parent is not created.
  EXPECT_EQ(regst::write_file(tmp.sub("d").c_str(), "x", 1), -1);
  EXPECT_EQ(regst::write_file(tmp.sub("none/f").c_str(), "x", 1), -1);
  EXPECT_FALSE(exists(tmp.sub("none")));
}

TEST_F(StorageContextTest, WriteFileAtomicReplacesWholeOrLeavesTheOldFile) {
  const std::string f = tmp.sub("link");
  // The replacement must not keep the tail of a longer old text, even when the new text is shorter
  // or empty.
  ASSERT_EQ(regst::write_file_atomic(f.c_str(), "a much longer old text", 22), 0);
  EXPECT_EQ(read_all(f), "a much longer old text");
  ASSERT_EQ(regst::write_file_atomic(f.c_str(), "new", 3), 0);
  EXPECT_EQ(read_all(f), "new");  // replaced whole, no tail of the old text
  ASSERT_EQ(regst::write_file_atomic(f.c_str(), "", 0), 0);
  EXPECT_EQ(read_all(f), "");

  struct Case {
    const char *what;
    int nth, err, want;
    const char *after;
  };
  // The first mutating call creates the temporary file and the second renames it over the target.
  // EACCES on the first call, or any failure of the rename, keeps the old content. EEXIST on the
  // first call makes it try another name and succeed.
  static const Case cases[] = {
      {"temporary file cannot be made", 1, EACCES, -1, "old"},
      {"temporary name taken: next name", 1, EEXIST, 0, "replacement"},
      {"rename fails", 2, EIO, -1, "old"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write_all(f, "old");
    plat_test_fail_nth(c.nth, c.err);
    EXPECT_EQ(regst::write_file_atomic(f.c_str(), "replacement", 11), c.want);
    plat_test_fail_nth(0, 0);
    EXPECT_EQ(read_all(f), c.after);
    // Whether the call succeeds or fails, only the target is left in the directory; no temporary
    // file remains.
    EXPECT_EQ(list_names(tmp.path()), std::vector<std::string>{"link"});  // no temporary left
  }
  EXPECT_EQ(regst::write_file_atomic(tmp.sub("none/f").c_str(), "x", 1), -1);
  EXPECT_EQ(list_names(tmp.path()), std::vector<std::string>{"link"});
}

TEST_F(StorageContextTest, ListDirHolds512EntriesAndFlagsTheRest) {
  struct Case {
    int files;
    int count, truncated;
  };
  // The listing holds at most 512 entries. Exactly 512 is not flagged, while 513 keeps 512 and
  // sets truncated to 1.
  for (const Case c : {Case{0, 0, 0}, Case{512, 512, 0}, Case{513, 512, 1}}) {
    SCOPED_TRACE(c.files);
    TempDir t;
    for (int i = 0; i < c.files; i++) write_all(t.sub("f" + std::to_string(i)), "");
    auto *l = new regst::dir_listing;
    // Presetting count and truncated to -1 shows that list_dir writes both even for an empty
    // directory.
    l->count = -1;
    l->truncated = -1;
    EXPECT_EQ(regst::list_dir(t.path().c_str(), l), 0);
    EXPECT_EQ(l->count, c.count);
    EXPECT_EQ(l->truncated, c.truncated);
    for (int i = 0; i < l->count; i++) EXPECT_EQ(l->entries[i].name[0], 'f');
    delete l;
  }
}

TEST_F(StorageContextTest, ListDirNamesEntriesWithTheirKind) {
  make_dirs(tmp.sub("sub"));
  write_all(tmp.sub("file"), "x");
  write_all(tmp.sub(".hidden"), "x");
  auto *l = new regst::dir_listing;
  // A trailing backslash on the directory is accepted.
  ASSERT_EQ(regst::list_dir((tmp.path() + "\\").c_str(), l), 0);
  std::map<std::string, int> got;
  for (int i = 0; i < l->count; i++) got[l->entries[i].name] = l->entries[i].is_dir;
  const std::map<std::string, int> want = {{"sub", 1}, {"file", 0}, {".hidden", 0}};
  // Dot names such as ".hidden" are listed, "." and ".." are not, and is_dir is 1 only for the
  // subdirectory.
  EXPECT_EQ(got, want);

  // A missing path or a regular file returns -1, with count and truncated reset to 0 rather than
  // left as they were.
  for (const std::string &p : {tmp.sub("none"), tmp.sub("file")}) {
    l->count = 7;
    l->truncated = 7;
    EXPECT_EQ(regst::list_dir(p.c_str(), l), -1);
    EXPECT_EQ(l->count, 0);
    EXPECT_EQ(l->truncated, 0);
  }
  delete l;
}

}  // namespace

// ---- failure classes ---------------------------------------------------------

TEST_F(StorageContextTest, FailuresCarryAClassAndTheOsTextBesideTheirText) {
  struct Case {
    const char *what;
    std::function<int()> call;
    reg_error_class cls;
    std::string os;  // reg_storage_last_os_error afterwards
  };
  const std::string root = tmp.sub("reg");
  // The class comes from the failure: an empty root is INVALID with no OS text, and ENOTDIR below
  // a file is NOT_FOUND. An injected ENOSPC gives NO_SPACE and an injected EACCES gives IO, each
  // with the errno's strerror text. Calling without init gives NOT_READY.
  const std::vector<Case> cases = {
      {"empty root", [] { return reg_storage_init(""); }, REG_ERROR_INVALID, ""},
      {"root below a file",
       [&] {
         write_all(tmp.sub("file"), "x");
         return reg_storage_init((tmp.sub("file") + "/sub").c_str());
       },
       REG_ERROR_NOT_FOUND, strerror(ENOTDIR)},
      {"disk full while making the tree",
       [&] {
         plat_test_fail_nth(mkdir_calls(root), ENOSPC);
         return reg_storage_init(root.c_str());
       },
       REG_ERROR_NO_SPACE, strerror(ENOSPC)},
      {"permission refused",
       [&] {
         plat_test_fail_nth(mkdir_calls(root), EACCES);
         return reg_storage_init(root.c_str());
       },
       REG_ERROR_IO, strerror(EACCES)},
      {"not initialised",
       [] {
         reg_storage_cleanup();
         return regst::require_ready();
       },
       REG_ERROR_NOT_READY, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A successful init resets the class to NONE, so each case starts from a clean class.
    ASSERT_EQ(reg_storage_init(tmp.sub("ready").c_str()), 0);
    EXPECT_EQ(reg_storage_last_error_class(), REG_ERROR_NONE);
    EXPECT_EQ(c.call(), -1);
    plat_test_fail_nth(0, 0);
    EXPECT_EQ(reg_storage_last_error_class(), c.cls);
    EXPECT_EQ(std::string(reg_storage_last_os_error()), c.os);
    // Every class a failure can take has a name other than "unknown".
    EXPECT_STRNE(reg_error_class_name(c.cls), "unknown");
  }
  // A success after a failure keeps both, like the text.
  ASSERT_EQ(reg_storage_init(tmp.sub("ready").c_str()), 0);
  EXPECT_EQ(reg_storage_init(""), -1);
  EXPECT_EQ(regst::mkdirs(tmp.sub("y").c_str()), 0);
  EXPECT_EQ(reg_storage_last_error_class(), REG_ERROR_INVALID);
}
