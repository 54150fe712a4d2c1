// registry-admin gc and purge-uploads, run as child processes over small
// stores built through the storage library, with repository blob links and
// session owner records written by hand where the layout puts them, and
// file times set back to stand for age.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "admin.h"
#include "admin_test.h"
#include "platform.h"
#include "reg_storage.h"
#include "storage_internal.h"  // operations no program calls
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
using testsupport::ChildResult;
using testsupport::exists;
using testsupport::link_rel;
using testsupport::list_tree;
using testsupport::make_dirs;
using testsupport::read_all;
using testsupport::sha256_digest;
using testsupport::sha512_digest;
using testsupport::TempDir;
using testsupport::varied_bytes;
using testsupport::write_all;

namespace {

constexpr int64_t kHour = 3600;

// Sets the file's mtime to `seconds_ago` before now.
long long summary_bytes(const std::string &out) {
  size_t at = out.find("summary: ");
  if (at == std::string::npos) return -1;
  size_t end = out.find(" bytes", at);
  size_t start = out.rfind(' ', end - 1);
  return atoll(out.substr(start + 1, end - start - 1).c_str());
}

class GcStore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(reg_storage_init(dir_.path().c_str()), 0); }
  void TearDown() override { reg_storage_cleanup(); }

  std::string root() const { return dir_.path(); }
  std::string path(const std::string &rel) const { return dir_.sub(rel); }
  bool has(const std::string &rel) const { return exists(path(rel)); }

  std::string put_blob(const std::string &data, bool sha512 = false) {
    char id[37] = {0}, digest[136] = {0};
    EXPECT_EQ(reg_blob_start_upload(id), 0);
    EXPECT_EQ(reg_blob_append_chunk(id, data.data(), data.size()), 0);
    std::string want = sha512 ? sha512_digest(data) : sha256_digest(data);
    EXPECT_EQ(reg_blob_finish_upload_any(id, want.c_str(), digest), 0)
        << reg_storage_last_error();
    return digest;
  }

  // Links the blob into the repository as the endpoints do.
  void link(const std::string &repo, const std::string &digest) {
    std::string rel = link_rel(repo, digest);
    make_dirs(path(rel.substr(0, rel.rfind('/'))));
    write_all(path(rel), digest);
  }

  // An image manifest of a fresh config and `layers`, stored under `ref`
  // (a tag, or "" to store it by digest), with `subject` when given. Every
  // blob it names is linked into the repository.
  std::string put_manifest(const std::string &repo, const std::string &ref,
                           const std::vector<std::string> &layers, int seed,
                           const std::string &subject = "") {
    std::string config = put_blob("{\"config\":" + std::to_string(seed) + "}");
    std::string body = "{\"schemaVersion\":2,\"mediaType\":\"" + std::string(kOciManifest) +
                       "\",\"config\":" + descriptor(config, 12) + ",\"layers\":[";
    for (size_t i = 0; i < layers.size(); i++) body += (i ? "," : "") + descriptor(layers[i], 3);
    body += "]";
    if (!subject.empty())
      body += ",\"subject\":{\"mediaType\":\"" + std::string(kOciManifest) + "\",\"digest\":\"" +
              subject + "\",\"size\":1}";
    body += "}";
    char digest[136] = {0};
    std::string r = ref.empty() ? sha256_digest(body) : ref;
    EXPECT_EQ(reg_manifest_put(repo.c_str(), r.c_str(), body.data(), body.size(), kOciManifest,
                               digest),
              0)
        << reg_storage_last_error();
    if (!subject.empty()) {
      char subj[136] = {0};
      EXPECT_EQ(reg_referrer_add(repo.c_str(), digest, subj), 1) << reg_storage_last_error();
    }
    link(repo, config);
    for (const std::string &l : layers) link(repo, l);
    return digest;
  }

  std::string put_index(const std::string &repo, const std::string &tag,
                        const std::vector<std::string> &children) {
    std::string body = "{\"schemaVersion\":2,\"manifests\":[";
    for (size_t i = 0; i < children.size(); i++)
      body += std::string(i ? "," : "") + "{\"mediaType\":\"" + kOciManifest +
              "\",\"digest\":\"" + children[i] + "\",\"size\":1}";
    body += "]}";
    char digest[136] = {0};
    EXPECT_EQ(reg_index_put(repo.c_str(), tag.c_str(), body.data(), body.size(), kOciIndex,
                            digest),
              0)
        << reg_storage_last_error();
    return digest;
  }

  // Every file of the store made `seconds_ago` old.
  void age_all(int64_t seconds_ago) {
    for (const std::string &rel : list_tree(root())) set_age(path(rel), seconds_ago);
  }

  TempDir dir_;
};

// The main paths: what a kept manifest reaches stays, whatever links say;
// what nothing reaches goes once older than the grace, links first, then
// blobs no repository links, then bodies no revision link names; young
// content stays; a second run finds nothing.
TEST_F(GcStore, KeepsReachableContentAndRemovesUnreferencedAfterTheGrace) {
  const std::string a = put_blob(varied_bytes(5000, 1));
  const std::string b = put_blob(varied_bytes(3000, 2));
  const std::string unref = put_blob(varied_bytes(7000, 3));
  const std::string unref512 = put_blob(varied_bytes(900, 4), true);
  const std::string orphan = put_blob(varied_bytes(1100, 5));
  const std::string shared = put_blob(varied_bytes(1300, 6));
  const std::string young = put_blob(varied_bytes(1500, 7));
  const std::string young_linked = put_blob(varied_bytes(1700, 8));

  const std::string m1 = put_manifest("team/app", "v1", {a, b}, 1);
  const std::string m2 = put_manifest("other", "latest", {shared}, 2);
  link("team/app", unref);
  link("team/app", unref512);
  link("team/app", shared);  // other's manifest names it; team/app's do not
  // A blob a kept manifest names but no repository links (a store from
  // before links): never removed.
  ASSERT_EQ(remove(path(link_rel("team/app", a)).c_str()), 0);
  // A manifest body whose revision link is gone (a delete cut short): it
  // goes, and so does its config, which nothing else names.
  const std::string lost = put_manifest("team/app", "", {}, 3);
  const std::string lost_config = sha256_digest("{\"config\":3}");
  ASSERT_EQ(remove(path(rev_rel("team/app", lost)).c_str()), 0);
  char session[37] = {0};
  ASSERT_EQ(reg_blob_start_upload(session), 0);
  ASSERT_EQ(reg_blob_append_chunk(session, "stale", 5), 0);
  age_all(2 * kHour);
  set_age(path("uploads/" + std::string(session) + ".part"), 25 * kHour);
  // Young: a blob written now, and an unreferenced link touched now.
  set_age(path(blob_rel(young)), 0);
  link("team/app", young_linked);

  const long long lost_bytes =
      static_cast<long long>(read_all(path(body_rel("team/app", lost))).size() +
                             read_all(path(body_rel("team/app", lost) + ".ct")).size());

  ChildResult r = admin({"gc", "--root", root(), "--grace", "1h"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::set<std::string> want = {
      "link " + link_rel("team/app", unref),
      "link " + link_rel("team/app", unref512),
      "link " + link_rel("team/app", shared),
      "blob " + blob_rel(unref),
      "blob " + blob_rel(unref512),
      "blob " + blob_rel(orphan),
      "manifest " + body_rel("team/app", lost),
      "link " + link_rel("team/app", lost_config),
      "blob " + blob_rel(lost_config),
      "session uploads/" + std::string(session) + ".part",
  };
  EXPECT_EQ(removals(r.out), want) << r.out;
  EXPECT_EQ(summary_bytes(r.out), 7000 + 900 + 1100 + 5 + 12 + lost_bytes) << r.out;

  for (const std::string &d : {a, b, shared, young, young_linked})
    EXPECT_TRUE(has(blob_rel(d))) << d;
  for (const std::string &d : {unref, unref512, orphan}) EXPECT_FALSE(has(blob_rel(d))) << d;
  EXPECT_TRUE(has(link_rel("team/app", b)));
  EXPECT_TRUE(has(link_rel("other", shared)));
  EXPECT_TRUE(has(link_rel("team/app", young_linked)));
  const std::string unref_link = path(link_rel("team/app", unref));
  EXPECT_FALSE(exists(unref_link.substr(0, unref_link.rfind('/'))))
      << "the link's directory stays behind";
  EXPECT_FALSE(has(body_rel("team/app", lost)));
  EXPECT_FALSE(has(body_rel("team/app", lost) + ".ct"));
  for (const std::string &m : {m1}) {
    EXPECT_TRUE(has(body_rel("team/app", m)));
    EXPECT_TRUE(has(rev_rel("team/app", m)));
  }
  EXPECT_TRUE(has(body_rel("other", m2)));
  EXPECT_TRUE(has("repositories/team/app/_manifests/tags/v1/current/link"));

  // Everything kept is readable as before; nothing more goes on a rerun.
  char type[256] = {0}, got[136] = {0};
  EXPECT_NE(reg_manifest_get("team/app", "v1", type, got), nullptr);
  EXPECT_EQ(got, m1);
  set_age(path(blob_rel(young)), 60);
  set_age(path(link_rel("team/app", young_linked)), 60);
  ChildResult again = admin({"gc", "--root", root(), "--grace", "30s"});
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  const std::set<std::string> later = {"link " + link_rel("team/app", young_linked),
                                       "blob " + blob_rel(young_linked),
                                       "blob " + blob_rel(young)};
  EXPECT_EQ(removals(again.out), later) << again.out;
}

// --dry-run removes nothing and names exactly what the real run then
// removes, the blobs freed by links that would go included.
TEST_F(GcStore, DryRunRemovesNothingAndForetellsTheRealRun) {
  const std::string a = put_blob(varied_bytes(2000, 1));
  const std::string unref = put_blob(varied_bytes(2100, 2));
  const std::string orphan = put_blob(varied_bytes(2200, 3));
  put_manifest("r1", "v1", {a}, 1);
  const std::string gone = put_manifest("r1", "", {unref}, 2);
  ASSERT_EQ(reg_manifest_delete("r1", gone.c_str()), 0) << reg_storage_last_error();
  age_all(2 * kHour);
  const std::vector<std::string> before = list_tree(root());

  ChildResult dry = admin({"gc", "--root", root(), "--dry-run"});
  ASSERT_EQ(dry.exit_code, 0) << dry.out << dry.err;
  EXPECT_EQ(list_tree(root()), before);
  EXPECT_TRUE(removals(dry.out).empty()) << dry.out;
  EXPECT_NE(dry.out.find("would be reclaimed"), std::string::npos) << dry.out;

  ChildResult real = admin({"gc", "--root", root()});
  ASSERT_EQ(real.exit_code, 0) << real.out << real.err;
  EXPECT_EQ(removals(dry.out, "would remove "), removals(real.out)) << dry.out << real.out;
  EXPECT_EQ(summary_bytes(dry.out), summary_bytes(real.out));
  EXPECT_TRUE(removals(real.out).count("blob " + blob_rel(unref)));
  EXPECT_TRUE(removals(real.out).count("blob " + blob_rel(orphan)));
  EXPECT_EQ(summary_bytes(real.out),
            2100 + 2200 + static_cast<long long>(strlen("{\"config\":2}")));
}

// Without --untagged every revision is kept; with it, only what a tag
// reaches: index children and referrers of kept manifests stay, a referrer
// of an untagged manifest goes with it, and so do blobs only they named.
TEST_F(GcStore, UntaggedKeepsTagsIndexChildrenAndReferrersOfKeptManifests) {
  const std::string base = put_blob(varied_bytes(4000, 1));
  const std::string only_untagged = put_blob(varied_bytes(4100, 2));
  const std::string tagged = put_manifest("app", "v1", {base}, 1);
  const std::string untagged = put_manifest("app", "", {only_untagged}, 2);
  const std::string child = put_manifest("app", "", {base}, 3);
  const std::string index = put_index("app", "multi", {child});
  const std::string sig = put_manifest("app", "", {}, 4, tagged);         // refers to v1
  const std::string stray_sig = put_manifest("app", "", {}, 5, untagged);  // to the untagged one
  age_all(2 * kHour);

  ChildResult keep = admin({"gc", "--root", root(), "--grace", "0"});
  ASSERT_EQ(keep.exit_code, 0) << keep.out << keep.err;
  EXPECT_TRUE(removals(keep.out).empty()) << keep.out;

  ChildResult r = admin({"gc", "--root", root(), "--grace", "0", "--untagged"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  for (const std::string &m : {tagged, child, index, sig}) {
    EXPECT_TRUE(has(body_rel("app", m))) << m;
    EXPECT_TRUE(has(rev_rel("app", m))) << m;
  }
  for (const std::string &m : {untagged, stray_sig}) {
    EXPECT_FALSE(has(body_rel("app", m))) << m;
    EXPECT_FALSE(has(rev_rel("app", m))) << m;
    EXPECT_TRUE(removals(r.out).count("revision " + rev_rel("app", m))) << r.out;
  }
  EXPECT_TRUE(has(blob_rel(base)));
  EXPECT_FALSE(has(blob_rel(only_untagged)));
  EXPECT_FALSE(has(link_rel("app", only_untagged)));
  // The stray referrer's record is gone; the kept one still lists.
  EXPECT_FALSE(has("repositories/app/_manifests/referrers/sha256/" + untagged.substr(7) + "/" +
                   stray_sig.substr(7)));
  char next[256] = {0};
  const char *page =
      reg_referrers_page_json("app", tagged.c_str(), nullptr, 100, nullptr, next, sizeof next);
  ASSERT_NE(page, nullptr) << reg_storage_last_error();
  EXPECT_NE(std::string(page).find(sig), std::string::npos) << page;
}

// A link or blob that a writer touches while gc waits for the blob's lock
// stays: the removal is decided under the lock, not by the mark.
TEST_F(GcStore, TouchUnderTheBlobLockWhileGcWaitsKeepsLinkAndBlob) {
  const std::string unref = put_blob(varied_bytes(3300, 9));
  link("r", unref);
  put_manifest("r", "v1", {}, 1);
  age_all(2 * kHour);

  FILE *held = fopen(path(blob_rel(unref)).c_str(), "rb");
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(plat_lock(held), 0);
  ChildResult r;
  std::thread gc([&] { r = admin({"gc", "--root", root(), "--grace", "0"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(has(link_rel("r", unref))) << "removed without the blob's lock";
  set_age(path(link_rel("r", unref)), 0);  // a HEAD or mount through r
  plat_unlock(held);
  gc.join();
  fclose(held);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(has(link_rel("r", unref))) << r.out;
  EXPECT_TRUE(has(blob_rel(unref))) << r.out;
}

// A manifest body no revision link names, in repository "a", while a PUT
// of it holds a's lock: gc waits for the lock before it judges the body,
// and finds the revision link the PUT wrote, so the PUT's manifest is never
// left with a link naming a body gc took. gc is held first on b's lock, so
// whichever repository it marks first, it meets a's lock held.
TEST_F(GcStore, BodySweepWaitsForAPutHoldingTheRepositoryLock) {
  const std::string body = put_manifest("a", "", {}, 1);
  put_manifest("b", "v1", {}, 2);
  ASSERT_EQ(remove(path(rev_rel("a", body)).c_str()), 0);
  age_all(2 * kHour);

  FILE *held_b = nullptr, *held_a = nullptr;
  ASSERT_EQ(reg_lock_repository("b", 1, &held_b), REG_LOCK_HELD);
  ChildResult r;
  std::thread gc([&] { r = admin({"gc", "--root", root(), "--grace", "0"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(reg_lock_repository("a", 1, &held_a), REG_LOCK_HELD);
  reg_unlock(held_b);
  // The PUT, under a's lock: its blob check touches the config's link,
  // a while of work, then its revision link.
  EXPECT_EQ(reg_repo_blob_touch("a", sha256_digest("{\"config\":1}").c_str()), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(has(body_rel("a", body))) << "judged without the repository's lock";
  make_dirs(path(rev_rel("a", body).substr(0, rev_rel("a", body).rfind('/'))));
  write_all(path(rev_rel("a", body)), body);
  reg_unlock(held_a);
  gc.join();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(has(body_rel("a", body))) << r.out;
  const ChildResult check = admin({"fsck", "--root", root()});
  EXPECT_EQ(check.exit_code, 0) << check.out;
}

// An unlinked blob whose lock a writer holds: gc waits for it, and the
// writer links it into a repository that did not exist when gc began. gc
// lists the repositories again under the lock, finds the link, and keeps it.
TEST_F(GcStore, BlobLinkedIntoANewRepositoryWhileGcWaitsStays) {
  const std::string blob = put_blob(varied_bytes(2500, 4));
  const std::string orphan = put_blob(varied_bytes(2600, 5));
  put_manifest("old", "v1", {}, 1);
  age_all(2 * kHour);

  FILE *held = fopen(path(blob_rel(blob)).c_str(), "rb");
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(plat_lock(held), 0);
  ChildResult r;
  std::thread gc([&] { r = admin({"gc", "--root", root(), "--grace", "0"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(has(blob_rel(blob))) << "removed without its lock";
  link("brand/new", blob);
  plat_unlock(held);
  gc.join();
  fclose(held);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(has(blob_rel(blob))) << r.out;
  EXPECT_FALSE(has(blob_rel(orphan))) << r.out;  // the other candidates went meanwhile
}

TEST_F(GcStore, BlobLinkedBySomeRepositoryStaysUntilTheLastLinkGoes) {
  const std::string blob = put_blob(varied_bytes(800, 3));
  link("x", blob);
  link("y/z", blob);
  put_manifest("x", "v1", {}, 1);
  age_all(2 * kHour);
  set_age(path(link_rel("y/z", blob)), 0);  // touched now in y/z
  ChildResult r = admin({"gc", "--root", root(), "--grace", "30m"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(removals(r.out), std::set<std::string>{"link " + link_rel("x", blob)}) << r.out;
  EXPECT_TRUE(has(blob_rel(blob)));
  set_age(path(link_rel("y/z", blob)), 2 * kHour);
  r = admin({"gc", "--root", root(), "--grace", "30m"});
  EXPECT_EQ(removals(r.out), (std::set<std::string>{"link " + link_rel("y/z", blob),
                                                    "blob " + blob_rel(blob)}))
      << r.out;
}

// The mark cannot read a repository's manifests: nothing at all is removed.
// Here a tagged manifest whose body is no file the mark can read.
TEST_F(GcStore, IncompleteMarkRemovesNothing) {
  const std::string a = put_blob(varied_bytes(600, 1));
  const std::string m = put_manifest("r", "v1", {a}, 1);
  const std::string orphan = put_blob(varied_bytes(700, 2));
  age_all(2 * kHour);
  ASSERT_EQ(remove(path(body_rel("r", m)).c_str()), 0);
  make_dirs(path(body_rel("r", m)));
  ChildResult r = admin({"gc", "--root", root(), "--grace", "0"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("nothing was removed"), std::string::npos) << r.err;
  EXPECT_TRUE(has(blob_rel(orphan)));
}

// Repositories as deep as a name can go (70 components, and 128: the
// 255-character name of one-letter components) are found by every command:
// link-blobs gives back a missing link, a real gc keeps the tagged image
// whole while it removes an orphan, fsck counts the repositories and checks
// them (a damaged tag link is found), and the catalog lists them.
TEST_F(GcStore, RepositoriesAtAnyDepthAreWalkedByEveryCommand) {
  auto deep = [](int components) {
    std::string name = "d";
    for (int i = 1; i < components; i++) name += "/d";
    return name;
  };
  const std::string r70 = deep(70), r128 = deep(128);
  ASSERT_EQ(r70.size(), 139u);
  ASSERT_EQ(r128.size(), 255u);
  const std::string l70 = put_blob(varied_bytes(500, 1)), l128 = put_blob(varied_bytes(501, 2));
  const std::string m70 = put_manifest(r70, "v1", {l70}, 1);
  const std::string m128 = put_manifest(r128, "v1", {l128}, 2);
  const std::string orphan = put_blob(varied_bytes(700, 3));
  ASSERT_EQ(remove(path(link_rel(r70, l70)).c_str()), 0);

  ChildResult lb = admin({"link-blobs", "--root", root()});
  EXPECT_EQ(lb.exit_code, 0) << lb.out << lb.err;
  EXPECT_NE(lb.out.find("link-blobs: 2 repositories"), std::string::npos) << lb.out;
  EXPECT_TRUE(has(link_rel(r70, l70)));

  age_all(2 * kHour);
  ChildResult gc = admin({"gc", "--root", root(), "--grace", "0s"});
  EXPECT_EQ(gc.exit_code, 0) << gc.out << gc.err;
  EXPECT_FALSE(has(blob_rel(orphan))) << gc.out;
  for (const std::string &repo : {r70, r128}) {
    SCOPED_TRACE(repo.size());
    const std::string m = repo == r70 ? m70 : m128, l = repo == r70 ? l70 : l128;
    EXPECT_TRUE(has(blob_rel(l))) << gc.out;
    EXPECT_TRUE(has(link_rel(repo, l))) << gc.out;
    EXPECT_TRUE(has(body_rel(repo, m))) << gc.out;
    char type[REG_TYPE_SIZE] = {0}, got[REG_DIGEST_SIZE] = {0};
    EXPECT_NE(reg_manifest_get(repo.c_str(), "v1", type, got), nullptr)
        << reg_storage_last_error();
    // The config: the first blob the body names.
    std::string body = read_all(path(body_rel(repo, m)));
    size_t at = body.find("sha256:");
    ASSERT_NE(at, std::string::npos);
    EXPECT_TRUE(has(blob_rel(body.substr(at, 71)))) << gc.out;
  }

  write_all(path("repositories/" + r128 + "/_manifests/tags/v1/current/link"), "garbage");
  ChildResult fsck = admin({"fsck", "--root", root()});
  EXPECT_EQ(fsck.exit_code, 1) << fsck.out << fsck.err;
  EXPECT_NE(fsck.out.find(", 2 repositories,"), std::string::npos) << fsck.out;
  EXPECT_NE(fsck.out.find("fault repositories/" + r128 + "/_manifests/tags/v1/current/link"),
            std::string::npos)
      << fsck.out;

  char next[REG_NEXT_SIZE] = {0};
  const char *page = reg_catalog_page_json(REG_PAGE_MAX, nullptr, next, sizeof next);
  ASSERT_NE(page, nullptr) << reg_storage_last_error();
  EXPECT_EQ(std::string(page), "{\"repositories\":[\"" + r70 + "\",\"" + r128 + "\"]}");
}

// The tool's locks go through the platform layer, so its failure injection
// reaches them: gc run in a child of this process with the first lock
// failing keeps the blob it could not lock and says so.
TEST_F(GcStore, ALockThatFailsKeepsTheBlobAndFailsTheRun) {
  const std::string orphan = put_blob(varied_bytes(700, 4));
  age_all(2 * kHour);
  const std::string r = root();
  ChildResult gc = testsupport::run_in_child([&] {
    plat_test_fail_kind(PLAT_FAIL_LOCK, 1, EIO);
    std::vector<std::string> args = {"gc", "--root", r, "--grace", "0"};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    fflush(stdout);
    exit(adm_gc(static_cast<int>(argv.size()), argv.data()));
  });
  EXPECT_EQ(gc.exit_code, 1) << gc.out << gc.err;
  EXPECT_NE(gc.err.find("cannot lock"), std::string::npos) << gc.err;
  EXPECT_TRUE(has(blob_rel(orphan))) << gc.out;
  // Without the failure the same run removes it.
  ChildResult again = admin({"gc", "--root", root(), "--grace", "0"});
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_FALSE(has(blob_rel(orphan)));
}

// purge-uploads: which sessions, owner records and digest states go.
TEST_F(GcStore, PurgeUploadsRemovesOldSessionsAndTheirLeftovers) {
  struct Case {
    const char *name;
    int64_t session_age;  // -1: no session file
    int64_t record_age;   // -1: no owner record
    bool gone;            // session, record and state all removed
  } cases[] = {
      {"old session", 25 * kHour, 25 * kHour, true},
      {"old session, young record", 25 * kHour, 0, true},
      {"young session", 23 * kHour, 25 * kHour, false},
      {"record of a session that never was, old", -1, kHour, true},
      {"record of a session that never was, young", -1, 0, false},
  };
  std::vector<std::string> ids;
  for (const Case &c : cases) {
    char id[37] = {0};
    ASSERT_EQ(reg_blob_start_upload(id), 0);
    ASSERT_EQ(reg_blob_append_chunk(id, "data", 4), 0);
    const std::string part = path("uploads/" + std::string(id) + ".part");
    if (c.session_age < 0)
      ASSERT_EQ(remove(part.c_str()), 0);
    else
      set_age(part, c.session_age);
    const std::string rec = "repositories/app/_uploads/" + std::string(id);
    make_dirs(path(rec));
    write_all(path(rec + "/startedat"), "1700000000");
    set_age(path(rec + "/startedat"), c.record_age);
    set_age(path(rec), c.record_age);
    make_dirs(path("upload-state"));
    write_all(path("upload-state/" + std::string(id) + ".sha256"), "state");
    set_age(path("upload-state/" + std::string(id) + ".sha256"), c.record_age);
    ids.push_back(id);
  }
  const std::vector<std::string> before = list_tree(root());
  ChildResult dry = admin({"purge-uploads", "--root", root(), "--dry-run"});
  ASSERT_EQ(dry.exit_code, 0) << dry.out << dry.err;
  EXPECT_EQ(list_tree(root()), before);

  ChildResult r = admin({"purge-uploads", "--root", root()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(removals(dry.out, "would remove "), removals(r.out));
  for (size_t i = 0; i < ids.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    const bool session_there = cases[i].session_age >= 0 && !cases[i].gone;
    EXPECT_EQ(has("uploads/" + ids[i] + ".part"), session_there);
    EXPECT_EQ(has("repositories/app/_uploads/" + ids[i]), !cases[i].gone);
    EXPECT_EQ(has("upload-state/" + ids[i] + ".sha256"), !cases[i].gone);
  }
}

// A session whose lock is held (an append in flight) is judged again once
// the append is done: the append made it young, so it stays, and the
// append's bytes are all there.
TEST_F(GcStore, PurgeWaitsForAnAppendInFlightAndKeepsItsSession) {
  char id[37] = {0};
  ASSERT_EQ(reg_blob_start_upload(id), 0);
  ASSERT_EQ(reg_blob_append_chunk(id, "first", 5), 0);
  const std::string part = path("uploads/" + std::string(id) + ".part");
  set_age(part, 48 * kHour);

  FILE *held = fopen(part.c_str(), "ab");
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(plat_lock(held), 0);
  ChildResult r;
  std::thread purge([&] { r = admin({"purge-uploads", "--root", root()}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(exists(part)) << "removed while an append held the lock";
  fputs("second", held);
  fflush(held);  // the append's write sets the mtime
  plat_unlock(held);
  purge.join();
  fclose(held);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(read_all(part), "firstsecond");

  // Once old again and unlocked, it goes.
  set_age(part, 48 * kHour);
  r = admin({"purge-uploads", "--root", root(), "--older-than", "24h"});
  EXPECT_FALSE(exists(part)) << r.out << r.err;
}

TEST(GcCommandLine, ArgumentsAndDurations) {
  TempDir dir;
  ASSERT_EQ(reg_storage_init(dir.path().c_str()), 0);
  reg_storage_cleanup();
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  } cases[] = {
      {{"gc", "--root", dir.path()}, 0},
      {{"gc", "--root", dir.path(), "--grace", "0"}, 0},
      {{"gc", "--root", dir.path(), "--grace", "90s", "--dry-run", "--untagged"}, 0},
      {{"gc", "--root", dir.path(), "--grace", "10m"}, 0},
      {{"gc", "--root", dir.path(), "--grace", "24h"}, 0},
      {{"gc", "--root", dir.path(), "--grace", "7d"}, 0},
      {{"gc", "--root", dir.path(), "--grace"}, 2},
      {{"gc", "--root", dir.path(), "--grace", "-1h"}, 2},
      {{"gc", "--root", dir.path(), "--grace", "1w"}, 2},
      {{"gc", "--root", dir.path(), "--grace", "h"}, 2},
      {{"gc", "--root", dir.path(), "--grace", "1h30m"}, 2},
      {{"gc", "--root", dir.path(), "--grace", "99999999999999999999"}, 2},
      {{"gc", "--root", dir.path(), "--force"}, 2},
      {{"gc", "--root", dir.sub("missing")}, 2},
      {{"purge-uploads", "--root", dir.path(), "--older-than", "0"}, 0},
      {{"purge-uploads", "--root", dir.path(), "--older-than", "2x"}, 2},
      {{"purge-uploads", "--root", dir.path(), "--grace", "1h"}, 2},
  };
  for (const Case &c : cases) {
    std::string shown;
    for (const std::string &a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    ChildResult r = admin(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    if (c.exit_code == 0) {
      EXPECT_NE(r.out.find("summary: "), std::string::npos) << r.out;
    }
  }
}

}  // namespace

namespace {

// A run that cannot be recorded (its record's place is taken by a
// directory) fails, and names the record by the operating system's path.
TEST(AdminRunRecord, AJobThatCannotRecordItsRunFails) {
  for (const char *job : {"gc", "purge-uploads"}) {
    SCOPED_TRACE(job);
    TempDir dir;
    ASSERT_EQ(reg_storage_init(dir.path().c_str()), 0);
    reg_storage_cleanup();
    make_dirs(dir.sub("state/" + std::string(job) + ".last"));
    ChildResult r = admin({job, "--root", dir.path()});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const std::string shown = dir.path() + "/state/" + job + ".last";
    EXPECT_NE(r.err.find("cannot write run record: " + shown), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\\'), std::string::npos) << r.err;
  }
}

// Root running a command on a store another account owns is refused before
// anything is written: a state/ or quarantine/ left root-owned would close
// them to the server's account. The store found from the environment and
// from the working directory alike.
TEST(AdminAsRoot, RefusesAStoreAnotherAccountOwnsAndWritesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  const std::string root = dir.sub("registry_storage");
  make_dirs(root);
  ASSERT_EQ(reg_storage_init(root.c_str()), 0);
  reg_storage_cleanup();
  const std::vector<std::string> before = list_tree(root);
  ASSERT_EQ(chown(root.c_str(), 65534, 65534), 0);
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  } cases[] = {
      {{"gc", "--root", root}, {}},
      {{"fsck", "--repair", "--root", root}, {}},
      {{"purge-uploads", "--root", root}, {}},
      {{"link-blobs", "--root", root}, {}},
      {{"gc"}, {{"REGISTRY_STORAGE_ROOT", root}}},
      {{"gc"}, {}},  // ./registry_storage
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : std::string()));
    ChildResult r = admin(c.args, c.env, dir.path());
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("not as root"), std::string::npos) << r.err;
    EXPECT_EQ(list_tree(root), before);
    EXPECT_FALSE(exists(root + "/state"));
  }
  // The same store owned by root is root's to run on.
  ASSERT_EQ(chown(root.c_str(), 0, 0), 0);
  ChildResult r = admin({"gc", "--root", root});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace
