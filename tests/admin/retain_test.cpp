// registry-admin retain, delete-repository and du, run as child processes
// over small stores pushed through the storage library: shared layers, an
// index with its children, referrers (a signature, an SBOM), tags whose
// links are set back in time to stand for when they were set.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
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
using admintest::set_age;
using admintest::body_rel;
using admintest::kOciIndex;
using admintest::lines_after;
using admintest::kOciManifest;
using testsupport::ChildResult;
using testsupport::exists;
using testsupport::sha256_digest;
using testsupport::TempDir;
using testsupport::varied_bytes;
using testsupport::write_all;

namespace {

class Retention : public ::testing::Test {
 public:  // the table names the fixture's manifests
  void SetUp() override { ASSERT_EQ(reg_storage_init(dir_.path().c_str()), 0); }
  void TearDown() override { reg_storage_cleanup(); }

  std::string path(const std::string &rel) const { return dir_.sub(rel); }
  bool has(const std::string &rel) const { return exists(path(rel)); }

  // A blob of `size` varied bytes, linked into `repo`; its size remembered.
  std::string blob(const std::string &repo, size_t size, int seed) {
    const std::string data = varied_bytes(size, seed);
    char id[REG_UUID_SIZE] = {0}, digest[REG_ANY_DIGEST_SIZE] = {0};
    EXPECT_EQ(reg_blob_start_upload(id), 0);
    EXPECT_EQ(reg_blob_append_chunk(id, data.data(), data.size()), 0);
    const std::string want = sha256_digest(data);
    EXPECT_EQ(reg_blob_finish_upload(id, want.c_str(), digest), 0) << reg_storage_last_error();
    EXPECT_EQ(reg_repo_blob_link(repo.c_str(), digest), 0);
    sizes_[digest] = static_cast<int64_t>(size);
    return digest;
  }

  // Pushes `body` under `ref` (a tag, or "" for its digest); its digest.
  std::string push(const std::string &repo, const std::string &ref, const std::string &body,
                   const char *type) {
    reg_push_result r;
    const std::string reference = ref.empty() ? sha256_digest(body) : ref;
    EXPECT_EQ(reg_manifest_push(repo.c_str(), reference.c_str(), nullptr, 0, body.data(),
                                body.size(), type, &r),
              0)
        << reg_storage_last_error();
    bodies_[r.digest] = static_cast<int64_t>(body.size());
    return r.digest;
  }

  std::string image(const std::string &repo, const std::string &ref,
                    const std::vector<std::string> &blobs, const std::string &subject = "") {
    std::string body = "{\"schemaVersion\":2,\"mediaType\":\"" + std::string(kOciManifest) +
                       "\",\"config\":" + desc(blobs[0]) + ",\"layers\":[";
    for (size_t i = 1; i < blobs.size(); i++) body += (i > 1 ? "," : "") + desc(blobs[i]);
    body += "]";
    if (!subject.empty()) body += ",\"subject\":" + desc(subject);
    return push(repo, ref, body + "}", kOciManifest);
  }

  std::string index(const std::string &repo, const std::string &ref,
                    const std::vector<std::string> &children) {
    std::string body = "{\"schemaVersion\":2,\"mediaType\":\"" + std::string(kOciIndex) +
                       "\",\"manifests\":[";
    for (size_t i = 0; i < children.size(); i++) body += (i ? "," : "") + desc(children[i]);
    return push(repo, ref, body + "]}", kOciIndex);
  }

  std::string desc(const std::string &digest) {
    const int64_t size = sizes_.count(digest) ? sizes_[digest] : bodies_[digest];
    return "{\"mediaType\":\"" + std::string(kOciManifest) + "\",\"digest\":\"" + digest +
           "\",\"size\":" + std::to_string(size) + "}";
  }

  void age_tag(const std::string &repo, const std::string &tag, int64_t seconds) {
    set_age(path("repositories/" + repo + "/_manifests/tags/" + tag + "/current/link"), seconds);
  }

  bool tagged(const std::string &repo, const std::string &tag) {
    return has("repositories/" + repo + "/_manifests/tags/" + tag + "/current/link");
  }

  ChildResult run(const std::vector<std::string> &args, const std::string &rules) {
    write_all(rules_path(), rules);
    std::vector<std::string> full = args;
    full.insert(full.end(), {"--root", dir_.path(), "--rules", rules_path()});
    return admin(full);
  }

  std::string rules_path() const { return rules_dir_.sub("rules"); }

  // team/app: five tags set 500s to 100s ago; an index with two untagged
  // children under "multi"; a signature of v0.9's image and an SBOM of
  // latest's; a layer shared with the repository other.
  void fixture() {
    shared_ = blob("team/app", 3000, 1);
    EXPECT_EQ(reg_repo_blob_link("other", shared_.c_str()), 0);
    const std::string cfg = blob("team/app", 100, 2);
    for (int i = 0; i < 8; i++) layers_.push_back(blob("team/app", 1000 + 100 * i, 10 + i));
    m_old_ = image("team/app", "v0.9", {cfg, shared_, layers_[0]});
    m_pr_ = image("team/app", "pr-1", {cfg, layers_[1]});
    m_rel_ = image("team/app", "v1.0", {cfg, shared_, layers_[2]});
    m_new_ = image("team/app", "latest", {cfg, layers_[3]});
    c1_ = image("team/app", "", {cfg, layers_[4]});
    c2_ = image("team/app", "", {cfg, layers_[5]});
    idx_ = index("team/app", "multi", {c1_, c2_});
    const std::string empty = blob("team/app", 2, 99);
    sig_ = image("team/app", "", {empty, layers_[6]}, m_old_);
    sbom_ = image("team/app", "", {empty, layers_[7]}, m_new_);
    const std::string other_cfg = blob("other", 50, 3);
    other_ = image("other", "latest", {other_cfg, shared_});
    age_tag("team/app", "multi", 500);
    age_tag("team/app", "v0.9", 400);
    age_tag("team/app", "pr-1", 300);
    age_tag("team/app", "v1.0", 200);
    age_tag("team/app", "latest", 100);
  }

  // What a gc would reclaim once `gone` are removed: their bodies and the
  // blobs they name that no manifest left names, counted from what the
  // fixture pushed.
  int64_t reclaim_of(const std::set<std::string> &gone) {
    const std::map<std::string, std::vector<std::string>> names = {
        {m_old_, {layers_[0]}}, {m_pr_, {layers_[1]}}, {m_rel_, {layers_[2]}},
        {m_new_, {layers_[3]}}, {c1_, {layers_[4]}},   {c2_, {layers_[5]}},
        {sig_, {layers_[6]}},   {sbom_, {layers_[7]}}, {idx_, {}}};
    int64_t bytes = 0;
    for (const std::string &d : gone) {
      bytes += bodies_[d];
      for (const std::string &b : names.at(d)) bytes += sizes_[b];  // each layer named once
    }
    return bytes;
  }

  TempDir dir_, rules_dir_;
  std::map<std::string, int64_t> sizes_, bodies_;
  std::vector<std::string> layers_;
  std::string shared_, m_old_, m_pr_, m_rel_, m_new_, c1_, c2_, idx_, sig_, sbom_, other_;
};

struct RetainCase {
  const char *name;
  const char *rules;
  std::set<std::string> tags_gone;
  std::vector<std::string Retention::*> manifests_gone;
};

class RetentionRules : public Retention, public ::testing::WithParamInterface<RetainCase> {};

// Rules by store: what goes, the dry run listing exactly what the real run
// removes, the bytes a gc would then reclaim, and what stays.
TEST_P(RetentionRules, RemovesWhatTheRulesLetGoAndNothingAKeptImageNeeds) {
  const RetainCase &c = GetParam();
  fixture();
  std::set<std::string> gone;
  for (auto member : c.manifests_gone) gone.insert(this->*member);

  const ChildResult dry = run({"retain", "--dry-run"}, c.rules);
  ASSERT_EQ(dry.exit_code, 0) << dry.out << dry.err;
  const ChildResult real = run({"retain"}, c.rules);
  ASSERT_EQ(real.exit_code, 0) << real.out << real.err;
  EXPECT_EQ(lines_after(dry.out, "would remove "), lines_after(real.out, "removed "));
  EXPECT_EQ(lines_after(real.out, "kept "), std::vector<std::string>{});

  std::set<std::string> tags_gone, manifests_gone;
  for (const std::string &l : lines_after(real.out, "removed tag team/app:"))
    tags_gone.insert(l.substr(0, l.find(' ')));
  for (const std::string &l : lines_after(real.out, "removed manifest team/app@"))
    manifests_gone.insert(l.substr(0, l.find(' ')));
  EXPECT_EQ(tags_gone, c.tags_gone);
  EXPECT_EQ(manifests_gone, gone);
  const std::string want_summary = "summary: " + std::to_string(tags_gone.size()) + " tags, " +
                                   std::to_string(gone.size()) +
                                   " manifests removed; gc would then reclaim " +
                                   std::to_string(reclaim_of(gone)) + " bytes\n";
  EXPECT_NE(real.out.find(want_summary), std::string::npos) << real.out;

  // On disk: what went is gone, everything else is there.
  for (const std::string t : {"multi", "v0.9", "pr-1", "v1.0", "latest"})
    EXPECT_EQ(tagged("team/app", t), c.tags_gone.count(t) == 0) << t;
  for (const std::string &d : {m_old_, m_pr_, m_rel_, m_new_, c1_, c2_, idx_, sig_, sbom_})
    EXPECT_EQ(has(body_rel("team/app", d)), gone.count(d) == 0) << d;
  EXPECT_TRUE(tagged("other", "latest"));
  EXPECT_TRUE(has(body_rel("other", other_)));
  // A second run finds nothing more to do.
  const ChildResult again = run({"retain"}, c.rules);
  EXPECT_EQ(lines_after(again.out, "removed "), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Rules, RetentionRules,
    ::testing::Values(
        RetainCase{"keep_last_two", "team/* keep-last 2\n", {"multi", "v0.9", "pr-1"},
                   {&Retention::idx_, &Retention::c1_, &Retention::c2_, &Retention::m_old_,
                    &Retention::sig_, &Retention::m_pr_}},
        RetainCase{"protected_release_tags_stay", "team/* keep-last 1\n* protect v*\n",
                   {"multi", "pr-1"},
                   {&Retention::idx_, &Retention::c1_, &Retention::c2_, &Retention::m_pr_}},
        RetainCase{"never_keep_only", "team/app never-keep pr-*\n", {"pr-1"},
                   {&Retention::m_pr_}},
        RetainCase{"keep_within", "team/* keep-within 250s\n", {"multi", "v0.9", "pr-1"},
                   {&Retention::idx_, &Retention::c1_, &Retention::c2_, &Retention::m_old_,
                    &Retention::sig_, &Retention::m_pr_}},
        RetainCase{"keep_pattern_keeps_an_index_and_its_children",
                   "team/* keep-last 1\nteam/* keep multi\n", {"v0.9", "pr-1", "v1.0"},
                   {&Retention::m_old_, &Retention::sig_, &Retention::m_pr_, &Retention::m_rel_}},
        RetainCase{"other_repositories_untouched", "other keep-last 1\nnothing keep-last 1\n",
                   {}, {}}),
    [](const ::testing::TestParamInfo<RetainCase> &info) { return std::string(info.param.name); });

// A tag set again after the plan stays, and so does what it names.
TEST_F(Retention, ATagSetAgainSinceThePlanStays) {
  fixture();
  // The store's own check: the tag as it was judged, then set again.
  int64_t when = 0;
  std::vector<reg_tag_row> rows(16);
  int count = 0, total = 0;
  ASSERT_EQ(reg_tag_rows("team/app", REG_TAG_ORDER_NAME, nullptr, nullptr, 0, rows.data(), 16,
                         &count, &total),
            0);
  for (int i = 0; i < count; i++)
    if (std::string(rows[static_cast<size_t>(i)].tag) == "pr-1") when = rows[static_cast<size_t>(i)].pushed_ns;
  image("team/app", "pr-1", {shared_, layers_[1]});
  EXPECT_EQ(reg_tag_remove_if("team/app", "pr-1", m_pr_.c_str(), when), -1);
  EXPECT_EQ(reg_storage_last_error_class(), REG_ERROR_CONFLICT);
  EXPECT_TRUE(tagged("team/app", "pr-1"));
  // A manifest goes only while no tag and no index names it.
  EXPECT_EQ(reg_manifest_remove_unnamed("team/app", m_new_.c_str()), -1);  // tagged latest
  EXPECT_EQ(reg_storage_last_error_class(), REG_ERROR_CONFLICT);
  ASSERT_EQ(reg_manifest_untag("team/app", "multi"), 0);
  EXPECT_EQ(reg_manifest_remove_unnamed("team/app", c1_.c_str()), -1);  // in the index
  EXPECT_EQ(reg_storage_last_error_class(), REG_ERROR_CONFLICT);
  // A batch: a child before its index stays, after it goes; a tagged one stays.
  const char *batch[] = {c1_.c_str(), idx_.c_str(), c2_.c_str(), m_new_.c_str(), "sha256:x"};
  int results[5];
  EXPECT_EQ(reg_manifests_remove_unnamed("team/app", batch, 5, results), 2);
  EXPECT_EQ(results[0], REG_ERROR_CONFLICT);
  EXPECT_EQ(results[1], REG_ERROR_NONE);
  EXPECT_EQ(results[2], REG_ERROR_NONE);
  EXPECT_EQ(results[3], REG_ERROR_CONFLICT);
  EXPECT_EQ(results[4], REG_ERROR_INVALID);
  EXPECT_TRUE(has(body_rel("team/app", c1_)));
  EXPECT_FALSE(has(body_rel("team/app", idx_)));
  EXPECT_FALSE(has(body_rel("team/app", c2_)));
  EXPECT_TRUE(has(body_rel("team/app", m_new_)));
  EXPECT_EQ(reg_manifest_remove_unnamed("team/app", c1_.c_str()), 0);
}

// A repository whose every tag and manifest goes leaves the catalog.
TEST_F(Retention, AnEmptiedRepositoryLeavesTheCatalog) {
  const std::string cfg = blob("solo", 10, 1);
  image("solo", "x", {cfg});
  image("keep", "y", {blob("keep", 10, 2)});
  const ChildResult real = run({"retain"}, "solo never-keep *\n");
  ASSERT_EQ(real.exit_code, 0) << real.out << real.err;
  EXPECT_NE(real.out.find("removed repository solo: it holds nothing\n"), std::string::npos)
      << real.out;
  char next[REG_NEXT_SIZE];
  EXPECT_STREQ(reg_catalog_page_json(100, "", next, sizeof next), "{\"repositories\":[\"keep\"]}");
  EXPECT_EQ(reg_repository_exists("solo"), 0);
}

TEST_F(Retention, ARefusedRulesFileRemovesNothing) {
  fixture();
  const ChildResult r = run({"retain"}, "team/* keep-last two\n");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("line 1: keep-last needs a count from 1 to 1000000"), std::string::npos)
      << r.err;
  EXPECT_TRUE(tagged("team/app", "multi"));
}

// delete-repository: a protected tag refuses it whole unless forced; then
// every tag, manifest and link goes, the repository leaves the catalog,
// other repositories keep what they share with it, and an upload the
// repository started goes on.
TEST_F(Retention, DeleteRepositoryRemovesEverythingButUploadsInProgress) {
  fixture();
  char session[REG_UUID_SIZE] = {0};
  ASSERT_EQ(reg_upload_start("team/app", session), 0);
  const std::string rules = "* protect v*\n";
  const ChildResult refused = run({"delete-repository", "team/app"}, rules);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("tag team/app:v0.9 is protected (rule line 1: * protect v*)"),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(tagged("team/app", "v0.9"));

  const ChildResult dry = run({"delete-repository", "team/app", "--dry-run", "--force"}, rules);
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  const ChildResult real = run({"delete-repository", "team/app", "--force"}, rules);
  ASSERT_EQ(real.exit_code, 0) << real.out << real.err;
  EXPECT_EQ(lines_after(dry.out, "would remove "), lines_after(real.out, "removed "));
  EXPECT_EQ(lines_after(real.out, "removed tag ").size(), 5u);
  EXPECT_EQ(lines_after(real.out, "removed manifest ").size(), 9u);
  char next[REG_NEXT_SIZE];
  EXPECT_STREQ(reg_catalog_page_json(100, "", next, sizeof next),
               "{\"repositories\":[\"other\"]}");
  for (const std::string &d : layers_) EXPECT_EQ(reg_repo_blob_linked("team/app", d.c_str()), 0);
  EXPECT_EQ(reg_repo_blob_linked("team/app", shared_.c_str()), 0);
  EXPECT_TRUE(has(body_rel("other", other_)));
  EXPECT_EQ(reg_repo_blob_linked("other", shared_.c_str()), 1);
  // The upload started before goes on and finishes into the repository.
  const std::string data = "late layer";
  ASSERT_EQ(reg_blob_append_chunk(session, data.data(), data.size()), 0);
  char digest[REG_ANY_DIGEST_SIZE];
  ASSERT_EQ(reg_upload_finish("team/app", session, sha256_digest(data).c_str(), digest), 0)
      << reg_storage_last_error();
  EXPECT_EQ(reg_repo_blob_linked("team/app", digest), 1);
  // What is left is a sound store.
  const ChildResult fsck = admin({"fsck", "--root", dir_.path()});
  EXPECT_EQ(fsck.exit_code, 0) << fsck.out << fsck.err;

  const ChildResult missing = run({"delete-repository", "team/app"}, rules);
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.err.find("no such repository: team/app"), std::string::npos);
}

// du against figures counted here from what was pushed: per repository and
// per namespace, shared layers counted once, and the record /metrics reads.
TEST_F(Retention, DuCountsSharedBytesOnce) {
  const std::string s = blob("team/a", 5000, 1);
  EXPECT_EQ(reg_repo_blob_link("team/b", s.c_str()), 0);
  EXPECT_EQ(reg_repo_blob_link("lone", s.c_str()), 0);
  const std::string a1 = blob("team/a", 700, 2), b1 = blob("team/b", 900, 3);
  const std::string l1 = blob("lone", 300, 4);
  const std::string ma = image("team/a", "v1", {a1, s});
  // A second image of the same blobs, one named twice: each blob counts once.
  const std::string ma2 = image("team/a", "v2", {a1, s, a1});
  const std::string mb = image("team/b", "v1", {b1, s});
  const std::string ml = image("lone", "v1", {l1});
  ASSERT_NE(ma, ma2);
  const int64_t ba = bodies_[ma] + bodies_[ma2], bb = bodies_[mb], bl = bodies_[ml];
  const ChildResult r = admin({"du", "--root", dir_.path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto row = [](const char *kind, const std::string &name, int64_t ref, int64_t uniq) {
    return std::string(kind) + " " + name + " referenced=" + std::to_string(ref) +
           " unique=" + std::to_string(uniq) + " shared=" + std::to_string(ref - uniq) + "\n";
  };
  const std::string want = row("repository", "lone", bl + 300, bl + 300) +
                           row("repository", "team/a", ba + 700 + 5000, ba + 700) +
                           row("repository", "team/b", bb + 900 + 5000, bb + 900) +
                           row("namespace", "lone", bl + 300, bl + 300) +
                           row("namespace", "team", ba + bb + 700 + 900 + 5000,
                               ba + bb + 700 + 900 + 5000) +
                           "total referenced=" +
                           std::to_string(ba + bb + bl + 700 + 900 + 300 + 5000) + "\n";
  EXPECT_EQ(r.out, want);
  // A pattern chooses what is printed; the figures stay the whole store's.
  const ChildResult some = admin({"du", "team/b", "--root", dir_.path()});
  EXPECT_EQ(lines_after(some.out, "repository "),
            std::vector<std::string>{"team/b referenced=" + std::to_string(bb + 900 + 5000) +
                                     " unique=" + std::to_string(bb + 900) + " shared=5000"});
  int64_t when = 0;
  reg_usage_row rows[4];
  size_t n = 0;
  ASSERT_EQ(reg_usage_record_read(&when, rows, 4, &n), 0);
  ASSERT_EQ(n, 2u);
  EXPECT_STREQ(rows[1].name, "team");
  EXPECT_EQ(rows[1].unique, ba + bb + 700 + 900 + 5000);
  EXPECT_GT(when, 0);
}

}  // namespace
