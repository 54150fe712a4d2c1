// Tag list and catalog: trees written raw on disk, read back as JSON, plus
// the escaper, the sort and the bounded list writer on their own.
#include <gtest/gtest.h>

#include <limits.h>
#include <string.h>

#include <string>
#include <vector>

#include "reg_storage.h"
#include "repository_fixture.h"
#include "storage_internal.h"
#include "support.h"

namespace {

using storagetest::kNotReady;
using storagetest::or_null;
using testsupport::make_dirs;
using testsupport::remove_tree;
using testsupport::write_all;

class Listings : public storagetest::RepositoryFixture {
 protected:
  std::string tags(const char *repo) { return or_null(reg_tags_list_json(repo)); }
  std::string catalog(int page_size, const char *last) {
    return or_null(reg_catalog_json(page_size, last));
  }
};

// Ordering compares bytes, not versions: "1.10" comes before "1.9" because '1' is lower than '9'.
// Digits sort before the capitals in "Beta", which sort before "_rc", which sorts before the
// lowercase "stable".
TEST_F(Listings, TagListIsSortedByByteValue) {
  for (const char *t : {"stable", "Beta", "_rc", "1.9-alpine", "1.9", "1.10"}) put_tag("team/app", t);
  EXPECT_EQ(tags("team/app"),
            R"({"name":"team/app","tags":["1.10","1.9","1.9-alpine","Beta","_rc","stable"]})");
}

// A tag counts only when its directory holds current/link as a readable file. "nolink" has current
// but no link, "nocurrent" has no current at all, "linkdir" has a directory where the link should
// be, and "file" and "filetag" are plain files, so none of these is listed.
TEST_F(Listings, TagListKeepsOnlyDirectoriesWithAReadableLink) {
  put_tag("app", "good");
  put_tag("app", "empty", "");  // an empty link still makes a tag
  make_dirs(tags_dir("app") + "/nolink/current");
  make_dirs(tags_dir("app") + "/nocurrent");
  make_dirs(tags_dir("app") + "/linkdir/current/link");  // link is a directory
  write_all(tags_dir("app") + "/file", "x");
  write_all(tags_dir("app") + "/filetag", "x");
  EXPECT_EQ(tags("app"), R"({"name":"app","tags":["empty","good"]})");
}

// Covers three ways a repository can have no tags: no directory at all, a directory without
// _manifests, and an empty tags directory. Each one gives an empty list rather than a failure.
TEST_F(Listings, TagListOfRepositoryWithoutTagsIsEmpty) {
  make_dirs(repos() + "/bare");  // repository directory without _manifests
  make_dirs(tags_dir("notags"));
  const char *cases[][2] = {
      {"team/none", R"({"name":"team/none","tags":[]})"},
      {"bare", R"({"name":"bare","tags":[]})"},
      {"notags", R"({"name":"notags","tags":[]})"},
  };
  for (const auto &c : cases) {
    // The last error is set before each call so that any change to it shows. The empty cases must
    // leave the text untouched.
    regst::set_error("earlier failure");
    EXPECT_EQ(tags(c[0]), c[1]);
    EXPECT_STREQ(reg_storage_last_error(), "earlier failure") << c[0];
  }
}

// The tag was put under "team/app", and looking it up as "team\app" finds it, so the backslash
// acts as a separator. The name echoed back is the one given, with its backslash escaped.
TEST_F(Listings, RepositoryNameWithBackslashIsNestedAndEscaped) {
  put_tag("team/app", "v1");
  EXPECT_EQ(tags("team\\app"), R"({"name":"team\\app","tags":["v1"]})");
}

TEST_F(Listings, TagNamesAreEscaped) {
  for (const char *t : {"\x01", "\x1f", "q\"", "tab\there", "\xc3\xa9\x7f"}) put_tag("app", t);
  EXPECT_EQ(tags("app"),
            "{\"name\":\"app\",\"tags\":[\"\\u0001\",\"\\u001f\",\"q\\\"\",\"tab\\there\","
            "\"\xc3\xa9\x7f\"]}");
}

// Creates 513 tags but expects only 512 in the list. Which 512 appear depends on directory order,
// so the test counts entries instead of naming them, and checks that the document still opens and
// closes properly.
TEST_F(Listings, TagListTakesOnlyTheFirst512EntriesOfTheDirectory) {
  for (int i = 0; i < 513; i++) put_tag("big", "t" + std::to_string(1000 + i));
  std::string doc = tags("big");
  // rfind from position 0 returning 0 means the document starts with this prefix.
  ASSERT_EQ(doc.rfind(R"({"name":"big","tags":[")", 0), 0u) << doc.substr(0, 80);
  ASSERT_EQ(doc.substr(doc.size() - 2), "]}");
  size_t listed = 0;
  // Every tag runs from t1000 to t1512, so each quoted tag starts with "t1. The repository name
  // "big" never matches this pattern.
  for (size_t p = 0; (p = doc.find("\"t1", p)) != std::string::npos; p++) listed++;
  EXPECT_EQ(listed, 512u);
}

// `last` names the point after which the page starts, compared by bytes, and it need not exist.
// For example, "bb" falls between b and c, "0" sorts before a, and "z" sorts after everything. A
// page size of 0 or less means no limit.
TEST_F(Listings, CatalogPagesAfterTheLastName) {
  for (const char *r : {"c", "a", "b"}) make_dirs(repos() + "/" + r);
  struct Case {
    int page_size;
    const char *last;
    const char *want;
  } cases[] = {
      {0, nullptr, R"(["a","b","c"])"},
      {0, "", R"(["a","b","c"])"},
      {0, "b", R"(["c"])"},
      {0, "bb", R"(["c"])"},
      {0, "0", R"(["a","b","c"])"},
      {0, "z", R"([])"},
      {0, "c", R"([])"},
      {1, nullptr, R"(["a"])"},
      {2, nullptr, R"(["a","b"])"},
      {2, "a", R"(["b","c"])"},
      {1, "a", R"(["b"])"},
      {5, "a", R"(["b","c"])"},
      {-5, nullptr, R"(["a","b","c"])"},
      {INT_MAX, "a", R"(["b","c"])"},  // start + page size must not overflow
  };
  for (const Case &c : cases) {
    // Each expected array is wrapped in the {"repositories":...} object that the call returns.
    EXPECT_EQ(catalog(c.page_size, c.last), std::string(R"({"repositories":)") + c.want + "}")
        << "page " << c.page_size << " last " << or_null(c.last);
  }
}

// Only top-level directories are listed. team/app and team/web appear once as "team", the empty
// directory is listed, and the plain file is not. A name invalid for a repository is still listed,
// with its escape.
TEST_F(Listings, CatalogListsEveryDirectoryOneLevelDeep) {
  put_tag("team/app", "v1");
  put_tag("team/web", "v1");
  make_dirs(repos() + "/empty");
  make_dirs(repos() + "/not a valid name\x1f");
  write_all(repos() + "/plainfile", "x");
  EXPECT_EQ(catalog(0, nullptr),
            R"({"repositories":["empty","not a valid name\u001f","team"]})");
}

// Without a repositories directory the catalog is empty. This is not a failure, so the earlier
// error text stays.
TEST_F(Listings, CatalogWithoutRepositoryAreaIsEmpty) {
  remove_tree(repos());
  regst::set_error("earlier failure");
  EXPECT_EQ(catalog(0, nullptr), R"({"repositories":[]})");
  EXPECT_STREQ(reg_storage_last_error(), "earlier failure");
}

// The manifest store and the listings must agree on where tags live.
TEST_F(Listings, TagsWrittenByManifestPutAreListedAndCounted) {
  // A minimal manifest body whose config digest is "sha256:" followed by 64 'a' characters.
  const std::string body =
      R"({"schemaVersion":2,"config":{"digest":"sha256:)" + std::string(64, 'a') + R"("}})";
  // Receives the digest that reg_manifest_put reports for the body.
  char digest[72];
  for (const char *ref : {"v1", "latest"}) {
    ASSERT_EQ(reg_manifest_put("team/app", ref, body.data(), body.size(), nullptr, digest), 0)
        << reg_storage_last_error();
  }
  // solo is put first by the body's own digest, then by "v1". The digest reference adds no tag, so
  // solo lists only v1.
  for (const std::string &ref : {std::string(digest), std::string("v1")}) {
    ASSERT_EQ(reg_manifest_put("solo", ref.c_str(), body.data(), body.size(), nullptr, digest),
              0)
        << reg_storage_last_error();
  }
  EXPECT_EQ(tags("team/app"), R"({"name":"team/app","tags":["latest","v1"]})");
  EXPECT_EQ(tags("solo"), R"({"name":"solo","tags":["v1"]})");
  EXPECT_EQ(catalog(0, nullptr), R"({"repositories":["solo","team"]})");
  // Tags of the nested team/app are not counted, those of solo are.
  std::string stats = or_null(reg_storage_get_stats_json());
  // The stats document is matched by substring, so fields outside this run may change without
  // breaking the test.
  EXPECT_NE(stats.find(R"("repositories":2,"tags":1,)"), std::string::npos) << stats;
}

// Each invalid name returns null with its own message. Names are refused when empty, containing a
// space, containing a ".." part, or 256 bytes long.
TEST_F(Listings, FailuresReturnNullWithTheirMessage) {
  const std::string too_long(256, 'a');
  struct Case {
    const char *name;
    const char *error;
  } cases[] = {
      {nullptr, "repo_name is NULL"},
      {"", "invalid repository name"},
      {"a b", "invalid repository name"},
      {"team/../etc", "invalid repository name"},
      {too_long.c_str(), "invalid repository name"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(reg_tags_list_json(c.name), nullptr) << or_null(c.name);
    EXPECT_STREQ(reg_storage_last_error(), c.error) << or_null(c.name);
  }

  // After cleanup the store is not ready. The null-name check still reports its own message, so it
  // runs before the readiness check.
  reg_storage_cleanup();
  EXPECT_EQ(reg_tags_list_json(nullptr), nullptr);  // the null test comes first
  EXPECT_STREQ(reg_storage_last_error(), "repo_name is NULL");
  EXPECT_EQ(reg_tags_list_json("app"), nullptr);
  EXPECT_STREQ(reg_storage_last_error(), kNotReady);
  EXPECT_EQ(reg_tags_list_json(nullptr), nullptr);  // another text before the next call
  // The catalog has no name argument, yet it reports kNotReady over the text left by the call
  // before. This shows it sets the error itself.
  EXPECT_EQ(reg_catalog_json(0, nullptr), nullptr);
  EXPECT_STREQ(reg_storage_last_error(), kNotReady);
}

TEST(JsonEscapeAppend, EscapesEachByteClass) {
  const char *cases[][2] = {
      {"", ""},
      {"plain/name-1.0_x", "plain/name-1.0_x"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\x01", "\\u0001"},
      {"\x0b\x1a", "\\u000b\\u001a"},
      {"\x1f", "\\u001f"},
      {" \x7f\x80\xff", " \x7f\x80\xff"},
  };
  for (const auto &c : cases) {
    char buf[64];
    memset(buf, '#', sizeof buf);
    size_t n = regst::json_escape_append(buf, sizeof buf, c[0]);
    EXPECT_EQ(n, strlen(c[1])) << c[1];
    EXPECT_STREQ(buf, c[1]);
  }
  char buf[4] = "###";
  EXPECT_EQ(regst::json_escape_append(buf, sizeof buf, nullptr), 0u);
  EXPECT_STREQ(buf, "");
}

TEST(JsonEscapeAppend, StopsWhileEightBytesRemainAndNeverSplitsAnEscape) {
  struct Case {
    const char *src;
    size_t room;
    const char *want;  // nullptr: nothing at all is written
  } cases[] = {
      {"abcdefghij", 0, nullptr},
      {"abcdefghij", 8, ""},
      {"abcdefghij", 9, "a"},
      {"abcdefghij", 10, "ab"},
      {"abc", 12, "abc"},
      {"\x01\x01", 14, "\\u0001"},
      {"\x01\x01", 15, "\\u0001\\u0001"},
      {"\\\\\\", 10, "\\\\"},
  };
  for (const Case &c : cases) {
    char buf[32];
    memset(buf, '#', sizeof buf);
    size_t n = regst::json_escape_append(buf, c.room, c.src);
    if (c.want == nullptr) {
      EXPECT_EQ(n, 0u);
      EXPECT_EQ(buf[0], '#');
      continue;
    }
    EXPECT_EQ(n, strlen(c.want)) << c.src << " room " << c.room;
    // Compares n + 1 bytes so that the terminator is checked along with the text.
    EXPECT_EQ(std::string(buf, n + 1), std::string(c.want) + '\0') << "room " << c.room;
    // No byte at or past the stated room may change.
    for (size_t i = c.room; i < sizeof buf; i++) ASSERT_EQ(buf[i], '#') << "room " << c.room;
  }
}

// The sort compares unsigned bytes, giving '-' before 'Z', 'a' and 'b', with 0xc3 last. Equal
// strings keep their input order. The test compares pointers, so it checks which copy of "a" or
// "b" lands where, not just their text.
TEST(SortStr, SortsByUnsignedBytesAndKeepsEqualStringsInOrder) {
  char a1[] = "a", a2[] = "a", b1[] = "b", b2[] = "b", hi[] = "\xc3", dash[] = "-", up[] = "Z";
  char *items[] = {b1, a1, hi, b2, a2, up, dash};
  regst::sort_str(items, 7);
  char *want[] = {dash, up, a1, a2, b1, b2, hi};
  for (int i = 0; i < 7; i++) EXPECT_EQ(items[i], want[i]) << "position " << i;

  // Sorting one item, or a null array of 0 items, leaves everything as it is.
  char *one[] = {b1};
  regst::sort_str(one, 1);
  regst::sort_str(nullptr, 0);
  EXPECT_EQ(one[0], b1);
}

// Every capacity from 0 to beyond the whole document: the writer never
// touches a byte at or past the capacity, and what it leaves is the head,
// as many whole names as fit, and "]}".
TEST(JsonWriteNameList, CutsBeforeAWholeNameAtAnyCapacity) {
  const std::string head = R"({"repositories":[)";
  // n2 holds four backslashes, so its quoted form is longer than its raw bytes. This checks that
  // the cut uses the escaped size, and n3 does the same with a control byte.
  char n1[] = "aaaaaaaaaaaaaaaaaaaa", n2[] = "b\\b\\b\\b\\", n3[] = "c\x01", n4[] = "d";
  char *names[] = {n1, n2, n3, n4};
  const char *quoted[] = {R"("aaaaaaaaaaaaaaaaaaaa")", R"("b\\b\\b\\b\\")", R"("c\u0001")",
                          R"("d")"};
  std::vector<std::string> docs;  // docs[k]: the document with the first k names
  for (int k = 0; k <= 4; k++) {
    std::string d = head;
    for (int i = 0; i < k; i++) d += std::string(i ? "," : "") + quoted[i];
    docs.push_back(d + "]}");
  }

  // The capacity loop runs to two past the full document, so the case where every name fits is
  // also covered.
  for (size_t cap = 0; cap <= docs[4].size() + 2; cap++) {
    // Sixteen '#' guard bytes past the capacity catch any write beyond it.
    std::vector<char> buf(cap + 16, '#');
    int got = regst::json_write_name_list(buf.data(), cap, head.c_str(), names, 4);
    for (size_t i = cap; i < buf.size(); i++) ASSERT_EQ(buf[i], '#') << "cap " << cap;
    // Below the head plus "]}" plus the terminator, the empty list of 20 bytes cannot fit, so the
    // call returns -1. Any nonzero capacity is still left holding an empty string.
    if (cap < head.size() + 3) {
      EXPECT_EQ(got, -1) << "cap " << cap;
      if (cap > 0) {
        EXPECT_EQ(buf[0], '\0') << "cap " << cap;
      }
      continue;
    }
    int want = 0;
    while (want < 4 && docs[want + 1].size() + 1 <= cap) want++;
    EXPECT_EQ(got, want) << "cap " << cap;
    EXPECT_STREQ(buf.data(), docs[want].c_str()) << "cap " << cap;
  }
}

}  // namespace
