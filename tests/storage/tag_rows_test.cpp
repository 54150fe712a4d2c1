// A window of a repository's tags with their push times: tag links written
// raw with chosen modification times, read back sorted and cut.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform.h"
#include "reg_storage.h"
#include "repository_fixture.h"
#include "support.h"

namespace {

using testsupport::make_dirs;
using testsupport::write_all;

// Nanoseconds per second: plat_set_mtime takes nanoseconds and reg_tag_row reports pushed_ns in
// them, so the tests set and read back whole seconds through this factor.
constexpr int64_t kSecond = 1000000000;

class TagRows : public storagetest::RepositoryFixture {
 protected:
  // Tags of "app" set at the given seconds: a name order that differs from
  // the time order, two tags at the same time, and entries that are no tag.
  void SetUp() override {
    RepositoryFixture::SetUp();
    // Newest first the push order is c 500, sha256-x.sig 400, a 300, d 200, e 200, b 100. The d
    // and e tie is what checks that equal times fall back to name order.
    const std::vector<std::pair<std::string, int64_t>> tags = {
        {"a", 300}, {"b", 100}, {"c", 500}, {"d", 200}, {"e", 200}, {"sha256-x.sig", 400}};
    for (const auto &[tag, secs] : tags) {
      put_tag("app", tag);
      // The time is set only after put_tag has made the link, and it is what the window reports
      // back as pushed_ns.
      ASSERT_EQ(plat_set_mtime(tag_link("app", tag).c_str(), secs * kSecond), 0);
    }
    make_dirs(tags_dir("app") + "/nolink/current");  // no link: no tag
    make_dirs(tags_dir("app") + "/.hidden/current");  // no valid name
    write_all(tags_dir("app") + "/.hidden/current/link", "x");
  }

  struct Window {
    std::vector<std::string> tags;
    std::vector<int64_t> secs;
    int total = -1;
  };
  // out is sized cap + 1, so a cap of 0 still passes a non-null data pointer. count and total
  // start at -1, so a failed call leaves no rows and shows an untouched total.
  Window rows(int order, int offset, int cap, reg_tag_keep keep = nullptr) {
    std::vector<reg_tag_row> out(static_cast<size_t>(cap) + 1);
    int count = -1;
    Window w;
    EXPECT_EQ(reg_tag_rows("app", order, keep, nullptr, offset, out.data(), cap, &count, &w.total),
              0)
        << reg_storage_last_error();
    for (int i = 0; i < count; i++) {
      w.tags.push_back(out[i].tag);
      w.secs.push_back(out[i].pushed_ns / kSecond);
    }
    return w;
  }
};

// Returns nonzero to keep a tag. It drops any name containing ".sig", so of the six tags only
// sha256-x.sig goes.
int no_helpers(const char *tag, void *) { return std::string(tag).find(".sig") == std::string::npos; }

TEST_F(TagRows, SortedByNameOrNewestFirstAndCutToTheWindow) {
  struct Case {
    int order, offset, cap;
    std::vector<std::string> tags;
  };
  // Offset 3 with cap 2 in time order lands on the tied d and e. Offset 6 equals the total, so the
  // window is empty. A cap of 0 asks for no rows, yet every case still expects a total of 6.
  const Case cases[] = {
      {REG_TAG_ORDER_NAME, 0, 10, {"a", "b", "c", "d", "e", "sha256-x.sig"}},
      {REG_TAG_ORDER_NAME, 1, 2, {"b", "c"}},
      {REG_TAG_ORDER_PUSHED, 0, 10, {"c", "sha256-x.sig", "a", "d", "e", "b"}},
      {REG_TAG_ORDER_PUSHED, 3, 2, {"d", "e"}},  // equal times by name
      {REG_TAG_ORDER_PUSHED, 6, 2, {}},
      {REG_TAG_ORDER_NAME, 0, 0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.order << " " << c.offset << " " << c.cap);
    Window w = rows(c.order, c.offset, c.cap);
    EXPECT_EQ(w.tags, c.tags);
    EXPECT_EQ(w.total, 6);
  }
  // With cap 2 the first two rows are c and sha256-x.sig, so their pushed_ns must come back as 500
  // and 400 seconds.
  Window w = rows(REG_TAG_ORDER_PUSHED, 0, 2);
  EXPECT_EQ(w.secs, (std::vector<int64_t>{500, 400}));
}

TEST_F(TagRows, TheFilterDecidesTheTotalToo) {
  // With the filter the total drops to 5: the filter runs before counting as well as before the
  // cut.
  Window w = rows(REG_TAG_ORDER_PUSHED, 0, 10, no_helpers);
  EXPECT_EQ(w.tags, (std::vector<std::string>{"c", "a", "d", "e", "b"}));
  EXPECT_EQ(w.total, 5);
}

TEST_F(TagRows, BadArgumentsAndUnknownRepositories) {
  reg_tag_row out[2];
  int count = 0, total = 0;
  // A valid repository name with no tags is not an error: the call returns 0 with a total of 0.
  EXPECT_EQ(reg_tag_rows("nothere", REG_TAG_ORDER_NAME, nullptr, nullptr, 0, out, 2, &count, &total), 0);
  EXPECT_EQ(total, 0);
  // A name containing ".." is rejected as invalid before any lookup.
  EXPECT_EQ(reg_tag_rows("../x", REG_TAG_ORDER_NAME, nullptr, nullptr, 0, out, 2, &count, &total), -1);
  EXPECT_EQ(reg_storage_last_error_class(), REG_ERROR_INVALID);
  // An unknown order of 7, a negative offset, a null output and a null repository name each fail
  // with -1.
  EXPECT_EQ(reg_tag_rows("app", 7, nullptr, nullptr, 0, out, 2, &count, &total), -1);
  EXPECT_EQ(reg_tag_rows("app", REG_TAG_ORDER_NAME, nullptr, nullptr, -1, out, 2, &count, &total), -1);
  EXPECT_EQ(reg_tag_rows("app", REG_TAG_ORDER_NAME, nullptr, nullptr, 0, nullptr, 2, &count, &total), -1);
  EXPECT_EQ(reg_tag_rows(nullptr, REG_TAG_ORDER_NAME, nullptr, nullptr, 0, out, 2, &count, &total), -1);
}

}  // namespace
