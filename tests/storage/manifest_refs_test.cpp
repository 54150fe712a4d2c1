// What the manifest endpoints need beyond put, get and delete: the blobs and
// manifests a body names, image indexes, locating a body of any size,
// removing a manifest with all its tags, and whether a repository exists.
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform.h"
#include "reg_storage.h"
#include "repository_fixture.h"
#include "support.h"
#include "storage_internal.h"  // operations no program calls

using storagetest::hex_of;
using storagetest::kNotReady;
using testsupport::list_tree;
using testsupport::make_dirs;
using testsupport::read_all;
using testsupport::sha256_digest;

namespace {

// Media type that reg_index_put is expected to record in the .ct file when it is given a null
// type, as checked after the "multi" put below.
constexpr char kIndexType[] = "application/vnd.oci.image.index.v1+json";
// Default type for this fixture's put, so manifests stored in these tests carry the OCI image type
// unless a test names another.
constexpr char kOciManifest[] = "application/vnd.oci.image.manifest.v1+json";

// Builds a minimal image manifest naming `cfg` as config and each of `layers` in order; cfg "c"
// with layers {"a","b"} gives
// {"schemaVersion":2,"config":{"digest":"c"},"layers":[{"digest":"a"},{"digest":"b"}]}, and no
// layers give an empty "layers" array.
std::string manifest_body(const std::string &cfg, const std::vector<std::string> &layers) {
  std::string s = R"({"schemaVersion":2,"config":{"digest":")" + cfg + R"("},"layers":[)";
  for (size_t i = 0; i < layers.size(); i++) {
    // A comma goes before every entry except the first, which keeps the array valid JSON.
    if (i) s += ",";
    s += R"({"digest":")" + layers[i] + R"("})";
  }
  return s + "]}";
}

// Builds an image index whose "manifests" entries each carry the OCI manifest type, one child
// digest and a linux platform; an empty list gives "manifests":[], which reg_index_put accepts.
std::string index_body(const std::vector<std::string> &children) {
  std::string s = R"({"schemaVersion":2,"manifests":[)";
  for (size_t i = 0; i < children.size(); i++) {
    if (i) s += ",";
    s += R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" +
         children[i] + R"(","platform":{"os":"linux"}})";
  }
  return s + "]}";
}

// Fixture whose only change from RepositoryFixture is the default media type of put.
class ManifestRefs : public storagetest::RepositoryFixture {
 protected:
  // Stores an image manifest under its OCI media type; its digest.
  std::string put(const std::string &repo, const std::string &ref, const std::string &body,
                  const char *type = kOciManifest) {
    // Forwards unchanged, so the result is whatever the fixture's put returns for the stored
    // manifest.
    return RepositoryFixture::put(repo, ref, body, type);
  }
};

// ---- blobs a manifest names -------------------------------------------------

TEST_F(ManifestRefs, CheckBlobsNamesTheFirstMissingBlobInDocumentOrder) {
  // cfg and l1 are stored blobs, while absent1 and absent2 are digests of text that is never
  // stored.
  const std::string cfg = put_blob("config");
  const std::string l1 = put_blob("layer one");
  const std::string absent1 = sha256_digest("not stored 1");
  const std::string absent2 = sha256_digest("not stored 2");
  struct Case {
    const char *what;
    std::string body;
    int want;
    std::string missing;  // for 1: the digest named; for -1: the message
  };
  // The config is reported before any layer, and layers are checked left to right: in "second
  // layer missing" absent2 comes before absent1 in the body, so absent2 is the digest expected; a
  // layer named twice, as l1 in "all stored", is accepted.
  const Case cases[] = {
      {"all stored", manifest_body(cfg, {l1, l1}), 0, ""},
      {"no layers member", R"({"config":{"digest":")" + cfg + "\"}}", 0, ""},
      {"config missing", manifest_body(absent1, {l1}), 1, absent1},
      {"second layer missing", manifest_body(cfg, {l1, absent2, absent1}), 1, absent2},
      {"not JSON", "{", -1, "manifest JSON parse failed"},
      {"an index", index_body({cfg}), -1, "manifest missing valid config.digest"},
      {"bad layer", R"({"config":{"digest":")" + cfg + R"("},"layers":[{}]})", -1,
       "manifest layer 0 missing valid digest"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Filled with a marker so a success can be shown to leave the buffer unwritten; 72 bytes hold
    // "sha256:" plus 64 hex digits plus the terminating NUL.
    char missing[72] = "untouched";
    // Returns 0 when every named blob is stored, 1 with the first missing digest copied into
    // `missing`, and -1 with the reason in reg_storage_last_error.
    int rc = reg_manifest_check_blobs(c.body.data(), c.body.size(), missing);
    EXPECT_EQ(rc, c.want);
    if (c.want == 1) {
      EXPECT_EQ(missing, c.missing);
    } else if (c.want == 0) {
      EXPECT_STREQ(missing, "untouched");
    } else {
      // For the -1 cases the `missing` member holds the expected error text rather than a digest.
      EXPECT_EQ(reg_storage_last_error(), c.missing);
    }
  }
  char missing[72];
  // A null body is refused with a message of its own.
  EXPECT_EQ(reg_manifest_check_blobs(nullptr, 0, missing), -1);
  EXPECT_STREQ(reg_storage_last_error(), "NULL argument");
  // After cleanup the storage is no longer ready, and the check below is refused with kNotReady
  // even though its body is well formed.
  reg_storage_cleanup();
  const std::string body = manifest_body(cfg, {});
  EXPECT_EQ(reg_manifest_check_blobs(body.data(), body.size(), missing), -1);
  EXPECT_STREQ(reg_storage_last_error(), kNotReady);
}

// ---- image indexes ----------------------------------------------------------

TEST_F(ManifestRefs, IndexIsStoredLikeAManifestOnceItsManifestsAreStored) {
  const std::string cfg = put_blob("config");
  // The reference "sha256:" is a digest reference, so each platform manifest is stored untagged
  // and known only by the digest put returns.
  const std::string amd = put("team/app", "sha256:", manifest_body(cfg, {put_blob("amd64")}));
  const std::string arm = put("team/app", "sha256:", manifest_body(cfg, {put_blob("arm64")}));
  const std::string body = index_body({amd, arm});

  char missing[72] = "untouched";
  // 0 means every child digest has a stored manifest in team/app.
  EXPECT_EQ(reg_index_check_manifests("team/app", body.data(), body.size(), missing), 0);
  char digest[72];
  // A null media type makes the index be recorded under kIndexType, as the .ct check below shows.
  ASSERT_EQ(reg_index_put("team/app", "multi", body.data(), body.size(), nullptr, digest), 0)
      << reg_storage_last_error();
  // The digest is the sha256 of the body bytes exactly as passed.
  EXPECT_EQ(digest, sha256_digest(body));
  // An index leaves the same four files as a manifest put: body, .ct, revision link and tag link.
  EXPECT_EQ(read_all(body_file("team/app", digest)), body);
  EXPECT_EQ(read_all(ct_file("team/app", digest)), kIndexType);
  EXPECT_EQ(read_all(rev_link("team/app", digest)), digest);
  EXPECT_EQ(read_all(tag_link("team/app", "multi")), digest);

  // Read back through the ordinary get, by tag, with a given media type kept.
  const char *list_type = "application/vnd.docker.distribution.manifest.list.v2+json";
  // Tag "list" names the same body, so the given type replaces the one recorded for that digest.
  ASSERT_EQ(reg_index_put("team/app", "list", body.data(), body.size(), list_type, digest), 0);
  char type[128], got_digest[72];
  const char *got = reg_manifest_get("team/app", "list", type, got_digest);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::string(got), body);
  // The type read back is the list type from the latest put, since both tags share one digest and
  // so one .ct file.
  EXPECT_STREQ(type, list_type);
}

TEST_F(ManifestRefs, IndexNamingAnUnstoredManifestIsRefusedBeforeAnyFileIsWritten) {
  const std::string cfg = put_blob("config");
  // `here` is stored untagged in team/app, so only `elsewhere` is absent from this repository.
  const std::string here = put("team/app", "sha256:", manifest_body(cfg, {}));
  // Stored, but in another repository: manifests are not shared.
  const std::string elsewhere = put("other", "sha256:", manifest_body(cfg, {put_blob("x")}));
  const std::string body = index_body({here, elsewhere});
  // Snapshot of every path, so the refused put can be shown to create nothing.
  const std::vector<std::string> before = list_tree(root());

  char missing[72] = "untouched";
  // Returns 1 and names entry 1, the first child not stored in this repository.
  EXPECT_EQ(reg_index_check_manifests("team/app", body.data(), body.size(), missing), 1);
  EXPECT_EQ(missing, elsewhere);
  char digest[72] = "untouched";
  EXPECT_EQ(reg_index_put("team/app", "v1", body.data(), body.size(), nullptr, digest), -1);
  // The message gives the zero-based entry index and the digest.
  EXPECT_EQ(reg_storage_last_error(), "index manifest 1 not stored: " + elsewhere);
  EXPECT_STREQ(digest, "untouched");
  EXPECT_EQ(list_tree(root()), before);
}

TEST_F(ManifestRefs, IndexShapeAndArgumentsAreCheckedInOrder) {
  const std::string good = sha256_digest("child");
  struct Case {
    const char *what;
    std::string repo, ref, body;
    const char *error;
  };
  // Each case is refused by a different check, and the messages show their order: repository name,
  // empty reference, tag, JSON parse, object root, a "manifests" array, then each entry's digest
  // with its zero-based index; uppercase hex is not a valid digest, and unlike reg_manifest_locate
  // the name error repeats the name.
  const Case cases[] = {
      {"bad name", "a..b", "v1", index_body({}), "invalid repository name: a..b"},
      {"empty reference", "app", "", index_body({}), "empty reference"},
      {"bad tag", "app", "../x", index_body({}), "invalid tag: ../x"},
      {"not JSON", "app", "v1", "[", "manifest JSON parse failed"},
      {"array root", "app", "v1", "[]", "manifest must be a JSON object"},
      {"an image manifest", "app", "v1", manifest_body(good, {}),
       "index manifests must be an array"},
      {"manifests an object", "app", "v1", R"({"manifests":{}})",
       "index manifests must be an array"},
      {"entry without digest", "app", "v1", R"({"manifests":[{"digest":")" + good + R"("},{}]})",
       "index manifest 1 missing valid digest"},
      {"entry with uppercase digest", "app", "v1",
       R"({"manifests":[{"digest":"sha256:)" + std::string(64, 'A') + R"("}]})",
       "index manifest 0 missing valid digest"},
  };
  // No case may create any path, which the comparison after the loop checks.
  const std::vector<std::string> before = list_tree(root());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    char digest[72];
    EXPECT_EQ(reg_index_put(c.repo.c_str(), c.ref.c_str(), c.body.data(), c.body.size(), nullptr,
                            digest),
              -1);
    EXPECT_EQ(reg_storage_last_error(), std::string(c.error));
  }
  EXPECT_EQ(list_tree(root()), before);

  // An empty list is a valid index.
  const std::string empty = index_body({});
  char digest[72];
  // An empty media type string is accepted here as null is.
  EXPECT_EQ(reg_index_put("app", "none", empty.data(), empty.size(), "", digest), 0);
  // A null repository is refused even with a valid body.
  EXPECT_EQ(reg_index_put(nullptr, "v1", empty.data(), empty.size(), "", digest), -1);
  EXPECT_STREQ(reg_storage_last_error(), "NULL argument");
  char missing[72];
  // A one-byte body "x" fails to parse in the check just as in the put.
  EXPECT_EQ(reg_index_check_manifests("app", "x", 1, missing), -1);
  EXPECT_STREQ(reg_storage_last_error(), "manifest JSON parse failed");
}

// ---- locate -----------------------------------------------------------------

TEST_F(ManifestRefs, LocateGivesTheWholeBodyFileEvenBeyondTheResultBuffer) {
  // 1.5 MiB: more than reg_manifest_get can hand back.
  std::string body = manifest_body(put_blob("c"), {});
  // The pad goes before the closing brace so the body stays one JSON object; 3u << 19 is 1572864
  // 'p' bytes.
  body.insert(body.size() - 1, ",\"pad\":\"" + std::string(3u << 19, 'p') + "\"");
  const std::string d = put("team/app", "big", body, "application/x-big");
  // The tag and the digest reference must both resolve to the same file.
  for (const std::string &ref : {std::string("big"), d}) {
    SCOPED_TRACE(ref);
    char path[4096], type[128], digest[72];
    // Starts at -1 so a written size is visible.
    int64_t size = -1;
    ASSERT_EQ(reg_manifest_locate("team/app", ref.c_str(), path, sizeof path, &size, type, digest),
              0)
        << reg_storage_last_error();
    // The size is the whole body length, over 1.5 MiB, not capped like reg_manifest_get's result.
    EXPECT_EQ(size, static_cast<int64_t>(body.size()));
    EXPECT_STREQ(type, "application/x-big");
    EXPECT_EQ(digest, d);
    FILE *f = plat_fopen(path, "rb");
    ASSERT_NE(f, nullptr);
    // Asks for one byte more than the body, so a longer file would show up as a size mismatch
    // after the resize to what fread returned.
    std::string got(body.size() + 1, '\0');
    got.resize(fread(&got[0], 1, got.size(), f));
    fclose(f);
    // Checked with EXPECT_TRUE, so a mismatch reports only the outcome and not both bodies.
    EXPECT_TRUE(got == body);
  }
}

TEST_F(ManifestRefs, LocateFailsWithoutTouchingItsOutputs) {
  const std::string d = put("app", "v1", manifest_body(put_blob("c"), {}));
  // put_tag writes the link text raw; the trailing line end makes this link corrupt.
  put_tag("app", "nl", d + "\n");
  // A well-formed digest whose body was never stored, so the tag resolves but the body lookup
  // fails.
  put_tag("app", "dangling", sha256_digest("nothing stored"));
  struct Case {
    std::string repo, ref;
    size_t path_size;
    std::string error;
  };
  const std::string unstored = sha256_digest("unstored");
  // Here the repository name error carries no name; a path buffer of 10 bytes is too small for the
  // body path, and a size of 0 is reported as a NULL argument.
  const Case cases[] = {
      {"app", "gone", 4096, "tag not found: app:gone"},
      {"app", "nl", 4096, "corrupt tag link: app:nl"},
      {"app", "dangling", 4096, "manifest body not found: app@dangling"},
      {"app", unstored, 4096, "manifest body not found: app@" + unstored},
      {"app", "sha256:ab", 4096, "invalid digest reference"},
      {"app", "../v1", 4096, "invalid tag: ../v1"},
      {"a..b", "v1", 4096, "invalid repository name"},
      {"app", "v1", 10, "path buffer too small"},
      {"app", "v1", 0, "NULL argument"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ref);
    // Every output starts with a marker, and size with -7, so any write made before the failure
    // would show.
    char path[4096] = "untouched", type[128] = "untouched", digest[72] = "untouched";
    int64_t size = -7;
    EXPECT_EQ(reg_manifest_locate(c.repo.c_str(), c.ref.c_str(), path, c.path_size, &size, type,
                                  digest),
              -1);
    EXPECT_EQ(reg_storage_last_error(), c.error);
    EXPECT_STREQ(path, "untouched");
    EXPECT_STREQ(type, "untouched");
    EXPECT_STREQ(digest, "untouched");
    EXPECT_EQ(size, -7);
  }
}

// ---- delete with all tags ---------------------------------------------------

TEST_F(ManifestRefs, DeleteAllRemovesEveryTagNamingTheManifestAndNothingElse) {
  const std::string cfg = put_blob("c");
  // doomed and kept share the config blob but differ in their layer blob, so their digests differ.
  const std::string doomed = put("app", "a", manifest_body(cfg, {put_blob("1")}));
  const std::string kept = put("app", "other", manifest_body(cfg, {put_blob("2")}));
  // Far more tags than one fixed-size directory listing holds, every one of
  // them naming the manifest; one with a line end after the digest too.
  for (int i = 0; i < 520; i++) put_tag("app", "t" + std::to_string(i), doomed);
  // get and locate reject this link as corrupt, yet the expected files below hold no link for tag
  // nl, so delete_all removes it with the others.
  put_tag("app", "nl", doomed + "\n");

  ASSERT_EQ(reg_manifest_delete_all("app", doomed.c_str()), 0) << reg_storage_last_error();
  // Only files are listed: the config and lock, kept's body, .ct, revision link and its one tag,
  // plus the three blobs added below, which manifest deletion leaves in place.
  const std::string m = "repositories/app/_manifests/";
  std::vector<std::string> want = {
      "config.json",
      "repositories/app/_lock",
      m + hex_of(kept),
      m + hex_of(kept) + ".ct",
      m + "revisions/sha256/" + hex_of(kept) + "/link",
      m + "tags/other/current/link",
  };
  for (const std::string &b : {cfg, sha256_digest("1"), sha256_digest("2")})
    want.push_back(testsupport::blob_rel(b));
  // Sorted to match the order in which list_tree reports paths.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(list_tree(root()), want);

  // With the body gone the digest is unknown, so a second call fails and names repo@digest.
  EXPECT_EQ(reg_manifest_delete_all("app", doomed.c_str()), -1);
  EXPECT_EQ(reg_storage_last_error(), "manifest not found: app@" + doomed);
}

TEST_F(ManifestRefs, DeleteAllKeepsTheBodyWhenATagCannotBeRemoved) {
  const std::string d = put("app", "a", manifest_body(put_blob("c"), {}));
  const std::vector<std::string> before = list_tree(root());
  // Makes the first mutating platform call fail with EACCES; here that is a tag removal, reported
  // as "delete tag failed", and the unchanged tree shows the body and every link stay.
  plat_test_fail_nth(1, EACCES);
  EXPECT_EQ(reg_manifest_delete_all("app", d.c_str()), -1);
  // Turned off before any later call, so no other step meets the failure.
  plat_test_fail_nth(0, 0);
  EXPECT_STREQ(reg_storage_last_error(), "delete tag failed");
  EXPECT_EQ(list_tree(root()), before);

  struct Case {
    const char *repo, *digest, *error;
  };
  // A null repository or digest, a bad name, and a plain tag where only a digest is taken.
  const Case cases[] = {
      {nullptr, "sha256:", "NULL argument"},
      {"app", nullptr, "NULL argument"},
      {"a..b", d.c_str(), "invalid repository name"},
      {"app", "v1", "invalid digest reference"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(reg_manifest_delete_all(c.repo, c.digest), -1);
    EXPECT_STREQ(reg_storage_last_error(), c.error);
  }
  // After cleanup the call is refused as not ready, and the tree still matches the snapshot, so
  // none of the failed calls above removed anything.
  reg_storage_cleanup();
  EXPECT_EQ(reg_manifest_delete_all("app", d.c_str()), -1);
  EXPECT_STREQ(reg_storage_last_error(), kNotReady);
  EXPECT_EQ(list_tree(root()), before);
}

// ---- repository existence ---------------------------------------------------

TEST_F(ManifestRefs, RepositoryExistsWhenItsManifestDirectoryDoes) {
  put("team/app", "v1", manifest_body(put_blob("c"), {}));
  // A directory named after a repository but holding no manifest data.
  make_dirs(at("repositories/bare"));
  // 1 only where the put created the manifest directory.
  EXPECT_EQ(reg_repository_exists("team/app"), 1);
  EXPECT_EQ(reg_repository_exists("team"), 0);  // only a parent directory
  EXPECT_EQ(reg_repository_exists("bare"), 0);
  EXPECT_EQ(reg_repository_exists("none"), 0);
  // -1 for a refused name, with no name in the message; a null name has a message of its own.
  EXPECT_EQ(reg_repository_exists("a..b"), -1);
  EXPECT_STREQ(reg_storage_last_error(), "invalid repository name");
  EXPECT_EQ(reg_repository_exists(nullptr), -1);
  EXPECT_STREQ(reg_storage_last_error(), "repo_name is NULL");
}

// ---- upload session size ----------------------------------------------------

TEST_F(ManifestRefs, UploadSizeIsTheSessionFileSize) {
  // 36 characters of a UUID plus the NUL.
  char id[37];
  ASSERT_EQ(reg_blob_start_upload(id), 0);
  // A new session is 0 bytes and grows by each appended chunk, 5 here.
  EXPECT_EQ(reg_upload_get_size(id), 0);
  ASSERT_EQ(reg_blob_append_chunk(id, "hello", 5), 0);
  EXPECT_EQ(reg_upload_get_size(id), 5);

  // A well-formed id for which no session was started.
  const char *other = "12105cf4-1d0d-a12b-5247-bc73a8ea5f1b";
  EXPECT_EQ(reg_upload_get_size(other), -1);
  EXPECT_EQ(reg_storage_last_error(), std::string("upload not found: ") + other);
  // A directory at the session file's path still counts as no session.
  make_dirs(at("uploads/" + std::string(other) + ".part"));  // a directory is no session
  EXPECT_EQ(reg_upload_get_size(other), -1);
  // An id shaped like a path is refused before any lookup, with a message of its own.
  EXPECT_EQ(reg_upload_get_size("../uploads/x"), -1);
  EXPECT_STREQ(reg_storage_last_error(), "invalid upload uuid");
  EXPECT_EQ(reg_upload_get_size(nullptr), -1);
  EXPECT_STREQ(reg_storage_last_error(), "upload_uuid is NULL");
}

}  // namespace
