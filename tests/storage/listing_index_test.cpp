// The listings' indexes: with chunks of four names and an index built from
// three names on, every page read through an index must be the page the
// plain scan gives, across splits, merges and emptied chunks; names the
// index holds that are gone are skipped; a missing or damaged index falls
// back to the scan; the check finds what an index lacks and rebuilds it.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform.h"
#include "reg_storage.h"
#include "repository_fixture.h"
#include "storage_internal.h"  // the index's size knobs
#include "support.h"

namespace {

using storagetest::last_error;
using storagetest::or_null;
using testsupport::exists;
using testsupport::list_tree;
using testsupport::read_all;
using testsupport::sha256_digest;
using testsupport::write_all;

// This media type is passed with every manifest put in this file.
constexpr char kOciManifest[] = "application/vnd.oci.image.manifest.v1+json";

// This collects the string after each occurrence of key, from the first '[' on, up to the next
// quote. For example, `{"tags":["a","b"]}` gives "a" and "b" with the default key, and a key such
// as "digest":" picks only digest values.
std::vector<std::string> names_in(const std::string &doc, const char *key = "\"") {
  std::vector<std::string> out;
  size_t pos = doc.find('[') + 1;
  while (true) {
    size_t a = doc.find(key, pos);
    if (a == std::string::npos) break;
    a += strlen(key);
    size_t b = doc.find('"', a);
    out.push_back(doc.substr(a, b - a));
    pos = b + 1;
  }
  return out;
}

class ListingIndex : public storagetest::RepositoryFixture {
 protected:
  void SetUp() override {
    RepositoryFixture::SetUp();
    // The index thresholds are process-wide globals, so they are saved here and put back in
    // TearDown.
    saved_from_ = regst::s_index_from;
    saved_chunk_ = regst::s_index_chunk;
    // With an index built from 3 names and chunks of 4, a handful of tags already produces splits
    // and merges.
    regst::s_index_from = 3;
    regst::s_index_chunk = 4;
    // Every manifest body uses this blob as its config.
    cfg_ = put_blob("{}");
  }
  void TearDown() override {
    regst::s_index_from = saved_from_;
    regst::s_index_chunk = saved_chunk_;
    // This turns off failure injection, in case a failed assertion left it on during the
    // stopped-put loop.
    plat_test_fail_nth(0, 0);
    RepositoryFixture::TearDown();
  }

  // The salt goes into the annotations, so each salt gives a different body and digest. The extra
  // text is added inside the top-level object.
  std::string body(const std::string &salt, const std::string &extra = "") const {
    return R"({"schemaVersion":2,"config":{"mediaType":"application/vnd.oci.empty.v1+json",)"
           R"("digest":")" + cfg_ + R"(","size":2},"layers":[],"annotations":{"s":")" + salt +
           "\"}" + extra + "}";
  }
  // The body is salted by the tag itself, so each tag points at its own manifest. That lets a test
  // delete one tag by digest.
  int tag(const std::string &repo, const std::string &t) const {
    const std::string b = body(t);
    char digest[REG_DIGEST_SIZE];
    return reg_manifest_put(repo.c_str(), t.c_str(), b.data(), b.size(), kOciManifest, digest);
  }

  // Every page of size n, following out_next, as one list of names; each
  // page's bytes are kept in `docs`.
  using page_fn = std::function<std::string(int, const char *, char *)>;
  // The next buffer starts as "untouched", so a page call that never writes it keeps paging until
  // the guard stops it.
  std::vector<std::string> all_pages(int n, const page_fn &page, std::vector<std::string> *docs,
                                     const char *key = "\"") {
    std::vector<std::string> all;
    std::string last;
    // After 1000 pages the loop gives up and reports a failure instead of looping forever.
    for (int guard = 0; guard < 1000; guard++) {
      char next[REG_NEXT_SIZE] = "untouched";
      const std::string doc = page(n, last.empty() ? nullptr : last.c_str(), next);
      // Storing the cursor with each page makes comparisons cover out_next as well as the names.
      docs->push_back(doc + "|" + next);
      for (const std::string &s : names_in(doc, key)) all.push_back(s);
      // An empty cursor marks the last page.
      if (next[0] == '\0') return all;
      last = next;
    }
    ADD_FAILURE() << "paging did not end";
    return all;
  }
  // The tag, catalog and referrer pages share one signature, so all_pages and expect_pages treat
  // them alike.
  page_fn tags_of(const std::string &repo) {
    return [repo](int n, const char *last, char *next) {
      return std::string(or_null(reg_tags_page_json(repo.c_str(), n, last, next, REG_NEXT_SIZE)));
    };
  }
  static std::string catalog_page(int n, const char *last, char *next) {
    return or_null(reg_catalog_page_json(n, last, next, REG_NEXT_SIZE));
  }

  // An empty repo or key is passed to reg_layout_path as null.
  std::string index_dir(reg_place place, const std::string &repo = "",
                        const std::string &key = "") const {
    char rel[REG_PATH_SIZE];
    EXPECT_EQ(reg_layout_path(place, repo.empty() ? nullptr : repo.c_str(),
                              key.empty() ? nullptr : key.c_str(), rel, sizeof rel),
              0);
    return at(rel);
  }
  // With flags 0 the check only reports; REPAIR and BUILD are passed where a test wants changes.
  reg_index_check check(reg_place place, const std::string &repo = "",
                        const std::string &subject = "", int flags = 0) const {
    reg_index_check c;
    EXPECT_EQ(reg_listing_index_check(place, repo.empty() ? nullptr : repo.c_str(),
                                      subject.empty() ? nullptr : subject.c_str(), flags, &c),
              0)
        << last_error();
    return c;
  }
  // Each page size gives the same bytes through the index as the scan
  // gives with the index moved away, and the names `want`.
  void expect_pages(const page_fn &page, const std::string &index,
                    const std::vector<std::string> &want, const char *key = "\"") {
    ASSERT_TRUE(exists(index + "/head")) << "no index was built";
    // The page sizes sit below, at and above the chunk size of 4, and 1000 gives everything on one
    // page.
    for (int n : {1, 2, 3, 4, 5, 7, 1000}) {
      SCOPED_TRACE("page size " + std::to_string(n));
      std::vector<std::string> with, without;
      EXPECT_EQ(all_pages(n, page, &with, key), want);
      // The index is moved aside and the threshold raised, so this pass reads the plain scan and
      // builds no new index.
      ASSERT_EQ(rename(index.c_str(), (index + ".away").c_str()), 0);
      const int from = regst::s_index_from;
      regst::s_index_from = 1 << 30;  // the scan must not build a new one
      EXPECT_EQ(all_pages(n, page, &without, key), want);
      regst::s_index_from = from;
      ASSERT_EQ(rename((index + ".away").c_str(), index.c_str()), 0);
      // Equal bytes, cursors included, prove that the index changes nothing a client can see.
      EXPECT_EQ(with, without);
    }
  }
  // No chunk holds more names than the limit.
  void expect_chunks_bounded(const std::string &index) const {
    for (const std::string &f : list_tree(index)) {
      // Only files starting with 'c' are chunks. Each line holds one name, so counting newlines
      // counts names.
      if (f[0] != 'c') continue;
      const std::string text = read_all(index + "/" + f);
      EXPECT_LE(std::count(text.begin(), text.end(), '\n'), regst::s_index_chunk) << f;
    }
  }

  std::string cfg_;
  int saved_from_ = 0, saved_chunk_ = 0;
};

TEST_F(ListingIndex, TagPagesMatchTheScanAcrossSplitsMergesAndEmptiedChunks) {
  std::set<std::string> tags;
  auto step = [&](const std::string &what) {
    SCOPED_TRACE(what);
    // The first listing builds the index; after that the writers keep it.
    std::vector<std::string> docs;
    // Four names already reach the threshold of 3.
    all_pages(1000, tags_of("app"), &docs);
    expect_pages(tags_of("app"), index_dir(REG_AT_INDEX_TAGS, "app"),
                 std::vector<std::string>(tags.begin(), tags.end()));
    expect_chunks_bounded(index_dir(REG_AT_INDEX_TAGS, "app"));
    const reg_index_check c = check(REG_AT_INDEX_TAGS, "app");
    EXPECT_EQ(c.state, REG_INDEX_SOUND);
    // The check's name count must equal the tags that are really there.
    EXPECT_EQ(c.names, static_cast<int64_t>(tags.size()));
  };
  struct Change {
    const char *what;
    std::vector<std::string> add, untag, remove;
  };
  // After the last change only n5 is left of all the tags.
  const Change changes[] = {
      {"built from four", {"m", "c", "x", "a"}, {}, {}},
      {"a chunk splits", {"b", "d", "e", "f"}, {}, {}},
      {"names at both ends and between", {"0", "zz", "c0", "c-", "c.", "c_", "A"}, {}, {}},
      {"a chunk empties", {}, {"c-", "c.", "c0", "c_", "d"}, {}},
      {"small chunks merge", {}, {"e", "f", "m", "x", "zz"}, {}},
      {"deleted by tag and by digest", {"p", "q"}, {}, {"p", "a", "0"}},
      {"all but one gone, then back", {"n1", "n2", "n3", "n4", "n5"},
       {"A", "b", "c", "q", "n1", "n2", "n3", "n4"}, {}},
  };
  for (const Change &ch : changes) {
    for (const std::string &t : ch.add) {
      ASSERT_EQ(tag("app", t), 0) << last_error();
      tags.insert(t);
    }
    for (const std::string &t : ch.untag) {
      ASSERT_EQ(reg_manifest_untag("app", t.c_str()), 0) << t << ": " << last_error();
      tags.erase(t);
    }
    for (const std::string &t : ch.remove) {
      // "p" is deleted through its tag. The others are deleted by digest, which must also drop
      // their tags from the listing.
      if (t == "p") {
        ASSERT_EQ(reg_manifest_delete("app", "p"), 0) << last_error();
      } else {
        // This matches the digest that tag() stored, because tag() salted the body with t.
        const std::string d = sha256_digest(body(t));
        ASSERT_EQ(reg_manifest_delete_all("app", d.c_str()), 0) << last_error();
      }
      tags.erase(t);
    }
    step(ch.what);
  }
}

TEST_F(ListingIndex, CatalogOrdersTrickyNamesAsTheScanDoes) {
  const std::vector<std::string> first = {"a/b", "a", "a.b", "a-b"};
  const std::vector<std::string> later = {"a/b/c", "a_b", "a0", "ab", "A", "0", "a-b/x", "z/y/x"};
  std::vector<std::string> want;
  for (const std::string &r : first) {
    ASSERT_EQ(tag(r, "v1"), 0) << r << ": " << last_error();
    want.push_back(r);
  }
  std::vector<std::string> docs;
  // The first four names already reach the threshold of 3. The later eight reach the index only
  // through the writers.
  all_pages(1000, catalog_page, &docs);  // builds the index
  for (const std::string &r : later) {
    ASSERT_EQ(tag(r, "v1"), 0) << r << ": " << last_error();
    want.push_back(r);
  }
  std::sort(want.begin(), want.end());  // byte order: "-" < "." < "/" < "0" < "_"
  EXPECT_EQ(want[0], "0");
  expect_pages(catalog_page, index_dir(REG_AT_INDEX_CATALOG), want);
  expect_chunks_bounded(index_dir(REG_AT_INDEX_CATALOG));
  EXPECT_EQ(check(REG_AT_INDEX_CATALOG).state, REG_INDEX_SOUND);

  // The walk from a name enters the catalog there.
  std::vector<std::string> from;
  // Sorted, the names run "a", "a-b", "a-b/x", "a.b", so a walk that begins at "a-b" and stops at
  // the third name sees these three. The walk reports 1 when the callback stops it.
  EXPECT_EQ(reg_catalog_walk_from("a-b", [](const char *name, void *arg) {
              auto *v = static_cast<std::vector<std::string> *>(arg);
              v->push_back(name);
              return v->size() == 3 ? 1 : 0;
            }, &from),
            1);
  EXPECT_EQ(from, (std::vector<std::string>{"a-b", "a-b/x", "a.b"}));
}

// What an index holds is never believed over the store, and what it lacks
// is found by the check and put back by a rebuild.
TEST_F(ListingIndex, TheStoreWinsWhereTheIndexDisagrees) {
  for (const char *t : {"a", "b", "c", "d", "e", "f"}) ASSERT_EQ(tag("app", t), 0);
  std::vector<std::string> docs;
  all_pages(1000, tags_of("app"), &docs);
  const std::string index = index_dir(REG_AT_INDEX_TAGS, "app");
  ASSERT_TRUE(exists(index + "/head"));
  const std::vector<std::string> all = {"a", "b", "c", "d", "e", "f"};

  struct Case {
    const char *what;
    std::function<void()> damage;
    std::vector<std::string> listed;
    int state;  // what the check finds
    int64_t missing, stale;
  };
  // A removed link stays in the index as stale, but the listing skips it. A tag written behind the
  // store's back is missing from the index until a repair. A gone, half-built or broken head or
  // chunk makes the listing fall back to the scan.
  const Case cases[] = {
      {"a link removed behind the store's back",
       [&] { ASSERT_EQ(remove(tag_link("app", "c").c_str()), 0); },
       {"a", "b", "d", "e", "f"}, REG_INDEX_SOUND, 0, 1},
      {"a tag written behind the store's back (listed once the index is rebuilt)",
       [&] { put_tag("app", "bb"); }, all, REG_INDEX_DAMAGED, 1, 0},
      {"the head gone", [&] { ASSERT_EQ(remove((index + "/head").c_str()), 0); }, all,
       REG_INDEX_NONE, 0, 0},
      {"the head half-built", [&] { write_all(index + "/head", "regidx 1 building\nnext 9\n"); },
       all, REG_INDEX_DAMAGED, 0, 0},
      {"a chunk out of order",
       [&] {
         for (const std::string &f : list_tree(index))
           if (f[0] == 'c') write_all(index + "/" + f, "z\na\n");
       },
       all, REG_INDEX_DAMAGED, 0, 0},
      {"a chunk gone",
       [&] {
         for (const std::string &f : list_tree(index))
           if (f[0] == 'c') {
             ASSERT_EQ(remove((index + "/" + f).c_str()), 0);
           }
       },
       all, REG_INDEX_DAMAGED, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an index that has been rebuilt and is sound.
    check(REG_AT_INDEX_TAGS, "app", "", REG_INDEX_BUILD | REG_INDEX_REPAIR);
    ASSERT_EQ(check(REG_AT_INDEX_TAGS, "app").state, REG_INDEX_SOUND);
    c.damage();
    const int from = regst::s_index_from;
    // Raising the threshold keeps the listing from rebuilding the damaged index before the check
    // sees it.
    regst::s_index_from = 1 << 30;  // no listing rebuilds it
    std::vector<std::string> pages;
    EXPECT_EQ(all_pages(2, tags_of("app"), &pages), c.listed);
    regst::s_index_from = from;
    const reg_index_check found = check(REG_AT_INDEX_TAGS, "app");
    EXPECT_EQ(found.state, c.state);
    EXPECT_EQ(found.missing, c.missing);
    EXPECT_EQ(found.stale, c.stale);
    // A check without REPAIR never rebuilds.
    EXPECT_EQ(found.rebuilt, 0);
    if (c.state == REG_INDEX_DAMAGED) {
      const reg_index_check repaired = check(REG_AT_INDEX_TAGS, "app", "", REG_INDEX_REPAIR);
      EXPECT_EQ(repaired.rebuilt, 1);
      EXPECT_EQ(check(REG_AT_INDEX_TAGS, "app").state, REG_INDEX_SOUND);
      pages.clear();
      std::vector<std::string> now = c.listed;
      // "bb" sorts between "b" and "c", so it is third in the list.
      if (c.missing > 0) now.insert(now.begin() + 2, "bb");
      EXPECT_EQ(all_pages(2, tags_of("app"), &pages), now);
    }
    // Back to the six tags for the next case.
    remove(tag_link("app", "bb").c_str());
    put_tag("app", "c");
  }
}

// A put stopped at any step leaves an index that lacks no listed tag: the
// name goes in before the link is published.
TEST_F(ListingIndex, AStoppedPutNeverLeavesAListedTagOutOfTheIndex) {
  for (const char *t : {"a", "b", "c", "d", "e"}) ASSERT_EQ(tag("app", t), 0);
  std::vector<std::string> docs;
  all_pages(1000, tags_of("app"), &docs);
  ASSERT_TRUE(exists(index_dir(REG_AT_INDEX_TAGS, "app") + "/head"));
  bool stored = false;
  // The n-th mutating call fails with EIO. The loop ends at the first n larger than the number of
  // calls the put makes, which is when the put succeeds.
  for (int n = 1; n < 64 && !stored; n++) {
    SCOPED_TRACE("failing mutating call " + std::to_string(n));
    const std::string t = "new" + std::to_string(n);
    plat_test_fail_nth(n, EIO);
    stored = tag("app", t) == 0;
    plat_test_fail_nth(0, 0);
    const reg_index_check c = check(REG_AT_INDEX_TAGS, "app");
    // The index is sound even after a put that failed, so no listed tag is missing from it.
    EXPECT_EQ(c.state, REG_INDEX_SOUND) << "the index lacks " << c.missing;
    // Whatever the step, the listing through the index is the scan's.
    expect_pages(tags_of("app"), index_dir(REG_AT_INDEX_TAGS, "app"), [&] {
      std::vector<std::string> docs2;
      regst::s_index_from = 1 << 30;
      EXPECT_EQ(rename(index_dir(REG_AT_INDEX_TAGS, "app").c_str(), at("away").c_str()), 0);
      std::vector<std::string> got = all_pages(1000, tags_of("app"), &docs2);
      EXPECT_EQ(rename(at("away").c_str(), index_dir(REG_AT_INDEX_TAGS, "app").c_str()), 0);
      // The threshold goes back to the value set in SetUp.
      regst::s_index_from = 3;
      return got;
    }());
  }
  // A put must succeed within 63 steps, or the loop never passed all of them.
  EXPECT_TRUE(stored);
}

TEST_F(ListingIndex, ReferrerPagesMatchTheScan) {
  // Referrers of this subject are recorded even though the subject is never stored.
  const std::string subject = sha256_digest("a subject, never stored");
  const std::string member =
      R"(,"subject":{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" +
      subject + R"(","size":7})";
  std::set<std::string> want;
  auto refer = [&](int i) {
    const std::string b = body("r" + std::to_string(i), member);
    const std::string d = sha256_digest(b);
    char out[REG_ANY_DIGEST_SIZE];
    // Each referrer is put under its own digest as the reference.
    EXPECT_EQ(reg_manifest_put("app", d.c_str(), b.data(), b.size(), kOciManifest, out), 0)
        << last_error();
    EXPECT_EQ(reg_referrer_add("app", d.c_str(), out), 1) << last_error();
    return d;
  };
  for (int i = 0; i < 5; i++) want.insert(refer(i));
  auto page = [&](int n, const char *last, char *next) {
    return std::string(
        or_null(reg_referrers_page_json("app", subject.c_str(), nullptr, n, last, next, REG_NEXT_SIZE)));
  };
  std::vector<std::string> docs;
  // The referrer pages are read by their digest values.
  all_pages(1000, page, &docs, "\"digest\":\"");  // builds the index
  const std::string index = index_dir(REG_AT_INDEX_REFERRERS, "app", subject);
  for (int i = 5; i < 14; i++) want.insert(refer(i));
  int i = 0;
  // In sorted order the loop deletes positions 0, 3, 6, 9 and 12 of the 14 referrers, leaving 9.
  for (auto it = want.begin(); it != want.end(); i++) {
    if (i % 3 != 0) {
      ++it;
      continue;
    }
    ASSERT_EQ(reg_manifest_delete_all("app", it->c_str()), 0) << last_error();
    it = want.erase(it);
  }
  expect_pages(page, index, std::vector<std::string>(want.begin(), want.end()), "\"digest\":\"");
  EXPECT_EQ(check(REG_AT_INDEX_REFERRERS, "app", subject).state, REG_INDEX_SOUND);
}

// Small listings never carry an index; a repository removed outside the
// store leaves the catalog once reg_catalog_index_remove is told.
TEST_F(ListingIndex, IndexesAreMadeOnlyForLargeListingsAndForgetRemovedRepositories) {
  ASSERT_EQ(tag("one", "v1"), 0);
  ASSERT_EQ(tag("two", "v1"), 0);
  std::vector<std::string> docs;
  // Two repositories and one tag are below the threshold of 3, so no index is built.
  all_pages(1000, catalog_page, &docs);
  all_pages(1000, tags_of("one"), &docs);
  EXPECT_FALSE(exists(index_dir(REG_AT_INDEX_CATALOG)));
  EXPECT_FALSE(exists(index_dir(REG_AT_INDEX_TAGS, "one")));
  EXPECT_EQ(reg_catalog_index_remove("one"), 0);  // no index: nothing to do

  for (const char *r : {"three", "four"}) ASSERT_EQ(tag(r, "v1"), 0);
  all_pages(1000, catalog_page, &docs);
  // With four repositories the catalog gets an index.
  ASSERT_TRUE(exists(index_dir(REG_AT_INDEX_CATALOG) + "/head"));
  // The repository is removed outside the store, so the index learns of it only through the next
  // call.
  testsupport::remove_tree(mdir("two"));
  EXPECT_EQ(reg_catalog_index_remove("two"), 0) << last_error();
  EXPECT_EQ(reg_catalog_index_remove("one"), 0);  // still there: it stays
  const reg_index_check c = check(REG_AT_INDEX_CATALOG);
  EXPECT_EQ(c.state, REG_INDEX_SOUND);
  // The three names are one, three and four, and stale 0 shows that two has left the index.
  EXPECT_EQ(c.names, 3);
  EXPECT_EQ(c.stale, 0);
  EXPECT_EQ(reg_catalog_index_remove("a..b"), -1);
  EXPECT_EQ(reg_storage_last_error_class(), REG_ERROR_INVALID);
  reg_index_check out;
  // Blobs are not an indexed place, and a short subject digest is refused.
  EXPECT_EQ(reg_listing_index_check(REG_AT_BLOBS, nullptr, nullptr, 0, &out), -1);
  EXPECT_EQ(reg_listing_index_check(REG_AT_INDEX_REFERRERS, "one", "sha256:12", 0, &out), -1);
}

}  // namespace
