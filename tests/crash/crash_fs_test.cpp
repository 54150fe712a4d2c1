// The crash model itself, on a trace recorded from the platform seam: what
// a flush covers, and what a crash keeps of the steps it does not.
#include "crash_fs.h"

#include <gtest/gtest.h>

#include "platform.h"
#include "support.h"

namespace {

using crashfs::Crash;

// The write-then-rename sequence every published file goes through:
// create a temporary file, write, flush it, rename it over the name, flush
// the directory.
TEST(CrashModel, FlushesCoverWhatCameBeforeThem) {
  testsupport::TempDir dir;
  const std::string root = dir.sub("root");
  testsupport::make_dirs(root + "/d");
  testsupport::write_all(root + "/d/name", "old");
  const crashfs::Tree start = crashfs::read_tree(root);
  crashfs::Recorder rec(start, root);
  rec.start();
  FILE *f = plat_fopen((root + "/d/tmp").c_str(), "wbx");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(plat_fwrite("new bytes", 9, f), 9u);
  ASSERT_EQ(plat_fsync_file(f), 0);
  ASSERT_EQ(plat_fclose(f), 0);
  ASSERT_EQ(plat_rename_replace((root + "/d/tmp").c_str(), (root + "/d/name").c_str()), 0);
  ASSERT_EQ(plat_fsync_dir((root + "/d").c_str()), 0);
  rec.stop();
  ASSERT_EQ(rec.problems(), "");
  const std::vector<crashfs::Step> &steps = rec.steps();
  ASSERT_EQ(steps.size(), 5u);  // create, write, sync, rename, directory sync
  EXPECT_EQ(crashfs::flatten(rec.live()), crashfs::flatten(crashfs::read_tree(root)));

  struct Case {
    size_t prefix;
    std::vector<size_t> lost, torn;
    std::string name;  // what d/name holds, "" when d/tmp must be absent too
    std::string tmp;   // what d/tmp holds, "-" when absent
  };
  const Case cases[] = {
      {5, {0, 1, 3}, {}, "new bytes", "-"},  // all covered: losing them is no choice
      {4, {3}, {}, "old", "new bytes"},     // the rename not flushed: lost
      {4, {0, 3}, {}, "old", "-"},          // and the create with it
      {2, {}, {1}, "old", "new "},          // the write not flushed yet: torn
      {2, {1}, {}, "old", ""},              // or lost
      {0, {}, {}, "old", "-"},
  };
  for (const Case &c : cases) {
    Crash crash{c.prefix, {}, {}};
    const std::vector<bool> cov = crashfs::covered(steps, c.prefix);
    for (size_t i : c.lost)
      if (!cov[i]) crash.lost.insert(i);
    for (size_t i : c.torn)
      if (!cov[i]) crash.torn.insert(i);
    auto files = crashfs::flatten(crashfs::crash_tree(start, steps, crash));
    const std::string what = crash.describe(steps);
    EXPECT_EQ(files["d/name"], "f" + c.name) << what;
    if (c.tmp == "-")
      EXPECT_EQ(files.count("d/tmp"), 0u) << what;
    else
      EXPECT_EQ(files["d/tmp"], "f" + c.tmp) << what;
  }
}

}  // namespace
