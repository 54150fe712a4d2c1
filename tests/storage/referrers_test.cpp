// Referrer records: what a put of a manifest with a subject records, the
// paged list of a subject's referrers, the deletes that keep the records in
// step, and that the records count as nothing else in the store.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reg_storage.h"
#include "repository_fixture.h"
#include "support.h"
#include "storage_internal.h"  // operations no program calls

using storagetest::hex_of;
using storagetest::kNotReady;
using storagetest::last_error;
using storagetest::or_null;
using testsupport::exists;
using testsupport::read_all;
using testsupport::sha256_digest;
using testsupport::sha512_digest;

namespace {

constexpr char kOciManifest[] = "application/vnd.oci.image.manifest.v1+json";
constexpr char kIndexType[] = "application/vnd.oci.image.index.v1+json";
// The opening every referrers page shares; a page with no entries is exactly this text followed by
// "]}".
constexpr char kIndexHead[] =
    R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[)";

// An image manifest with config `cfg` (a stored blob's digest), and the
// JSON members `extra` (", ..." or "").
std::string manifest(const std::string &cfg, const std::string &extra) {
  // The config descriptor's size is a fixed 2 and its media type is the empty type; `extra` goes
  // right after the empty layers array, so it must start with a comma or be empty.
  return R"({"schemaVersion":2,"config":{"mediaType":"application/vnd.oci.empty.v1+json",)"
         R"("digest":")" + cfg + R"(","size":2},"layers":[])" + extra + "}";
}
// A subject descriptor with a fixed size of 7; the tests record referrers of subjects that are
// never stored, so the record does not depend on the subject being present.
std::string subject_member(const std::string &digest) {
  return R"(,"subject":{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" +
         digest + R"(","size":7})";
}

class Referrers : public storagetest::RepositoryFixture {
 protected:
  // cfg_ is a stored blob for every manifest's config; subject_ is a sha256 digest of text that is
  // never put, so every listing is keyed by a subject with no manifest of its own.
  void SetUp() override {
    RepositoryFixture::SetUp();
    cfg_ = put_blob("{}");
    subject_ = sha256_digest("the subject, never stored");
  }
  // A put by tag, or by the body's own digest when `ref` is empty.
  std::string put(const std::string &repo, const std::string &ref, const std::string &body,
                  const char *type = kOciManifest) const {
    // An empty `ref` stores the manifest untagged under its own sha256 digest.
    return RepositoryFixture::put(repo, ref.empty() ? sha256_digest(body) : ref, body, type);
  }
  // The record's place: the subject's algorithm names the directory, the
  // referrer's hex digits the file.
  std::string record_file(const std::string &repo, const std::string &subject,
                          const std::string &referrer) const {
    // The first six characters of the subject are "sha256" or "sha512", so records of the two
    // subject algorithms sit in separate directories.
    return mdir(repo) + "/referrers/" + subject.substr(0, 6) + "/" + hex_of(subject) + "/" +
           hex_of(referrer);
  }
  // Puts `body` under its own digest of the algorithm `algo` ("sha256" or
  // "sha512") through reg_manifest_store and records it with
  // reg_referrer_add, expecting `subject` back.
  std::string put_referrer_any(const std::string &repo, const std::string &algo,
                               const std::string &body, const std::string &subject) {
    // Chooses the reference by algorithm, so the same store call yields a sha256 or a sha512
    // referrer; reg_manifest_store puts the body as a manifest document directly by digest.
    const std::string ref = algo == "sha512" ? sha512_digest(body) : sha256_digest(body);
    char d[REG_ANY_DIGEST_SIZE] = "";
    EXPECT_EQ(reg_manifest_store(repo.c_str(), ref.c_str(), REG_DOC_MANIFEST, body.data(),
                                 body.size(), kOciManifest, d),
              0)
        << last_error();
    // Preset to "x" so the check below proves the store wrote the subject.
    char got[REG_ANY_DIGEST_SIZE] = "x";
    EXPECT_EQ(reg_referrer_add(repo.c_str(), d, got), 1) << last_error();
    EXPECT_EQ(std::string(got), subject);
    return d;
  }
  // A page of reg_referrers_page_json.
  static std::string page_any(const std::string &repo, const std::string &subject, int n,
                              const char *last, std::string *next = nullptr) {
    // Preset to "junk" so a test can tell that the store cleared or wrote the next-page digest;
    // this helper takes any subject and no filter.
    char out_next[REG_NEXT_SIZE] = "junk";
    const char *doc = reg_referrers_page_json(repo.c_str(), subject.c_str(), nullptr, n, last,
                                              out_next, sizeof out_next);
    if (next != nullptr) *next = out_next;
    // A null document, the store's error result, comes back as the text "<null>" so it can be
    // compared like any page.
    return or_null(doc);
  }
  // Puts `body` and records it; expects `want` from reg_referrer_add.
  std::string put_referrer(const std::string &repo, const std::string &ref,
                           const std::string &body, const char *type = kOciManifest,
                           int want = 1) {
    const std::string d = put(repo, ref, body, type);
    char subject[REG_ANY_DIGEST_SIZE] = "x";
    // `want` is 1 when the body has a subject to record and 0 when it has none; the returned
    // digest is the one put returned.
    EXPECT_EQ(reg_referrer_add(repo.c_str(), d.c_str(), subject), want) << last_error();
    return d;
  }
  // The page's document, its next-page digest into *next.
  std::string page(const std::string &repo, const char *filter, int n, const char *last,
                   std::string *next = nullptr) {
    char out_next[REG_NEXT_SIZE] = "junk";
    const char *doc = reg_referrers_page_json(repo.c_str(), subject_.c_str(), filter, n, last,
                                              out_next, sizeof out_next);
    if (next != nullptr) *next = out_next;
    return or_null(doc);
  }
  std::string cfg_, subject_;
};

// ---- what a put records ----------------------------------------------------------

TEST_F(Referrers, RecordDescribesTheStoredManifest) {
  // Each row puts one referrer of subject_ and compares the whole record file against the expected
  // text.
  struct Row {
    const char *name;
    std::string extra;  // members besides config, layers and subject
    const char *type;   // as put; null: the store's default
    std::string want;   // the record's members after mediaType, digest and size
  };
  // The media type the record carries for a manifest put without a type.
  const std::string docker = "application/vnd.docker.distribution.manifest.v2+json";
  // The rows show the order of choice for the record's artifactType: the manifest's own non-empty
  // one, otherwise the config's media type; annotations are copied only when they form an object.
  const std::vector<Row> rows = {
      {"own artifact type and annotations",
       R"(,"artifactType":"application/x.sbom","annotations":{"k":"v \"q\"","n":"2"})",
       kOciManifest, R"(,"artifactType":"application/x.sbom","annotations":{"k":"v \"q\"","n":"2"})"},
      {"config media type stands in", "", kOciManifest,
       R"(,"artifactType":"application/vnd.oci.empty.v1+json")"},
      {"empty artifact type falls back too", R"(,"artifactType":"")", kOciManifest,
       R"(,"artifactType":"application/vnd.oci.empty.v1+json")"},
      {"annotations that are no object are left out", R"(,"annotations":[1])", kOciManifest,
       R"(,"artifactType":"application/vnd.oci.empty.v1+json")"},
      {"served type of a put without one", "", nullptr,
       R"(,"artifactType":"application/vnd.oci.empty.v1+json")"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string body = manifest(cfg_, row.extra + subject_member(subject_));
    // Every row body differs, so each put lands under its own digest and gets its own record file.
    const std::string d = put("app", "", body, row.type);
    char subject[REG_ANY_DIGEST_SIZE] = "";
    ASSERT_EQ(reg_referrer_add("app", d.c_str(), subject), 1) << last_error();
    EXPECT_EQ(std::string(subject), subject_);
    // The record is a descriptor: the put's media type, the referrer's digest and the body's byte
    // length, followed by the members the row expects.
    EXPECT_EQ(read_all(record_file("app", subject_, d)),
              R"({"mediaType":")" + std::string(row.type ? row.type : docker.c_str()) +
                  R"(","digest":")" + d + R"(","size":)" + std::to_string(body.size()) + row.want +
                  "}");
  }
}

// An index has no config, so without its own artifactType there is nothing to fall back on and the
// record carries only mediaType, digest and size.
TEST_F(Referrers, IndexWithoutArtifactTypeHasNone) {
  const std::string body =
      R"({"schemaVersion":2,"manifests":[])" + subject_member(subject_) + "}";
  // 72 bytes hold a sha256 digest: 7 for "sha256:", 64 hex digits and the NUL.
  char d[72];
  ASSERT_EQ(reg_index_put("app", "i", body.data(), body.size(), nullptr, d), 0) << last_error();
  char subject[REG_ANY_DIGEST_SIZE];
  ASSERT_EQ(reg_referrer_add("app", d, subject), 1) << last_error();
  EXPECT_EQ(read_all(record_file("app", subject_, d)),
            R"({"mediaType":")" + std::string(kIndexType) + R"(","digest":")" + d +
                R"(","size":)" + std::to_string(body.size()) + "}");
}

TEST_F(Referrers, BodiesWithoutAValidSubjectRecordNothing) {
  // Bodies with no subject, a subject that is a string, one with uppercase hex, an empty object,
  // and a sha512 digest of 127 hex digits, one short of the 128 it needs.
  for (const std::string &extra :
       {std::string(""), std::string(R"(,"subject":"sha256:x")"),
        std::string(R"(,"subject":{"digest":"sha256:ABC"})"), std::string(R"(,"subject":{})"),
        std::string(R"(,"subject":{"digest":"sha512:)") + std::string(127, 'a') + "\"}"}) {
    SCOPED_TRACE(extra);
    const std::string d = put("app", "", manifest(cfg_, extra));
    char subject[REG_ANY_DIGEST_SIZE] = "x";
    // A body without a valid subject is no error: add returns 0 and clears the subject buffer.
    EXPECT_EQ(reg_referrer_add("app", d.c_str(), subject), 0) << last_error();
    EXPECT_EQ(std::string(subject), "");
  }
  // None of those puts may create the referrers directory.
  EXPECT_FALSE(exists(mdir("app") + "/referrers"));
}

TEST_F(Referrers, LargeAnnotationsAreLeftOutOfTheRecord) {
  // 300 << 10 is 307200 bytes of annotation value, too large for the record, which is still
  // written but without the annotations.
  const std::string big = std::string(300 << 10, 'a');
  const std::string body = manifest(cfg_, R"(,"annotations":{"pad":")" + big + R"("})" +
                                              subject_member(subject_));
  const std::string d = put_referrer("app", "", body);
  const std::string rec = read_all(record_file("app", subject_, d));
  EXPECT_EQ(rec.find("annotations"), std::string::npos);
  EXPECT_NE(rec.find(R"("digest":")" + d + "\""), std::string::npos);
}

// Refusals in turn: a well-formed digest with no manifest is not found, with the repository and
// digest named in the message; a short digest, a name with ".." and a null name are invalid; after
// cleanup the store reports that it is not ready.
TEST_F(Referrers, AddRefusals) {
  char subject[REG_ANY_DIGEST_SIZE];
  const std::string absent = sha256_digest("not stored");
  EXPECT_EQ(reg_referrer_add("app", absent.c_str(), subject), -1);
  EXPECT_EQ(reg_storage_last_error_class(), REG_ERROR_NOT_FOUND);
  EXPECT_EQ(last_error(), "manifest not found: app@" + absent);
  EXPECT_EQ(reg_referrer_add("app", "sha256:abc", subject), -1);
  EXPECT_EQ(reg_storage_last_error_class(), REG_ERROR_INVALID);
  EXPECT_EQ(reg_referrer_add("a..b", absent.c_str(), subject), -1);
  EXPECT_EQ(reg_storage_last_error_class(), REG_ERROR_INVALID);
  EXPECT_EQ(reg_referrer_add(nullptr, absent.c_str(), subject), -1);
  EXPECT_EQ(reg_storage_last_error_class(), REG_ERROR_INVALID);
  reg_storage_cleanup();
  EXPECT_EQ(reg_referrer_add("app", absent.c_str(), subject), -1);
  EXPECT_EQ(last_error(), kNotReady);
}

// ---- the list --------------------------------------------------------------------

TEST_F(Referrers, ListsInDigestOrderFilteredAndPaged) {
  std::vector<std::string> sboms, all;
  // Even i makes an sbom and odd i a signature: three sboms (0, 2, 4) among five referrers, each
  // under its own tag.
  for (int i = 0; i < 5; i++) {
    const bool sbom = i % 2 == 0;
    const std::string body =
        manifest(cfg_, std::string(R"(,"artifactType":")") + (sbom ? "x/sbom" : "x/sig") +
                           R"(","annotations":{"i":")" + std::to_string(i) + "\"}" +
                           subject_member(subject_));
    const std::string d = put_referrer("app", "t" + std::to_string(i), body);
    all.push_back(d);
    if (sbom) sboms.push_back(d);
  }
  // Pages list records in byte order of their digests, not in the order they were put.
  std::sort(all.begin(), all.end());
  std::sort(sboms.begin(), sboms.end());
  // Each digest starts 10 characters after the `"digest":"` it follows and is 71 long, "sha256:"
  // plus 64 hex digits, the only algorithm this test uses.
  auto digests = [](const std::string &doc) {
    std::vector<std::string> out;
    for (size_t at = doc.find("\"digest\":\""); at != std::string::npos;
         at = doc.find("\"digest\":\"", at + 1))
      out.push_back(doc.substr(at + 10, 71));
    return out;
  };

  std::string next;
  const std::string doc = page("app", nullptr, 1000, nullptr, &next);
  // rfind at position 0 returning 0 means the document starts with the index head.
  EXPECT_EQ(doc.rfind(kIndexHead, 0), 0u) << doc;
  EXPECT_EQ(doc.substr(doc.size() - 2), "]}");
  EXPECT_EQ(digests(doc), all);
  // When the whole list fits the page, the next-page digest is empty.
  EXPECT_EQ(next, "");
  EXPECT_EQ(digests(page("app", "x/sbom", 1000, nullptr, &next)), sboms);
  EXPECT_EQ(digests(page("app", "x/none", 1000, nullptr, &next)), std::vector<std::string>{});

  // Pages of two, each after the last digest of the one before.
  std::vector<std::string> walked;
  std::string last;
  // The bound of 10 pages stops the walk should the next digest never come back empty.
  for (int pages = 0; pages < 10; pages++) {
    const std::vector<std::string> got =
        digests(page("app", nullptr, 2, last.empty() ? nullptr : last.c_str(), &next));
    walked.insert(walked.end(), got.begin(), got.end());
    if (next.empty()) break;
    // Each full page names its own last digest as the next one, and passing it as `last` resumes
    // just after it.
    EXPECT_EQ(next, got.back());
    last = next;
  }
  EXPECT_EQ(walked, all);
  // Filtered pages count only what passes the filter.
  EXPECT_EQ(digests(page("app", "x/sbom", 2, nullptr, &next)),
            (std::vector<std::string>{sboms[0], sboms[1]}));
  EXPECT_EQ(next, sboms[1]);
  EXPECT_EQ(digests(page("app", "x/sbom", 2, next.c_str(), &next)),
            std::vector<std::string>{sboms[2]});
  EXPECT_EQ(next, "");
  // A page size of 0 is accepted and gives an empty list with no next-page digest.
  EXPECT_EQ(page("app", nullptr, 0, nullptr, &next), std::string(kIndexHead) + "]}");
  EXPECT_EQ(next, "");
}

TEST_F(Referrers, EmptyListsAndRefusals) {
  const std::string empty = std::string(kIndexHead) + "]}";
  // A repository that does not exist gives an empty list, not an error, just as a known repository
  // without records does.
  EXPECT_EQ(page("unknown/repo", nullptr, 10, nullptr), empty);
  put_repo("app");
  EXPECT_EQ(page("app", nullptr, 10, nullptr), empty);

  char next[REG_NEXT_SIZE];
  // A malformed subject digest yields a null document with an invalid error, as a negative page
  // size and a bad repository name do.
  EXPECT_EQ(reg_referrers_page_json("app", "sha256:abc", nullptr, 1, nullptr, next, sizeof next),
            nullptr);
  EXPECT_EQ(reg_storage_last_error_class(), REG_ERROR_INVALID);
  EXPECT_EQ(page("app", nullptr, -1, nullptr), "<null>");
  EXPECT_EQ(last_error(), "invalid page size");
  EXPECT_EQ(reg_referrers_page_json("a..b", subject_.c_str(), nullptr, 1, nullptr, next,
                                    sizeof next),
            nullptr);
  // Ten bytes cannot hold a digest, so the call refuses a next buffer of that size even though no
  // next page would be named.
  EXPECT_EQ(reg_referrers_page_json("app", subject_.c_str(), nullptr, 1, nullptr, next, 10),
            nullptr);
  EXPECT_EQ(last_error(), "next buffer too small");
}

// Three referrers of one subject, which the steps below damage in different ways so that only a's
// record is left to list.
TEST_F(Referrers, RecordsWithoutTheirManifestOrOfAnotherDigestAreSkipped) {
  const std::string a = put_referrer("app", "a", manifest(cfg_, subject_member(subject_)));
  const std::string b = put_referrer(
      "app", "b", manifest(cfg_, R"(,"annotations":{"b":"1"})" + subject_member(subject_)));
  const std::string c = put_referrer(
      "app", "c", manifest(cfg_, R"(,"annotations":{"c":"1"})" + subject_member(subject_)));
  // b's body gone behind the store's back; c's record replaced by a's.
  ASSERT_EQ(::remove(body_file("app", b).c_str()), 0);
  testsupport::write_all(record_file("app", subject_, c),
                         read_all(record_file("app", subject_, a)));
  // A file name that is not hex and one of 100 hex digits, a length neither sha256 nor sha512 has,
  // both with unreadable contents.
  testsupport::write_all(mdir("app") + "/referrers/sha256/" + hex_of(subject_) + "/junk", "{");
  // Hex digits of neither digest length name no record.
  testsupport::write_all(
      mdir("app") + "/referrers/sha256/" + hex_of(subject_) + "/" + std::string(100, 'a'), "{");
  const std::string doc = page("app", nullptr, 10, nullptr);
  EXPECT_NE(doc.find(a), std::string::npos) << doc;
  EXPECT_EQ(doc.find(b), std::string::npos) << doc;
  EXPECT_EQ(doc.find(c), std::string::npos) << doc;
  // The page holds a's record exactly once, so c's file, whose content names a's digest instead of
  // its own, is not listed a second time under a.
  EXPECT_EQ(doc, std::string(kIndexHead) + read_all(record_file("app", subject_, a)) + "]}");
}

TEST_F(Referrers, PageStopsBeforeTheResultBufferFills) {
  // Six records of about 200 KiB: not all fit the 1 MiB result buffer.
  std::vector<std::string> all;
  for (int i = 0; i < 6; i++) {
    // Each pad is 200 << 10 = 204800 bytes, so the six records come to about 1.2 MiB against the 1
    // << 20 = 1048576-byte limit the first page must stay under.
    const std::string pad(200 << 10, static_cast<char>('a' + i));
    all.push_back(put_referrer(
        "app", "", manifest(cfg_, R"(,"annotations":{"p":")" + pad + "\"}" +
                                      subject_member(subject_))));
  }
  std::sort(all.begin(), all.end());
  std::string next;
  const std::string first = page("app", nullptr, 1000, nullptr, &next);
  ASSERT_NE(next, "");
  EXPECT_LT(first.size(), size_t{1} << 20);
  size_t count = 0;
  // Counts how many of the sorted digests made it onto the first page.
  for (const std::string &d : all) count += first.find(d) != std::string::npos;
  // The first page holds a leading run of the sorted digests, so its next digest is the last of
  // those, all[count - 1].
  EXPECT_EQ(next, all[count - 1]);
  EXPECT_GE(count, 4u);
  const std::string rest = page("app", nullptr, 1000, next.c_str(), &next);
  EXPECT_EQ(next, "");
  for (size_t i = 0; i < all.size(); i++)
    EXPECT_EQ(rest.find(all[i]) != std::string::npos, i >= count) << i;
}

// ---- deletes keep the records in step --------------------------------------------------

TEST_F(Referrers, DeletesRemoveTheRecordOnceTheBodyIsGone) {
  // The same body under two tags has one digest, so both tags share d and its record.
  const std::string body = manifest(cfg_, subject_member(subject_));
  const std::string d = put_referrer("app", "one", body);
  ASSERT_EQ(put("app", "two", body), d);
  // The empty annotations object makes a second, different body whose record shares the subject's
  // directory.
  const std::string other =
      put_referrer("app", "", manifest(cfg_, R"(,"annotations":{})" + subject_member(subject_)));
  const std::string rec = record_file("app", subject_, d);

  // A tag delete that keeps the body keeps its record.
  ASSERT_EQ(reg_manifest_delete("app", "one"), 0) << last_error();
  EXPECT_TRUE(exists(rec));
  // The last tag takes both; the subject's directory stays for the other.
  ASSERT_EQ(reg_manifest_delete("app", "two"), 0) << last_error();
  EXPECT_FALSE(exists(body_file("app", d)));
  EXPECT_FALSE(exists(rec));
  EXPECT_TRUE(exists(record_file("app", subject_, other)));
  // By digest; the emptied subject directory goes too.
  ASSERT_EQ(reg_manifest_delete_all("app", other.c_str()), 0) << last_error();
  EXPECT_FALSE(exists(mdir("app") + "/referrers/sha256/" + hex_of(subject_)));
  EXPECT_EQ(page("app", nullptr, 10, nullptr), std::string(kIndexHead) + "]}");
}

TEST_F(Referrers, DeletesFailAsTheOperationsTheyWrap) {
  // Wrapped deletes fail as the plain ones do: an absent digest is not found, an unknown tag names
  // repository and tag, a tag starting with '-' is invalid, as is a null repository.
  const std::string absent = sha256_digest("absent");
  EXPECT_EQ(reg_manifest_delete_all("app", absent.c_str()), -1);
  EXPECT_EQ(reg_storage_last_error_class(), REG_ERROR_NOT_FOUND);
  EXPECT_EQ(last_error(), "manifest not found: app@" + absent);
  EXPECT_EQ(reg_manifest_delete("app", "nope"), -1);
  EXPECT_EQ(last_error(), "tag not found: app:nope");
  EXPECT_EQ(reg_manifest_delete("app", "-bad"), -1);
  EXPECT_EQ(last_error(), "invalid tag: -bad");
  EXPECT_EQ(reg_manifest_delete_all(nullptr, absent.c_str()), -1);
  EXPECT_EQ(reg_storage_last_error_class(), REG_ERROR_INVALID);
  // A manifest without a subject deletes as before.
  const std::string d = put("app", "plain", manifest(cfg_, ""));
  EXPECT_EQ(reg_manifest_delete("app", "plain"), 0) << last_error();
  EXPECT_FALSE(exists(body_file("app", d)));
}

// ---- subjects and referrers of either algorithm --------------------------------------

TEST_F(Referrers, EitherAlgorithmOnEitherSide) {
  // Each row pairs a referrer algorithm with a subject algorithm, covering all four combinations.
  struct Row {
    const char *referrer_algo;
    std::string subject;
  };
  const std::string s512 = sha512_digest("a sha512 subject, never stored");
  const std::vector<Row> rows = {
      {"sha256", subject_}, {"sha512", subject_}, {"sha256", s512}, {"sha512", s512}};
  for (const Row &row : rows) {
    SCOPED_TRACE(std::string(row.referrer_algo) + " referrer of " + row.subject.substr(0, 6));
    const std::string body = manifest(cfg_, R"(,"artifactType":"x/)" +
                                                std::string(row.referrer_algo) + "\"" +
                                                subject_member(row.subject));
    const std::string d = put_referrer_any("r", row.referrer_algo, body, row.subject);
    // The digest's first six characters name the algorithm the referrer was stored under.
    EXPECT_EQ(d.substr(0, 6), row.referrer_algo);
    // The record is the descriptor of the referrer's own digest.
    const std::string rec = read_all(record_file("r", row.subject, d));
    EXPECT_EQ(rec, R"({"mediaType":")" + std::string(kOciManifest) + R"(","digest":")" + d +
                       R"(","size":)" + std::to_string(body.size()) + R"(,"artifactType":"x/)" +
                       row.referrer_algo + "\"}");
    std::string next = "junk";
    EXPECT_EQ(page_any("r", row.subject, 10, nullptr, &next),
              std::string(kIndexHead) + rec + "]}");
    EXPECT_EQ(next, "");
    // Deleting the referrer by its digest removes the record and the
    // emptied subject directory.
    ASSERT_EQ(reg_manifest_delete_all("r", d.c_str()), 0) << last_error();
    EXPECT_FALSE(exists(record_file("r", row.subject, d)));
    // Once its only record goes, the subject's directory under its own algorithm goes too.
    EXPECT_FALSE(exists(mdir("r") + "/referrers/" + row.subject.substr(0, 6) + "/" +
                        hex_of(row.subject)));
    EXPECT_EQ(page_any("r", row.subject, 10, nullptr), std::string(kIndexHead) + "]}");
  }
}

TEST_F(Referrers, ReferrersOfBothAlgorithmsListInDigestOrder) {
  std::vector<std::string> all;
  for (int i = 0; i < 4; i++) {
    const std::string body = manifest(
        cfg_, R"(,"annotations":{"i":")" + std::to_string(i) + "\"}" + subject_member(subject_));
    // Odd i stores a sha512 referrer and even i a sha256 one: two of each, all with the same
    // sha256 subject.
    all.push_back(put_referrer_any("app", i % 2 ? "sha512" : "sha256", body, subject_));
  }
  // "sha256:" sorts before "sha512:" because '2' comes before '5' at the fourth character.
  std::sort(all.begin(), all.end());  // every sha256 digest before every sha512 one
  auto listed = [](const std::string &doc) {
    std::vector<std::string> out;
    for (size_t at = doc.find("\"digest\":\""); at != std::string::npos;
         at = doc.find("\"digest\":\"", at + 1))
      out.push_back(doc.substr(at + 10, doc.find('"', at + 10) - (at + 10)));
    return out;
  };
  EXPECT_EQ(listed(page_any("app", subject_, 100, nullptr)), all);
  // The sha256-only listing of a sha256 subject lists them alike.
  EXPECT_EQ(page("app", nullptr, 100, nullptr), page_any("app", subject_, 100, nullptr));
  // Pages of one, each after the digest the one before named, across the
  // change of algorithm.
  std::vector<std::string> walked;
  std::string last, next;
  // The bound of 8 pages stops the walk should the next digest never come back empty.
  for (int pages = 0; pages < 8; pages++) {
    const std::vector<std::string> got =
        listed(page_any("app", subject_, 1, last.empty() ? nullptr : last.c_str(), &next));
    walked.insert(walked.end(), got.begin(), got.end());
    if (next.empty()) break;
    EXPECT_EQ(next, got.back());
    last = next;
  }
  EXPECT_EQ(walked, all);
  // A sha512 referrer whose body went behind the store's back is skipped.
  ASSERT_EQ(::remove(body_file("app", all[3]).c_str()), 0);
  EXPECT_EQ(listed(page_any("app", subject_, 100, nullptr)),
            (std::vector<std::string>{all[0], all[1], all[2]}));
}

// A tag delete of a referrer finds its record under the sha512 directory of its subject and
// removes both the record and the emptied subject directory.
TEST_F(Referrers, TagDeleteRemovesTheRecordUnderASha512Subject) {
  const std::string s512 = sha512_digest("tagged subject");
  const std::string body = manifest(cfg_, subject_member(s512));
  const std::string d = put("app", "sig", body);
  char got[REG_ANY_DIGEST_SIZE];
  ASSERT_EQ(reg_referrer_add("app", d.c_str(), got), 1) << last_error();
  EXPECT_EQ(std::string(got), s512);
  ASSERT_TRUE(exists(record_file("app", s512, d)));
  ASSERT_EQ(reg_manifest_delete("app", "sig"), 0) << last_error();
  EXPECT_FALSE(exists(record_file("app", s512, d)));
  EXPECT_FALSE(exists(mdir("app") + "/referrers/sha512/" + hex_of(s512)));
}

TEST_F(Referrers, EitherAlgorithmRefusals) {
  // The referrer itself is stored under its sha512 digest, with a sha512 subject.
  const std::string body = manifest(cfg_, subject_member(sha512_digest("s")));
  const std::string d512 = sha512_digest(body);
  char d[REG_ANY_DIGEST_SIZE];
  ASSERT_EQ(reg_manifest_store("app", d512.c_str(), REG_DOC_MANIFEST, body.data(), body.size(),
                               kOciManifest, d),
            0)
      << last_error();
  char subject[REG_ANY_DIGEST_SIZE] = "x";
  const std::string absent = sha512_digest("not stored");
  // An absent sha512 digest is not found with the same message as sha256; an unknown algorithm and
  // a null subject buffer are invalid.
  EXPECT_EQ(reg_referrer_add("app", absent.c_str(), subject), -1);
  EXPECT_EQ(reg_storage_last_error_class(), REG_ERROR_NOT_FOUND);
  EXPECT_EQ(last_error(), "manifest not found: app@" + absent);
  EXPECT_EQ(reg_referrer_add("app", "md5:abc", subject), -1);
  EXPECT_EQ(reg_storage_last_error_class(), REG_ERROR_INVALID);
  EXPECT_EQ(reg_referrer_add("app", d512.c_str(), nullptr), -1);
  EXPECT_EQ(reg_storage_last_error_class(), REG_ERROR_INVALID);

  struct Row {
    const char *subject;
    const char *text;
  };
  // Subjects refused by the listing: md5 is named in an unsupported-algorithm message, while a
  // short sha512 hex part and a bare algorithm without a colon are invalid references.
  for (const Row &row : std::vector<Row>{
           {"md5:d41d8cd98f00b204e9800998ecf8427e",
            "unsupported digest algorithm: md5:d41d8cd98f00b204e9800998ecf8427e"},
           {"sha512:abc", "invalid digest reference"},
           {"sha256", "invalid digest reference"}}) {
    SCOPED_TRACE(row.subject);
    EXPECT_EQ(page_any("app", row.subject, 1, nullptr), "<null>");
    EXPECT_EQ(reg_storage_last_error_class(), REG_ERROR_INVALID);
    EXPECT_EQ(last_error(), row.text);
  }
  char next[REG_NEXT_SIZE];
  // Ten bytes are too small for the next buffer with a sha512 subject as well.
  EXPECT_EQ(reg_referrers_page_json("app", d512.c_str(), nullptr, 1, nullptr, next, 10), nullptr);
  EXPECT_EQ(last_error(), "next buffer too small");
}

// ---- the records count as nothing else --------------------------------------------------

TEST_F(Referrers, RecordsAreNeitherTagsManifestsNorRepositories) {
  // The subject here is a stored manifest tagged v1, and its referrer is stored untagged by
  // digest.
  const std::string subject = put("app", "v1", manifest(cfg_, ""));
  const std::string body = manifest(cfg_, subject_member(subject));
  const std::string d = put("app", "", body);
  char out[REG_ANY_DIGEST_SIZE];
  ASSERT_EQ(reg_referrer_add("app", d.c_str(), out), 1);
  reg_store_figures f;
  ASSERT_EQ(reg_storage_figures(&f), 0) << last_error();
  // One repository, the two manifests and the single tag: neither the referrers directory nor its
  // records count as a repository, a tag or a manifest, and the catalog and tag list show the
  // same.
  EXPECT_EQ(f.repositories, 1);
  EXPECT_EQ(f.manifests, 2);
  EXPECT_EQ(f.tags, 1);
  char next[REG_NEXT_SIZE];
  EXPECT_EQ(or_null(reg_catalog_page_json(100, nullptr, next, sizeof next)),
            R"({"repositories":["app"]})");
  EXPECT_EQ(or_null(reg_tags_page_json("app", 100, nullptr, next, sizeof next)),
            R"({"name":"app","tags":["v1"]})");
}

}  // namespace
