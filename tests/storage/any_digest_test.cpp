// Digests of either supported algorithm: the one form rule, the operations
// that take sha256 and sha512 digests beside the sha256-only ones, and the
// rule for layers a manifest may name without the store holding them.
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "repository_fixture.h"
#include "support.h"
#include "storage_internal.h"  // operations no program calls

using testsupport::exists;
using testsupport::read_all;
using testsupport::sha256_digest;
using testsupport::sha512_digest;

namespace {

using storagetest::hex_of;
using storagetest::last_error;

// Each digest goes through three checks. reg_digest_form_of gives its form. reg_digest_supported
// is 1 only for the sha256 and sha512 forms. reg_digest_valid is 1 only for sha256. So a sha512
// digest passes the first two checks but not the third.
TEST(DigestForm, TellsSupportedUnsupportedAndMalformedApart) {
  // Lowercase hex runs of the two lengths the supported algorithms use. Pairing each run with the
  // other algorithm's name gives the wrong-length malformed cases.
  const std::string h64(64, 'a'), h128(128, 'b');
  struct Case {
    std::string digest;
    reg_digest_form form;
  };
  // An algorithm with no support counts as unsupported only when the text still has the
  // algorithm:encoded shape. With a known algorithm, uppercase digits, a wrong length or a
  // trailing newline make the digest malformed instead. So do a path separator, an empty part, or
  // an uppercase or badly joined algorithm name.
  const Case cases[] = {
      {"sha256:" + h64, REG_DIGEST_SHA256},
      {"sha512:" + h128, REG_DIGEST_SHA512},
      {"md5:" + std::string(32, 'c'), REG_DIGEST_UNSUPPORTED},
      {"sha384:" + std::string(96, 'd'), REG_DIGEST_UNSUPPORTED},
      {"multihash+base58:QmRZxt2b1FVZPNqd8hsiykDL3TdBDeTSPX9Kv46HmX4Gx8", REG_DIGEST_UNSUPPORTED},
      {"sha256+b64u:LCa0a2j_xo_5m0U8HTBBNBNCLXBkg7-g-YpeiGJm564", REG_DIGEST_UNSUPPORTED},
      // A known algorithm whose digits have the wrong form is malformed.
      {"sha256:" + std::string(64, 'A'), REG_DIGEST_MALFORMED},
      {"sha256:" + h128, REG_DIGEST_MALFORMED},
      {"sha512:" + h64, REG_DIGEST_MALFORMED},
      {"sha512:" + h128 + "\n", REG_DIGEST_MALFORMED},
      // Not algorithm:encoded at all.
      {"SHA256:" + h64, REG_DIGEST_MALFORMED},
      {h64, REG_DIGEST_MALFORMED},
      {":abc", REG_DIGEST_MALFORMED},
      {"md5:", REG_DIGEST_MALFORMED},
      {"md5:ab/cd", REG_DIGEST_MALFORMED},
      {"md5:../x", REG_DIGEST_MALFORMED},
      {"sha256::" + h64, REG_DIGEST_MALFORMED},
      {"a++b:abc", REG_DIGEST_MALFORMED},
      {"-a:abc", REG_DIGEST_MALFORMED},
      {"", REG_DIGEST_MALFORMED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.digest);
    EXPECT_EQ(reg_digest_form_of(c.digest.c_str()), c.form);
    // The supported flag is derived from the expected form, so the table only has to list one
    // value per case.
    const bool supported = c.form == REG_DIGEST_SHA256 || c.form == REG_DIGEST_SHA512;
    EXPECT_EQ(reg_digest_supported(c.digest.c_str()), supported ? 1 : 0);
    // The sha256-only rule is unchanged.
    EXPECT_EQ(reg_digest_valid(c.digest.c_str()), c.form == REG_DIGEST_SHA256 ? 1 : 0);
  }
  // A null pointer is classified as malformed rather than being passed on to the parser.
  EXPECT_EQ(reg_digest_form_of(nullptr), REG_DIGEST_MALFORMED);
}

// reg_layer_lives_elsewhere returns 1 in two cases: the media type exactly matches one of the
// listed nondistributable or foreign types (case-sensitive, with no extra suffix), or the urls
// count is nonzero. In the second case the type does not matter, even when it is null. Zero urls
// with an ordinary, empty or null type gives 0.
TEST(LayerLivesElsewhere, ForeignTypesAndUrlsOnly) {
  struct Case {
    const char *type;
    size_t urls;
    int want;
  };
  const Case cases[] = {
      {"application/vnd.oci.image.layer.nondistributable.v1.tar", 0, 1},
      {"application/vnd.oci.image.layer.nondistributable.v1.tar+gzip", 0, 1},
      {"application/vnd.oci.image.layer.nondistributable.v1.tar+zstd", 0, 1},
      {"application/vnd.docker.image.rootfs.foreign.diff.tar.gzip", 0, 1},
      {"application/vnd.oci.image.layer.v1.tar+gzip", 1, 1},
      {nullptr, 2, 1},
      {"application/vnd.oci.image.layer.v1.tar+gzip", 0, 0},
      {"application/vnd.oci.image.layer.nondistributable.v1.tar+gzip+x", 0, 0},
      {"APPLICATION/VND.OCI.IMAGE.LAYER.NONDISTRIBUTABLE.V1.TAR", 0, 0},
      {"", 0, 0},
      {nullptr, 0, 0},
  };
  for (const Case &c : cases) {
    // "<null>" stands in for the type in the trace because a std::string cannot be built from a
    // null pointer.
    SCOPED_TRACE(std::string(c.type != nullptr ? c.type : "<null>") + " urls " +
                 std::to_string(c.urls));
    EXPECT_EQ(reg_layer_lives_elsewhere(c.type, c.urls), c.want);
  }
}

class AnyDigestBlobs : public storagetest::StorageFixture {
 protected:
  // Starts an upload session and appends the content as one chunk, returning the session id. It
  // uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions that
  // return void.
  std::string session_with(const std::string &content) {
    // The buffer is zeroed so that the returned id is an empty string if the start fails.
    char id[REG_UUID_SIZE] = {0};
    EXPECT_EQ(reg_blob_start_upload(id), 0) << last_error();
    EXPECT_EQ(reg_blob_append_chunk(id, content.data(), content.size()), 0) << last_error();
    return id;
  }
};

// Follows one sha512 blob from the end of its upload, through its place on disk, stat, open and
// the store figures, to its removal.
TEST_F(AnyDigestBlobs, Sha512BlobsLiveTheirWholeLifeBelowTheirOwnArea) {
  const std::string content = testsupport::varied_bytes(300000, 3);
  const std::string digest = sha512_digest(content);
  const std::string id = session_with(content);
  char out[REG_ANY_DIGEST_SIZE] = "";
  // The finish hashes the session's bytes with the algorithm named in the announced digest. It
  // writes the digest the blob was stored under into out, which is sized REG_ANY_DIGEST_SIZE.
  ASSERT_EQ(reg_blob_finish_upload_any(id.c_str(), digest.c_str(), out), 0) << last_error();
  EXPECT_EQ(out, digest);
  // The layout matches the sha256 one: blobs/sha512, a shard named by the first two hex digits,
  // then the full hex digits.
  EXPECT_EQ(blob_file(digest), at("blobs/sha512/" + hex_of(digest).substr(0, 2) + "/" + hex_of(digest)));
  EXPECT_EQ(read_all(blob_file(digest)), content);
  // Once the blob is stored, the session file is gone.
  EXPECT_FALSE(exists(session_file(id)));
  int64_t stored = -1;
  // reg_blob_stat returns 1 for a stored blob and writes its size. Passing nullptr for the size is
  // also accepted, as below.
  EXPECT_EQ(reg_blob_stat(digest.c_str(), &stored), 1);
  EXPECT_EQ(stored, static_cast<int64_t>(content.size()));
  // Not the blob of its sha256 digest.
  EXPECT_EQ(reg_blob_stat(sha256_digest(content).c_str(), nullptr), 0);

  int64_t size = -1;
  // A null path buffer with zero capacity asks for no path; only the stream and the size come
  // back.
  FILE *f = reg_blob_open(digest.c_str(), &size, nullptr, 0);
  ASSERT_NE(f, nullptr) << last_error();
  EXPECT_EQ(size, static_cast<int64_t>(content.size()));
  fclose(f);

  // The store figures count sha512 blobs too: one blob, whose bytes equal the content length.
  reg_store_figures fig;
  ASSERT_EQ(reg_storage_figures(&fig), 0);
  EXPECT_EQ(fig.blobs, 1);
  EXPECT_EQ(fig.blob_bytes, static_cast<int64_t>(content.size()));

  // The delete also removes the emptied shard directory. A second delete then fails with
  // NOT_FOUND, and stat reports 0 (absent) rather than an error.
  ASSERT_EQ(reg_blob_delete_any(digest.c_str()), 0) << last_error();
  EXPECT_FALSE(exists(blob_file(digest)));
  EXPECT_FALSE(exists(shard_dir(digest)));
  EXPECT_EQ(reg_blob_delete_any(digest.c_str()), -1);
  EXPECT_EQ(reg_storage_last_error_class(), REG_ERROR_NOT_FOUND);
  EXPECT_EQ(reg_blob_stat(digest.c_str(), nullptr), 0);
}

// A sha256 digest given to the _any finish lands where the sha256-only reg_blob_exists looks,
// under blobs/sha256.
TEST_F(AnyDigestBlobs, Sha256ThroughTheNewOperationsIsTheSameBlob) {
  const std::string content = "same place either way";
  const std::string digest = sha256_digest(content);
  const std::string id = session_with(content);
  char out[REG_ANY_DIGEST_SIZE] = "";
  ASSERT_EQ(reg_blob_finish_upload_any(id.c_str(), digest.c_str(), out), 0) << last_error();
  EXPECT_EQ(out, digest);
  EXPECT_EQ(reg_blob_exists(digest.c_str()), 1);
  EXPECT_EQ(read_all(at("blobs/sha256/" + hex_of(digest).substr(0, 2) + "/" + hex_of(digest))),
            content);
}

// For each bad digest, the finish fails as INVALID with finish_text and keeps the session's bytes.
// Stat and delete_any record query_text. An unsupported algorithm gives the same text from all
// three calls, while a malformed digest gives the finish and the queries different texts.
TEST_F(AnyDigestBlobs, RefusalsNameTheCauseAndLeaveTheSession) {
  const std::string content = "kept";
  struct Case {
    std::string digest;
    const char *finish_text;  // what the finish records
    const char *query_text;   // what exists and delete record
  };
  // A well-shaped digest whose algorithm is not supported.
  const std::string md5 = "md5:" + std::string(32, 'a');
  const Case cases[] = {
      {md5, "unsupported digest algorithm: md5:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       "unsupported digest algorithm: md5:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"sha512:" + std::string(64, 'a'), "invalid expected digest", "invalid digest"},
      {"sha256:../../config.json", "invalid expected digest", "invalid digest"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.digest);
    // Each case gets its own session, because the case cancels its session at the end.
    const std::string id = session_with(content);
    char out[REG_ANY_DIGEST_SIZE] = "";
    EXPECT_EQ(reg_blob_finish_upload_any(id.c_str(), c.digest.c_str(), out), -1);
    EXPECT_STREQ(reg_storage_last_error(), c.finish_text);
    EXPECT_EQ(reg_storage_last_error_class(), REG_ERROR_INVALID);
    // A refused finish leaves the uploaded bytes where they were, so the same session can still be
    // finished with a good digest.
    EXPECT_EQ(read_all(session_file(id)), content);
    EXPECT_EQ(reg_blob_stat(c.digest.c_str(), nullptr), -1);
    EXPECT_STREQ(reg_storage_last_error(), c.query_text);
    EXPECT_EQ(reg_blob_delete_any(c.digest.c_str()), -1);
    EXPECT_STREQ(reg_storage_last_error(), c.query_text);
    // The sha256-only finish keeps its own message for every one of them.
    EXPECT_EQ(reg_blob_finish_upload(id.c_str(), c.digest.c_str(), out), -1);
    EXPECT_STREQ(reg_storage_last_error(), "invalid expected digest");
    // Cancelling the session keeps sessions from piling up across the cases.
    reg_blob_cancel_upload(id.c_str());
  }
}

// Unlike a refused digest, a mismatch removes the session. The error text names both the announced
// digest and the sha512 digest of what was actually uploaded, and nothing is stored under the
// announced digest.
TEST_F(AnyDigestBlobs, AWrongSha512RemovesTheSessionAndNamesWhatItHashedTo) {
  const std::string content = "not what was announced";
  const std::string id = session_with(content);
  const std::string announced = sha512_digest("something else");
  char out[REG_ANY_DIGEST_SIZE] = "";
  EXPECT_EQ(reg_blob_finish_upload_any(id.c_str(), announced.c_str(), out), -1);
  EXPECT_EQ(reg_storage_last_error_class(), REG_ERROR_MISMATCH);
  EXPECT_EQ(std::string(reg_storage_last_error()),
            "digest mismatch: expected " + announced + ", got " + sha512_digest(content));
  EXPECT_FALSE(exists(session_file(id)));
  EXPECT_FALSE(exists(blob_file(announced)));
}

class AnyDigestManifests : public storagetest::RepositoryFixture {
 protected:
  // Builds a minimal schemaVersion 2 manifest from a config digest and already-formatted layer
  // descriptors. Every size is fixed at 1.
  std::string manifest(const std::string &config, const std::vector<std::string> &layers) {
    std::string s = R"({"schemaVersion":2,"config":{"digest":")" + config + R"(","size":1},"layers":[)";
    // A comma goes before each layer except the first.
    for (size_t i = 0; i < layers.size(); i++) s += (i ? "," : "") + layers[i];
    return s + "]}";
  }
  // extra is spliced in before the closing brace, so a caller can add fields such as urls.
  static std::string layer(const std::string &digest, const std::string &extra = "") {
    return R"({"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":")" + digest +
           R"(","size":1)" + extra + "}";
  }
  // Writes the blob file straight into its shard directory, creating the shard first, without
  // going through an upload session.
  std::string put_blob512(const std::string &content) const {
    const std::string digest = sha512_digest(content);
    testsupport::make_dirs(shard_dir(digest));
    testsupport::write_all(blob_file(digest), content);
    return digest;
  }
};

// Opening a blob or a manifest also copies the opened file's path into the caller's buffer when it
// fits with its terminator. When it does not fit, or the open fails, the buffer receives an empty
// string. The stream and the size are still given when only the path is too long.
TEST_F(AnyDigestManifests, LocatedOpensGiveTheOpenedFilesPathForAnotherProgram) {
  const std::string cfg = put_blob("config");
  const std::string l512 = put_blob512("layer");
  const std::string body = manifest(cfg, {layer(l512)});
  const std::string d512 = sha512_digest(body);
  char out[REG_ANY_DIGEST_SIZE] = "";
  ASSERT_EQ(reg_manifest_store("app", d512.c_str(), REG_DOC_MANIFEST, body.data(), body.size(),
                               nullptr, out),
            0)
      << last_error();
  // The same body stored under a tag is kept under its sha256 digest. That digest comes back in
  // out and is kept as d256 to locate the tag's body file.
  ASSERT_EQ(
      reg_manifest_store("app", "v1", REG_DOC_MANIFEST, body.data(), body.size(), nullptr, out), 0)
      << last_error();
  const std::string d256 = out;

  struct Case {
    const char *what;
    // A std::function lets blob and manifest openers sit in one table behind the same (size, path,
    // capacity) signature.
    std::function<FILE *(int64_t *, char *, size_t)> open;
    size_t path_size;
    std::string path;  // "" when it did not fit or the open failed
    bool opens;
    int64_t size;
  };
  // These buffers receive the manifest's type and digest from every manifest open; this test does
  // not check them.
  char type[REG_TYPE_SIZE], digest[REG_ANY_DIGEST_SIZE];
  // Each closure captures its digest by value, so it outlives the temporary string it was built
  // from.
  auto blob = [](const std::string &d) {
    return [d](int64_t *size, char *path, size_t cap) {
      return reg_blob_open(d.c_str(), size, path, cap);
    };
  };
  auto man = [&](const std::string &ref) {
    return [&, ref](int64_t *size, char *path, size_t cap) {
      return reg_manifest_open("app", ref.c_str(), size, type, digest, path, cap);
    };
  };
  const std::string cfg_path = blob_file(cfg), l_path = blob_file(l512);
  // "exactly fits" passes a capacity of the path length plus one for the terminator. "one byte
  // short" passes the bare length, which yields an empty string even though the open succeeds.
  // Failed opens leave the size at -1.
  const std::vector<Case> cases = {
      {"sha256 blob", blob(cfg), REG_PATH_SIZE, cfg_path, true, 6},
      {"sha512 blob", blob(l512), REG_PATH_SIZE, l_path, true, 5},
      {"blob path exactly fits", blob(cfg), cfg_path.size() + 1, cfg_path, true, 6},
      {"blob path one byte short", blob(cfg), cfg_path.size(), "", true, 6},
      {"absent blob", blob(sha256_digest("none")), REG_PATH_SIZE, "", false, -1},
      {"manifest by tag", man("v1"), REG_PATH_SIZE, body_file("app", d256), true,
       static_cast<int64_t>(body.size())},
      {"manifest by sha512", man(d512), REG_PATH_SIZE, body_file("app", d512), true,
       static_cast<int64_t>(body.size())},
      {"manifest path too long", man(d512), 10, "", true, static_cast<int64_t>(body.size())},
      {"unknown tag", man("v2"), REG_PATH_SIZE, "", false, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    char path[REG_PATH_SIZE];
    // Filling the buffer with 'x' means an untouched buffer cannot compare equal to "" or to a
    // path. Every case must therefore write a terminated string, including the failures.
    memset(path, 'x', sizeof path);
    int64_t size = -1;
    FILE *f = c.open(&size, path, c.path_size);
    EXPECT_EQ(f != nullptr, c.opens) << last_error();
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(std::string(path), c.path);
    // The path names the very file the stream reads.
    if (f != nullptr && !c.path.empty()) {
      // plat_same_file gives 1 when the open stream and the named path are the same file on disk.
      EXPECT_EQ(plat_same_file(f, path), 1);
    }
    if (f != nullptr) fclose(f);
  }
}

// A manifest stored under a sha512 reference keeps its body and its revision link under that
// digest. The link holds the digest itself, and no sha256 body or tags directory appears. Opening
// by the same reference reports d512, and delete_all removes the body, the content-type file and
// the link; a second delete is NOT_FOUND.
TEST_F(AnyDigestManifests, PutBySha512ReferenceStoresUnderItAndReadsAndDeletesBack) {
  // The config is a sha512 blob and the layer a sha256 one, so mixed algorithms in one manifest
  // are accepted.
  const std::string cfg = put_blob512("config");
  const std::string body = manifest(cfg, {layer(put_blob("layer"))});
  const std::string d512 = sha512_digest(body);
  char out[REG_ANY_DIGEST_SIZE] = "";
  ASSERT_EQ(reg_manifest_store("app", d512.c_str(), REG_DOC_MANIFEST, body.data(), body.size(),
                               nullptr, out),
            0)
      << last_error();
  EXPECT_EQ(out, d512);
  EXPECT_EQ(read_all(body_file("app", d512)), body);
  EXPECT_EQ(read_all(rev_link("app", d512)), d512);
  EXPECT_EQ(rev_link("app", d512),
            mdir("app") + "/revisions/sha512/" + hex_of(d512) + "/link");
  EXPECT_FALSE(exists(body_file("app", sha256_digest(body))));
  EXPECT_FALSE(exists(tags_dir("app")));

  int64_t size = 0;
  char type[REG_TYPE_SIZE], digest[REG_ANY_DIGEST_SIZE];
  FILE *f = reg_manifest_open("app", d512.c_str(), &size, type, digest, nullptr, 0);
  ASSERT_NE(f, nullptr) << last_error();
  fclose(f);
  EXPECT_EQ(size, static_cast<int64_t>(body.size()));
  EXPECT_EQ(digest, d512);

  reg_store_figures fig;
  ASSERT_EQ(reg_storage_figures(&fig), 0);
  EXPECT_EQ(fig.manifests, 1);

  ASSERT_EQ(reg_manifest_delete_all("app", d512.c_str()), 0) << last_error();
  EXPECT_FALSE(exists(body_file("app", d512)));
  EXPECT_FALSE(exists(ct_file("app", d512)));
  EXPECT_FALSE(exists(rev_link("app", d512)));
  EXPECT_EQ(reg_manifest_delete_all("app", d512.c_str()), -1);
  EXPECT_EQ(reg_storage_last_error_class(), REG_ERROR_NOT_FOUND);
}

// A tag reference still yields the sha256 digest of the body, and both the tag link and the
// revision link hold it. Each refused reference in the table leaves no directory for the
// repository "other".
TEST_F(AnyDigestManifests, PutByTagOrSha256StaysSha256AndReferencesAreChecked) {
  const std::string body = manifest(put_blob512("config"), {layer(put_blob512("layer"))});
  const std::string d256 = sha256_digest(body);
  char out[REG_ANY_DIGEST_SIZE] = "";
  ASSERT_EQ(
      reg_manifest_store("app", "v1", REG_DOC_MANIFEST, body.data(), body.size(), nullptr, out), 0)
      << last_error();
  EXPECT_EQ(out, d256);
  EXPECT_EQ(read_all(tag_link("app", "v1")), d256);
  EXPECT_EQ(read_all(rev_link("app", d256)), d256);
  // The sha256-only put refuses sha512 descriptors as before.
  char small[REG_DIGEST_SIZE];
  EXPECT_EQ(reg_manifest_put("app", "v2", body.data(), body.size(), nullptr, small), -1);
  EXPECT_STREQ(reg_storage_last_error(), "manifest missing valid config.digest");

  struct Case {
    std::string ref;
    reg_error_class cls;
    std::string text;
  };
  // A well-formed digest of other content is a MISMATCH whatever its algorithm. An unsupported
  // algorithm and a short sha512 are INVALID with different texts. "-bad" is not a digest, so it
  // is checked as a tag and refused.
  const Case cases[] = {
      {sha512_digest("other"), REG_ERROR_MISMATCH, "manifest digest does not match the reference"},
      {sha256_digest("other"), REG_ERROR_MISMATCH, "manifest digest does not match the reference"},
      {"md5:" + std::string(32, 'a'), REG_ERROR_INVALID,
       "unsupported digest algorithm: md5:" + std::string(32, 'a')},
      {"sha512:abc", REG_ERROR_INVALID, "invalid digest reference"},
      {"-bad", REG_ERROR_INVALID, "invalid tag: -bad"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(reg_manifest_store("other", c.ref.c_str(), REG_DOC_MANIFEST, body.data(), body.size(),
                                 nullptr, out),
              -1);
    EXPECT_EQ(reg_storage_last_error_class(), c.cls);
    EXPECT_EQ(std::string(reg_storage_last_error()), c.text);
    EXPECT_FALSE(exists(mdir("other")));
  }
}

// reg_manifest_check_blobs_any returns 0 when every needed blob is stored. Otherwise it returns 1
// and writes the first missing digest. Layers that live elsewhere are passed over: a foreign media
// type, or a nonempty urls list. An empty urls list counts as none, and an absent config is always
// reported.
TEST_F(AnyDigestManifests, CheckBlobsPassesOverLayersKeptElsewhereOnly) {
  const std::string cfg = put_blob512("config");
  const std::string stored = put_blob("stored layer");
  // This digest is never written, so any descriptor naming it is absent unless it is passed over.
  const std::string absent = sha512_digest("absent layer");
  const std::string foreign =
      R"({"mediaType":"application/vnd.oci.image.layer.nondistributable.v1.tar","digest":")" +
      absent + R"(","size":1})";
  struct Case {
    const char *what;
    std::string body;
    int want;
    std::string missing;
  };
  const Case cases[] = {
      {"all stored", manifest(cfg, {layer(stored)}), 0, ""},
      {"foreign layer absent", manifest(cfg, {foreign, layer(stored)}), 0, ""},
      {"layer with urls absent",
       manifest(cfg, {layer(absent, R"(,"urls":["https://example.invalid/x"])")}), 0, ""},
      {"layer with empty urls absent", manifest(cfg, {layer(absent, R"(,"urls":[])")}), 1, absent},
      {"ordinary layer absent", manifest(cfg, {foreign, layer(absent)}), 1, absent},
      {"config absent", manifest(sha512_digest("no config"), {layer(stored)}), 1,
       sha512_digest("no config")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // missing stays empty whenever the check returns 0.
    char missing[REG_ANY_DIGEST_SIZE] = "";
    EXPECT_EQ(reg_manifest_check_blobs_any(c.body.data(), c.body.size(), missing), c.want)
        << last_error();
    EXPECT_EQ(missing, c.missing);
  }
}

// An index naming a child by its sha512 digest passes the check in the repository that holds the
// child, and is then stored by tag under the sha256 digest of the index. In another repository the
// check returns 1 with that digest. The store there is refused with a text giving the child's
// position, 0, and its digest.
TEST_F(AnyDigestManifests, IndexNamesChildrenByEitherDigest) {
  const std::string child = manifest(put_blob("config"), {});
  const std::string d512 = sha512_digest(child);
  char out[REG_ANY_DIGEST_SIZE] = "";
  ASSERT_EQ(reg_manifest_store("app", d512.c_str(), REG_DOC_MANIFEST, child.data(), child.size(),
                               nullptr, out),
            0)
      << last_error();
  const std::string index = R"({"schemaVersion":2,"manifests":[{"digest":")" + d512 +
                            R"(","size":1}]})";
  char missing[REG_ANY_DIGEST_SIZE] = "";
  EXPECT_EQ(reg_index_check_manifests_any("app", index.data(), index.size(), missing), 0);
  ASSERT_EQ(
      reg_manifest_store("app", "multi", REG_DOC_INDEX, index.data(), index.size(), nullptr, out),
      0)
      << last_error();
  EXPECT_EQ(out, sha256_digest(index));
  EXPECT_EQ(reg_index_check_manifests_any("other", index.data(), index.size(), missing), 1);
  EXPECT_EQ(missing, d512);
  EXPECT_EQ(
      reg_manifest_store("other", "multi", REG_DOC_INDEX, index.data(), index.size(), nullptr, out),
      -1);
  EXPECT_EQ(std::string(reg_storage_last_error()), "index manifest 0 not stored: " + d512);
}

}  // namespace
