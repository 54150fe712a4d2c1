// The built v2_ui program run as a CGI process against one seeded store: a
// table of requests, each checked by the parts of its reply that do not
// depend on when the store was written (a tag's push time does).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "support.h"

namespace {

using eptest::manifest_files;

// kSbom is the artifact type of the one referrer, and the tag rows expect it under tag a.
const char kManifest[] = "application/vnd.oci.image.manifest.v1+json";
const char kIndex[] = "application/vnd.oci.image.index.v1+json";
const char kSbom[] = "application/spdx+json";

// name goes into SCOPED_TRACE, so a failure shows which row broke.
struct Row {
  const char *name;
  eptest::Request req;
  std::vector<std::string> in;      // in the reply, in this order
  std::vector<std::string> not_in;  // nowhere in the reply
};

// One store is seeded once for the whole suite and shared by both tests, which only read it.
class V2UiProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // On the heap so it lives across every test of the suite; TearDownTestSuite deletes it.
    tmp_ = new testsupport::TempDir();
    const std::string cfg_a = R"({"architecture":"amd64","os":"linux"})";
    const std::string cfg_b = R"({"architecture":"arm64","os":"linux","variant":"v8"})";
    man_a_ = eptest::manifest_json(cfg_a, {"layer-a"});
    const std::string man_b = eptest::manifest_json(cfg_b, {"layer-bb"});
    const std::string idx = eptest::index_json({man_a_, man_b});
    const std::string sbom = eptest::referrer_json(man_a_, kSbom);
    eptest::Seed seed{.blobs = {cfg_a, cfg_b, "layer-a", "layer-bb"}};
    // A tag shaped like "sha256-<hex of man_a_'s digest>.sig": the tag list hides it unless all=1
    // is asked for.
    const std::string helper = "sha256-" + eptest::digest_of(man_a_).substr(7) + ".sig";
    // team/app gets tag a, man_b untagged, the index as multi, the helper tag and the untagged
    // sbom; team/tools/x and solo get one tag each.
    for (auto files : {manifest_files("team/app", "a", man_a_, kManifest),
                       manifest_files("team/app", "", man_b, kManifest),
                       manifest_files("team/app", "multi", idx, kIndex),
                       manifest_files("team/app", helper, man_a_, kManifest),
                       manifest_files("team/app", "", sbom, kManifest),
                       manifest_files("team/tools/x", "v1", man_a_, kManifest),
                       manifest_files("solo", "v1", man_b, kManifest)})
      seed.files.insert(seed.files.end(), files.begin(), files.end());
    // Records the sbom as a referrer of man_a_, so the row for tag a is expected to show it under
    // referrers.
    seed.files.push_back(eptest::referrer_record("team/app", eptest::digest_of(man_a_), sbom,
                                                 kManifest, kSbom));
    root_ = tmp_->sub("store");
    testsupport::make_dirs(root_);
    testsupport::make_dirs(tmp_->sub("cwd"));
    eptest::seed_store(root_, seed);
    // A tag's size is expected to be its config plus its layers: 37 + 7 ("layer-a") = 44 for a.
    // The index adds cfg_b and "layer-bb": 37 + 7 + 52 + 8 = 104.
    size_a_ = std::to_string(cfg_a.size() + 7);
    size_ab_ = std::to_string(cfg_a.size() + 7 + cfg_b.size() + 8);
  }
  static void TearDownTestSuite() { delete tmp_; }

  // Each `in` part is searched from where the previous one ended, so the order of the parts is
  // checked too. A part that is missing leaves the position where it was, so the parts after it
  // are still checked. The `not_in` parts are searched in the whole reply.
  static void check(const Row &row) {
    SCOPED_TRACE(row.name);
    testsupport::ChildResult r = eptest::run("v2_ui", root_, row.req, tmp_->sub("cwd"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    size_t at = 0;
    for (const std::string &part : row.in) {
      size_t found = r.out.find(part, at);
      EXPECT_NE(found, std::string::npos) << "no " << part << " after byte " << at << " in "
                                          << eptest::printable(r.out);
      if (found != std::string::npos) at = found + part.size();
    }
    for (const std::string &part : row.not_in)
      EXPECT_EQ(r.out.find(part), std::string::npos) << part << " in " << eptest::printable(r.out);
  }

  static testsupport::TempDir *tmp_;
  static std::string root_, man_a_, size_a_, size_ab_;
};

// Static members need these single definitions outside the class.
testsupport::TempDir *V2UiProgram::tmp_ = nullptr;
std::string V2UiProgram::root_, V2UiProgram::man_a_, V2UiProgram::size_a_, V2UiProgram::size_ab_;

TEST_F(V2UiProgram, TagsWithSizesPlatformsAndReferrers) {
  // The default list has total 2: a and multi. The helper tag is hidden and untagged manifests are
  // not tags. The other rows build on that: all=1 makes it 3, offset=2 equals the total and gives
  // an empty page, and sort=pushed checks only the total because push times vary.
  const std::string tags = "/v2/_ui/tags";
  const Row rows[] = {
      {"by name, helper tags left out", {.path = tags, .query = "repo=team/app"},
       {"Status: 200 OK", R"({"name":"team/app","total":2,"offset":0,)",
        R"("may":{"push":true,"delete":true})", R"({"tag":"a","pushed":)",
        R"("digest":")" + eptest::digest_of(man_a_) + "\"",
        R"("size":)" + size_a_ + R"(,"platforms":["linux/amd64"])",
        R"("referrers":[{"digest":")", std::string(R"("artifactType":")") + kSbom + "\"",
        R"({"tag":"multi")", R"("mediaType":"application/vnd.oci.image.index.v1+json")",
        R"("size":)" + size_ab_ + R"(,"platforms":["linux/a0","linux/a1"],"referrers":[])"},
       {".sig"}},
      {"helper tags on request", {.path = tags, .query = "repo=team/app&all=1"},
       {R"("total":3)", R"({"tag":"a")", R"({"tag":"multi")", R"(.sig")"}, {}},
      {"filter and window", {.path = tags, .query = "repo=team/app&q=ult&n=5"},
       {R"("total":1)", R"({"tag":"multi")"}, {R"({"tag":"a")"}},
      {"offset past the end", {.path = tags, .query = "repo=team/app&offset=2"},
       {R"("total":2,"offset":2)", R"("tags":[]})"}, {}},
      {"by push time", {.path = tags, .query = "repo=team/app&sort=pushed"},
       {R"("total":2)"}, {}},
      {"head: no body", {.method = "HEAD", .path = tags, .query = "repo=team/app"},
       {"Status: 200 OK"}, {"\"tags\""}},
      {"unknown repository", {.path = tags, .query = "repo=team/none"},
       {"Status: 404", "NAME_UNKNOWN"}, {}},
      {"invalid repository", {.path = tags, .query = "repo=../etc"},
       {"Status: 400", "NAME_INVALID"}, {}},
      {"unknown order", {.path = tags, .query = "repo=team/app&sort=size"},
       {"Status: 400", "sort is name or pushed"}, {}},
      {"page size not a number", {.path = tags, .query = "repo=team/app&n=ten"},
       {"Status: 400", "invalid number"}, {}},
  };
  // Rows run in one test; a failure in one row does not stop the others.
  for (const Row &row : rows) check(row);
}

TEST_F(V2UiProgram, NamespacesRepositoriesAndTheRest) {
  const std::string repos = "/v2/_ui/repositories";
  // At the root, team/ is shown as one namespace holding team/app and team/tools/x, and solo as a
  // repository. A q filter instead lists matching repositories from any depth, with no namespaces.
  const Row rows[] = {
      {"the root: namespaces first", {.path = repos},
       {R"({"namespace":"","total":2,"offset":0,)",
        R"("namespaces":[{"name":"team/","repositories":2}])",
        R"("repositories":[{"name":"solo","tags":1}])"}, {}},
      {"one namespace", {.path = repos, .query = "ns=team/"},
       {R"("total":2)", R"("namespaces":[{"name":"team/tools/","repositories":1}])",
        R"("repositories":[{"name":"team/app","tags":2}])"}, {}},
      {"a filter lists every match below", {.path = repos, .query = "q=x"},
       {R"("total":1)", R"("namespaces":[],"repositories":[{"name":"team/tools/x","tags":1}])"},
       {}},
      {"a window", {.path = repos, .query = "ns=team/&n=1&offset=1"},
       {R"("total":2,"offset":1,"namespaces":[],"repositories":[{"name":"team/app")"}, {}},
      {"a namespace must end in a slash", {.path = repos, .query = "ns=team"},
       {"Status: 400", "invalid namespace"}, {}},
      {"who: no users", {.path = "/v2/_ui/me"},
       {R"({"user":"","users":false,"figures":true,"auth":"basic"})"}, {}},
      {"read-only", {.method = "DELETE", .path = "/v2/_ui/tags", .query = "repo=team/app"},
       {"Status: 405"}, {}},
      {"a pre-flight", {.method = "OPTIONS", .path = "/v2/_ui/preflight"},
       {"Status: 204"}, {"errors"}},
      {"no such route", {.path = "/v2/_ui/other"}, {"Status: 404"}, {}},
  };
  // The rows after the repository ones cover other routes: /me, a DELETE refused with 405, an
  // OPTIONS pre-flight answered 204 with no errors, and an unknown route 404.
  for (const Row &row : rows) check(row);
}

}  // namespace
