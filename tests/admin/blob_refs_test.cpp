// Each blob's record of the repositories that link it (blob-refs/): kept by
// every way a link is made or removed, believed by gc only as far as the
// links themselves agree, checked and mended by fsck, built by upgrade.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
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
using testsupport::read_all;
using testsupport::sha256_digest;
using testsupport::TempDir;
using testsupport::write_all;

namespace {

constexpr int64_t kHour = 3600;

void set_age(const std::string &path, int64_t seconds_ago) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds_ago;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string refs_rel(const std::string &digest) {
  return "blob-refs/" + digest.substr(0, 6) + "/" + digest.substr(7, 2) + "/" + digest.substr(7);
}

class BlobRefs : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(reg_storage_init(root().c_str()), 0); }
  void TearDown() override { reg_storage_cleanup(); }

  std::string root() const { return dir_.path(); }
  std::string at(const std::string &rel) const { return dir_.sub(rel); }

  // A blob pushed into `repo` the way the upload endpoint stores it: the
  // session owned by the repository, the link made by the finish.
  std::string push(const std::string &repo, const std::string &data) {
    char id[REG_UUID_SIZE] = {0}, digest[REG_ANY_DIGEST_SIZE] = {0};
    EXPECT_EQ(reg_upload_start(repo.c_str(), id), 0) << reg_storage_last_error();
    EXPECT_EQ(reg_blob_append_chunk(id, data.data(), data.size()), 0);
    const std::string want = sha256_digest(data);
    EXPECT_EQ(reg_upload_finish(repo.c_str(), id, want.c_str(), digest), 0)
        << reg_storage_last_error();
    return digest;
  }

  // The link and its directory gone, its name left (as a crash between
  // the two steps of an unlink leaves them).
  void remove_link(const std::string &repo, const std::string &digest) {
    const std::string rel = link_rel(repo, digest);
    std::filesystem::remove_all(at(rel.substr(0, rel.rfind('/'))));
  }

  // The names of the blob's record; empty without one.
  std::set<std::string> names(const std::string &digest) const {
    std::set<std::string> out;
    for (std::string n : testsupport::list_names(at(refs_rel(digest)))) {
      for (char &c : n)
        if (c == '+') c = '/';
      out.insert(n);
    }
    return out;
  }

  TempDir dir_;
};

// Every way a link comes and goes leaves the record naming exactly the
// repositories that link the blob.
TEST_F(BlobRefs, EveryLinkAndUnlinkKeepsTheRecordTrue) {
  const std::string d = push("team/a", "layer bytes");
  struct Step {
    const char *what;
    int (*op)(const char *, const char *);
    const char *repo;
    std::set<std::string> after;
  } steps[] = {
      {"mount into b", reg_repo_blob_link, "b", {"team/a", "b"}},
      {"mount into b again", reg_repo_blob_link, "b", {"team/a", "b"}},
      {"delete through a", reg_repo_blob_unlink, "team/a", {"b"}},
      {"mount into c", reg_repo_blob_link, "c", {"b", "c"}},
      {"delete through b", reg_repo_blob_unlink, "b", {"c"}},
      {"delete through c", reg_repo_blob_unlink, "c", {}},
  };
  EXPECT_EQ(names(d), std::set<std::string>{"team/a"});
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_EQ(s.op(s.repo, d.c_str()), 0) << reg_storage_last_error();
    EXPECT_EQ(names(d), s.after);
  }
  EXPECT_FALSE(exists(at(refs_rel(d))));  // no name left: no record
  // A second push of the same bytes names its repository again.
  EXPECT_EQ(push("d", "layer bytes"), d);
  EXPECT_EQ(names(d), std::set<std::string>{"d"});
}

// gc's removals go by the record and by the links alike: a stale name
// keeps nothing, a link the record misses (planted beside the store, or a
// record lost) still keeps its blob, and fsck --repair names it again.
TEST_F(BlobRefs, GcNeverRemovesALinkedBlobWhateverItsRecordSays) {
  const std::string stale = push("gone", "stale record");
  const std::string missing = push("kept", "record lost");
  const std::string orphan = push("x", "orphan");
  // A crash between a link's removal and its name's: the name stays.
  remove_link("gone", stale);
  // The record of a linked blob lost, as no sequence of the store leaves it.
  ASSERT_GT(std::filesystem::remove_all(at(refs_rel(missing))), 0u);
  // The orphan's link goes (its name stays); the link of `kept` is young.
  for (const std::string &rel : testsupport::list_tree(root())) set_age(at(rel), 2 * kHour);
  set_age(at(link_rel("kept", missing)), 0);
  remove_link("x", orphan);

  ChildResult fsck = admin({"fsck", "--root", root()});
  EXPECT_EQ(fsck.exit_code, 0) << fsck.out;  // the records were never recorded whole

  ChildResult r = admin({"gc", "--root", root(), "--grace", "30m"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_FALSE(exists(at(testsupport::blob_rel(stale)))) << r.out;
  EXPECT_FALSE(exists(at(refs_rel(stale))));  // the record went with its blob
  EXPECT_FALSE(exists(at(testsupport::blob_rel(orphan)))) << r.out;
  EXPECT_TRUE(exists(at(testsupport::blob_rel(missing)))) << r.out;
  EXPECT_TRUE(exists(at(link_rel("kept", missing))));

  // Once the records are built whole (upgrade of an older store), fsck
  // holds them to the links and --repair mends them.
  ASSERT_EQ(reg_blob_refs_set_complete(), 0);
  fsck = admin({"fsck", "--root", root()});
  EXPECT_EQ(fsck.exit_code, 1) << fsck.out;
  EXPECT_NE(fsck.out.find("fault " + link_rel("kept", missing) + ": not named in its blob's record"),
            std::string::npos)
      << fsck.out;
  fsck = admin({"fsck", "--repair", "--root", root()});
  EXPECT_NE(fsck.out.find("repaired " + refs_rel(missing) + ": names kept"), std::string::npos)
      << fsck.out;
  EXPECT_EQ(names(missing), std::set<std::string>{"kept"});
  fsck = admin({"fsck", "--root", root()});
  EXPECT_EQ(fsck.exit_code, 0) << fsck.out;
}

// A record naming a repository whose link is gone is reported once the
// records are whole, and --repair drops the name and keeps the others.
TEST_F(BlobRefs, FsckDropsStaleNames) {
  const std::string d = push("a", "shared");
  ASSERT_EQ(reg_repo_blob_link("b", d.c_str()), 0);
  ASSERT_EQ(reg_blob_refs_set_complete(), 0);
  remove_link("a", d);
  ChildResult r = admin({"fsck", "--root", root()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("fault " + refs_rel(d) + ": names a, which does not link the blob"),
            std::string::npos)
      << r.out;
  r = admin({"fsck", "--repair", "--root", root()});
  EXPECT_EQ(names(d), std::set<std::string>{"b"});
  EXPECT_EQ(admin({"fsck", "--root", root()}).exit_code, 0);
}

// registry-admin upgrade of a store written before the records (the
// fixture store-format-1) builds them and records them whole; fsck then
// finds them true.
TEST(BlobRefsUpgrade, UpgradeBuildsTheRecords) {
  TempDir dir;
  const std::string root = dir.sub("store");
  std::filesystem::copy(REGISTRY_SOURCE_DIR "/tests/admin/fixtures/store-format-1", root,
                        std::filesystem::copy_options::recursive);
  ChildResult r = admin({"upgrade", "--root", root});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string config =
      "sha256:5809269daf2d55e988b09feecc13180c284754e4d2376d0f7297ab7c6a90b358";
  EXPECT_TRUE(testsupport::is_dir(root + "/" + refs_rel(config) + "/team+app"));
  EXPECT_TRUE(exists(root + "/blob-refs/complete"));
  r = admin({"fsck", "--root", root});
  EXPECT_EQ(r.exit_code, 0) << r.out;
}

// Links made and removed at once from many processes: the record ends
// naming exactly the repositories that link the blob.
TEST_F(BlobRefs, ConcurrentLinksAndUnlinksLeaveAnExactRecord) {
  const std::string d = push("seed", "contended");
  admintest::in_processes(8, root(), [&](int p) {
    int bad = 0;
    for (int i = 0; i < 20; i++) {
      const std::string repo = "r" + std::to_string(p) + "-" + std::to_string(i % 5);
      bad += reg_repo_blob_link(repo.c_str(), d.c_str()) != 0;
      if (i % 2 == 1) bad += reg_repo_blob_unlink(repo.c_str(), d.c_str()) != 0;
    }
    return bad == 0 ? 0 : 1;
  });
  std::set<std::string> linked = {"seed"};
  for (int p = 0; p < 8; p++)
    for (int k = 0; k < 5; k++) {
      const std::string repo = "r" + std::to_string(p) + "-" + std::to_string(k);
      if (exists(at(link_rel(repo, d)))) linked.insert(repo);
    }
  EXPECT_EQ(names(d), linked);
}

}  // namespace
