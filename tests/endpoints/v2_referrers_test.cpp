// The built v2_referrers program run as a CGI process: one table of
// requests over stores seeded raw (records as the store writes them), and
// one run through v2_manifests and v2_referrers together, from the put of a
// referrer to its delete.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

using eptest::Case;
using eptest::digest512_of;
using eptest::digest_of;
using eptest::error_reply;
using eptest::manifest_files;
using eptest::manifest_files512;
using eptest::manifest_json;
using eptest::referrer_json;
using eptest::referrer_json_of;
using eptest::referrer_record;
using eptest::referrer_record512;
using eptest::reply;
using eptest::Request;
using eptest::Seed;

using Files = std::vector<std::pair<std::string, std::string>>;

constexpr char kOciManifest[] = "application/vnd.oci.image.manifest.v1+json";
constexpr char kOciIndex[] = "application/vnd.oci.image.index.v1+json";
constexpr char kEmptyType[] = "application/vnd.oci.empty.v1+json";
constexpr char kSbom[] = "application/vnd.example.sbom";
constexpr char kSig[] = "application/vnd.example.signature";

// Takes the left operand by value and appends the right one, so neither argument changes and
// chains such as a + b + c keep every file in left-to-right order.
Files operator+(Files a, const Files &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A referrer: its body, the type it is served with, its record, and
// whether it is stored under its sha512 digest.
struct Ref {
  // The bytes whose digest names the referrer and whose descriptor goes into its record.
  std::string body;
  // The media type the body is stored and served with, not its artifact type.
  std::string type;
  // First is the record's path under the store root (the checks after a delete look for root + "/"
  // + first), second is the descriptor JSON that index_of joins into the expected list.
  std::pair<std::string, std::string> record;
  // Picks both the digest algorithm in digest() and the helper in files(), so one flag keeps the
  // stored path and the listed digest in step.
  bool wide = false;
  // Recomputed from the body on each call, so sorts that compare digests hash both bodies each
  // time.
  std::string digest() const { return wide ? digest512_of(body) : digest_of(body); }
  // Body files and the record: a referrer as a put leaves it.
  Files files(const std::string &repo) const {
    // The sha256 form is stored untagged (empty tag), the sha512 helper takes no tag at all; the
    // record is appended after the body files.
    return (wide ? manifest_files512(repo, body, type) : manifest_files(repo, "", body, type)) +
           Files{record};
  }
};

// The index of the given records, in the order of their digests.
std::string index_of(std::vector<Ref> refs) {
  // Sorts the copy by digest text, so "sha256:" digests come before every "sha512:" one because
  // '2' sorts before '5'. This is why a sha512 referrer is expected after the sha256 ones under
  // the same subject.
  std::sort(refs.begin(), refs.end(),
            [](const Ref &a, const Ref &b) { return a.digest() < b.digest(); });
  std::string s =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[)";
  // Only the record's descriptor text is used, with no comma before the first; no refs gives
  // "manifests":[] with nothing inside.
  for (size_t i = 0; i < refs.size(); i++) s += (i ? "," : "") + refs[i].record.second;
  return s + "]}";
}

// The expected 200 reply: the index Content-Type first, then the extra headers in the given order,
// then the index and a newline. with_body false keeps the headers and drops the body, as a HEAD
// expects.
std::string listed(const std::vector<Ref> &refs, const std::vector<std::string> &extra = {},
                   bool with_body = true) {
  std::vector<std::string> lines = {std::string("Content-Type: ") + kOciIndex};
  lines.insert(lines.end(), extra.begin(), extra.end());
  return reply("200 OK", lines, with_body ? index_of(refs) + "\n" : "");
}

// The query is used verbatim, so callers put n and last in the order the program is expected to
// write them.
std::string link(const std::string &repo, const std::string &subject, const std::string &query) {
  return "Link: </v2/" + repo + "/referrers/" + subject + "?" + query + ">; rel=\"next\"";
}

std::vector<Case> cases() {
  // Both the config and the layer are later seeded as blobs, so the subject's manifest can be
  // stored whole.
  const std::string cfg = "{\"architecture\":\"amd64\"}", layer = "layer";
  const std::string image = manifest_json(cfg, {layer});
  const std::string subject = digest_of(image);
  // The escaped quotes make the expected list match only if the descriptor comes out exactly as
  // the record holds it.
  const std::string annotations = R"({"org.example.note":"a \"quoted\" note","n":"1"})";

  const std::string sbom_body = referrer_json(image, kSbom, annotations);
  const std::string sig_body = referrer_json(image, kSig);
  const std::string plain_body = referrer_json(image, "");
  // An index with a subject and no artifact type: its descriptor has none.
  const std::string index_body =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json",)"
      R"("manifests":[],"subject":{"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
      R"("digest":")" + subject + R"(","size":)" + std::to_string(image.size()) + "}}";
  const std::string repo = "team/app";
  // Every Ref built here is a sha256 referrer of the sha256 subject in repo; type is the stored
  // media type, artifact the type written into the record.
  auto ref = [&](const std::string &body, const std::string &type, const std::string &artifact,
                 const std::string &ann = "") {
    return Ref{body, type, referrer_record(repo, subject, body, type, artifact, ann)};
  };
  const Ref sbom = ref(sbom_body, kOciManifest, kSbom, annotations);
  const Ref sig = ref(sig_body, kOciManifest, kSig);
  // The body has no artifact type, but its record carries kEmptyType, and the filter row on that
  // type expects exactly this referrer.
  const Ref plain = ref(plain_body, kOciManifest, kEmptyType);
  // An empty artifact gives the record no artifact type, as the comment on index_body says.
  const Ref index = ref(index_body, kOciIndex, "");

  // The subject is stored under tag v1 so the seeds that include it also hold its manifest.
  const Files subject_files = manifest_files(repo, "v1", image, kOciManifest);
  const Seed all{.blobs = {cfg, layer, "{}"},
                 .files = subject_files + sbom.files(repo) + sig.files(repo) +
                          plain.files(repo) + index.files(repo)};
  // The same referrers, the subject itself not stored.
  const Seed no_subject{.blobs = {"{}"}, .files = sbom.files(repo) + sig.files(repo)};
  // Only the subject, so its list is expected to be empty rather than an error.
  const Seed no_referrers{.blobs = {cfg, layer}, .files = subject_files};
  // A record whose manifest is gone (a crash between the delete's two
  // steps), one that describes another digest, and a write in flight.
  const Seed stale{
      .blobs = {"{}"},
      .files = sbom.files(repo) + Files{sig.record} +
               Files{{plain.record.first, sbom.record.second},
                     {sbom.record.first + ".tmp-12-0000abcd", "{\"partial"}} +
               manifest_files(repo, "", plain_body, kOciManifest)};

  // A referrer stored under its sha512 digest, beside the others.
  const std::string sig512_body = referrer_json(image, kSig, R"({"n":"512"})");
  // Marked wide so its digest and stored files use sha512, while its record still names the sha256
  // subject.
  const Ref sig512{sig512_body, kOciManifest,
                   referrer_record512(repo, subject, sig512_body, kOciManifest, kSig,
                                      R"({"n":"512"})"),
                   true};
  // Every file of all plus the sha512 referrer, for the rows that mix both algorithms under one
  // subject.
  const Seed mixed{.blobs = all.blobs, .files = all.files + sig512.files(repo)};
  // The subject stored under its sha512 digest, with a referrer of each
  // algorithm.
  const std::string subject512 = digest512_of(image);
  const std::string of512_sbom = referrer_json_of(subject512, image.size(), kSbom);
  const std::string of512_sig = referrer_json_of(subject512, image.size(), kSig);
  // A sha256 referrer that names the sha512 subject, built with referrer_json_of because the
  // subject is given by digest and size.
  const Ref sbom_of512{of512_sbom, kOciManifest,
                       referrer_record(repo, subject512, of512_sbom, kOciManifest, kSbom)};
  // A sha512 referrer of the sha512 subject; with the one above, the subject has one referrer of
  // each algorithm.
  const Ref sig_of512{of512_sig, kOciManifest,
                      referrer_record512(repo, subject512, of512_sig, kOciManifest, kSig), true};
  // The subject is stored only under its sha512 digest, untagged, beside its two referrers.
  const Seed wide_subject{.blobs = {cfg, layer, "{}"},
                          .files = manifest_files512(repo, image, kOciManifest) +
                                   sbom_of512.files(repo) + sig_of512.files(repo)};
  const std::string p512 = "/v2/" + repo + "/referrers/" + subject512;

  // The referrers in digest order, for the paging rows.
  std::vector<Ref> ordered = {sbom, sig, plain, index};
  // The paging rows index this vector, so they follow whatever order the body digests give. For
  // example, n=2 with no last expects ordered[0] and ordered[1] and a link whose last is
  // ordered[1]'s digest.
  std::sort(ordered.begin(), ordered.end(),
            [](const Ref &a, const Ref &b) { return a.digest() < b.digest(); });

  // Against the stale seed this path expects sbom alone: sig's record has no body, plain's record
  // path holds sbom's descriptor and must not list sbom a second time, and the .tmp file beside
  // sbom's record is a write that has not finished.
  const std::string p = "/v2/" + repo + "/referrers/" + subject;
  // The slash is sent as %2F; another row sends it raw and encodes '+' as %2B, and both are
  // expected to match.
  const std::string filter = "artifactType=application%2Fvnd.example.signature";
  // Expected whenever artifactType is given, even when no referrer matches.
  const std::string applied = "OCI-Filters-Applied: artifactType";
  // Shared by the malformed, the wrong-length (64 hex digits under sha512) and the empty digest;
  // an unknown algorithm gets its own message instead.
  const std::string bad_digest = error_reply(400, "DIGEST_INVALID", "invalid digest");

  // clang-format off
  return {
    {"lists_every_referrer_in_digest_order", all, {.path = p}, listed({sbom, sig, plain, index})},
    {"head_has_the_head_of_the_list", all, {.method = "HEAD", .path = p},
     listed({sbom, sig, plain, index}, {}, false)},
    {"artifact_type_filters_and_says_so", all, {.path = p, .query = filter},
     listed({sig}, {applied})},
    {"artifact_type_matching_nothing_is_an_empty_filtered_list", all,
     {.path = p, .query = "artifactType=text%2Fplain"}, listed({}, {applied})},
    {"filter_by_the_config_type_of_a_manifest_without_artifact_type", all,
     {.path = p, .query = "artifactType=application/vnd.oci.empty.v1%2Bjson"},
     listed({plain}, {applied})},
    {"referrers_of_a_subject_not_stored_are_listed", no_subject, {.path = p}, listed({sbom, sig})},
    {"a_subject_nothing_refers_to_has_an_empty_list", no_referrers, {.path = p}, listed({})},
    {"an_unknown_repository_has_an_empty_list", all,
     {.path = "/v2/no/such/referrers/" + subject}, listed({})},
    {"stale_and_foreign_records_are_skipped", stale, {.path = p}, listed({sbom})},

    // Subjects and referrers named by sha512 digests.
    {"sha512_referrer_listed_under_a_sha256_subject_after_the_sha256_ones", mixed, {.path = p},
     listed({sbom, sig, plain, index, sig512})},
    {"sha512_referrer_passes_the_filter_of_its_type", mixed, {.path = p, .query = filter},
     listed({sig, sig512}, {applied})},
    {"sha512_subject_lists_referrers_of_both_algorithms", wide_subject, {.path = p512},
     listed({sbom_of512, sig_of512})},
    {"sha512_subject_pages_link_with_its_own_digest", wide_subject, {.path = p512, .query = "n=1"},
     listed({sbom_of512}, {link(repo, subject512, "n=1&last=" + sbom_of512.digest())})},
    {"sha512_subject_page_after_a_sha256_referrer", wide_subject,
     {.path = p512, .query = "n=1&last=" + sbom_of512.digest()}, listed({sig_of512})},
    {"sha512_subject_is_not_the_sha256_subject", wide_subject, {.path = p}, listed({})},
    {"sha512_subject_nothing_refers_to_has_an_empty_list", all,
     {.path = "/v2/team/app/referrers/sha512:" + std::string(128, 'a')}, listed({})},

    // Paging: n per page, the next page after the last digest sent.
    {"first_page_links_to_the_next", all, {.path = p, .query = "n=2"},
     listed({ordered[0], ordered[1]}, {link(repo, subject, "n=2&last=" + ordered[1].digest())})},
    {"middle_page_goes_on_after_last", all,
     {.path = p, .query = "n=1&last=" + ordered[1].digest()},
     listed({ordered[2]}, {link(repo, subject, "n=1&last=" + ordered[2].digest())})},
    {"last_page_has_no_link", all, {.path = p, .query = "n=2&last=" + ordered[1].digest()},
     listed({ordered[2], ordered[3]})},
    {"last_after_every_referrer_is_an_empty_page", all,
     {.path = p, .query = "last=" + ordered[3].digest()}, listed({})},
    {"last_sorting_after_every_digest_is_an_empty_page", all, {.path = p, .query = "last=zzz"},
     listed({})},
    {"n_of_zero_is_an_empty_page", all, {.path = p, .query = "n=0"}, listed({})},
    {"invalid_page_size", all, {.path = p, .query = "n=-1"},
     error_reply(400, "UNSUPPORTED", "invalid page size n")},

    // Refusals.
    {"malformed_digest", all, {.path = "/v2/team/app/referrers/sha256:abc"}, bad_digest},
    {"sha512_digest_of_the_wrong_length", all,
     {.path = "/v2/team/app/referrers/sha512:" + std::string(64, 'a')}, bad_digest},
    {"digest_of_an_unsupported_algorithm", all,
     {.path = "/v2/team/app/referrers/md5:d41d8cd98f00b204e9800998ecf8427e"},
     error_reply(400, "DIGEST_INVALID", "unsupported digest algorithm")},
    {"empty_digest", all, {.path = "/v2/team/app/referrers/"}, bad_digest},
    {"invalid_name", all, {.path = "/v2/a..b/referrers/" + subject},
     error_reply(400, "NAME_INVALID", "invalid repository name")},
    {"other_methods_are_not_allowed", all, {.method = "DELETE", .path = p},
     error_reply(405, "UNSUPPORTED", "Method not allowed for referrers endpoint")},
  };
  // clang-format on
}

// Each Case from cases() becomes its own test, named by eptest::case_name.
class V2ReferrersProgram : public eptest::ProgramTest {};

TEST_P(V2ReferrersProgram, Replies) { run("v2_referrers"); }

INSTANTIATE_TEST_SUITE_P(Requests, V2ReferrersProgram, ::testing::ValuesIn(cases()),
                         eptest::case_name);

// A filter whose page is cut carries the filter on, encoded, in its link.
TEST(V2Referrers, FilteredPageLinkKeepsTheFilter) {
  // The image is never stored: only the two referrers are seeded, with no blobs.
  const std::string image = manifest_json("cfg", {});
  const std::string subject = digest_of(image);
  Files files;
  std::vector<std::string> digests;
  // The two referrers differ only in their annotation, so their bodies and digests differ while
  // both carry the artifact type "a/b c", with a slash and a space.
  for (const char *note : {"one", "two"}) {
    const std::string ann = std::string(R"({"n":")") + note + "\"}";
    const std::string body = referrer_json(image, "a/b c", ann);
    files = files + manifest_files("app", "", body, kOciManifest) +
            Files{referrer_record("app", subject, body, kOciManifest, "a/b c", ann)};
    digests.push_back(digest_of(body));
  }
  // Sorted so digests[0] is the one referrer a page of n=1 sends, and so the last value in the
  // link.
  std::sort(digests.begin(), digests.end());
  testsupport::TempDir tmp;
  const std::string root = tmp.sub("store");
  testsupport::make_dirs(root);
  // The program is run from its own working directory, apart from the store.
  testsupport::make_dirs(tmp.sub("cwd"));
  eptest::seed_store(root, {.files = files});
  // The space in the filter is sent as '+' and the slash as %2F.
  auto r = eptest::run("v2_referrers", root,
                       {.path = "/v2/app/referrers/" + subject, .query = "n=1&artifactType=a%2Fb+c"},
                       tmp.sub("cwd"));
  // The CRLF on both sides makes the match cover the whole header line.
  EXPECT_NE(r.out.find("\r\nOCI-Filters-Applied: artifactType\r\n"), std::string::npos) << r.out;
  // last comes before artifactType, and the space comes back as %20 rather than '+', so the filter
  // is expected to be encoded again, not copied from the request.
  EXPECT_NE(r.out.find("\r\nLink: </v2/app/referrers/" + subject + "?n=1&last=" + digests[0] +
                       "&artifactType=a%2Fb%20c>; rel=\"next\"\r\n"),
            std::string::npos)
      << r.out;
}

// The whole life of a referrer through the two programs: a put records it
// (the subject not stored yet), the list shows it, tag deletes keep the body
// and keep it listed, and the delete of the body by digest takes it out.
TEST(V2Referrers, PutListDelete) {
  const std::string cfg = "{\"os\":\"linux\"}";
  const std::string image = manifest_json(cfg, {});
  const std::string subject = digest_of(image);
  const std::string body = referrer_json(image, kSbom);
  const std::string d = digest_of(body);
  testsupport::TempDir tmp;
  const std::string root = tmp.sub("store");
  testsupport::make_dirs(root);
  testsupport::make_dirs(tmp.sub("cwd"));
  // The subject image itself is not stored; only its config blob and "{}" are seeded and linked in
  // app.
  eptest::seed_store(root, {.blobs = {cfg, "{}"}, .files = eptest::link_files("app", {cfg, "{}"})});
  // Every run must leave stderr empty; only stdout is returned for comparison.
  auto call = [&](const std::string &prog, const Request &req) {
    auto r = eptest::run(prog, root, req, tmp.sub("cwd"));
    EXPECT_EQ(r.err, "");
    return r.out;
  };
  const std::string list_path = "/v2/app/referrers/" + subject;
  const std::string empty = listed({});
  // The record the put is expected to write, so listed({ref}) is the reply after each put.
  const Ref ref{body, kOciManifest, referrer_record("app", subject, body, kOciManifest, kSbom)};
  // The manifest PUTs send this media type through the CGI environment.
  const std::map<std::string, std::string> ct = {{"CONTENT_TYPE", kOciManifest}};

  // The Location names the digest although the put was by tag, and OCI-Subject reports the subject
  // the body refers to.
  EXPECT_EQ(call("v2_manifests",
                 {.method = "PUT", .path = "/v2/app/manifests/sbom", .body = body, .env = ct}),
            reply("201 Created", {"Location: /v2/app/manifests/" + d,
                                  "Docker-Content-Digest: " + d, "OCI-Subject: " + subject,
                                  "Content-Length: 0"}));
  // The same body under a second tag gives the same digest, and the list after it still holds one
  // entry, so a second put does not add a second record.
  EXPECT_EQ(call("v2_manifests",
                 {.method = "PUT", .path = "/v2/app/manifests/again", .body = body, .env = ct}),
            reply("201 Created", {"Location: /v2/app/manifests/" + d,
                                  "Docker-Content-Digest: " + d, "OCI-Subject: " + subject,
                                  "Content-Length: 0"}));
  EXPECT_EQ(call("v2_referrers", {.path = list_path}), listed({ref}));
  // Two tags name it: deleting one keeps the body and its record.
  EXPECT_EQ(call("v2_manifests", {.method = "DELETE", .path = "/v2/app/manifests/sbom"}),
            reply("202 Accepted", {"Content-Length: 0"}));
  // One tag is gone, but the other still names the body.
  EXPECT_EQ(call("v2_referrers", {.path = list_path}), listed({ref}));
  // The last tag goes alone: the body stays, listed by its digest.
  EXPECT_EQ(call("v2_manifests", {.method = "DELETE", .path = "/v2/app/manifests/again"}),
            reply("202 Accepted", {"Content-Length: 0"}));
  // No tag names the body any more, yet it stays listed because only a delete by digest removes
  // it.
  EXPECT_EQ(call("v2_referrers", {.path = list_path}), listed({ref}));
  // The digest delete takes the body, and the record with it.
  EXPECT_EQ(call("v2_manifests", {.method = "DELETE", .path = "/v2/app/manifests/" + d}),
            reply("202 Accepted", {"Content-Length: 0"}));
  // The body and its record go together.
  EXPECT_EQ(call("v2_referrers", {.path = list_path}), empty);
  // The record file itself must be gone from disk, not just left out of the list.
  EXPECT_FALSE(testsupport::exists(root + "/" + ref.record.first));

  // Put again by digest, then deleted by digest.
  EXPECT_EQ(call("v2_manifests", {.method = "PUT", .path = "/v2/app/manifests/" + d, .body = body,
                                  .env = ct}),
            reply("201 Created", {"Location: /v2/app/manifests/" + d,
                                  "Docker-Content-Digest: " + d, "OCI-Subject: " + subject,
                                  "Content-Length: 0"}));
  // A put by digest writes the record again, with no tag involved.
  EXPECT_EQ(call("v2_referrers", {.path = list_path}), listed({ref}));
  EXPECT_EQ(call("v2_manifests", {.method = "DELETE", .path = "/v2/app/manifests/" + d}),
            reply("202 Accepted", {"Content-Length: 0"}));
  EXPECT_EQ(call("v2_referrers", {.path = list_path}), empty);
  // Gone again after the second digest delete, so the record's removal does not depend on how the
  // body was put.
  EXPECT_FALSE(testsupport::exists(root + "/" + ref.record.first));
}

// Referrers named by sha512 digests through the two programs: a put by a
// sha512 reference names its subject in the 201 and is listed with its own
// digest, a sha256 referrer of a sha512 subject is listed under that
// subject, and deletes by sha512 digest and by tag take them out.
TEST(V2Referrers, Sha512PutListDelete) {
  const std::string cfg = "{\"os\":\"linux\"}";
  const std::string image = manifest_json(cfg, {});
  const std::string subject = digest_of(image);
  const std::string subject512 = digest512_of(image);
  // Names the sha256 subject but is put and listed under its sha512 digest w.
  const std::string wide = referrer_json(image, kSbom);
  const std::string w = digest512_of(wide);
  // Names the sha512 subject; put by tag, so the server reports its sha256 digest d.
  const std::string narrow = referrer_json_of(subject512, image.size(), kSig);
  const std::string d = digest_of(narrow);
  testsupport::TempDir tmp;
  const std::string root = tmp.sub("store");
  testsupport::make_dirs(root);
  testsupport::make_dirs(tmp.sub("cwd"));
  eptest::seed_store(root, {.blobs = {cfg, "{}"}, .files = eptest::link_files("app", {cfg, "{}"})});
  auto call = [&](const std::string &prog, const Request &req) {
    auto r = eptest::run(prog, root, req, tmp.sub("cwd"));
    EXPECT_EQ(r.err, "");
    return r.out;
  };
  const std::map<std::string, std::string> ct = {{"CONTENT_TYPE", kOciManifest}};
  // The 201 of a put: the Location and the digest header carry the stored digest, and OCI-Subject
  // carries whichever subject digest the body names.
  auto created = [](const std::string &digest, const std::string &of) {
    return reply("201 Created", {"Location: /v2/app/manifests/" + digest,
                                 "Docker-Content-Digest: " + digest, "OCI-Subject: " + of,
                                 "Content-Length: 0"});
  };
  const Ref wide_ref{wide, kOciManifest,
                     referrer_record512("app", subject, wide, kOciManifest, kSbom), true};
  const Ref narrow_ref{narrow, kOciManifest,
                       referrer_record("app", subject512, narrow, kOciManifest, kSig)};
  const std::string list = "/v2/app/referrers/" + subject;
  const std::string list512 = "/v2/app/referrers/" + subject512;

  // A put by sha512 reference keeps sha512 in both the Location and the digest header.
  EXPECT_EQ(call("v2_manifests",
                 {.method = "PUT", .path = "/v2/app/manifests/" + w, .body = wide, .env = ct}),
            created(w, subject));
  EXPECT_EQ(call("v2_manifests",
                 {.method = "PUT", .path = "/v2/app/manifests/sig", .body = narrow, .env = ct}),
            created(d, subject512));
  // Each referrer is listed only under the subject digest its body names, not under the other
  // algorithm's digest of the same image.
  EXPECT_EQ(call("v2_referrers", {.path = list}), listed({wide_ref}));
  EXPECT_EQ(call("v2_referrers", {.path = list512}), listed({narrow_ref}));

  // A delete by the sha512 digest removes the body and its record.
  EXPECT_EQ(call("v2_manifests", {.method = "DELETE", .path = "/v2/app/manifests/" + w}),
            reply("202 Accepted", {"Content-Length: 0"}));
  EXPECT_EQ(call("v2_referrers", {.path = list}), listed({}));
  EXPECT_FALSE(testsupport::exists(root + "/" + wide_ref.record.first));
  // A tag delete leaves narrow listed, as in PutListDelete, until its digest is deleted.
  EXPECT_EQ(call("v2_manifests", {.method = "DELETE", .path = "/v2/app/manifests/sig"}),
            reply("202 Accepted", {"Content-Length: 0"}));
  EXPECT_EQ(call("v2_referrers", {.path = list512}), listed({narrow_ref}));
  EXPECT_EQ(call("v2_manifests", {.method = "DELETE", .path = "/v2/app/manifests/" + d}),
            reply("202 Accepted", {"Content-Length: 0"}));
  // After the delete by d the sha512 subject's list is empty and its record file is gone.
  EXPECT_EQ(call("v2_referrers", {.path = list512}), listed({}));
  EXPECT_FALSE(testsupport::exists(root + "/" + narrow_ref.record.first));
}

}  // namespace
