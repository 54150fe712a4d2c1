// Exact store figures: trees written raw on disk, counted through
// reg_storage_figures, where the bounded statistics would miss entries.
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <utime.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reg_storage.h"
#include "repository_fixture.h"
#include "storage_internal.h"
#include "support.h"

namespace {

using storagetest::kNotReady;
using storagetest::last_error;
using storagetest::or_null;
using testsupport::make_dirs;
using testsupport::remove_tree;
using testsupport::write_all;

// kHex is 64 lowercase hex digits, as long as a sha256 digest's digits, and it begins with "01",
// so it is a valid blob name in shard 01 but not in shard 02.
const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// A session id in UUID form; a session file is uploads/<id>.part.
const std::string kSid = "91e3a35b-f173-0dfb-938b-ee4b3dc38bf5";

// A hex name of 64 digits that begins with `shard` and ends with the number i.
std::string blob_name(const std::string &shard, int i) {
  std::string n = std::to_string(i);
  // The padding makes the name 2 + (62 - digits) + digits = 64 characters long; for example, shard
  // "ab" and i = 7 give "ab", 61 'a's, then "7". Names for different i always differ in their
  // final digits.
  std::string hex = shard + std::string(62 - n.size(), 'a') + n;
  // The shard directory is the name's own first two digits, which the counter requires (see the
  // first case below).
  return "blobs/sha256/" + shard + "/" + hex;
}

// The fixture adds a figures() helper on top of the repository helpers (put_file, put_tag,
// put_repo, at, root).
class Figures : public storagetest::RepositoryFixture {
 protected:
  reg_store_figures figures() {
    reg_store_figures f;
    // Filling the struct with 0x5a first means a field the call fails to set shows up as a pattern
    // instead of a lucky zero.
    memset(&f, 0x5a, sizeof f);
    EXPECT_EQ(reg_storage_figures(&f), 0) << last_error();
    return f;
  }
};

// Each area holds more entries than fit in one listing, so a counter that stopped after one
// listing would miss some.
TEST_F(Figures, CountEveryEntryAtAnyDepthAndBeyond512) {
  // 600 blobs in one shard, 700 tags in one repository, 520 repositories
  // below one team: every area beyond one directory listing.
  for (int i = 0; i < 600; i++) put_file(blob_name("ab", i), "xy");
  // All 700 tags sit in one repository, team/app.
  for (int i = 0; i < 700; i++) put_tag("team/app", "t" + std::to_string(i));
  for (int i = 0; i < 520; i++) put_repo("many/r" + std::to_string(i));
  // One manifest body in team/app. Its .ct companion file must not count as a second manifest.
  put_file("repositories/team/app/_manifests/" + kHex, "{}");
  put_file("repositories/team/app/_manifests/" + kHex + ".ct", "x");
  // A tag five levels deep makes a/b/c/d/e the second of the two extra repositories.
  put_tag("a/b/c/d/e", "deep");
  put_file("uploads/" + kSid + ".part", "12345");

  const reg_store_figures f = figures();
  // The count is the 520 repositories under many/, plus team/app and a/b/c/d/e.
  EXPECT_EQ(f.repositories, 520 + 2);
  EXPECT_EQ(f.tags, 701);
  EXPECT_EQ(f.manifests, 1);
  EXPECT_EQ(f.blobs, 600);
  // 600 blobs of "xy" at 2 bytes each gives 1200.
  EXPECT_EQ(f.blob_bytes, 1200);
  EXPECT_EQ(f.uploads, 1);
  EXPECT_EQ(f.upload_bytes, 5);
}

TEST_F(Figures, CountOnlyWhatTheStoreMadeAndClientsCanReach) {
  struct Case {
    const char *what;
    std::vector<std::pair<std::string, const char *>> tree;  // content null: directory
    std::vector<int64_t> want;  // repositories, tags, manifests, blobs, bytes, uploads, upload bytes
  };
  // Each row expects these results. Row 1: only 01/kHex counts (3 bytes); the others fail because
  // of a bad name, the wrong shard, a temp suffix, a directory or a missing shard. Row 2: only the
  // <id>.part file counts. Row 3: only app counts; bare has no _manifests, and "_manifests" and
  // "Bad-" are not valid names. Its only tag is v1 and its only manifest is kHex.
  const std::vector<Case> cases = {
      {"blob names that are not their shard's digest are no blobs",
       {{"blobs/sha256/01/" + kHex, "abc"},
        {"blobs/sha256/01/not-a-digest", "abc"},
        {"blobs/sha256/02/" + kHex, "abc"},
        {"blobs/sha256/01/" + kHex + ".tmp-1-2", "abc"},
        {"blobs/sha256/zz", nullptr},
        {"blobs/sha256/" + kHex, "abc"}},
       {0, 0, 0, 1, 3, 0, 0}},
      {"sessions are <id>.part files only",
       {{"uploads/" + kSid + ".part", "ab"},
        {"uploads/whatever", "xy"},
        {"uploads/" + kSid, "xy"},
        {"uploads/12105cf4-1d0d-a12b-5247-bc73a8ea5f1b.part", nullptr}},
       {0, 0, 0, 0, 0, 1, 2}},
      {"tags need a valid name and a readable link; bodies a digest name",
       {{"repositories/app/_manifests/tags/v1/current/link", "x"},
        {"repositories/app/_manifests/tags/.hidden/current/link", "x"},
        {"repositories/app/_manifests/tags/nolink/current", nullptr},
        {"repositories/app/_manifests/" + kHex, "{}"},
        {"repositories/app/_manifests/" + kHex + ".ct", "t"},
        {"repositories/app/_manifests/" + kHex + ".tmp-3-4", "t"},
        {"repositories/bare", nullptr},
        {"repositories/_manifests", nullptr},
        {"repositories/Bad-/_manifests", nullptr}},
       {1, 1, 1, 0, 0, 0, 0}},
      {"missing areas count nothing", {}, {0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty root that has just been set up again.
    remove_tree(root());
    ASSERT_EQ(reg_storage_init(root().c_str()), 0) << last_error();
    if (c.tree.empty()) {
      // In the empty case all three areas are removed. The call must still succeed and report
      // zeros.
      for (const char *area : {"blobs", "uploads", "repositories"}) remove_tree(at(area));
    }
    for (const auto &[path, content] : c.tree) {
      if (content == nullptr)
        make_dirs(at(path));
      else
        put_file(path, content);
    }
    const reg_store_figures f = figures();
    // The order matches the want column in each case.
    const std::vector<int64_t> got = {f.repositories, f.tags,     f.manifests,   f.blobs,
                                      f.blob_bytes,   f.uploads, f.upload_bytes};
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(Figures, OldestSessionAgeComesFromItsLastChange) {
  const std::string young = at("uploads/" + kSid + ".part");
  const std::string old = at("uploads/12105cf4-1d0d-a12b-5247-bc73a8ea5f1b.part");
  write_all(young, "a");
  write_all(old, "b");
  // Both the access and modification times of the old file are set to two hours ago, and the young
  // file is left at the current time.
  const time_t now = time(nullptr);
  struct utimbuf t = {now - 7200, now - 7200};
  ASSERT_EQ(utime(old.c_str(), &t), 0);
  const reg_store_figures f = figures();
  EXPECT_GE(f.oldest_upload_age, 7200);
  // The 60 seconds of slack cover a slow run between utime and the figures call.
  EXPECT_LT(f.oldest_upload_age, 7200 + 60);
  remove_tree(at("uploads"));
  make_dirs(at("uploads"));
  // With no sessions at all, the age is 0.
  EXPECT_EQ(figures().oldest_upload_age, 0);
}

TEST_F(Figures, JsonCarriesEveryFigureAndFailuresLeaveOutputAlone) {
  put_tag("team/app", "v1");
  put_file(blob_name("cd", 1), "12345");
  // The JSON keys active_uploads and oldest_upload_age_seconds differ from the struct's field
  // names.
  EXPECT_EQ(or_null(reg_storage_figures_json()),
            R"({"version":"1.0.0","repositories":1,"tags":1,"manifests":0,"blobs":1,)"
            R"("blob_bytes":5,"active_uploads":0,"upload_bytes":0,"oldest_upload_age_seconds":0})");

  // A null output pointer is refused as invalid input.
  EXPECT_EQ(reg_storage_figures(nullptr), -1);
  EXPECT_EQ(reg_storage_last_error_class(), REG_ERROR_INVALID);
  // After cleanup the store is not ready, so both the struct call and the JSON call must fail.
  reg_storage_cleanup();
  reg_store_figures f;
  memset(&f, 0x5a, sizeof f);
  reg_store_figures before = f;
  EXPECT_EQ(reg_storage_figures(&f), -1);
  // A byte compare against the copy shows that the failing call wrote nothing into the struct.
  EXPECT_EQ(memcmp(&f, &before, sizeof f), 0);
  EXPECT_STREQ(reg_storage_last_error(), kNotReady);
  EXPECT_EQ(reg_storage_figures_json(), nullptr);
}

}  // namespace

namespace {

class RunRecords : public storagetest::RepositoryFixture {};

TEST_F(RunRecords, WriteReadAndRefuse) {
  // The fields are time, ok and count, in that order.
  reg_run_record r{1700000000, 1, 42};
  ASSERT_EQ(reg_run_record_write("gc", &r), 0) << storagetest::last_error();
  EXPECT_EQ(testsupport::read_all(at("state/gc.last")), "time=1700000000 ok=1 count=42\n");
  reg_run_record got{};
  ASSERT_EQ(reg_run_record_read("gc", &got), 0);
  EXPECT_EQ(got.time, 1700000000);
  EXPECT_EQ(got.ok, 1);
  EXPECT_EQ(got.count, 42);
  // A job with no record gives 1, which is distinct from the -1 returned for an error.
  EXPECT_EQ(reg_run_record_read("fsck", &got), 1);

  // These names are refused: empty, upper case, a parent step, a separator, and one of 33
  // characters.
  for (const char *job : {"", "GC", "../x", "a/b", "thirty-three-characters-long-name"}) {
    EXPECT_EQ(reg_run_record_write(job, &r), -1) << job;
    EXPECT_EQ(reg_storage_last_error_class(), REG_ERROR_INVALID) << job;
  }
  // These records are refused: empty text, ok=2, text after the newline, and a non-numeric time.
  for (const char *text : {"", "time=1 ok=2 count=3\n", "time=1 ok=1 count=3\nmore", "time=x"}) {
    put_file("state/fsck.last", text);
    EXPECT_EQ(reg_run_record_read("fsck", &got), -1) << text;
  }
  // The record is no blob, session or repository.
  reg_store_figures f;
  ASSERT_EQ(reg_storage_figures(&f), 0);
  // The state/gc.last and state/fsck.last files are not counted as blobs, sessions or
  // repositories.
  EXPECT_EQ(f.blobs + f.uploads + f.repositories, 0);
}

}  // namespace
