// The built v2_manifests program run as a CGI process: one table of
// requests, each checked by its exact reply bytes and the manifest files
// afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

using eptest::blob_file;
using eptest::blob_file512;
using eptest::digest512_of;
using eptest::Case;
using eptest::digest_of;
using eptest::error_reply;
using eptest::FileCheck;
using eptest::index_json;
using eptest::manifest_files;
using eptest::manifest_files512;
using eptest::manifest_json;
using eptest::referrer_json;
using eptest::referrer_json_of;
using eptest::referrer_record;
using eptest::referrer_record512;
using eptest::reply;
using eptest::Request;
using eptest::link_file;
using eptest::link_files;
using eptest::Seed;

// The OCI image manifest type, which most pushes declare and most checks expect stored.
constexpr char kOciManifest[] = "application/vnd.oci.image.manifest.v1+json";
// The OCI index type, for pushes of indexes and for indexes seeded in stores.
constexpr char kOciIndex[] = "application/vnd.oci.image.index.v1+json";
// The Docker schema 2 manifest type. A body naming the OCI type is refused under it as a mismatch,
// while an untyped body is stored under it.
constexpr char kDockerManifest[] = "application/vnd.docker.distribution.manifest.v2+json";
// The Docker manifest list type. An index with no mediaType of its own, pushed under this type, is
// stored as it.
constexpr char kDockerList[] = "application/vnd.docker.distribution.manifest.list.v2+json";

// The directory of a repository's manifests, ending in a slash; for example, team/app gives
// repositories/team/app/_manifests/.
std::string mdir(const std::string &repo) { return "repositories/" + repo + "/_manifests/"; }
// Where a body is stored under its sha256 digest: that digest with sha256: cut off. Paths of
// bodies kept under sha512 are built at each case from digest512_of instead, so this helper only
// ever checks the sha256 file.
std::string body_path(const std::string &repo, const std::string &body) {
  return mdir(repo) + digest_of(body).substr(7);
}
// A tag's link file, holding the digest that the tag names.
std::string tag_path(const std::string &repo, const std::string &tag) {
  return mdir(repo) + "tags/" + tag + "/current/link";
}

// The 201 for a push stored under the body's sha256 digest, whatever reference it was pushed by. A
// push by tag and a push by its own digest therefore expect the same reply.
std::string created(const std::string &repo, const std::string &body) {
  const std::string d = digest_of(body);
  return reply("201 Created", {"Location: /v2/" + repo + "/manifests/" + d,
                               "Docker-Content-Digest: " + d, "Content-Length: 0"});
}
// A manifest served: its type, its sha256 digest and its full length. With with_body false this
// gives the reply to a HEAD, whose Content-Length still counts the whole body though no body
// follows.
std::string found(const std::string &body, const std::string &type, bool with_body = true) {
  return reply("200 OK",
               {"Content-Type: " + type, "Docker-Content-Digest: " + digest_of(body),
                "Content-Length: " + std::to_string(body.size())},
               with_body ? body : "");
}

// found's head naming the stored body `file` (below the root) for the web
// server to send, and no body.
std::string by_server(const std::string &body, const std::string &type, const std::string &file) {
  // The file is given as eptest::kRootMark plus its path below the root, so the expected header
  // does not depend on where the test store lies. Content-Length still gives the body's size.
  return reply("200 OK",
               {"Content-Type: " + type, "Docker-Content-Digest: " + digest_of(body),
                "Content-Length: " + std::to_string(body.size()),
                "X-Sendfile: " + std::string(eptest::kRootMark) + "/" + file});
}

// The files of a stored manifest, as checks.
std::vector<FileCheck> stored(const std::string &repo, const std::string &tag,
                              const std::string &body, const std::string &type) {
  // Each file that manifest_files would seed for this manifest becomes a check that the file
  // exists with that content. A push is thus checked against exactly what seeding the same
  // manifest writes.
  std::vector<FileCheck> out;
  for (const auto &[p, c] : manifest_files(repo, tag, body, type)) out.push_back({p, c});
  return out;
}
// The 201 of a referrer: the subject named after the digest (the body's
// sha512 digest with `wide`).
std::string created_referrer(const std::string &repo, const std::string &body,
                             const std::string &subject, bool wide = false) {
  // With wide, the digest headers use the body's sha512 digest, for referrers pushed by a sha512
  // reference. The subject is passed as given, e.g. m1's sha256 or sha512 digest.
  const std::string d = wide ? digest512_of(body) : digest_of(body);
  return reply("201 Created", {"Location: /v2/" + repo + "/manifests/" + d,
                               "Docker-Content-Digest: " + d, "OCI-Subject: " + subject,
                               "Content-Length: 0"});
}
// The files of a manifest stored under its sha512 digest, as checks.
std::vector<FileCheck> stored_sha512(const std::string &repo, const std::string &body,
                                     const std::string &type) {
  // Like stored, but for a manifest kept under its sha512 digest, as manifest_files512 would seed
  // it.
  std::vector<FileCheck> out;
  for (const auto &[p, c] : manifest_files512(repo, body, type)) out.push_back({p, c});
  return out;
}
// The sha256 body file and the .ct file beside it must both be absent. Refused pushes use this to
// show they stored nothing.
std::vector<FileCheck> nothing_of(const std::string &repo, const std::string &body) {
  return {{body_path(repo, body), std::nullopt}, {body_path(repo, body) + ".ct", std::nullopt}};
}

// The 201 for a push by a sha512 reference, with both digest headers in sha512 and no OCI-Subject.
std::string created512(const std::string &repo, const std::string &body) {
  const std::string d = digest512_of(body);
  return reply("201 Created", {"Location: /v2/" + repo + "/manifests/" + d,
                               "Docker-Content-Digest: " + d, "Content-Length: 0"});
}

// A descriptor of `content` by `digest`, with `extra` members.
std::string desc(const std::string &type, const std::string &digest, const std::string &content,
                 const std::string &extra = "") {
  // Builds a descriptor by hand so that a digest of either algorithm can be named. For example,
  // content abc gives "size":3. extra goes just before the closing brace, so it must start with a
  // comma.
  return R"({"mediaType":")" + type + R"(","digest":")" + digest + R"(","size":)" +
         std::to_string(content.size()) + extra + "}";
}
// An image manifest of a config and layers given as descriptors.
std::string manifest_of(const std::string &config, const std::vector<std::string> &layers) {
  // The members come in this order: schemaVersion, mediaType, config, layers. The type is always
  // the OCI image manifest.
  std::string s = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":)" +
                  config + R"(,"layers":[)";
  // Commas go only between layers, so one layer gives [x] and two give [x,y].
  for (size_t i = 0; i < layers.size(); i++) s += (i ? "," : "") + layers[i];
  return s + "]}";
}

// The left list is taken by value, so the sum is a new list. This lets seed files and checks be
// chained.
template <typename T>
std::vector<T> operator+(std::vector<T> a, const std::vector<T> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Builds the table in groups: image manifest pushes, the choice of media type, size, tag, digest
// and name limits, sha512 references and blobs, layers kept elsewhere, referrers, indexes, GET and
// HEAD, DELETE, and paths and methods.
std::vector<Case> cases() {
  // The two configs differ only in architecture, so m1 and m2 differ in their config as well as in
  // their layers.
  const std::string cfg = "{\"architecture\":\"amd64\"}";
  const std::string l1 = "layer one", l2 = "layer two", cfg2 = "{\"architecture\":\"arm64\"}";
  const std::string m1 = manifest_json(cfg, {l1, l2});
  const std::string m2 = manifest_json(cfg2, {l2});
  // idx names both m1 and m2, so a push of it needs both stored in the repository; stored_m1 alone
  // makes the push fail naming m2.
  const std::string idx = index_json({m1, m2});
  // The same documents without their own "mediaType".
  auto untyped = [](std::string doc) {
    // Erases the first member named mediaType, up to and including the comma after it. For
    // example, {"schemaVersion":2,"mediaType":"x","config":...} becomes
    // {"schemaVersion":2,"config":...}. This relies on that member not being the last.
    const size_t at = doc.find("\"mediaType\"");
    return doc.erase(at, doc.find(',', at) + 1 - at);
  };
  // These bodies carry no type of their own, so their media type must come from the header or from
  // the document's shape.
  const std::string untyped_m1 = untyped(m1), untyped_idx = untyped(idx);
  // A stored manifest larger than the store's 1 MiB result buffer.
  std::string huge = manifest_json(cfg, {l1});
  // 3u << 19 is 1,572,864 bytes of padding, inserted before the final brace. The stored body thus
  // exceeds the 1 MiB result buffer, and the GET must still return it whole.
  huge.insert(huge.size() - 1, ",\"annotations\":{\"pad\":\"" + std::string(3u << 19, 'x') + "\"}");
  // A manifest of exactly the largest size a PUT takes.
  std::string max_body = manifest_json(cfg, {l1});
  const std::string pad_head = ",\"annotations\":{\"pad\":\"", pad_tail = "\"}";
  // The pad length is 4 MiB (4,194,304) less the manifest, the pad head and the pad tail, so the
  // finished body is exactly 4,194,304 bytes. Announcing one byte more is the case refused unread.
  max_body.insert(max_body.size() - 1,
                  pad_head + std::string((4u << 20) - max_body.size() - pad_head.size() -
                                             pad_tail.size(), 'p') + pad_tail);

  // The blobs, stored and linked in the repositories the puts go to.
  const Seed blobs{.blobs = {cfg, cfg2, l1, l2},
                   .files = link_files("team/app", {cfg, cfg2, l1, l2}) +
                            link_files("app", {cfg, cfg2, l1, l2}) +
                            link_files("a/manifests/b", {cfg, cfg2, l1, l2})};
  // m1 stored under tag v1, the seed of most GET cases and of the unsupported-algorithm GET.
  Seed stored_m1 = blobs;
  stored_m1.files = blobs.files + manifest_files("team/app", "v1", m1, kOciManifest);
  // m1 and m2 are stored by digest only, with no tags, so an index naming them can be pushed.
  Seed children = blobs;
  children.files = blobs.files + manifest_files("team/app", "", m1, kOciManifest) +
                   manifest_files("team/app", "", m2, kOciManifest);
  // m1 under two tags and its digest; m2 under a third tag.
  Seed shared = blobs;
  // m1 is tagged a and b and stored by digest; m2 is tagged c. A delete by m1's digest must take a
  // and b and leave c.
  shared.files = blobs.files + manifest_files("app", "a", m1, kOciManifest) +
                 std::vector<std::pair<std::string, std::string>>{
                     {tag_path("app", "b"), digest_of(m1)}} +
                 manifest_files("app", "c", m2, kOciManifest);
  // m1 under tag amd64 and named by the index idx under tag v1; m1 also in
  // the repository app, where no index names it.
  Seed in_index = children;
  // amd64 links m1, and v1 links idx, which names m1. app also holds m1, and no index there names
  // it, so that copy may be deleted.
  in_index.files = in_index.files +
                   std::vector<std::pair<std::string, std::string>>{
                       {tag_path("team/app", "amd64"), digest_of(m1)}} +
                   manifest_files("team/app", "v1", idx, kOciIndex) +
                   manifest_files("app", "", m1, kOciManifest);
  // m1 and m2 stored, an index naming m1 only.
  Seed in_small_index = children;
  // This index names m1 only, so m2 is named by no index and its delete by digest is taken.
  in_small_index.files = in_small_index.files +
                         manifest_files("team/app", "one", index_json({m1}), kOciIndex);
  // Referrers of m1 (stored or not): an artifact, and an index.
  const std::string art = referrer_json(m1, "application/vnd.example.sbom",
                                        R"({"org.example.k":"v"})");
  // The path and content of the record that pushing art must write in team/app, filed under m1's
  // sha256 digest.
  const auto art_record = referrer_record("team/app", digest_of(m1), art, kOciManifest,
                                          "application/vnd.example.sbom",
                                          R"({"org.example.k":"v"})");
  // The index of m2 with its final brace replaced by a subject naming m1. It is an index that is
  // also a referrer, recorded with an empty artifact type.
  const std::string ref_idx =
      index_json({m2}).substr(0, index_json({m2}).size() - 1) +
      R"(,"subject":{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" +
      digest_of(m1) + R"(","size":)" + std::to_string(m1.size()) + "}}";
  // A subject with a short digest and no type or size. The case expects the manifest stored and no
  // referrers directory made.
  const std::string bad_subject = manifest_json(cfg, {l1}).substr(0, manifest_json(cfg, {l1}).size() - 1) +
                                  R"(,"subject":{"digest":"sha256:abc"}})";
  // Adds the {} blob, linked in both team/app and app, to the manifest blobs.
  Seed art_blobs = blobs;
  art_blobs.blobs.push_back("{}");
  art_blobs.files.push_back(link_file("team/app", "{}"));
  art_blobs.files.push_back(link_file("app", "{}"));
  // The artifact stored under two tags, with its record.
  Seed referrer = art_blobs;
  // art is tagged a and b in app, and its record is the last file; the cases read that record back
  // through referrer.files.back().
  referrer.files = art_blobs.files + manifest_files("app", "a", art, kOciManifest) +
                   std::vector<std::pair<std::string, std::string>>{
                       {tag_path("app", "b"), digest_of(art)},
                       referrer_record("app", digest_of(m1), art, kOciManifest,
                                       "application/vnd.example.sbom", R"({"org.example.k":"v"})")};
  // Only the path is taken, from a call with empty type and annotations. The cases expect that
  // path to hold referrer's record, so the path does not depend on them.
  const std::string art_in_app =
      referrer_record("app", digest_of(m1), art, kOciManifest, "", "").first;
  // huge alone, under tag big, with its config and first layer stored but no blob links.
  Seed big{.blobs = {cfg, l1}, .files = manifest_files("app", "big", huge, kOciManifest)};
  // Referrers and subjects named by sha512 digests: the artifact stored
  // under its sha512 digest with its record, and an artifact whose subject
  // is m1's sha512 digest.
  const auto art512_record = referrer_record512("team/app", digest_of(m1), art, kOciManifest,
                                                "application/vnd.example.sbom",
                                                R"({"org.example.k":"v"})");
  Seed referrer512 = art_blobs;
  // art stored in app under its sha512 digest, with its sha512 record as the last file. The delete
  // case reads that record's path through back().
  referrer512.files = art_blobs.files + manifest_files512("app", art, kOciManifest) +
                      std::vector<std::pair<std::string, std::string>>{referrer_record512(
                          "app", digest_of(m1), art, kOciManifest, "application/vnd.example.sbom",
                          R"({"org.example.k":"v"})")};
  // An artifact whose subject is m1 by its sha512 digest and m1's size, with another artifact
  // type.
  const std::string of512 =
      referrer_json_of(digest512_of(m1), m1.size(), "application/vnd.example.sig");
  // The record of that artifact in team/app, filed under the sha512 subject.
  const auto of512_record = referrer_record("team/app", digest512_of(m1), of512, kOciManifest,
                                            "application/vnd.example.sig");

  // Manifests naming blobs by sha512 digests, and manifests with layers
  // kept elsewhere that the store never held.
  constexpr char kLayer[] = "application/vnd.oci.image.layer.v1.tar+gzip";
  // The config type for hand-built descriptors.
  constexpr char kConfig[] = "application/vnd.oci.image.config.v1+json";
  // Config and first layer are named by sha512 and the second layer by sha256, so one manifest
  // mixes both algorithms.
  const std::string m512 = manifest_of(desc(kConfig, digest512_of(cfg), cfg),
                                       {desc(kLayer, digest512_of(l1), l1),
                                        desc(kLayer, digest_of(l2), l2)});
  // cfg and l1 exist only as sha512 blob files, linked with link_file's third argument set; l2 is
  // a sha256 blob. Over plain blobs, the same manifest is refused, naming cfg's sha512 digest.
  const Seed blobs512{.blobs = {l2},
                      .files = {{blob_file512(cfg), cfg}, {blob_file512(l1), l1},
                                link_file("team/app", l2), link_file("team/app", cfg, true),
                                link_file("team/app", l1, true)}};
  // A layer that no seed stores.
  const std::string far = "far away layer";
  // A manifest of cfg and l1 plus one more layer descriptor, so only that last layer's treatment
  // varies between cases.
  auto with_layer = [&](const std::string &layer) {
    return manifest_of(desc(kConfig, digest_of(cfg), cfg), {desc(kLayer, digest_of(l1), l1), layer});
  };
  // A nondistributable OCI gzip layer: the push is accepted though far is not stored.
  const std::string foreign_oci = with_layer(desc(
      "application/vnd.oci.image.layer.nondistributable.v1.tar+gzip", digest_of(far), far));
  // A nondistributable zstd layer named by sha512: the push is accepted unstored.
  const std::string foreign_zstd = with_layer(desc(
      "application/vnd.oci.image.layer.nondistributable.v1.tar+zstd", digest512_of(far), far));
  // A Docker foreign layer type: the push is accepted unstored.
  const std::string foreign_docker = with_layer(desc(
      "application/vnd.docker.image.rootfs.foreign.diff.tar.gzip", digest_of(far), far));
  // A plain layer type with a non-empty urls list: the push is accepted unstored.
  const std::string with_urls = with_layer(
      desc(kLayer, digest_of(far), far, R"(,"urls":["https://example.invalid/far"])"));
  // An empty urls list does not count, so the push is refused, naming far's digest.
  const std::string empty_urls = with_layer(desc(kLayer, digest_of(far), far, R"(,"urls":[])"));
  // A type that merely begins with a nondistributable type is refused like any plain layer.
  const std::string lookalike = with_layer(desc(
      "application/vnd.oci.image.layer.nondistributable.v1.tar+gzip+extra", digest_of(far), far));
  // The config gets both a nondistributable type and urls, yet must still be stored.
  const std::string foreign_config = manifest_of(
      desc("application/vnd.oci.image.layer.nondistributable.v1.tar", digest_of(far), far,
           R"(,"urls":["https://example.invalid/far"])"),
      {desc(kLayer, digest_of(l1), l1)});
  // m1 stored under its sha512 digest, and an index naming it by that.
  Seed stored512 = blobs;
  // m1 is kept only under sha512 and m2 under sha256, so a GET of m1's sha256 digest finds
  // nothing.
  stored512.files = blobs.files + manifest_files512("team/app", m1, kOciManifest) +
                    manifest_files("team/app", "", m2, kOciManifest);
  // An index naming m1 by sha512 and m2 by sha256. It is accepted over stored512 and refused over
  // children, where m1 exists only under sha256.
  const std::string idx512 =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[)" +
      desc(kOciManifest, digest512_of(m1), m1) + "," + desc(kOciManifest, digest_of(m2), m2) + "]}";

  // The manifests path of team/app; the reference follows.
  const std::string p = "/v2/team/app/manifests/";
  // With this set, a GET names the body file in X-Sendfile and writes no body, while a HEAD is
  // unchanged.
  const std::map<std::string, std::string> sendfile = {{"REGISTRY_X_SENDFILE", "1"}};
  // A request environment holding only CONTENT_TYPE.
  auto ct = [](const std::string &t) {
    return std::map<std::string, std::string>{{"CONTENT_TYPE", t}};
  };
  // The reply for unknown tags and digests, unknown repositories, a tag whose link is corrupt, and
  // an empty reference.
  const std::string unknown = error_reply(404, "MANIFEST_UNKNOWN", "manifest unknown");
  // The reply for bodies that are not manifests, missing bodies, a non-string mediaType, and an
  // untyped manifest sent as an index.
  const std::string invalid = error_reply(400, "MANIFEST_INVALID", "manifest invalid");
  // The declared header and the body's own mediaType disagree, e.g. an index sent as an OCI
  // manifest or m1 sent as a Docker manifest.
  const std::string mismatch = error_reply(400, "MANIFEST_INVALID",
                                           "Content-Type does not match the manifest's mediaType");

  // clang-format off
  return {
    // PUT of image manifests.
    {"put_by_tag_stores_the_manifest_and_tags_it", blobs,
     {.method = "PUT", .path = p + "v1", .body = m1, .env = ct(kOciManifest)},
     created("team/app", m1), stored("team/app", "v1", m1, kOciManifest)},
    {"put_by_its_own_digest_stores_without_a_tag", blobs,
     {.method = "PUT", .path = p + digest_of(m1), .body = m1, .env = ct(kOciManifest)},
     created("team/app", m1),
     stored("team/app", "", m1, kOciManifest) + std::vector<FileCheck>{{mdir("team/app") + "tags", std::nullopt}}},
    {"put_by_another_digest_is_refused", blobs,
     {.method = "PUT", .path = p + digest_of(m2), .body = m1, .env = ct(kOciManifest)},
     error_reply(400, "DIGEST_INVALID", "manifest digest does not match the reference"),
     nothing_of("team/app", m1)},
    {"put_naming_an_unstored_layer_is_refused",
     {.blobs = {cfg, l1}, .files = link_files("team/app", {cfg, l1})},
     {.method = "PUT", .path = p + "v1", .body = m1, .env = ct(kOciManifest)},
     error_reply(400, "MANIFEST_BLOB_UNKNOWN", "blob unknown to registry: " + digest_of(l2)),
     nothing_of("team/app", m1) + std::vector<FileCheck>{{tag_path("team/app", "v1"), std::nullopt}}},
    // Blobs another repository links are not this one's to name.
    {"put_naming_blobs_only_another_repository_links_is_refused",
     {.blobs = {cfg, l1, l2}, .files = link_files("other/z", {cfg, l1, l2})},
     {.method = "PUT", .path = p + "v1", .body = m1, .env = ct(kOciManifest)},
     error_reply(400, "MANIFEST_BLOB_UNKNOWN", "blob unknown to registry: " + digest_of(cfg)),
     nothing_of("team/app", m1)},
    {"put_naming_a_linked_blob_whose_file_is_gone_is_refused",
     {.blobs = {cfg, l2}, .files = link_files("team/app", {cfg, l1, l2})},
     {.method = "PUT", .path = p + "v1", .body = m1, .env = ct(kOciManifest)},
     error_reply(400, "MANIFEST_BLOB_UNKNOWN", "blob unknown to registry: " + digest_of(l1)),
     nothing_of("team/app", m1)},
    {"put_naming_an_unstored_config_is_refused",
     {.blobs = {l1, l2}, .files = link_files("team/app", {l1, l2})},
     {.method = "PUT", .path = p + "v1", .body = m1, .env = ct(kOciManifest)},
     error_reply(400, "MANIFEST_BLOB_UNKNOWN", "blob unknown to registry: " + digest_of(cfg)),
     nothing_of("team/app", m1)},
    {"put_of_a_body_that_is_no_manifest", blobs,
     {.method = "PUT", .path = p + "v1", .body = "{\"config\":7}", .env = ct(kOciManifest)},
     invalid, nothing_of("team/app", "{\"config\":7}")},
    {"put_of_no_json_at_all", blobs, {.method = "PUT", .path = p + "v1", .body = "not json"},
     invalid},
    {"put_without_body", blobs, {.method = "PUT", .path = p + "v1"}, invalid},
    // The media type: the body's own, which the header must match; else the
    // header's; else the document's shape.
    {"put_without_content_type_takes_the_bodys_media_type", blobs,
     {.method = "PUT", .path = p + "v1", .body = m1},
     created("team/app", m1), stored("team/app", "v1", m1, kOciManifest)},
    {"put_without_any_media_type_is_an_image_manifest_by_its_shape", blobs,
     {.method = "PUT", .path = p + "v1", .body = untyped_m1},
     created("team/app", untyped_m1), stored("team/app", "v1", untyped_m1, kOciManifest)},
    {"put_without_any_media_type_is_an_index_by_its_shape", children,
     {.method = "PUT", .path = p + "multi", .body = untyped_idx},
     created("team/app", untyped_idx), stored("team/app", "multi", untyped_idx, kOciIndex)},
    {"put_of_a_body_without_media_type_takes_the_header", blobs,
     {.method = "PUT", .path = p + "v1", .body = untyped_m1, .env = ct(kDockerManifest)},
     created("team/app", untyped_m1), stored("team/app", "v1", untyped_m1, kDockerManifest)},
    {"put_of_no_known_shape_and_no_media_type_is_refused", blobs,
     {.method = "PUT", .path = p + "v1", .body = "{\"schemaVersion\":2}"},
     error_reply(400, "MANIFEST_INVALID",
                 "manifest media type unknown: no Content-Type and no mediaType"),
     nothing_of("team/app", "{\"schemaVersion\":2}")},
    {"put_of_an_index_as_a_manifest_is_invalid", children,
     {.method = "PUT", .path = p + "v1", .body = idx, .env = ct(kOciManifest)}, mismatch,
     nothing_of("team/app", idx)},
    {"put_whose_content_type_differs_from_its_media_type", blobs,
     {.method = "PUT", .path = p + "v1", .body = m1, .env = ct(kDockerManifest)}, mismatch,
     nothing_of("team/app", m1)},
    {"put_whose_media_type_is_not_a_string", blobs,
     {.method = "PUT", .path = p + "v1", .body = "{\"mediaType\":1,\"config\":{}}"}, invalid},
    {"put_with_a_control_byte_in_the_media_type", blobs,
     {.method = "PUT", .path = p + "v1", .body = m1, .env = ct("text/x\r\nX-Evil: 1")},
     error_reply(400, "MANIFEST_INVALID", "invalid media type"), nothing_of("team/app", m1)},
    {"put_with_a_media_type_too_long_to_read_back", blobs,
     {.method = "PUT", .path = p + "v1", .body = m1, .env = ct(std::string(127, 't'))},
     error_reply(400, "MANIFEST_INVALID", "invalid media type"), nothing_of("team/app", m1)},
    {"put_announcing_more_than_4_MiB_is_refused_unread", blobs,
     {.method = "PUT", .path = p + "v1", .body = m1,
      .env = {{"CONTENT_LENGTH", std::to_string((4u << 20) + 1)}}},
     error_reply(413, "SIZE_INVALID", "manifest larger than 4 MiB"), nothing_of("team/app", m1)},
    {"put_whose_body_ends_before_the_announced_length_is_refused", blobs,
     {.method = "PUT", .path = p + "v1", .body = m1,
      .env = {{"CONTENT_TYPE", kOciManifest}, {"CONTENT_LENGTH", std::to_string(m1.size() + 1)}}},
     error_reply(400, "SIZE_INVALID", "manifest body shorter than announced"),
     nothing_of("team/app", m1) + std::vector<FileCheck>{{tag_path("team/app", "v1"), std::nullopt}}},
    {"put_of_exactly_4_MiB_is_stored", blobs,
     {.method = "PUT", .path = p + "max", .body = max_body, .env = ct(kOciManifest)},
     created("team/app", max_body), stored("team/app", "max", max_body, kOciManifest)},
    {"put_with_an_invalid_tag", blobs,
     {.method = "PUT", .path = p + "-v1", .body = m1}, error_reply(400, "TAG_INVALID", "invalid tag")},
    {"put_with_a_tag_of_129_characters", blobs,
     {.method = "PUT", .path = p + std::string(129, 't'), .body = m1},
     error_reply(400, "TAG_INVALID", "invalid tag")},
    {"put_with_a_malformed_digest", blobs,
     {.method = "PUT", .path = p + "sha256:abc", .body = m1},
     error_reply(400, "DIGEST_INVALID", "invalid digest")},
    {"put_with_an_unsupported_algorithm", blobs,
     {.method = "PUT", .path = p + "sha384:" + std::string(96, 'a'), .body = m1},
     error_reply(400, "DIGEST_INVALID", "unsupported digest algorithm"), nothing_of("team/app", m1)},
    {"get_with_an_unsupported_algorithm", stored_m1, {.path = p + "md5:" + std::string(32, 'a')},
     error_reply(400, "DIGEST_INVALID", "unsupported digest algorithm")},
    {"put_with_a_malformed_sha512_digest", blobs,
     {.method = "PUT", .path = p + "sha512:" + std::string(64, 'a'), .body = m1},
     error_reply(400, "DIGEST_INVALID", "invalid digest")},

    // sha512: manifests by a sha512 reference, and naming sha512 blobs.
    {"put_by_its_sha512_digest_stores_under_it", blobs,
     {.method = "PUT", .path = p + digest512_of(m1), .body = m1, .env = ct(kOciManifest)},
     created512("team/app", m1),
     stored_sha512("team/app", m1, kOciManifest) + nothing_of("team/app", m1) +
         std::vector<FileCheck>{{mdir("team/app") + "tags", std::nullopt}}},
    {"put_by_another_sha512_digest_is_refused", blobs,
     {.method = "PUT", .path = p + digest512_of(m2), .body = m1, .env = ct(kOciManifest)},
     error_reply(400, "DIGEST_INVALID", "manifest digest does not match the reference"),
     {{mdir("team/app") + digest512_of(m1).substr(7), std::nullopt}}},
    {"put_by_tag_of_a_manifest_naming_sha512_blobs", blobs512,
     {.method = "PUT", .path = p + "v5", .body = m512, .env = ct(kOciManifest)},
     created("team/app", m512), stored("team/app", "v5", m512, kOciManifest)},
    {"put_naming_an_unstored_sha512_layer_is_refused",
     {.blobs = {l2}, .files = {{blob_file512(cfg), cfg}, link_file("team/app", l2),
                               link_file("team/app", cfg, true)}},
     {.method = "PUT", .path = p + "v5", .body = m512, .env = ct(kOciManifest)},
     error_reply(400, "MANIFEST_BLOB_UNKNOWN", "blob unknown to registry: " + digest512_of(l1)),
     nothing_of("team/app", m512)},
    {"sha256_blob_does_not_stand_for_a_sha512_config", blobs,
     {.method = "PUT", .path = p + "v5", .body = m512, .env = ct(kOciManifest)},
     error_reply(400, "MANIFEST_BLOB_UNKNOWN", "blob unknown to registry: " + digest512_of(cfg)),
     nothing_of("team/app", m512)},
    {"get_by_sha512_digest", stored512, {.path = p + digest512_of(m1)},
     reply("200 OK", {"Content-Type: " + std::string(kOciManifest),
                      "Docker-Content-Digest: " + digest512_of(m1),
                      "Content-Length: " + std::to_string(m1.size())}, m1)},
    {"head_by_sha512_digest", stored512, {.method = "HEAD", .path = p + digest512_of(m1)},
     reply("200 OK", {"Content-Type: " + std::string(kOciManifest),
                      "Docker-Content-Digest: " + digest512_of(m1),
                      "Content-Length: " + std::to_string(m1.size())})},
    {"get_by_the_sha256_digest_of_a_body_stored_under_sha512", stored512,
     {.path = p + digest_of(m1)}, unknown},
    {"delete_by_sha512_digest", stored512,
     {.method = "DELETE", .path = p + digest512_of(m1)},
     reply("202 Accepted", {"Content-Length: 0"}),
     std::vector<FileCheck>{
         {mdir("team/app") + digest512_of(m1).substr(7), std::nullopt},
         {mdir("team/app") + digest512_of(m1).substr(7) + ".ct", std::nullopt},
         {mdir("team/app") + "revisions/sha512/" + digest512_of(m1).substr(7) + "/link", std::nullopt},
         {body_path("team/app", m2), m2}}},
    {"delete_of_an_unknown_sha512_digest", stored512,
     {.method = "DELETE", .path = p + digest512_of(m2)}, unknown, {{body_path("team/app", m2), m2}}},
    {"put_of_an_index_naming_a_child_by_sha512", stored512,
     {.method = "PUT", .path = p + "multi", .body = idx512, .env = ct(kOciIndex)},
     created("team/app", idx512), stored("team/app", "multi", idx512, kOciIndex)},
    {"put_of_an_index_naming_an_unstored_sha512_child", children,
     {.method = "PUT", .path = p + "multi", .body = idx512, .env = ct(kOciIndex)},
     error_reply(400, "MANIFEST_BLOB_UNKNOWN", "manifest unknown to registry: " + digest512_of(m1)),
     nothing_of("team/app", idx512)},

    // Layers kept elsewhere need not be stored; everything else must be.
    {"foreign_oci_layer_need_not_be_stored", blobs,
     {.method = "PUT", .path = p + "f1", .body = foreign_oci, .env = ct(kOciManifest)},
     created("team/app", foreign_oci), stored("team/app", "f1", foreign_oci, kOciManifest)},
    {"foreign_zstd_layer_by_sha512_need_not_be_stored", blobs,
     {.method = "PUT", .path = p + "f2", .body = foreign_zstd, .env = ct(kOciManifest)},
     created("team/app", foreign_zstd), stored("team/app", "f2", foreign_zstd, kOciManifest)},
    {"foreign_docker_layer_need_not_be_stored", blobs,
     {.method = "PUT", .path = p + "f3", .body = foreign_docker, .env = ct(kOciManifest)},
     created("team/app", foreign_docker), stored("team/app", "f3", foreign_docker, kOciManifest)},
    {"layer_with_urls_need_not_be_stored", blobs,
     {.method = "PUT", .path = p + "f4", .body = with_urls, .env = ct(kOciManifest)},
     created("team/app", with_urls), stored("team/app", "f4", with_urls, kOciManifest)},
    {"layer_with_empty_urls_must_be_stored", blobs,
     {.method = "PUT", .path = p + "f5", .body = empty_urls, .env = ct(kOciManifest)},
     error_reply(400, "MANIFEST_BLOB_UNKNOWN", "blob unknown to registry: " + digest_of(far)),
     nothing_of("team/app", empty_urls)},
    {"layer_of_a_lookalike_type_must_be_stored", blobs,
     {.method = "PUT", .path = p + "f6", .body = lookalike, .env = ct(kOciManifest)},
     error_reply(400, "MANIFEST_BLOB_UNKNOWN", "blob unknown to registry: " + digest_of(far)),
     nothing_of("team/app", lookalike)},
    {"config_must_be_stored_whatever_its_type_and_urls", blobs,
     {.method = "PUT", .path = p + "f7", .body = foreign_config, .env = ct(kOciManifest)},
     error_reply(400, "MANIFEST_BLOB_UNKNOWN", "blob unknown to registry: " + digest_of(far)),
     nothing_of("team/app", foreign_config)},
    {"put_to_a_name_the_store_refuses", blobs,
     {.method = "PUT", .path = "/v2/a..b/manifests/v1", .body = m1},
     error_reply(400, "NAME_INVALID", "invalid repository name")},
    {"put_to_a_name_reaching_into_the_store", blobs,
     {.method = "PUT", .path = "/v2/team/app/_manifests/manifests/v1", .body = m1},
     error_reply(400, "NAME_INVALID", "invalid repository name")},
    {"put_to_a_name_with_a_dot_component", blobs,
     {.method = "PUT", .path = "/v2/team/./app/manifests/v1", .body = m1},
     error_reply(400, "NAME_INVALID", "invalid repository name")},
    {"name_may_hold_a_manifests_component", blobs,
     {.method = "PUT", .path = "/v2/a/manifests/b/manifests/v1", .body = m1, .env = ct(kOciManifest)},
     created("a/manifests/b", m1), stored("a/manifests/b", "v1", m1, kOciManifest)},

    // PUT with a subject: recorded as a referrer, the subject named in the reply.
    {"put_with_a_subject_not_stored_records_the_referrer", art_blobs,
     {.method = "PUT", .path = p + "sbom", .body = art, .env = ct(kOciManifest)},
     created_referrer("team/app", art, digest_of(m1)),
     stored("team/app", "sbom", art, kOciManifest) +
         std::vector<FileCheck>{{art_record.first, art_record.second}}},
    {"put_of_an_index_with_a_subject_records_it", children,
     {.method = "PUT", .path = p + "multi", .body = ref_idx, .env = ct(kOciIndex)},
     created_referrer("team/app", ref_idx, digest_of(m1)),
     stored("team/app", "multi", ref_idx, kOciIndex) +
         std::vector<FileCheck>{referrer_record("team/app", digest_of(m1), ref_idx, kOciIndex, "")}},
    {"put_by_a_sha512_reference_records_the_referrer", art_blobs,
     {.method = "PUT", .path = p + digest512_of(art), .body = art, .env = ct(kOciManifest)},
     created_referrer("team/app", art, digest_of(m1), true),
     stored_sha512("team/app", art, kOciManifest) +
         std::vector<FileCheck>{{art512_record.first, art512_record.second}}},
    {"put_with_a_sha512_subject_records_it_under_that_subject", art_blobs,
     {.method = "PUT", .path = p + "sig", .body = of512, .env = ct(kOciManifest)},
     created_referrer("team/app", of512, digest512_of(m1)),
     stored("team/app", "sig", of512, kOciManifest) +
         std::vector<FileCheck>{{of512_record.first, of512_record.second}}},
    {"put_of_a_sha512_subject_by_a_sha512_reference", art_blobs,
     {.method = "PUT", .path = p + digest512_of(of512), .body = of512, .env = ct(kOciManifest)},
     created_referrer("team/app", of512, digest512_of(m1), true),
     stored_sha512("team/app", of512, kOciManifest) +
         std::vector<FileCheck>{referrer_record512("team/app", digest512_of(m1), of512,
                                                   kOciManifest, "application/vnd.example.sig")}},
    {"put_with_a_malformed_subject_is_stored_as_no_referrer", blobs,
     {.method = "PUT", .path = p + "v1", .body = bad_subject, .env = ct(kOciManifest)},
     created("team/app", bad_subject),
     stored("team/app", "v1", bad_subject, kOciManifest) +
         std::vector<FileCheck>{{mdir("team/app") + "referrers", std::nullopt}}},

    // PUT of image indexes.
    {"put_of_an_index_whose_manifests_are_stored", children,
     {.method = "PUT", .path = p + "multi", .body = idx, .env = ct(kOciIndex)},
     created("team/app", idx), stored("team/app", "multi", idx, kOciIndex)},
    {"put_of_an_index_with_parameters_in_its_type", children,
     {.method = "PUT", .path = p + "multi", .body = idx,
      .env = ct(std::string(kOciIndex) + "; charset=utf-8")},
     created("team/app", idx),
     stored("team/app", "multi", idx, std::string(kOciIndex) + "; charset=utf-8")},
    {"put_of_a_manifest_list_without_media_type_in_its_body", children,
     {.method = "PUT", .path = p + "multi", .body = untyped_idx, .env = ct(kDockerList)},
     created("team/app", untyped_idx), stored("team/app", "multi", untyped_idx, kDockerList)},
    {"put_of_an_index_naming_an_unstored_manifest", stored_m1,
     {.method = "PUT", .path = p + "multi", .body = idx, .env = ct(kOciIndex)},
     error_reply(400, "MANIFEST_BLOB_UNKNOWN", "manifest unknown to registry: " + digest_of(m2)),
     nothing_of("team/app", idx)},
    {"put_of_a_manifest_as_an_index_is_invalid", blobs,
     {.method = "PUT", .path = p + "multi", .body = m1, .env = ct(kOciIndex)}, mismatch},
    {"put_of_an_untyped_manifest_as_an_index_is_invalid", blobs,
     {.method = "PUT", .path = p + "multi", .body = untyped_m1, .env = ct(kOciIndex)}, invalid},

    // GET and HEAD.
    {"get_by_tag", stored_m1, {.path = p + "v1"}, found(m1, kOciManifest)},
    {"get_by_digest", stored_m1, {.path = p + digest_of(m1)}, found(m1, kOciManifest)},
    {"head_by_tag", stored_m1, {.method = "HEAD", .path = p + "v1"}, found(m1, kOciManifest, false)},
    {"get_of_a_manifest_larger_than_the_result_buffer_is_whole", big,
     {.path = "/v2/app/manifests/big"}, found(huge, kOciManifest)},
    // Behind a server that sends files itself, a GET names the body file
    // (the one of the digest the reference resolves to) and writes no body.
    {"sendfile_get_by_tag_names_the_body_file", stored_m1,
     {.path = p + "v1", .env = sendfile}, by_server(m1, kOciManifest, body_path("team/app", m1))},
    {"sendfile_get_by_sha512_digest_names_its_body_file", stored512,
     {.path = p + digest512_of(m1), .env = sendfile},
     reply("200 OK", {"Content-Type: " + std::string(kOciManifest),
                      "Docker-Content-Digest: " + digest512_of(m1),
                      "Content-Length: " + std::to_string(m1.size()),
                      "X-Sendfile: " + std::string(eptest::kRootMark) + "/" + mdir("team/app") +
                          digest512_of(m1).substr(7)})},
    {"sendfile_head_sends_the_head_only", stored_m1,
     {.method = "HEAD", .path = p + "v1", .env = sendfile}, found(m1, kOciManifest, false)},
    {"sendfile_get_of_an_unknown_tag", stored_m1, {.path = p + "v2", .env = sendfile}, unknown},
    {"get_of_an_unknown_tag", stored_m1, {.path = p + "v2"}, unknown},
    {"get_of_an_unknown_digest", stored_m1, {.path = p + digest_of(m2)}, unknown},
    {"get_in_an_unknown_repository", stored_m1, {.path = "/v2/none/manifests/v1"}, unknown},
    {"get_of_a_tag_whose_link_is_corrupt",
     {.files = {{tag_path("team/app", "bad"), "sha256:nonsense"}}}, {.path = p + "bad"}, unknown},

    // DELETE.
    {"delete_by_digest_takes_every_tag_naming_it", shared,
     {.method = "DELETE", .path = "/v2/app/manifests/" + digest_of(m1)},
     reply("202 Accepted", {"Content-Length: 0"}),
     nothing_of("app", m1) + std::vector<FileCheck>{{tag_path("app", "a"), std::nullopt},
                                                    {tag_path("app", "b"), std::nullopt}} +
         stored("app", "c", m2, kOciManifest)},
    {"delete_by_tag_keeps_a_manifest_another_tag_names", shared,
     {.method = "DELETE", .path = "/v2/app/manifests/a"},
     reply("202 Accepted", {"Content-Length: 0"}),
     std::vector<FileCheck>{{tag_path("app", "a"), std::nullopt},
                            {tag_path("app", "b"), digest_of(m1)},
                            {body_path("app", m1), m1}}},
    // A tag delete removes the tag only: the manifest stays, by its digest.
    {"delete_by_the_last_tag_keeps_the_manifest", shared,
     {.method = "DELETE", .path = "/v2/app/manifests/c"},
     reply("202 Accepted", {"Content-Length: 0"}),
     std::vector<FileCheck>{{tag_path("app", "c"), std::nullopt},
                            {mdir("app") + "tags/c", std::nullopt},
                            {body_path("app", m2), m2},
                            {mdir("app") + "revisions/sha256/" + digest_of(m2).substr(7) + "/link",
                             digest_of(m2)},
                            {body_path("app", m1), m1}}},
    {"delete_of_a_tag_of_a_manifest_an_index_names_keeps_both", in_index,
     {.method = "DELETE", .path = p + "amd64"},
     reply("202 Accepted", {"Content-Length: 0"}),
     std::vector<FileCheck>{{tag_path("team/app", "amd64"), std::nullopt},
                            {body_path("team/app", m1), m1},
                            {tag_path("team/app", "v1"), digest_of(idx)},
                            {body_path("team/app", idx), idx}}},
    // A manifest an index of the repository names is kept while the index is.
    {"delete_by_digest_of_a_manifest_an_index_names_is_refused", in_index,
     {.method = "DELETE", .path = p + digest_of(m1)},
     error_reply(400, "UNSUPPORTED", "manifest is named by index " + digest_of(idx)),
     std::vector<FileCheck>{{tag_path("team/app", "amd64"), digest_of(m1)},
                            {body_path("team/app", m1), m1},
                            {body_path("team/app", idx), idx}}},
    {"delete_by_digest_of_the_index_itself_is_taken", in_index,
     {.method = "DELETE", .path = p + digest_of(idx)},
     reply("202 Accepted", {"Content-Length: 0"}),
     nothing_of("team/app", idx) +
         std::vector<FileCheck>{{tag_path("team/app", "v1"), std::nullopt},
                                {body_path("team/app", m1), m1}}},
    {"delete_by_digest_of_a_manifest_no_index_names_is_taken", in_small_index,
     {.method = "DELETE", .path = p + digest_of(m2)},
     reply("202 Accepted", {"Content-Length: 0"}),
     nothing_of("team/app", m2) + std::vector<FileCheck>{{body_path("team/app", m1), m1}}},
    {"an_index_in_another_repository_does_not_hold_a_manifest", in_index,
     {.method = "DELETE", .path = "/v2/app/manifests/" + digest_of(m1)},
     reply("202 Accepted", {"Content-Length: 0"}),
     nothing_of("app", m1) + std::vector<FileCheck>{{body_path("team/app", m1), m1}}},
    {"delete_of_a_referrer_by_digest_removes_its_record", referrer,
     {.method = "DELETE", .path = "/v2/app/manifests/" + digest_of(art)},
     reply("202 Accepted", {"Content-Length: 0"}),
     nothing_of("app", art) + std::vector<FileCheck>{{art_in_app, std::nullopt},
                                                     {tag_path("app", "b"), std::nullopt}}},
    {"delete_of_a_referrer_tag_another_tag_names_keeps_its_record", referrer,
     {.method = "DELETE", .path = "/v2/app/manifests/a"},
     reply("202 Accepted", {"Content-Length: 0"}),
     std::vector<FileCheck>{{tag_path("app", "a"), std::nullopt}, {body_path("app", art), art},
                            {art_in_app, referrer.files.back().second}}},
    {"delete_of_a_sha512_referrer_by_digest_removes_its_record", referrer512,
     {.method = "DELETE", .path = "/v2/app/manifests/" + digest512_of(art)},
     reply("202 Accepted", {"Content-Length: 0"}),
     std::vector<FileCheck>{{mdir("app") + digest512_of(art).substr(7), std::nullopt},
                            {referrer512.files.back().first, std::nullopt},
                            {mdir("app") + "referrers/sha256/" + digest_of(m1).substr(7),
                             std::nullopt}}},
    {"delete_of_an_unknown_digest", shared,
     {.method = "DELETE", .path = "/v2/app/manifests/" + digest_of(idx)}, unknown},
    {"delete_of_an_unknown_tag", shared, {.method = "DELETE", .path = "/v2/app/manifests/zz"},
     unknown, {{body_path("app", m1), m1}}},

    // Paths and methods.
    {"other_methods_are_not_allowed", stored_m1, {.method = "POST", .path = p + "v1"},
     error_reply(405, "UNSUPPORTED", "Method not allowed for manifest endpoint")},
    {"path_without_marker", stored_m1, {.path = "/v2/team/app/blobs/x"},
     error_reply(404, "NAME_UNKNOWN", "repository name not known")},
    {"empty_reference", stored_m1, {.path = p}, unknown},
  };
  // clang-format on
}

// The fixture is empty; cases() supplies each instance.
class V2ManifestsProgram : public eptest::ProgramTest {};

// Each instance runs the built v2_manifests program and compares the reply bytes and the listed
// files.
TEST_P(V2ManifestsProgram, Replies) { run("v2_manifests"); }

// eptest::case_name names each instance.
INSTANTIATE_TEST_SUITE_P(Requests, V2ManifestsProgram, ::testing::ValuesIn(cases()),
                         eptest::case_name);

}  // namespace
