// The rules file: the strict parser (every refusal names its line), the
// patterns, and the protection and retention verdicts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rules.h"

namespace {

// One parser input and its expected result. The error text is compared exactly with what was
// written to err.
struct ParseCase {
  const char *name;
  std::string text;
  std::string error;  // "" when the text is taken
  // These are the rules held after the call. Refusing cases expect 0, so one bad line leaves no
  // rules at all.
  size_t count;
};

std::vector<ParseCase> parse_cases() {
  // every_directive shows that CRLF endings, tabs between fields and a last line without a newline
  // are all accepted. The NUL case passes an explicit length of 27 (13 + 14 bytes) so the byte
  // inside the literal survives.
  return {
      {"empty", "", "", 0},
      {"comments_and_blanks", "# a comment\n\n   \t\n  # indented\n", "", 0},
      {"every_directive",
       "* protect v*\nteam/* keep-last 10\nteam/* keep-within 30d\r\nteam/* keep release-*\n"
       "team/*\tnever-keep\t!pr-*",
       "", 5},
      {"too_few_fields", "# c\n* protect\n", "line 2: expected <repository pattern> <directive> <argument>", 0},
      {"too_many_fields", "* protect v* extra", "line 1: expected <repository pattern> <directive> <argument>", 0},
      {"unknown_directive", "* keep-first 3",
       "line 1: unknown directive: keep-first (protect, keep-last, keep-within, keep, never-keep)", 0},
      {"bad_repository_pattern", "te$m protect v*", "line 1: invalid repository pattern: te$m", 0},
      {"bad_tag_pattern", "* protect v/1", "line 1: invalid tag pattern: v/1", 0},
      {"bare_negation", "* protect !", "line 1: invalid tag pattern: !", 0},
      {"zero_count", "* keep-last 0", "line 1: keep-last needs a count from 1 to 1000000", 0},
      {"signed_count", "* keep-last +3", "line 1: keep-last needs a count from 1 to 1000000", 0},
      {"duration_without_unit", "* keep-within 30",
       "line 1: keep-within needs a duration: digits and s, m, h or d", 0},
      {"duration_too_long", "* keep-within 99999999999d",
       "line 1: keep-within needs a duration: digits and s, m, h or d", 0},
      {"nul_byte", std::string("* protect v*\n* pro\0tect v*\n", 27), "line 2: NUL byte", 0},
      {"long_line", "* protect " + std::string(1100, 'a'), "line 1: longer than 1024 bytes", 0},
      {"one_bad_line_refuses_all", "* protect v*\n* keep-last ten\n",
       "line 2: keep-last needs a count from 1 to 1000000", 0},
  };
}

TEST(RulesParse, TakesOrRefusesWholeNamingTheLine) {
  for (const ParseCase &c : parse_cases()) {
    oci_rules rules;
    char err[OCI_RULES_ERROR_SIZE];
    // Text and size are passed separately, so embedded NUL bytes reach the parser instead of
    // ending the string.
    const int rc = oci_rules_parse(c.text.data(), c.text.size(), &rules, err, sizeof err);
    EXPECT_EQ(rc, c.error.empty() ? 0 : -1) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(std::string(err), c.error) << c.name;
    }
    EXPECT_EQ(rules.count, c.count) << c.name;
  }
}

TEST(RulesParse, RefusesMoreThanTheMostRules) {
  std::string text;
  // The loop writes OCI_RULES_MAX + 1 rules. The expected message assumes that limit is 256, so
  // rule 257 is the first one refused.
  for (int i = 0; i <= OCI_RULES_MAX; i++) text += "* keep v" + std::to_string(i) + "\n";
  // Static storage keeps a structure sized for the full rule count off the test's stack.
  static oci_rules rules;
  char err[OCI_RULES_ERROR_SIZE];
  EXPECT_EQ(oci_rules_parse(text.data(), text.size(), &rules, err, sizeof err), -1);
  EXPECT_EQ(std::string(err), "line 257: more than 256 rules");
}

// '*' matches any run, including an empty one and one containing '/', and the whole string must
// match: a*b takes ab but not abc.
TEST(RulesMatch, StarIsAnyRunOfCharacters) {
  struct {
    const char *pattern, *s;
    int want;
  } rows[] = {{"*", "", 1},          {"*", "team/app", 1},     {"team/*", "team/a/b", 1},
              {"team/*", "team", 0}, {"v*", "v1.2", 1},        {"v*", "latest", 0},
              {"*-rc*", "1.0-rc2", 1}, {"a*b*c", "aXbYbc", 1}, {"a*b", "ab", 1},
              {"a*b", "abc", 0},     {"exact", "exact", 1},    {"exact", "exactly", 0}};
  for (const auto &r : rows) EXPECT_EQ(oci_rules_match(r.pattern, r.s), r.want) << r.pattern << " " << r.s;
}

oci_rules parsed(const std::string &text) {
  oci_rules rules;
  char err[OCI_RULES_ERROR_SIZE];
  // Streams err into the failure message when a rule text meant to be valid is refused.
  EXPECT_EQ(oci_rules_parse(text.data(), text.size(), &rules, err, sizeof err), 0) << err;
  return rules;
}

TEST(RulesProtect, NamesTheRuleThatProtects) {
  const oci_rules rules = parsed("team/* protect v*\n\napp protect !latest\n");
  char why[256];
  EXPECT_EQ(oci_rules_protected(&rules, "team/a", "v1", why, sizeof why), 1);
  EXPECT_STREQ(why, "rule line 1: team/* protect v*");
  EXPECT_EQ(oci_rules_protected(&rules, "team/a", "latest", why, sizeof why), 0);
  EXPECT_EQ(oci_rules_protected(&rules, "other", "v1", why, sizeof why), 0);
  EXPECT_EQ(oci_rules_protected(&rules, "app", "dev", why, sizeof why), 1);
  EXPECT_STREQ(why, "rule line 3: app protect !latest");
  EXPECT_EQ(oci_rules_protected(&rules, "app", "latest", why, sizeof why), 0);
}

// The retention verdict over one repository's tags, set at the times given
// (seconds before `now`).
struct RetainCase {
  const char *name;
  const char *rules;
  std::vector<std::pair<std::string, int64_t>> tags;  // tag, age in seconds
  std::string kept;                                   // the kept tags, by name, space-separated
};

std::vector<RetainCase> retain_cases() {
  // Tag a is the oldest at 50 seconds and e the newest at 10, so keep-last 2 keeps d and e.
  const std::vector<std::pair<std::string, int64_t>> five = {
      {"a", 50}, {"b", 40}, {"c", 30}, {"d", 20}, {"e", 10}};
  // Rules only apply to the repository they match, and with no retention rule every tag except
  // never-keep ones is kept. Keep rules combine as a union and the largest keep-last wins.
  // never-keep removes a tag before ranking, so keep-last 2 without e keeps c and d, and
  // protection overrides never-keep. Equal times fall back to names, keeping x over y.
  return {
      {"no_retention_keeps_all", "* protect x\n", five, "a b c d e"},
      {"other_repository", "other keep-last 1\n", five, "a b c d e"},
      {"keep_last_two", "app keep-last 2\n", five, "d e"},
      {"largest_keep_last_wins", "app keep-last 1\n* keep-last 3\n", five, "c d e"},
      {"keep_within", "app keep-within 25s\n", five, "d e"},
      {"keep_pattern", "app keep a\n", five, "a"},
      {"keep_last_or_pattern", "app keep-last 1\napp keep a\n", five, "a e"},
      {"never_keep_only", "app never-keep c\n", five, "a b d e"},
      {"never_keep_beats_keep_last", "app keep-last 5\napp never-keep e\n", five, "a b c d"},
      {"never_keep_leaves_its_rank", "app keep-last 2\napp never-keep e\n", five, "c d"},
      {"protected_always_kept", "app keep-last 1\napp protect a\napp never-keep a\n", five, "a e"},
      {"equal_times_by_name", "app keep-last 1\n", {{"y", 5}, {"x", 5}}, "x"},
      {"negated_keep", "app keep !e\n", five, "a b c d"},
  };
}

TEST(RulesRetain, KeepsWhatTheRulesSay) {
  // Times are in nanoseconds: now is 1,000,000 seconds, and a tag aged 50 seconds is set at now
  // minus 50e9.
  constexpr int64_t kSecond = 1000000000;
  const int64_t now = 1000000 * kSecond;
  for (const RetainCase &c : retain_cases()) {
    const oci_rules rules = parsed(c.rules);
    std::vector<const char *> names;
    std::vector<int64_t> times;
    for (const auto &[t, age] : c.tags) {
      names.push_back(t.c_str());
      times.push_back(now - age * kSecond);
    }
    // Prefilled with 9, so each slot must be written as 0 or 1 by oci_rules_retain.
    std::vector<unsigned char> keep(c.tags.size(), 9);
    // Every case asks about the repository app, so rules naming other do not apply.
    oci_rules_retain(&rules, "app", names.data(), times.data(), names.size(), now, keep.data());
    std::vector<std::string> kept;
    for (size_t i = 0; i < keep.size(); i++) {
      EXPECT_LE(keep[i], 1) << c.name;
      if (keep[i] == 1) kept.push_back(c.tags[i].first);
    }
    // Sorted by name so the verdict can be compared as one string, whatever order the tags were
    // given in.
    std::sort(kept.begin(), kept.end());
    std::string got;
    for (const std::string &k : kept) got += (got.empty() ? "" : " ") + k;
    EXPECT_EQ(got, c.kept) << c.name;
  }
}

// Tags set within one second keep the order they were set in.
TEST(RulesRetain, OrdersTagsSetWithinOneSecond) {
  const oci_rules rules = parsed("app keep-last 1\n");
  const char *tags[] = {"b", "a"};
  const int64_t base = int64_t{1700000000} * 1000000000;
  // Both times fall in the same second; a is set a millisecond after b, so a is the newer tag and
  // keep-last 1 keeps only it.
  const int64_t times[] = {base + 1000000, base + 2000000};  // b, then a a millisecond later
  unsigned char keep[2];
  oci_rules_retain(&rules, "app", tags, times, 2, base + 5000000, keep);
  EXPECT_EQ(keep[0], 0);
  EXPECT_EQ(keep[1], 1);
}

}  // namespace
