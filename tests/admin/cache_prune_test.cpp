// registry-admin cache-prune over small stores: the pull-through cache's
// repositories (prefix "hub") and one pushed repository ("own/app"), built
// through the storage library, with pull times set by hand on revision
// links and blob links. Each case is a fixture state and the bound given;
// the dry run must name exactly what the real run then removes, and the
// files must be gone or there accordingly.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin_test.h"
#include "reg_storage.h"
#include "storage_internal.h"
#include "support.h"

using admintest::admin;
using admintest::removals;
using admintest::set_age;
using admintest::body_rel;
using admintest::descriptor;
using admintest::kOciIndex;
using admintest::kOciManifest;
using admintest::rev_rel;
using testsupport::blob_rel;
using testsupport::exists;
using testsupport::link_rel;
using testsupport::make_dirs;
using testsupport::sha256_digest;
using testsupport::TempDir;
using testsupport::varied_bytes;
using testsupport::write_all;

namespace {

// Ages in the rows are seconds before now, handed to set_age, so 10 * kDay is 864000 seconds and
// lies past the 7d bound the expiry cases pass, while kHour lies well inside it.
constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 24 * kHour;

// One fixture: blobs by letter (their sizes), manifests by name (the
// repository, the blobs they name, when pulled), links (repository, blob,
// when pulled).
struct blob_row {
  // Short letter names the rows use for a blob; build maps each one to the digest the store
  // returns, in blobs_.
  std::string id;
  // The number of bytes generated for the blob; the cap cases add these sizes up to pick their
  // --max-size.
  size_t size;
};
struct manifest_row {
  std::string id, repo;
  std::vector<std::string> blobs;     // config first
  int64_t pulled_ago;
  // When this is not empty, build writes an index naming these manifests by digest, and the blobs
  // list is not read.
  std::vector<std::string> children;  // an index of these manifests
};
struct link_row {
  std::string repo, blob;
  int64_t pulled_ago;
};
// One table row: the store to build, the arguments to pass, and the expected removals, named by
// row ids rather than digests.
struct prune_case {
  const char *what;
  std::vector<blob_row> blobs;
  std::vector<manifest_row> manifests;
  std::vector<link_row> links;
  std::vector<std::string> args;  // the bound
  // What goes: manifests and blob files by id, links as "repo blob".
  std::set<std::string> manifests_gone, blobs_gone, links_gone;
};

// All cases share one TempDir; each case gets its own store directory under it, so no file from an
// earlier case can be counted in a later one.
class CachePrune : public ::testing::Test {
 protected:
  void SetUp() override {
    upstreams_ = dir_.sub("upstreams");
    // Every run passes this file with --upstreams; its one entry is named hub, so the hub/...
    // repositories are the cache and own/app stays outside it.
    write_all(upstreams_, "# the cache\nhub http://127.0.0.1:9\n");
  }
  void TearDown() override { reg_storage_cleanup(); }

  // A fresh store for each case.
  void fresh_store(int n) {
    root_ = dir_.sub("store" + std::to_string(n));
    make_dirs(root_);
    ASSERT_EQ(reg_storage_init(root_.c_str()), 0);
    // As run.sh leaves every store it serves: every repository links its blobs.
    ASSERT_EQ(reg_storage_set_format(REG_FORMAT_CURRENT), 0);
    // Cleared so that the loops at the end of the test only check the ids of the current case,
    // against the current store.
    blobs_.clear();
    manifests_.clear();
    repo_of_.clear();
  }

  std::string path(const std::string &rel) const { return root_ + "/" + rel; }

  void build(const prune_case &c) {
    for (const blob_row &b : c.blobs) {
      // The seed is a hash of the id, so each letter gets its own byte pattern; the row's size
      // sets the length.
      const std::string data = varied_bytes(b.size, static_cast<uint32_t>(std::hash<std::string>()(b.id)));
      char id[37] = {0}, digest[136] = {0};
      ASSERT_EQ(reg_blob_start_upload(id), 0);
      ASSERT_EQ(reg_blob_append_chunk(id, data.data(), data.size()), 0);
      // The expected digest is computed from the same bytes, and the digest the store reports is
      // what blobs_ keeps for this letter.
      ASSERT_EQ(reg_blob_finish_upload(id, sha256_digest(data).c_str(), digest), 0);
      blobs_[b.id] = digest;
    }
    // Links are written by hand: each file holds the blob's digest, its directories are made
    // first, and its age is set to the row's pull time.
    for (const link_row &l : c.links) {
      const std::string rel = link_rel(l.repo, blobs_[l.blob]);
      make_dirs(path(rel.substr(0, rel.rfind('/'))));
      write_all(path(rel), blobs_[l.blob]);
      set_age(path(rel), l.pulled_ago);
    }
    // Rows are taken in table order, and an index reads its children's digests from manifests_, so
    // a child's row must come before its index's row.
    for (const manifest_row &m : c.manifests) {
      std::string body;
      char digest[136] = {0};
      if (!m.children.empty()) {
        body = "{\"schemaVersion\":2,\"mediaType\":\"" + std::string(kOciIndex) +
               "\",\"manifests\":[";
        // A comma goes before every entry but the first; each child is declared with size 1.
        for (size_t i = 0; i < m.children.size(); i++)
          body += std::string(i ? "," : "") + "{\"mediaType\":\"" + kOciManifest +
                  "\",\"digest\":\"" + manifests_[m.children[i]] + "\",\"size\":1}";
        body += "]}";
        ASSERT_EQ(reg_index_put(m.repo.c_str(), m.id.c_str(), body.data(), body.size(),
                                kOciIndex, digest),
                  0)
            << reg_storage_last_error();
      } else {
        body = "{\"schemaVersion\":2,\"mediaType\":\"" + std::string(kOciManifest) +
               "\",\"config\":" + descriptor(blobs_[m.blobs[0]], 1) + ",\"layers\":[";
        for (size_t i = 1; i < m.blobs.size(); i++)
          body += (i > 1 ? "," : "") + descriptor(blobs_[m.blobs[i]], 1);
        body += "]}";
        // Children are stored by digest, the others by tag.
        const std::string ref = m.id.rfind("child", 0) == 0 ? sha256_digest(body) : m.id;
        ASSERT_EQ(reg_manifest_put(m.repo.c_str(), ref.c_str(), body.data(), body.size(),
                                   kOciManifest, digest),
                  0)
            << reg_storage_last_error();
      }
      manifests_[m.id] = digest;
      repo_of_[m.id] = m.repo;
      // Each manifest's pull time is the age of its revision link; an index does not change its
      // children's ages, so in the index case child1 stays ten days old under an index pulled an
      // hour ago.
      set_age(path(rev_rel(m.repo, digest)), m.pulled_ago);
    }
  }

  // Turns the row ids of a case into the "kind path" strings that removals() is compared against,
  // resolved through the digests this build recorded.
  std::set<std::string> expected(const prune_case &c) {
    std::set<std::string> e;
    for (const std::string &m : c.manifests_gone)
      e.insert("manifest " + body_rel(repo_of_[m], manifests_[m]));
    for (const std::string &b : c.blobs_gone) e.insert("blob " + blob_rel(blobs_[b]));
    for (const std::string &l : c.links_gone) {
      // A link id is split at its first space, so "hub/a c1" gives the repository "hub/a" and the
      // blob letter "c1".
      const std::string repo = l.substr(0, l.find(' ')), blob = l.substr(l.find(' ') + 1);
      e.insert("link " + link_rel(repo, blobs_[blob]));
    }
    return e;
  }

  // The bound arguments come after the fixed flags, and --dry-run, when asked for, comes last.
  std::vector<std::string> command(const prune_case &c, bool dry) {
    std::vector<std::string> a = {"cache-prune", "--root", root_, "--upstreams",
                                  upstreams_};
    a.insert(a.end(), c.args.begin(), c.args.end());
    if (dry) a.push_back("--dry-run");
    return a;
  }

  TempDir dir_;
  std::string root_, upstreams_;
  // blobs_ maps blob letters to digests, manifests_ maps manifest names to digests, and repo_of_
  // maps manifest names to their repositories.
  std::map<std::string, std::string> blobs_, manifests_, repo_of_;
};

// Blob "own" is linked by the pushed repository own/app, whose old
// manifest no bound ever touches.
const prune_case kCases[] = {
    {"expiry: what was not pulled for the age goes, what was stays",
     {{"c1", 100}, {"x", 1000}, {"c2", 100}, {"z", 3000}},
     {{"old", "hub/a", {"c1", "x"}, 10 * kDay, {}}, {"new", "hub/a", {"c2", "z"}, kHour, {}}},
     {{"hub/a", "c1", 10 * kDay}, {"hub/a", "x", 10 * kDay}, {"hub/a", "c2", kHour},
      {"hub/a", "z", kHour}},
     {"--max-age", "7d"},
     {"old"},
     {"c1", "x"},
     {"hub/a c1", "hub/a x"}},
    {"expiry: a blob pulled lately stays though its manifest goes",
     {{"c1", 100}, {"x", 1000}},
     {{"old", "hub/a", {"c1", "x"}, 10 * kDay, {}}},
     {{"hub/a", "c1", 10 * kDay}, {"hub/a", "x", kHour}},
     {"--max-age", "7d"},
     {"old"},
     {"c1"},
     {"hub/a c1"}},
    {"expiry: an old blob named by a manifest pulled lately, in another cached repository, stays",
     {{"c1", 100}, {"x", 1000}, {"c2", 100}},
     {{"old", "hub/a", {"c1", "x"}, 10 * kDay, {}}, {"new", "hub/b", {"c2", "x"}, kHour, {}}},
     {{"hub/a", "c1", 10 * kDay}, {"hub/a", "x", 10 * kDay}, {"hub/b", "c2", kHour}},
     {"--max-age", "7d"},
     {"old"},
     {"c1"},
     {"hub/a c1"}},
    {"expiry: a blob a pushed repository links loses its cache link only; pushed content stays",
     {{"c1", 100}, {"own", 1000}, {"y", 2000}, {"oc", 100}},
     {{"old", "hub/a", {"c1", "own", "y"}, 10 * kDay, {}},
      {"pushed", "own/app", {"oc", "own"}, 30 * kDay, {}}},
     {{"hub/a", "c1", 10 * kDay}, {"hub/a", "own", 10 * kDay}, {"hub/a", "y", 10 * kDay},
      {"own/app", "own", 30 * kDay}, {"own/app", "oc", 30 * kDay}},
     {"--max-age", "7d"},
     {"old"},
     {"c1", "y"},
     {"hub/a c1", "hub/a own", "hub/a y"}},
    {"cap: least recently pulled first, until the cache fits",
     {{"c1", 10}, {"b1", 1000}, {"c2", 10}, {"b2", 1000}, {"c3", 10}, {"b3", 1000}},
     {{"m1", "hub/a", {"c1", "b1"}, 3 * kDay, {}},
      {"m2", "hub/a", {"c2", "b2"}, 2 * kDay, {}},
      {"m3", "hub/b", {"c3", "b3"}, 1 * kDay, {}}},
     {{"hub/a", "c1", 3 * kDay}, {"hub/a", "b1", 3 * kDay}, {"hub/a", "c2", 2 * kDay},
      {"hub/a", "b2", 2 * kDay}, {"hub/b", "c3", kDay}, {"hub/b", "b3", kDay}},
     {"--max-size", "1412"},  // what m3 (400 bytes), c3 and b3 hold, and 2 bytes
     {"m1", "m2"},
     {"c1", "b1", "c2", "b2"},
     {"hub/a c1", "hub/a b1", "hub/a c2", "hub/a b2"}},
    {"cap: a layer shared with a manifest pulled later stays; the pushed repository's blob counts "
     "for nothing",
     {{"c1", 10}, {"s", 1000}, {"b1", 1000}, {"c3", 10}, {"own", 5000}, {"oc", 10}},
     {{"m1", "hub/a", {"c1", "s", "b1"}, 3 * kDay, {}},
      {"m3", "hub/a", {"c3", "s", "own"}, 1 * kDay, {}},
      {"pushed", "own/app", {"oc", "own"}, 30 * kDay, {}}},
     {{"hub/a", "c1", 3 * kDay}, {"hub/a", "s", 3 * kDay}, {"hub/a", "b1", 3 * kDay},
      {"hub/a", "c3", kDay}, {"hub/a", "own", kDay}, {"own/app", "own", 30 * kDay},
      {"own/app", "oc", 30 * kDay}},
     {"--max-size", "1800"},
     {"m1"},
     {"c1", "b1"},
     {"hub/a c1", "hub/a b1"}},
    {"expiry: a manifest an index names is pulled with the index",
     {{"c1", 100}, {"x", 1000}, {"c2", 100}, {"y", 1000}},
     {{"child1", "hub/a", {"c1", "x"}, 10 * kDay, {}},
      {"child2", "hub/b", {"c2", "y"}, 10 * kDay, {}},
      {"multi", "hub/a", {}, kHour, {"child1"}},
      {"lone", "hub/b", {}, 10 * kDay, {"child2"}}},
     {{"hub/a", "c1", 10 * kDay}, {"hub/a", "x", 10 * kDay}, {"hub/b", "c2", 10 * kDay},
      {"hub/b", "y", 10 * kDay}},
     {"--max-age", "7d"},
     {"lone", "child2"},
     {"c2", "y"},
     {"hub/b c2", "hub/b y"}},
    {"both bounds: nothing is over either, nothing goes",
     {{"c1", 100}, {"x", 1000}},
     {{"m", "hub/a", {"c1", "x"}, kHour, {}}},
     {{"hub/a", "c1", kHour}, {"hub/a", "x", kHour}},
     {"--max-age", "1d", "--max-size", "1G"},
     {},
     {},
     {}},
};

// A single test walks the whole table; SCOPED_TRACE labels each failure with the case text.
TEST_F(CachePrune, TableOfStates) {
  int n = 0;
  for (const prune_case &c : kCases) {
    SCOPED_TRACE(c.what);
    // n numbers the store directories store0, store1, and so on, one per case.
    fresh_store(n++);
    build(c);
    // A failed ASSERT inside fresh_store or build only returns from that helper; this check ends
    // the test so the admin never runs over a half-built store.
    if (HasFatalFailure()) return;
    const std::set<std::string> want = expected(c);

    testsupport::ChildResult dry = admin(command(c, true));
    ASSERT_EQ(dry.exit_code, 0) << dry.out << dry.err;
    // The dry run must name exactly the expected set and must not claim to have removed anything.
    EXPECT_EQ(removals(dry.out, "would remove "), want) << dry.out;
    EXPECT_TRUE(removals(dry.out, "removed ").empty()) << dry.out;

    testsupport::ChildResult real = admin(command(c, false));
    ASSERT_EQ(real.exit_code, 0) << real.out << real.err;
    // The real run must remove the same set the dry run named.
    EXPECT_EQ(removals(real.out, "removed "), want) << real.out;

    // Every blob file of the case must exist exactly when its letter is not in blobs_gone, so kept
    // blobs such as "own" are checked too.
    for (const auto &b : blobs_)
      EXPECT_EQ(exists(path(blob_rel(b.second))), c.blobs_gone.count(b.first) == 0) << b.first;
    for (const auto &m : manifests_)
      EXPECT_EQ(exists(path(body_rel(repo_of_[m.first], m.second))),
                c.manifests_gone.count(m.first) == 0)
          << m.first;
    // The pushed manifest was stored under the tag "pushed", so its tag link must outlive every
    // bound.
    if (repo_of_.count("pushed") != 0) {
      EXPECT_TRUE(exists(path("repositories/own/app/_manifests/tags/pushed/current/link")));
    }

    // A second run finds nothing more to remove.
    testsupport::ChildResult again = admin(command(c, false));
    // After the real run nothing is left over either bound, so a third run must remove nothing.
    EXPECT_TRUE(removals(again.out, "removed ").empty()) << again.out;
  }
}

// Only a store directory is made here; runs with a missing or malformed argument must exit with 2,
// and runs with a bound and an upstreams file, given by flags or by environment variables, must
// exit with 0.
TEST(CachePruneCommandLine, BoundsAndUpstreamsAreRequired) {
  TempDir dir;
  ASSERT_EQ(reg_storage_init(dir.path().c_str()), 0);
  // The storage handle is released right away; only the initialized directory is needed by the
  // admin runs.
  reg_storage_cleanup();
  write_all(dir.sub("up"), "hub http://127.0.0.1:9\n");
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int exit_code;
  } cases[] = {
      {{"--upstreams", dir.sub("up")}, {}, 2},                                // no bound
      {{"--max-age", "7d"}, {}, 2},                                           // no upstreams
      {{"--upstreams", dir.sub("up"), "--max-size", "12X"}, {}, 2},           // bad size
      {{"--upstreams", dir.sub("up"), "--max-age", "soon"}, {}, 2},           // bad age
      {{"--upstreams", dir.sub("up"), "--max-size", "20G"}, {}, 0},
      {{}, {{"REGISTRY_UPSTREAMS_FILE", dir.sub("up")}, {"REGISTRY_CACHE_MAX_AGE", "30d"}}, 0},
  };
  for (const auto &c : cases) {
    // --root is always given; each case adds its own flags and environment.
    std::vector<std::string> a = {"cache-prune", "--root", dir.path()};
    a.insert(a.end(), c.args.begin(), c.args.end());
    testsupport::ChildResult r = admin(a, c.env);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
  }
}

}  // namespace
