// Names whose components could be taken for a repository's own areas
// (_manifests, _layers, _uploads) or that the registry's name rule refuses
// otherwise (a leading "_", "." or "-"), sent to every program that takes a
// repository name: none of them writes anything, the upload program answers
// 404 NAME_UNKNOWN as for any name it does not know, and the others refuse
// the request.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "support.h"

using eptest::digest_of;
using eptest::error_reply;
using eptest::link_file;
using eptest::manifest_files;
using eptest::manifest_json;
using eptest::owner_file;
using eptest::Request;
using eptest::Seed;
using testsupport::TempDir;

namespace {

// Team/app owns this session through the seeded part file and owner record, so the PATCH, GET and
// DELETE calls under another name point at a session that really exists and could be changed if
// the name were resolved into team/app.
const std::string kSid = "91e3a35b-f173-0dfb-938b-ee4b3dc38bf5";    // team/app's session
// A well-formed session id with no part file and no owner record, so the PATCH and PUT calls reach
// the point where a new session's files would be made.
const std::string kFresh = "12105cf4-1d0d-a12b-5247-bc73a8ea5f1b";  // well-formed, no session
const std::string kBlob = "layer bytes";
const std::string kConfig = "{\"os\":\"linux\"}";

// Each name is sent through every call from calls(). The "_manifests", "_layers" and "_uploads"
// components match directory names under team/app, so a program that joined the name onto the
// storage root unchecked would land in team/app's own files.
const char *const kNames[] = {
    "team/app/_manifests/tags/v1",  // inside another repository's own area
    "team/app/_layers/sha256",
    "team/app/_uploads",
    "_manifests",
    "team/_hidden",
    "team/.dot",
    "team/-dash",
    "team/app_",
    "team\\app",
};

// Every file of the tree below root with its content (config.json aside,
// which opening the store writes).
std::map<std::string, std::string> snapshot(const std::string &root) {
  // Directories are recorded as "<dir>" rather than skipped, so a directory that a refused request
  // creates also shows up as a write.
  std::map<std::string, std::string> files;
  for (const std::string &rel : testsupport::list_tree(root))
    if (rel != "config.json") files[rel] = testsupport::is_dir(root + "/" + rel) ? "<dir>"
                                                        : testsupport::read_all(root + "/" + rel);
  return files;
}

struct Call {
  std::string program;
  Request req;
};

// Each program's methods on the name, built per name because the paths embed it. The digest is of
// kBlob, which the seed stores and team/app links, so a name that reached team/app's files would
// find a real blob.
std::vector<Call> calls(const std::string &name) {
  const std::string d = digest_of(kBlob);
  const std::string up = "/v2/" + name + "/blobs/uploads/";
  const std::string manifest = manifest_json(kConfig, {kBlob});
  return {
      {"v2_upload", {.method = "POST", .path = up}},
      {"v2_upload", {.method = "POST", .path = up, .query = "digest=" + d, .body = kBlob}},
      {"v2_upload", {.method = "POST", .path = up, .query = "mount=" + d + "&from=team/app"}},
      {"v2_upload", {.method = "PATCH", .path = up + kSid, .body = kBlob}},
      {"v2_upload", {.method = "PATCH", .path = up + kFresh, .body = kBlob}},
      {"v2_upload", {.method = "PUT", .path = up + kFresh, .query = "digest=" + d, .body = kBlob}},
      {"v2_upload", {.method = "GET", .path = up + kSid}},
      {"v2_upload", {.method = "DELETE", .path = up + kSid}},
      {"v2_manifests",
       {.method = "PUT",
        .path = "/v2/" + name + "/manifests/v2",
        .body = manifest,
        .env = {{"CONTENT_TYPE", "application/vnd.oci.image.manifest.v1+json"}}}},
      {"v2_manifests", {.method = "GET", .path = "/v2/" + name + "/manifests/v1"}},
      {"v2_manifests", {.method = "DELETE", .path = "/v2/" + name + "/manifests/v1"}},
      {"v2_blobs", {.method = "GET", .path = "/v2/" + name + "/blobs/" + d}},
      {"v2_blobs", {.method = "DELETE", .path = "/v2/" + name + "/blobs/" + d}},
      {"v2_tags", {.method = "GET", .path = "/v2/" + name + "/tags/list"}},
      {"v2_referrers", {.method = "GET", .path = "/v2/" + name + "/referrers/" + d}},
  };
}

// Every call gets a fresh TempDir and store, so a write by one call cannot hide in the snapshot
// taken before the next one.
TEST(InternalNames, EveryProgramRefusesThemAndWritesNothing) {
  Seed seed{.blobs = {kBlob, kConfig}};
  for (const auto &f : manifest_files("team/app", "v1", manifest_json(kConfig, {kBlob}),
                                      "application/vnd.oci.image.manifest.v1+json"))
    seed.files.push_back(f);
  seed.files.push_back(link_file("team/app", kBlob));
  seed.files.push_back(link_file("team/app", kConfig));
  // The three-byte part file and the owner record together make kSid a live team/app session,
  // which PATCH, GET and DELETE could otherwise reach.
  seed.files.emplace_back("uploads/" + kSid + ".part", "abc");
  seed.files.emplace_back(owner_file("team/app", kSid), "1700000000");
  // The exact bytes the upload program must write for every one of these names.
  const std::string unknown = error_reply(404, "NAME_UNKNOWN", "repository name not known");

  for (const char *name : kNames) {
    for (const Call &c : calls(name)) {
      SCOPED_TRACE(c.program + " " + c.req.method + " " + c.req.path + "?" + c.req.query);
      TempDir tmp;
      const std::string root = tmp.sub("store");
      eptest::seed_store(root, seed);
      const auto before = snapshot(root);
      testsupport::make_dirs(tmp.sub("cwd"));
      testsupport::ChildResult r = eptest::run(c.program, root, c.req, tmp.sub("cwd"));
      // A refusal is still a reply written to standard output, so the process must exit 0 in every
      // case.
      EXPECT_EQ(r.exit_code, 0);
      // Only the upload program is held to exact bytes. For the others, any status line starting
      // "Status: 4" passes, whatever the code and error.
      if (c.program == "v2_upload")
        EXPECT_EQ(r.out, unknown);
      else
        EXPECT_EQ(r.out.rfind("Status: 4", 0), 0u) << r.out;
      const auto after = snapshot(root);
      // Every file present afterwards must have existed before with the same content, which
      // catches both new files and rewritten ones.
      for (const auto &[rel, content] : after)
        EXPECT_TRUE(before.count(rel) != 0 && before.at(rel) == content) << "written: " << rel;
      // The reverse direction catches any file or directory that a refused request removed.
      for (const auto &[rel, content] : before) EXPECT_TRUE(after.count(rel) != 0) << "gone: " << rel;
    }
  }
}

}  // namespace
