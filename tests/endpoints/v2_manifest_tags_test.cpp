// The v2_manifests program's tags beyond one reference: several tags set by
// a push by digest ("tag" query parameters), and tags the operator's rules
// file protects. One table of requests, each checked by its exact reply
// and the tag links afterwards.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using eptest::Case;
using eptest::digest512_of;
using eptest::digest_of;
using eptest::error_reply;
using eptest::FileCheck;
using eptest::link_files;
using eptest::manifest_files;
using eptest::manifest_files512;
using eptest::manifest_json;
using eptest::reply;
using eptest::Seed;

// The OCI image manifest type. It is sent as CONTENT_TYPE and expected back as the stored and
// returned type.
constexpr char kOciManifest[] = "application/vnd.oci.image.manifest.v1+json";

// The link file of a tag; the cases expect it to hold the tagged manifest's digest.
std::string tag_path(const std::string &repo, const std::string &tag) {
  return "repositories/" + repo + "/_manifests/tags/" + tag + "/current/link";
}
// substr(7) cuts the algorithm and its colon. "sha256:" and "sha512:" are both seven characters,
// so this works for digests of either kind, e.g. d2w for the sha512 push.
std::string body_path(const std::string &repo, const std::string &digest) {
  return "repositories/" + repo + "/_manifests/" + digest.substr(7);
}

// The 201 of a push by `digest` that set `tags`, one OCI-Tag line each.
std::string created(const std::string &repo, const std::string &digest,
                    const std::vector<std::string> &tags) {
  // The headers are in the exact order the reply must carry them. For example, tags {"a", "b"} put
  // OCI-Tag: a and OCI-Tag: b between the digest line and Content-Length: 0. An empty list gives a
  // plain 201 with no OCI-Tag line, as a push by tag expects.
  std::vector<std::string> lines = {"Location: /v2/" + repo + "/manifests/" + digest,
                                    "Docker-Content-Digest: " + digest};
  for (const std::string &t : tags) lines.push_back("OCI-Tag: " + t);
  lines.push_back("Content-Length: 0");
  return reply("201 Created", lines);
}

// The query of `tags`.
std::string query_of(const std::vector<std::string> &tags) {
  // For example, {"t0", "t1"} gives tag=t0&tag=t1. An empty list gives an empty query.
  std::string q;
  for (const std::string &t : tags) q += (q.empty() ? "tag=" : "&tag=") + t;
  return q;
}

// Gives one check per tag that its link file holds digest. The same list serves as the expected
// state both after a push and after a refused change.
std::vector<FileCheck> tags_name(const std::string &repo, const std::vector<std::string> &tags,
                                 const std::string &digest) {
  std::vector<FileCheck> out;
  for (const std::string &t : tags) out.push_back({tag_path(repo, t), digest});
  return out;
}

// The left list is taken by value, so the sum is a new list and neither argument changes. This
// lets cases chain file lists and checks.
template <typename T>
std::vector<T> operator+(std::vector<T> a, const std::vector<T> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Appends a single element, used to add one FileCheck, such as a body file, to a list of tag
// checks.
template <typename T>
std::vector<T> operator+(std::vector<T> a, const T &b) {
  a.push_back(b);
  return a;
}

// Builds the table in two groups. The first is pushes by digest that set tags through repeated tag
// query parameters. The second is pushes and deletes against a rules file that protects tags.
std::vector<Case> cases() {
  // One config and two layers. m1 and m2 differ only in their layer, so their digests differ.
  const std::string cfg = "{\"architecture\":\"amd64\"}", l1 = "layer one", l2 = "layer two";
  const std::string m1 = manifest_json(cfg, {l1}), m2 = manifest_json(cfg, {l2});
  // d2w is the sha512 digest of m2, for the push that stores m2 under that algorithm and tags it.
  const std::string d1 = digest_of(m1), d2 = digest_of(m2), d2w = digest512_of(m2);
  // The three blobs are stored and linked into app, with no manifest yet, which every push here
  // needs.
  const Seed blobs{.blobs = {cfg, l1, l2}, .files = link_files("app", {cfg, l1, l2})};
  // t0 to t9: ten tags in one push, all expected back as OCI-Tag lines and link files.
  std::vector<std::string> ten;
  for (int i = 0; i < 10; i++) ten.push_back("t" + std::to_string(i));
  // i runs to 100 inclusive, so this gives 101 tags, one past the limit of 100 that the 414 case
  // names.
  std::vector<std::string> too_many;
  for (int i = 0; i <= 100; i++) too_many.push_back("t" + std::to_string(i));

  // m1 stored under v1 and latest; the rules file beside the store.
  auto with_rules = [&](const std::string &rules) {
    // Each rules seed starts from the blobs and adds m1 under v1, a latest link to m1's digest,
    // and rules.txt as the last file.
    Seed s = blobs;
    s.files = s.files + manifest_files("app", "v1", m1, kOciManifest) +
              std::vector<std::pair<std::string, std::string>>{{tag_path("app", "latest"), d1},
                                                               {"rules.txt", rules}};
    return s;
  };
  const Seed v_protected = with_rules("# release tags stay\n*  protect  v*\n");
  // The two all_but_latest cases show that "!latest" protects every tag of app except latest:
  // deleting v1 is denied, deleting latest is taken.
  const Seed all_but_latest = with_rules("app protect !latest\n");
  // The rules file is named below the store through eptest::kRootMark. Every PUT under these rules
  // declares the OCI manifest type.
  const std::map<std::string, std::string> rules_env = {
      {"REGISTRY_RULES_FILE", std::string(eptest::kRootMark) + "/rules.txt"},
      {"CONTENT_TYPE", kOciManifest}};
  const std::string p = "/v2/app/manifests/";
  // The refusal text shared by every case that would move or drop v1 under v_protected. It names
  // the repository, the tag, the line and the rule.
  const std::string denied_v1 = "tag is protected: app:v1 (rule line 2: * protect v*)";
  // Without rules a tag moves as before.
  Seed unruled = v_protected;
  // rules.txt is the last file that with_rules adds, so popping it leaves the same store with no
  // rules file.
  unruled.files.pop_back();

  // clang-format off
  return {
    // Tags set by a push by digest.
    {"one_tag", blobs, {.method = "PUT", .path = p + d1, .query = "tag=v1", .body = m1},
     created("app", d1, {"v1"}), tags_name("app", {"v1"}, d1) + FileCheck{body_path("app", d1), m1}},
    {"ten_tags", blobs, {.method = "PUT", .path = p + d1, .query = query_of(ten), .body = m1},
     created("app", d1, ten), tags_name("app", ten, d1)},
    {"sha512_content_with_tags", blobs,
     {.method = "PUT", .path = p + d2w, .query = "tag=a&tag=b", .body = m2},
     created("app", d2w, {"a", "b"}),
     tags_name("app", {"a", "b"}, d2w) + FileCheck{body_path("app", d2w), m2}},
    {"tag_naming_sha512_content_is_pulled", Seed{.blobs = {cfg, l2},
       .files = manifest_files512("app", m2, kOciManifest) +
                std::vector<std::pair<std::string, std::string>>{{tag_path("app", "a"), d2w}}},
     {.method = "HEAD", .path = p + "a"},
     reply("200 OK", {"Content-Type: " + std::string(kOciManifest),
                      "Docker-Content-Digest: " + d2w,
                      "Content-Length: " + std::to_string(m2.size())})},
    {"invalid_tag_refuses_the_push_whole", blobs,
     {.method = "PUT", .path = p + d1, .query = "tag=ok&tag=-bad", .body = m1},
     error_reply(400, "TAG_INVALID", "invalid tag: -bad"),
     {{tag_path("app", "ok"), std::nullopt}, {body_path("app", d1), std::nullopt}}},
    {"escaped_separator_is_an_invalid_tag", blobs,
     {.method = "PUT", .path = p + d1, .query = "tag=a%2Fb", .body = m1},
     error_reply(400, "TAG_INVALID", "invalid tag: a/b"), {{body_path("app", d1), std::nullopt}}},
    {"tags_with_a_tag_reference_are_refused", blobs,
     {.method = "PUT", .path = p + "v1", .query = "tag=v2", .body = m1},
     error_reply(400, "TAG_INVALID", "tags are set by a push by digest only"),
     {{tag_path("app", "v1"), std::nullopt}, {tag_path("app", "v2"), std::nullopt}}},
    {"more_than_a_hundred_tags", blobs,
     {.method = "PUT", .path = p + d1, .query = query_of(too_many), .body = m1},
     error_reply(414, "TAG_INVALID", "more than 100 tags"), {{body_path("app", d1), std::nullopt}}},

    // Protected tags.
    {"moving_a_protected_tag_is_denied", v_protected,
     {.method = "PUT", .path = p + "v1", .body = m2, .env = rules_env},
     error_reply(403, "DENIED", denied_v1),
     {{tag_path("app", "v1"), d1}, {body_path("app", d2), std::nullopt}}},
    {"a_protected_tag_among_several_denies_all", v_protected,
     {.method = "PUT", .path = p + d2, .query = "tag=next&tag=v1", .body = m2, .env = rules_env},
     error_reply(403, "DENIED", denied_v1),
     {{tag_path("app", "v1"), d1}, {tag_path("app", "next"), std::nullopt},
      {body_path("app", d2), std::nullopt}}},
    {"setting_a_protected_tag_the_first_time", v_protected,
     {.method = "PUT", .path = p + d2, .query = "tag=v2", .body = m2, .env = rules_env},
     created("app", d2, {"v2"}), tags_name("app", {"v2"}, d2)},
    {"setting_a_protected_tag_again_to_its_manifest", v_protected,
     {.method = "PUT", .path = p + "v1", .body = m1, .env = rules_env},
     created("app", d1, {}), tags_name("app", {"v1"}, d1)},
    {"moving_an_unprotected_tag", v_protected,
     {.method = "PUT", .path = p + "latest", .body = m2, .env = rules_env},
     created("app", d2, {}), tags_name("app", {"latest"}, d2)},
    {"without_rules_a_tag_moves", unruled,
     {.method = "PUT", .path = p + "v1", .body = m2,
      .env = {{"CONTENT_TYPE", kOciManifest}}},
     created("app", d2, {}), tags_name("app", {"v1"}, d2)},
    {"deleting_a_protected_tag_is_denied", v_protected,
     {.method = "DELETE", .path = p + "v1", .env = rules_env},
     error_reply(403, "DENIED", denied_v1), tags_name("app", {"v1"}, d1)},
    {"deleting_a_digest_a_protected_tag_names_is_denied", v_protected,
     {.method = "DELETE", .path = p + d1, .env = rules_env},
     error_reply(403, "DENIED", denied_v1),
     tags_name("app", {"v1", "latest"}, d1) + FileCheck{body_path("app", d1), m1}},
    {"all_but_latest_protects_v1", all_but_latest,
     {.method = "DELETE", .path = p + "v1", .env = rules_env},
     error_reply(403, "DENIED", "tag is protected: app:v1 (rule line 1: app protect !latest)"),
     tags_name("app", {"v1"}, d1)},
    {"all_but_latest_leaves_latest_free", all_but_latest,
     {.method = "DELETE", .path = p + "latest", .env = rules_env},
     reply("202 Accepted", {"Content-Length: 0"}), {{tag_path("app", "latest"), std::nullopt}}},
  };
  // clang-format on
}

// The fixture is empty; cases() supplies each instance.
class V2ManifestTagsProgram : public eptest::ProgramTest {};

// Each instance runs the built v2_manifests program.
TEST_P(V2ManifestTagsProgram, Replies) { run("v2_manifests"); }

// eptest::case_name names each instance.
INSTANTIATE_TEST_SUITE_P(Requests, V2ManifestTagsProgram, ::testing::ValuesIn(cases()),
                         eptest::case_name);

// A rules file with a bad line refuses every push and delete, naming the
// line in the reply and in the error log; pulls go on.
TEST(V2ManifestRules, ARefusedRulesFileRefusesEveryChange) {
  // A single manifest of one layer, stored below under latest with its blobs linked.
  const std::string cfg = "{\"architecture\":\"amd64\"}", l1 = "layer one";
  const std::string m1 = manifest_json(cfg, {l1});
  Seed seed{.blobs = {cfg, l1}, .files = link_files("app", {cfg, l1})};
  seed.files = seed.files + manifest_files("app", "latest", m1, kOciManifest) +
               std::vector<std::pair<std::string, std::string>>{{"rules.txt", "* protect\n"}};
  testsupport::TempDir tmp;
  const std::string root = tmp.sub("store");
  // The store directory is made before seeding, and the working directory is kept apart from it.
  testsupport::make_dirs(root);
  testsupport::make_dirs(tmp.sub("cwd"));
  eptest::seed_store(root, seed);
  // The rules path is the real store path here, because this test calls eptest::run itself rather
  // than going through a case.
  const std::map<std::string, std::string> env = {{"REGISTRY_RULES_FILE", root + "/rules.txt"},
                                                  {"CONTENT_TYPE", kOciManifest}};
  // The same reason appears in the 500 reply and, after the file's path, in the error log.
  const std::string why = "rules file refused: line 1: expected <repository pattern> "
                          "<directive> <argument>";
  // Each change is refused. A PUT carries m1 as its body; a DELETE carries none.
  for (const char *method : {"DELETE", "PUT"}) {
    const testsupport::ChildResult r =
        eptest::run("v2_manifests", root,
                    {.method = method, .path = "/v2/app/manifests/latest",
                     .body = std::string(method) == "PUT" ? m1 : "", .env = env},
                    tmp.sub("cwd"));
    // A refused rules file is reported as a storage error, not as a denial of the tag.
    EXPECT_EQ(r.out, error_reply(500, "STORAGE_ERROR", why)) << method;
    EXPECT_EQ(r.err, "registry: " + root + "/rules.txt: " + why + "\n");
  }
  // Neither refused change touched latest: it still links m1's digest.
  EXPECT_EQ(testsupport::read_all(root + "/" + tag_path("app", "latest")), digest_of(m1));
  // A pull under the same bad rules file must still succeed.
  const testsupport::ChildResult pull = eptest::run(
      "v2_manifests", root, {.method = "HEAD", .path = "/v2/app/manifests/latest", .env = env},
      tmp.sub("cwd"));
  // The first 15 bytes are the CGI status line up to its carriage return.
  EXPECT_EQ(pull.out.substr(0, 15), "Status: 200 OK\r");
  // The pull writes nothing to the error log.
  EXPECT_EQ(pull.err, "");
}

}  // namespace
