// reg_manifest_push, the manifest PUT in one call: each refusal by its
// outcome and class with nothing stored, the media type it settles on,
// and what one push stores (files, referrer record) in one change.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "repository_fixture.h"
#include "support.h"

using storagetest::last_error;
using testsupport::exists;
using testsupport::read_all;
using testsupport::sha256_digest;
using testsupport::sha512_digest;

namespace {

constexpr char kOciManifest[] = "application/vnd.oci.image.manifest.v1+json";
constexpr char kOciIndex[] = "application/vnd.oci.image.index.v1+json";
constexpr char kDockerList[] = "application/vnd.docker.distribution.manifest.list.v2+json";
constexpr char kRepo[] = "team/app";

class ManifestPush : public storagetest::RepositoryFixture {
 protected:
  // A blob stored and linked in kRepo.
  std::string linked_blob(const std::string &content) {
    // Uploads the content as one chunk and finishes it under its sha256 digest, which links the
    // blob in kRepo. It returns the digest that the store reports.
    char id[REG_UUID_SIZE], digest[REG_ANY_DIGEST_SIZE];
    EXPECT_EQ(reg_upload_start(kRepo, id), 0) << last_error();
    EXPECT_EQ(reg_blob_append_chunk(id, content.data(), content.size()), 0);
    EXPECT_EQ(reg_upload_finish(kRepo, id, sha256_digest(content).c_str(), digest), 0)
        << last_error();
    return digest;
  }
  // `extra` is spliced in just before the closing brace, so it must start with a comma.
  static std::string manifest(const std::string &config, const std::string &layers,
                              const std::string &extra = "") {
    return "{\"schemaVersion\":2,\"config\":{\"digest\":\"" + config + "\"},\"layers\":[" +
           layers + "]" + extra + "}";
  }
  static std::string layer(const std::string &digest) {
    return "{\"mediaType\":\"application/vnd.oci.image.layer.v1.tar\",\"digest\":\"" + digest +
           "\"}";
  }
  // An index whose single entry names `child`.
  static std::string index(const std::string &child) {
    return "{\"schemaVersion\":2,\"manifests\":[{\"digest\":\"" + child + "\"}]}";
  }
};

// Every refusal must return -1 with its outcome and error class, name the digest for MISSING, and
// leave kRepo's manifest tree exactly as before.
TEST_F(ManifestPush, RefusalsByOutcomeChangeNothing) {
  const std::string cfg = linked_blob("{}");
  const std::string absent = sha256_digest("not stored");
  const std::string good = manifest(cfg, "");
  char stored[REG_ANY_DIGEST_SIZE];
  // A child for the index cases, stored under another repository only.
  ASSERT_EQ(reg_manifest_store("other/app", "v1", REG_DOC_MANIFEST, good.data(), good.size(),
                               nullptr, stored),
            0);
  const auto tree = [&] { return testsupport::list_tree(mdir(kRepo)); };
  const std::vector<std::string> before = tree();
  struct Case {
    const char *what, *ref;
    std::string body;
    const char *type;
    reg_push_outcome outcome;
    reg_error_class cls;
    std::string missing;
  };
  // Placeholder refs "sha256:" and "sha512:" become valid digests of another body. A non-string
  // mediaType is UNREADABLE, while a control byte in it is TYPE_INVALID. A layer list with one
  // stored and one absent digest reports the absent one.
  const std::vector<Case> cases = {
      {"digest not the body's", "sha256:", good, "", REG_PUSH_DIGEST, REG_ERROR_MISMATCH, ""},
      {"sha512 reference of another body", "sha512:", good, "", REG_PUSH_DIGEST,
       REG_ERROR_MISMATCH, ""},
      {"no JSON", "v1", "{\"config\":", "", REG_PUSH_UNREADABLE, REG_ERROR_INVALID, ""},
      {"no object", "v1", "[1]", "", REG_PUSH_UNREADABLE, REG_ERROR_INVALID, ""},
      {"mediaType not a string", "v1", manifest(cfg, "", ",\"mediaType\":1"), "",
       REG_PUSH_UNREADABLE, REG_ERROR_INVALID, ""},
      {"mediaType not printable", "v1", manifest(cfg, "", ",\"mediaType\":\"a/b\\u0001\""), "",
       REG_PUSH_TYPE_INVALID, REG_ERROR_INVALID, ""},
      {"Content-Type names another type", "v1",
       manifest(cfg, "", std::string(",\"mediaType\":\"") + kOciManifest + "\""), kOciIndex,
       REG_PUSH_TYPE_MISMATCH, REG_ERROR_INVALID, ""},
      {"no type and no shape", "v1", "{\"schemaVersion\":2}", "", REG_PUSH_TYPE_UNKNOWN,
       REG_ERROR_INVALID, ""},
      {"index type on a manifest", "v1", good, kDockerList, REG_PUSH_SHAPE, REG_ERROR_INVALID, ""},
      {"layer without digest", "v1", manifest(cfg, "{\"size\":1}"), "", REG_PUSH_SHAPE,
       REG_ERROR_INVALID, ""},
      {"config not stored", "v1", manifest(absent, ""), "", REG_PUSH_MISSING,
       REG_ERROR_NOT_FOUND, absent},
      {"layer not stored", "v1", manifest(cfg, layer(cfg) + "," + layer(absent)), "",
       REG_PUSH_MISSING, REG_ERROR_NOT_FOUND, absent},
      {"child in another repository", "v1", index(stored), "", REG_PUSH_MISSING,
       REG_ERROR_NOT_FOUND, stored},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string ref = c.ref;
    if (ref == "sha256:") ref = sha256_digest(good + " ");
    if (ref == "sha512:") ref = sha512_digest(good + " ");
    reg_push_result r;
    EXPECT_EQ(
        reg_manifest_push(kRepo, ref.c_str(), nullptr, 0, c.body.data(), c.body.size(), c.type, &r),
        -1);
    EXPECT_EQ(r.outcome, c.outcome) << last_error();
    EXPECT_EQ(reg_storage_last_error_class(), c.cls) << last_error();
    EXPECT_EQ(r.missing, c.missing);
    EXPECT_EQ(tree(), before);
  }
  // An index with children into a repository that has none makes none.
  reg_push_result r;
  // The refused index into new/app leaves no directory for that repository.
  const std::string orphan = index(stored);
  EXPECT_EQ(reg_manifest_push("new/app", "v1", nullptr, 0, orphan.data(), orphan.size(), "", &r),
            -1);
  EXPECT_EQ(r.outcome, REG_PUSH_MISSING);
  EXPECT_FALSE(exists(repos() + "/new"));
}

// The body's mediaType wins if present, otherwise the header, otherwise the shape: a config gives
// the OCI manifest type and a manifests list gives the OCI index type. A header whose parameters
// extend the body's type is stored with its parameters.
TEST_F(ManifestPush, TypeFromBodyHeaderOrShape) {
  const std::string cfg = linked_blob("{}");
  char child[REG_ANY_DIGEST_SIZE];
  const std::string plain = manifest(cfg, "");
  ASSERT_EQ(reg_manifest_store(kRepo, "child", REG_DOC_MANIFEST, plain.data(), plain.size(),
                               nullptr, child),
            0);
  struct Case {
    std::string body;
    const char *header, *stored;
    int is_index;
  };
  const std::string own = manifest(cfg, "", ",\"mediaType\":\"application/vnd.own+json\"");
  const std::vector<Case> cases = {
      {plain, "", kOciManifest, 0},
      {index(child), "", kOciIndex, 1},
      {own, "", "application/vnd.own+json", 0},
      {own, "application/vnd.own+json; charset=x", "application/vnd.own+json; charset=x", 0},
      {plain, "text/x-mine", "text/x-mine", 0},
      {index(child), kDockerList, kDockerList, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.stored));
    reg_push_result r;
    // Every case pushes under the same tag "t", so each push overwrites the one before.
    ASSERT_EQ(reg_manifest_push(kRepo, "t", nullptr, 0, c.body.data(), c.body.size(), c.header, &r),
              0)
        << last_error();
    EXPECT_EQ(r.outcome, REG_PUSH_STORED);
    EXPECT_STREQ(r.type, c.stored);
    EXPECT_EQ(r.is_index, c.is_index);
    EXPECT_EQ(r.digest, sha256_digest(c.body));
    // The content type file of the stored digest holds the settled type.
    EXPECT_EQ(read_all(ct_file(kRepo, r.digest)), c.stored);
  }
}

// The same body is pushed by tag and by its sha512 digest. The reported digest follows the
// reference: sha256 for the tag, sha512 for the sha512 reference. Each push writes the body, the
// revision link and the subject's referrer record.
TEST_F(ManifestPush, StoresFilesAndRecordTogether) {
  const std::string cfg = linked_blob("{}");
  const std::string subject = sha256_digest("a subject");
  const std::string body =
      manifest(cfg, layer(cfg), ",\"subject\":{\"digest\":\"" + subject + "\"}");
  const std::string d512 = sha512_digest(body);
  struct Case {
    std::string ref, digest;
  };
  for (const Case &c : std::vector<Case>{{"v1", sha256_digest(body)}, {d512, d512}}) {
    SCOPED_TRACE(c.ref);
    reg_push_result r;
    ASSERT_EQ(
        reg_manifest_push(kRepo, c.ref.c_str(), nullptr, 0, body.data(), body.size(), nullptr, &r),
        0)
        << last_error();
    EXPECT_EQ(r.digest, c.digest);
    EXPECT_EQ(r.subject, subject);
    EXPECT_EQ(read_all(body_file(kRepo, c.digest)), body);
    EXPECT_EQ(read_all(rev_link(kRepo, c.digest)), c.digest);
    const std::string record =
        mdir(kRepo) + "/referrers/sha256/" + subject.substr(7) + "/" + c.digest.substr(7);
    EXPECT_TRUE(exists(record));
    // Receives the next-page token that reg_referrers_page_json may write.
    char next[REG_NEXT_SIZE];
    const char *page =
        reg_referrers_page_json(kRepo, subject.c_str(), nullptr, 10, nullptr, next, sizeof next);
    ASSERT_NE(page, nullptr) << last_error();
    EXPECT_NE(std::string(page).find(c.digest), std::string::npos) << page;
  }
  // After both pushes v1 still names the sha256 digest, since the push by digest adds no tag.
  EXPECT_EQ(read_all(tag_link(kRepo, "v1")), sha256_digest(body));
}

}  // namespace
