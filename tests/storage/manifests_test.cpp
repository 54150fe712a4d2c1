// Manifest store: put, get and delete through the public operations, with
// the files they leave checked from outside and fixtures written raw.
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform.h"
#include "reg_storage.h"
#include "repository_fixture.h"
#include "storage_internal.h"
#include "support.h"

using storagetest::hex_of;
using storagetest::kNotReady;

using testsupport::exists;
using testsupport::is_dir;
using testsupport::list_names;
using testsupport::list_tree;
using testsupport::make_dirs;
using testsupport::read_all;
using testsupport::sha256_digest;
using testsupport::TempDir;
using testsupport::write_all;

namespace {

// Type recorded when put gets a null or empty type, and returned by get when the .ct file is empty
// or missing.
constexpr char kDefaultType[] = "application/vnd.docker.distribution.manifest.v2+json";
// Well-formed lowercase digests; no blob is stored for them in this file, and puts naming them
// still succeed.
const std::string kCfg = "sha256:" + std::string(64, 'c');
const std::string kLayer = "sha256:" + std::string(64, '1');

// A storable manifest; `note` makes bodies differ.
std::string manifest(const std::string &note = "") {
  // manifest("one") and manifest("two") hash to different digests, which
  // MovingATagKeepsTheEarlierManifest relies on.
  return R"({"schemaVersion":2,"config":{"digest":")" + kCfg + R"("},"layers":[{"digest":")" +
         kLayer + R"("}],"note":")" + note + R"("})";
}

// Every entry below `root`, directories marked with a trailing slash, files
// with their size: a fingerprint of the whole tree.
void walk_all(const std::string &root, const std::string &rel, std::vector<std::string> &out) {
  // An empty rel stands for root itself; deeper entries are joined with '/'.
  std::string dir = rel.empty() ? root : root + "/" + rel;
  for (const std::string &n : list_names(dir)) {
    std::string r = rel.empty() ? n : rel + "/" + n;
    // A directory is recorded with a trailing slash and then walked, so its children follow it,
    // e.g. "repositories/" then "repositories/app/".
    if (is_dir(root + "/" + r)) {
      out.push_back(r + "/");
      walk_all(root, r, out);
    } else {
      // Only a file's size is recorded, so tree_of notices files appearing, vanishing or changing
      // length, but not same-length rewrites.
      out.push_back(r + " " + std::to_string(read_all(root + "/" + r).size()));
    }
  }
}
// Fingerprint of the whole tree below root, compared before and after a call that must change
// nothing.
std::vector<std::string> tree_of(const std::string &root) {
  std::vector<std::string> out;
  walk_all(root, "", out);
  return out;
}

class Manifests : public storagetest::RepositoryFixture {
 protected:
  // Calls reg_manifest_put with no media type and checks that a failed call leaves the digest
  // output unwritten.
  int put_rc(const std::string &repo, const std::string &ref, const std::string &body) {
    char digest[72] = "untouched";
    int rc = reg_manifest_put(repo.c_str(), ref.c_str(), body.data(), body.size(), nullptr, digest);
    if (rc != 0) {
      EXPECT_STREQ(digest, "untouched");
    }
    return rc;
  }

  struct Got {
    bool ok = false;
    std::string body, type, digest;
  };
  // Wraps reg_manifest_get, copying body, type and digest into strings; a null result gives ok
  // false, and the reason stays in reg_storage_last_error.
  Got get(const std::string &repo, const std::string &ref) {
    char type[128], digest[72];
    Got g;
    const char *body = reg_manifest_get(repo.c_str(), ref.c_str(), type, digest);
    if (body == nullptr) return g;
    g.ok = true;
    // The body is copied as a C string, up to its first NUL.
    g.body = body;
    g.type = type;
    g.digest = digest;
    return g;
  }
};

// ---- put -------------------------------------------------------------------

using ManifestPut = Manifests;

TEST_F(ManifestPut, StoresBodyTypeAndLinksUnderTheComputedDigest) {
  const std::string body = manifest("one");
  std::string d = put("team/app", "latest", body, "application/x-test");
  EXPECT_EQ(d, sha256_digest(body));

  EXPECT_EQ(read_all(body_file("team/app", d)), body);
  EXPECT_EQ(read_all(ct_file("team/app", d)), "application/x-test");
  EXPECT_EQ(read_all(rev_link("team/app", d)), d);
  EXPECT_EQ(read_all(tag_link("team/app", "latest")), d);
  // 71 is "sha256:" (7 characters) plus 64 hex digits.
  EXPECT_EQ(d.size(), 71u);

  // Exactly these files, no temporary one left anywhere.
  const std::string m = "repositories/team/app/_manifests/";
  // list_tree reports only files, and this exact set shows no temporary file is left.
  std::vector<std::string> want = {
      "config.json",
      "repositories/team/app/_lock",  // the repository's lock, kept for good
      m + hex_of(d),
      m + hex_of(d) + ".ct",
      m + "revisions/sha256/" + hex_of(d) + "/link",
      m + "tags/latest/current/link",
  };
  // Sorted to match list_tree's order.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(list_tree(root()), want);
}

TEST_F(ManifestPut, ValidatesTheBodyBeforeWritingAnything) {
  const std::string cfg = R"("config":{"digest":")" + kCfg + R"("})";
  const std::string layer = R"({"digest":")" + kLayer + R"("})";
  struct Case {
    const char *what;
    std::string body;
    const char *error;  // null: stored
  };
  // The parser is strict: no comments, trailing comma or text, second value, byte-order mark, NaN
  // or invalid UTF-8; only the first "config" member counts; "layers" may be absent or empty but,
  // when present, must be an array, and each entry needs a valid digest, named by zero-based index
  // in the message.
  const Case cases[] = {
      {"empty body", "", "manifest JSON parse failed"},
      {"comment", "{/*c*/" + cfg + "}", "manifest JSON parse failed"},
      {"trailing comma", "{" + cfg + ",}", "manifest JSON parse failed"},
      {"text after the object", "{" + cfg + "} x", "manifest JSON parse failed"},
      {"second value", "{" + cfg + "}{}", "manifest JSON parse failed"},
      {"byte-order mark", "\xEF\xBB\xBF{" + cfg + "}", "manifest JSON parse failed"},
      {"NaN", "{" + cfg + ",\"n\":NaN}", "manifest JSON parse failed"},
      {"invalid UTF-8", "{" + cfg + ",\"n\":\"\xC3\x28\"}", "manifest JSON parse failed"},
      {"top-level array", "[{" + cfg + "}]", "manifest must be a JSON object"},
      {"top-level string", "\"x\"", "manifest must be a JSON object"},
      {"config is a string", R"({"config":")" + kCfg + "\"}", "manifest missing valid config.digest"},
      {"no config (a list)", R"({"manifests":[]})", "manifest missing valid config.digest"},
      {"config digest uppercase",
       R"({"config":{"digest":"sha256:)" + std::string(64, 'C') + "\"}}",
       "manifest missing valid config.digest"},
      {"config digest other algorithm",
       R"({"config":{"digest":"sha512:)" + std::string(64, 'c') + "\"}}",
       "manifest missing valid config.digest"},
      {"config digest a number", R"({"config":{"digest":7}})", "manifest missing valid config.digest"},
      {"config digest with a line end", R"({"config":{"digest":")" + kCfg + "\\n\"}}",
       "manifest missing valid config.digest"},
      {"first config decides (bad first)", R"({"config":{},)" + cfg + "}",
       "manifest missing valid config.digest"},
      {"first config decides (good first)", "{" + cfg + R"(,"config":{}})", nullptr},
      {"no layers", "{" + cfg + "}", nullptr},
      {"empty layers", "{" + cfg + R"(,"layers":[]})", nullptr},
      {"layers an object", "{" + cfg + R"(,"layers":{}})", "manifest layers must be an array"},
      {"layers null", "{" + cfg + R"(,"layers":null})", "manifest layers must be an array"},
      {"second layer without digest", "{" + cfg + R"(,"layers":[)" + layer + R"(,{"size":1}]})",
       "manifest layer 1 missing valid digest"},
      {"first layer a string", "{" + cfg + R"(,"layers":[")" + kLayer + "\"]}",
       "manifest layer 0 missing valid digest"},
      {"third layer bad digest",
       "{" + cfg + R"(,"layers":[)" + layer + "," + layer + R"(,{"digest":"sha256:12"}]})",
       "manifest layer 2 missing valid digest"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own empty storage root, so a body stored by one case cannot affect the
    // next.
    TempDir fresh;
    ASSERT_EQ(reg_storage_init(fresh.path().c_str()), 0);
    // Taken after init, so the files init itself writes are part of the baseline.
    std::vector<std::string> before = tree_of(fresh.path());
    int rc = put_rc("app", "v1", c.body);
    if (c.error == nullptr) {
      EXPECT_EQ(rc, 0) << reg_storage_last_error();
      // A stored body is tagged under the sha256 of its exact bytes.
      EXPECT_EQ(read_all(fresh.sub("repositories/app/_manifests/tags/v1/current/link")),
                sha256_digest(c.body));
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(reg_storage_last_error(), c.error);
      // A refused body leaves the fresh tree as init left it.
      EXPECT_EQ(tree_of(fresh.path()), before);
    }
  }
}

TEST_F(ManifestPut, ChecksArgumentsInOrder) {
  const std::string body = manifest();
  char digest[72];
  // Null arguments are refused before the ready check.
  reg_storage_cleanup();
  struct Null {
    const char *repo, *ref;
    const void *body;
    char *out;
  };
  // Each entry nulls one argument in turn while storage is not ready.
  const Null nulls[] = {{nullptr, "t", body.data(), digest},
                        {"app", nullptr, body.data(), digest},
                        {"app", "t", nullptr, digest},
                        {"app", "t", body.data(), nullptr}};
  for (const Null &n : nulls) {
    EXPECT_EQ(reg_manifest_put(n.repo, n.ref, n.body, body.size(), nullptr, n.out), -1);
    EXPECT_STREQ(reg_storage_last_error(), "NULL argument");
  }
  // With storage not ready, a bad name, empty reference and empty body together still give
  // kNotReady, so readiness is checked before any of them.
  EXPECT_EQ(reg_manifest_put("a..b", "", "", 0, nullptr, digest), -1);
  EXPECT_STREQ(reg_storage_last_error(), kNotReady);

  // Reinitialised at the fixture's root so the remaining checks run on ready storage.
  ASSERT_EQ(reg_storage_init(root().c_str()), 0);
  // The name before the reference, the reference before the body.
  EXPECT_EQ(put_rc("a..b", "", ""), -1);
  EXPECT_STREQ(reg_storage_last_error(), "invalid repository name: a..b");
  // Each call corrects one earlier argument, so the next check's message shows.
  EXPECT_EQ(put_rc("app", "", ""), -1);
  EXPECT_STREQ(reg_storage_last_error(), "empty reference");
  EXPECT_EQ(put_rc("app", "..", ""), -1);
  EXPECT_STREQ(reg_storage_last_error(), "invalid tag: ..");
  EXPECT_EQ(put_rc("app", "v1", ""), -1);
  EXPECT_STREQ(reg_storage_last_error(), "manifest JSON parse failed");
}

TEST_F(ManifestPut, RepositoryNameRule) {
  const std::string body = manifest();
  struct Case {
    std::string name;
    bool ok;
  };
  // Names up to 255 characters pass and 256 fail; inner '_', '.' and '-' are allowed, as
  // "team/my_app.v-2" shows, while a space or a colon is refused.
  const Case cases[] = {
      {std::string(255, 'r'), true},
      {std::string(256, 'r'), false},
      {"a..b", false},
      {"team/app", true},
      // Nothing is created under a name the registry's rule refuses: a
      // backslash, a component that does not begin and end with a letter or
      // digit, or one that could be taken for a repository's own area.
      {"team\\app", false},
      {"-lead/trail-", false},
      {"team/_manifests", false},
      {"team/app/_layers/x", false},
      {"team/my_app.v-2", true},
      {"sp ace", false},
      {"a:b", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int rc = put_rc(c.name, "t", body);
    EXPECT_EQ(rc, c.ok ? 0 : -1);
    if (c.ok) {
      // A stored name can be read back by its tag.
      EXPECT_TRUE(get(c.name, "t").ok) << reg_storage_last_error();
    } else {
      // Put's message repeats the refused name.
      EXPECT_EQ(reg_storage_last_error(), "invalid repository name: " + c.name);
    }
  }
}

TEST_F(ManifestPut, MovingATagKeepsTheEarlierManifest) {
  std::string d1 = put("app", "latest", manifest("one"));
  std::string d2 = put("app", "latest", manifest("two"));
  // Different bodies, so the tag moves between two digests.
  ASSERT_NE(d1, d2);
  EXPECT_EQ(read_all(tag_link("app", "latest")), d2);
  // Moving the tag leaves d1's body, .ct and revision link in place, and d1 stays readable by
  // digest.
  EXPECT_EQ(read_all(body_file("app", d1)), manifest("one"));
  EXPECT_TRUE(exists(ct_file("app", d1)));
  EXPECT_EQ(read_all(rev_link("app", d1)), d1);
  EXPECT_EQ(get("app", d1).body, manifest("one"));
}

TEST_F(ManifestPut, DigestReferenceWritesNoTagAndIsNotCompared) {
  const std::string body = manifest("by digest");
  // Put neither checks nor compares the text after "sha256:": an empty one, "bogus" and another
  // body's digest all store under the body's own digest, while get refuses such malformed digests,
  // as FailuresNameTheirSubject shows.
  const std::string refs[] = {"sha256:", "sha256:bogus", sha256_digest("something else")};
  for (const std::string &ref : refs) {
    SCOPED_TRACE(ref);
    EXPECT_EQ(put("app", ref, body), sha256_digest(body));
  }
  // No digest put creates even the tags directory.
  EXPECT_FALSE(exists(mdir("app") + "/tags"));
  EXPECT_EQ(read_all(rev_link("app", sha256_digest(body))), sha256_digest(body));
}

TEST_F(ManifestPut, MediaTypeDefaultsAndIsReplaced) {
  const std::string body = manifest();
  // The .ct file is rewritten on every put of the same body: null gives the default, a named type
  // replaces it, and "" brings the default back.
  std::string d = put("app", "t", body, nullptr);
  EXPECT_EQ(read_all(ct_file("app", d)), kDefaultType);
  put("app", "t", body, "application/vnd.oci.image.manifest.v1+json");
  EXPECT_EQ(read_all(ct_file("app", d)), "application/vnd.oci.image.manifest.v1+json");
  put("app", "t", body, "");
  EXPECT_EQ(read_all(ct_file("app", d)), kDefaultType);
}

// ---- get -------------------------------------------------------------------

using ManifestGet = Manifests;

TEST_F(ManifestGet, ByTagAndByDigest) {
  const std::string body = manifest("get me");
  std::string d = put("team/app", "v1.0", body, "application/x-one");
  // A tag with dots and the digest reach the same body, type and digest.
  for (const std::string &ref : {std::string("v1.0"), d}) {
    SCOPED_TRACE(ref);
    Got g = get("team/app", ref);
    ASSERT_TRUE(g.ok) << reg_storage_last_error();
    EXPECT_EQ(g.body, body);
    EXPECT_EQ(g.type, "application/x-one");
    EXPECT_EQ(g.digest, d);
  }
}

TEST_F(ManifestGet, FailuresNameTheirSubject) {
  std::string d = put("app", "v1", manifest());
  std::string absent = sha256_digest("not stored");
  std::string upper = "sha256:" + std::string(64, 'A');
  put_tag("app", "nl", d + "\n");
  struct Case {
    std::string repo, ref, error;
  };
  // No repository named "other" exists, yet the message is tag not found; an empty reference is
  // looked up as a tag, unlike put's "empty reference"; the name error carries no name, and
  // uppercase hex is not a digest.
  const Case cases[] = {
      {"a..b", "v1", "invalid repository name"},
      {"app", "..", "invalid tag: .."},
      {"app", "sha256:abc", "invalid digest reference"},
      {"app", upper, "invalid digest reference"},
      {"app", "nope", "tag not found: app:nope"},
      {"other", "v1", "tag not found: other:v1"},
      {"app", "", "tag not found: app:"},
      {"app", "nl", "corrupt tag link: app:nl"},
      {"app", absent, "manifest body not found: app@" + absent},
  };
  // Reads must create nothing, which is checked after the loop.
  std::vector<std::string> before = tree_of(root());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.repo + " " + c.ref);
    EXPECT_FALSE(get(c.repo, c.ref).ok);
    EXPECT_EQ(reg_storage_last_error(), c.error);
  }
  EXPECT_EQ(tree_of(root()), before);

  char type[128], digest[72];
  // Each null argument, including either output buffer, is refused.
  EXPECT_EQ(reg_manifest_get(nullptr, "v1", type, digest), nullptr);
  EXPECT_STREQ(reg_storage_last_error(), "NULL argument");
  EXPECT_EQ(reg_manifest_get("app", "v1", nullptr, digest), nullptr);
  EXPECT_STREQ(reg_storage_last_error(), "NULL argument");
  EXPECT_EQ(reg_manifest_get("app", "v1", type, nullptr), nullptr);
  EXPECT_STREQ(reg_storage_last_error(), "NULL argument");
  reg_storage_cleanup();
  EXPECT_EQ(reg_manifest_get("app", "v1", type, digest), nullptr);
  EXPECT_STREQ(reg_storage_last_error(), kNotReady);
}

TEST_F(ManifestGet, OnlyAnExactDigestStringIsATagLink) {
  std::string d = put("app", "v1", manifest());
  // Each is refused: empty, trailing line end, trailing NUL, leading space, 70 characters (the
  // last hex digit cut), uppercase hex and 200 bytes; only the 71-character digest itself
  // resolves.
  const std::string links[] = {
      "",
      d + "\n",
      d + std::string(1, '\0'),
      " " + d,
      d.substr(0, 70),
      "sha256:" + std::string(64, 'C'),
      std::string(200, 'x'),
  };
  for (const std::string &text : links) {
    // PrintToString makes the line end and the NUL visible in the trace.
    SCOPED_TRACE(testing::PrintToString(text));
    // Rewrites the same tag's link for each text.
    put_tag("app", "bad", text);
    EXPECT_FALSE(get("app", "bad").ok);
    EXPECT_STREQ(reg_storage_last_error(), "corrupt tag link: app:bad");
  }
}

TEST_F(ManifestGet, MediaTypeIsCutOrDefaulted) {
  const std::string body = manifest();
  std::string d = put("app", "v1", body);
  const std::string long_type(200, 't');
  struct Case {
    const char *what;
    bool present;
    std::string stored, want;
  };
  // The type is cut to 126 bytes, so 200 bytes give their first 126 and 126 bytes come back whole;
  // an empty or missing file gives the default, and a line end is returned as stored, not trimmed.
  const Case cases[] = {
      {"200 bytes", true, long_type, long_type.substr(0, 126)},
      {"126 bytes", true, long_type.substr(0, 126), long_type.substr(0, 126)},
      {"empty", true, "", kDefaultType},
      {"missing", false, "", kDefaultType},
      {"line end kept", true, "text/x\n", "text/x\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case overwrites or removes the .ct file of the one stored manifest.
    if (c.present)
      write_all(ct_file("app", d), c.stored);
    else
      unlink(ct_file("app", d).c_str());
    Got g = get("app", "v1");
    ASSERT_TRUE(g.ok) << reg_storage_last_error();
    EXPECT_EQ(g.type, c.want);
    EXPECT_EQ(g.body, body);
  }
}

TEST_F(ManifestGet, BodyIsCutAtTheResultBuffer) {
  // Not rehashed on reading: a raw file under any digest name is returned.
  const std::string hex(64, 'b');
  // Created by hand: only a body file named by 64 'b' digits, with no .ct file and no revision
  // link.
  make_dirs(mdir("app"));
  // 1048586 bytes, more than the result holds; get returns 1048575 bytes, whose last index is
  // 1048574, so the 'y' placed there shows the cut falls right after it.
  std::string big(1048576 + 10, 'x');
  big[1048574] = 'y';
  write_all(mdir("app") + "/" + hex, big);
  Got g = get("app", "sha256:" + hex);
  ASSERT_TRUE(g.ok) << reg_storage_last_error();
  EXPECT_EQ(g.body.size(), 1048575u);
  EXPECT_EQ(g.body.back(), 'y');
  // With no .ct file the default type is returned.
  EXPECT_EQ(g.type, kDefaultType);
}

// ---- delete ----------------------------------------------------------------

using ManifestDelete = Manifests;

TEST_F(ManifestDelete, ManifestGoesWithTheLastTagNamingIt) {
  std::string d = put("app", "a", manifest());
  // Same body, so the same digest d, now named by tags "a" and "b".
  put("app", "b", manifest());
  // d survives because tag "b" still names it; only "a"'s link goes, and its directory stays.
  ASSERT_EQ(reg_manifest_delete("app", "a"), 0) << reg_storage_last_error();
  EXPECT_FALSE(exists(tag_link("app", "a")));
  EXPECT_TRUE(is_dir(tag_dir("app", "a")));
  EXPECT_TRUE(exists(body_file("app", d)));
  EXPECT_TRUE(exists(ct_file("app", d)));
  EXPECT_TRUE(exists(rev_link("app", d)));

  // With the last tag gone, the body, .ct and revision link are removed.
  ASSERT_EQ(reg_manifest_delete("app", "b"), 0) << reg_storage_last_error();
  EXPECT_FALSE(exists(body_file("app", d)));
  EXPECT_FALSE(exists(ct_file("app", d)));
  EXPECT_FALSE(exists(rev_link("app", d)));
  EXPECT_FALSE(get("app", d).ok);
  // Directories stay, empty; a later put writes the link there again.
  EXPECT_TRUE(list_names(tag_dir("app", "b")).empty());
  EXPECT_TRUE(is_dir(mdir("app") + "/revisions/sha256/" + hex_of(d)));
  // A later put of the same body writes the link into the directory left behind.
  put("app", "b", manifest());
  EXPECT_EQ(read_all(tag_link("app", "b")), d);
}

TEST_F(ManifestDelete, ByDigestWhileTaggedRemovesOnlyTheRevisionLink) {
  const std::string body = manifest();
  std::string d = put("app", "v1", body);
  // Deleting by digest while a tag names the manifest removes only the revision link; get by
  // digest still returns the body afterwards, so it does not depend on that link.
  ASSERT_EQ(reg_manifest_delete("app", d.c_str()), 0);
  EXPECT_FALSE(exists(rev_link("app", d)));
  EXPECT_EQ(get("app", d).body, body);
  EXPECT_EQ(get("app", "v1").body, body);
}

TEST_F(ManifestDelete, ByDigestWithoutTagRemovesTheManifest) {
  std::string d = put("app", "sha256:", manifest());
  ASSERT_EQ(reg_manifest_delete("app", d.c_str()), 0);
  EXPECT_FALSE(exists(body_file("app", d)));
  EXPECT_FALSE(exists(ct_file("app", d)));
  EXPECT_FALSE(exists(rev_link("app", d)));
}

TEST_F(ManifestDelete, ByAnUnstoredDigestChangesNothing) {
  put("app", "v1", manifest());
  std::vector<std::string> before = tree_of(root());
  // An unstored digest is not an error: 0, with nothing changed.
  EXPECT_EQ(reg_manifest_delete("app", sha256_digest("nothing").c_str()), 0);
  EXPECT_EQ(tree_of(root()), before);
}

TEST_F(ManifestDelete, LinkWithLineEndStillKeepsTheManifest) {
  std::string d = put("app", "a", manifest());
  put_tag("app", "nl", d + "\n");
  // The line end makes this link corrupt for deletion as it is for reading.
  EXPECT_EQ(reg_manifest_delete("app", "nl"), -1);
  EXPECT_STREQ(reg_storage_last_error(), "corrupt tag link: app:nl");
  // After "a" goes, "nl" still counts as naming d, so the body stays.
  ASSERT_EQ(reg_manifest_delete("app", "a"), 0);
  EXPECT_TRUE(exists(body_file("app", d)));
}

TEST_F(ManifestDelete, FailuresChangeNothing) {
  std::string d = put("app", "v1", manifest());
  std::vector<std::string> before = tree_of(root());
  struct Case {
    std::string ref, error;
  };
  // Delete shares get's messages: an empty reference is a missing tag, and uppercase hex is no
  // digest.
  const Case cases[] = {
      {"", "tag not found: app:"},
      {"gone", "tag not found: app:gone"},
      {"sha256:12", "invalid digest reference"},
      {"sha256:" + std::string(64, 'F'), "invalid digest reference"},
      {"../v1", "invalid tag: ../v1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(reg_manifest_delete("app", c.ref.c_str()), -1);
    EXPECT_EQ(reg_storage_last_error(), c.error);
  }
  EXPECT_EQ(reg_manifest_delete("a..b", "v1"), -1);
  EXPECT_STREQ(reg_storage_last_error(), "invalid repository name");
  EXPECT_EQ(reg_manifest_delete(nullptr, "v1"), -1);
  EXPECT_STREQ(reg_storage_last_error(), "NULL argument");
  EXPECT_EQ(reg_manifest_delete("app", nullptr), -1);
  EXPECT_STREQ(reg_storage_last_error(), "NULL argument");

  // Makes the first mutating call fail with EACCES, the tag removal here; the unchanged tree shows
  // nothing else was removed.
  plat_test_fail_nth(1, EACCES);
  EXPECT_EQ(reg_manifest_delete("app", "v1"), -1);
  plat_test_fail_nth(0, 0);
  EXPECT_STREQ(reg_storage_last_error(), "delete tag failed");
  EXPECT_EQ(tree_of(root()), before);

  reg_storage_cleanup();
  EXPECT_EQ(reg_manifest_delete("app", "v1"), -1);
  EXPECT_STREQ(reg_storage_last_error(), kNotReady);
  EXPECT_EQ(tree_of(root()), before);
  (void)d;
}

TEST_F(ManifestDelete, EveryTagIsSeenHoweverManyThereAre) {
  std::string kept = put("app", "doomed", manifest("kept"));
  std::string other = put("app", "other", manifest("other"));
  // Made by hand rather than by put: 600 extra tags, each pointing at `other`, so the tags
  // directory holds 602 entries.
  for (int i = 0; i < 600; i++) {
    std::string t = "t" + std::to_string(i);
    ASSERT_EQ(mkdir((tags_dir("app") + "/" + t).c_str(), 0755), 0);
    ASSERT_EQ(mkdir(tag_dir("app", t).c_str(), 0755), 0);
    write_all(tag_link("app", t), other);
  }

  // Find a tag that one fixed-size listing does not reach, and point it at
  // the manifest whose other tag is deleted below.
  auto *listing = new regst::dir_listing;
  ASSERT_EQ(regst::list_dir(tags_dir("app").c_str(), listing), 0);
  ASSERT_EQ(listing->truncated, 1);
  std::set<std::string> seen;
  for (int i = 0; i < listing->count; i++) seen.insert(listing->entries[i].name);
  delete listing;
  std::string unseen;
  // The first hand-made tag missing from that listing.
  for (int i = 0; i < 600 && unseen.empty(); i++) {
    std::string t = "t" + std::to_string(i);
    if (!seen.count(t)) unseen = t;
  }
  ASSERT_FALSE(unseen.empty());
  // Repointed at kept, so kept is named by "doomed" and by this one tag that a single listing does
  // not reach.
  write_all(tag_link("app", unseen), kept);

  // Deleting "doomed" must still find the unseen tag and keep kept's body.
  ASSERT_EQ(reg_manifest_delete("app", "doomed"), 0);
  EXPECT_TRUE(exists(body_file("app", kept)));
  EXPECT_EQ(get("app", unseen).body, manifest("kept"));

  // With that tag gone too, nothing names the manifest any more.
  ASSERT_EQ(reg_manifest_delete("app", unseen.c_str()), 0);
  EXPECT_FALSE(exists(body_file("app", kept)));
  EXPECT_TRUE(exists(body_file("app", other)));
}

TEST_F(ManifestDelete, UnreadableTagsDirectoryKeepsTheManifest) {
  // The superuser is not bound by the mode set below, so the directory would stay readable and the
  // case could not arise.
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  std::string d = put("app", "sha256:", manifest());
  make_dirs(tags_dir("app"));
  // Mode 0 makes the tags directory unreadable, so no tag can be listed.
  chmod(tags_dir("app").c_str(), 0);
  // The delete still reports success, but the body stays when the tags that might name it cannot
  // be read.
  EXPECT_EQ(reg_manifest_delete("app", d.c_str()), 0);
  // Restored so the directory can be removed with the rest of the tree.
  chmod(tags_dir("app").c_str(), 0755);
  EXPECT_TRUE(exists(body_file("app", d)));
}

// ---- tags ------------------------------------------------------------------

using ManifestTags = Manifests;

TEST_F(ManifestTags, HostileTagsAreRefusedBeforeAnyFileIsTouched) {
  const std::string body = manifest();
  std::string d = put("app", "latest", body);
  put_tag("app", "x", d);
  // Refused: dot names, separators, 129 characters, a leading '-' or '.', a space, a line end and
  // a colon.
  const std::string tags[] = {
      "..", ".", "a/b", "a\\b", std::string(129, 'a'), "../../../../blobs", "..\\latest",
      "-lead", ".hidden", "a b", "v1\n", "a:b",
  };
  std::vector<std::string> before = tree_of(root());
  // The same tag is refused by put, get and delete with the same message.
  for (const std::string &tag : tags) {
    SCOPED_TRACE(testing::PrintToString(tag));
    const std::string want = "invalid tag: " + tag;
    EXPECT_EQ(put_rc("app", tag, body), -1);
    EXPECT_EQ(reg_storage_last_error(), want);
    EXPECT_FALSE(get("app", tag).ok);
    EXPECT_EQ(reg_storage_last_error(), want);
    EXPECT_EQ(reg_manifest_delete("app", tag.c_str()), -1);
    EXPECT_EQ(reg_storage_last_error(), want);
  }
  EXPECT_EQ(tree_of(root()), before);
}

TEST_F(ManifestTags, TagsAtTheEdgesOfTheRuleWork) {
  const std::string body = manifest();
  // 128 characters, a single '_' or digit, and inner '.', '-' and '_' are accepted.
  const std::string tags[] = {std::string(128, 'a'), "_", "0", "v1.2.3-rc_1", "A.-_"};
  for (const std::string &tag : tags) {
    SCOPED_TRACE(tag);
    std::string d = put("app", tag, body);
    EXPECT_EQ(read_all(tag_link("app", tag)), d);
    EXPECT_EQ(get("app", tag).body, body);
    // Each tag is deleted again, so the next starts without it.
    EXPECT_EQ(reg_manifest_delete("app", tag.c_str()), 0) << reg_storage_last_error();
  }
}

// ---- writers and readers -----------------------------------------------------

using ManifestWrites = Manifests;

// Each file name below `root` that a temporary file would carry.
std::vector<std::string> temp_files(const std::string &root) {
  std::vector<std::string> out;
  for (const std::string &f : list_tree(root))
    if (f.find(".tmp-") != std::string::npos) out.push_back(f);
  return out;
}

TEST_F(ManifestWrites, InjectedFailuresLeaveNoTemporaryFileAndNoPartialContent) {
  const std::string a = manifest("old"), b = manifest("new");
  const std::string da = sha256_digest(a), db = sha256_digest(b);
  std::set<std::string> messages;
  bool walked_all = false;
  // n picks which mutating call of the second put fails with ENOSPC, each time in a fresh root
  // holding the first manifest; if the put makes K mutating calls, n = 1..K fail inside it and at
  // n = K+1 the failure falls on the probe, ending the loop.
  for (int n = 1; n <= 100 && !walked_all; n++) {
    SCOPED_TRACE("failing mutating call " + std::to_string(n));
    TempDir fresh;
    ASSERT_EQ(reg_storage_init(fresh.path().c_str()), 0);
    char digest[72];
    ASSERT_EQ(reg_manifest_put("app", "v1", a.data(), a.size(), "type/a", digest), 0);

    // Set after the first put, so only the second put's calls are counted.
    plat_test_fail_nth(n, ENOSPC);
    int rc = reg_manifest_put("app", "v1", b.data(), b.size(), "type/b", digest);
    // A probe tells whether the put made fewer than n mutating calls.
    errno = 0;
    // plat_mkdir is a mutating call, so it fails with ENOSPC exactly when the put made n-1 calls.
    int probe = plat_mkdir(fresh.sub("probe").c_str());
    walked_all = probe != 0 && errno == ENOSPC;
    plat_test_fail_nth(0, 0);

    if (rc != 0) messages.insert(reg_storage_last_error());
    if (walked_all) {
      // At that n nothing inside the put failed, so it must succeed.
      EXPECT_EQ(rc, 0) << reg_storage_last_error();
    }
    // Whichever step failed, no temporary file remains.
    EXPECT_EQ(temp_files(fresh.path()), std::vector<std::string>{});
    std::string link = read_all(fresh.sub("repositories/app/_manifests/tags/v1/current/link"));
    // The tag names one whole manifest or the other, and get returns the body that goes with it.
    EXPECT_TRUE(link == da || link == db) << link;
    Got g = get("app", "v1");
    ASSERT_TRUE(g.ok) << reg_storage_last_error();
    EXPECT_EQ(g.body, link == da ? a : b);
    std::string ct = read_all(fresh.sub("repositories/app/_manifests/" + hex_of(db) + ".ct"));
    // b's type file is either empty or holds all of "type/b".
    EXPECT_TRUE(ct == "" || ct == "type/b") << ct;
  }
  // Fails if 100 steps did not reach the end of the put.
  EXPECT_TRUE(walked_all) << "put made more mutating calls than the walk covers";
  // Each step that can fail has its own message, and all five are seen across the walk.
  const std::set<std::string> want = {"write manifest body failed", "write manifest ct failed",
                                      "mkdirs revision dir failed", "write revision link failed",
                                      "write tag link failed"};
  EXPECT_EQ(messages, want);
}

TEST_F(ManifestWrites, ReaderNeverSeesAPartialManifestWhileTheTagMoves) {
  // Large bodies make a write in place take long enough to be caught.
  const std::string a = manifest(std::string(300000, 'a'));
  const std::string b = manifest(std::string(200000, 'b'));
  const std::string da = sha256_digest(a), db = sha256_digest(b);
  // Both bodies are stored before the fork, so every put in the child replaces files that already
  // exist.
  put("app", "live", a, "type/a");
  put("app", "live", b, "type/b");

  // Flushed before the fork so buffered output is not written twice, once by each process.
  fflush(nullptr);
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    char digest[72];
    int rc = 0;
    // Alternates the two bodies and types up to 300 times, stopping at the first failed put.
    for (int i = 0; i < 300 && rc == 0; i++) {
      const std::string &body = i % 2 ? a : b;
      rc = reg_manifest_put("app", "live", body.data(), body.size(), i % 2 ? "type/a" : "type/b",
                            digest);
    }
    // _exit ends the child without running atexit handlers or flushing stdio inherited from the
    // parent; the exit code reports whether every put succeeded.
    _exit(rc == 0 ? 0 : 1);
  }

  int reads = 0, bad = 0;
  std::string first_bad;
  int status = 0;
  pid_t done = 0;
  // Reads until the child has exited or 200000 reads are done; each read must give the body,
  // digest and type of one and the same put.
  for (int i = 0; i < 200000 && done == 0; i++) {
    char type[128], digest[72];
    const char *body = reg_manifest_get("app", "live", type, digest);
    reads++;
    // body == a compares the C string with the std::string by content.
    bool ok = body != nullptr &&
              ((body == a && digest == da && strcmp(type, "type/a") == 0) ||
               (body == b && digest == db && strcmp(type, "type/b") == 0));
    if (!ok) {
      bad++;
      // Records only the first failure, as an error message or the length of the body read.
      if (first_bad.empty())
        first_bad = body == nullptr ? reg_storage_last_error()
                                    : "body of " + std::to_string(strlen(body)) + " bytes";
    }
    // Polls without blocking, so reading continues while the writer runs.
    done = waitpid(writer, &status, WNOHANG);
  }
  // If the read limit came first, waits for the writer to finish.
  if (done == 0) done = waitpid(writer, &status, 0);
  ASSERT_EQ(done, writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // At least two reads, so the result does not rest on a single one.
  EXPECT_GT(reads, 1);
  EXPECT_EQ(bad, 0) << "first: " << first_bad;
  // No temporary file is left by the 300 puts.
  EXPECT_EQ(temp_files(root()), std::vector<std::string>{});
}

}  // namespace
