// Permissions: the file's parser, the decision for a user, action and
// repository, and the request-level check with its 401, 403 and 500 replies.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access.h"
#include "support.h"

namespace {

using testsupport::run_in_child;
using testsupport::TempDir;
using testsupport::write_all;

// Short names for the three action codes, so each row of the case tables below fits on one line.
constexpr int PULL = OCI_ACCESS_PULL;
constexpr int PUSH = OCI_ACCESS_PUSH;
constexpr int DEL = OCI_ACCESS_DELETE;

// The rules most cases below are decided by: everyone owns their own
// namespace, a team with a maintainer, a public library, an admin.
const char kRules[] =
    "# pattern       pull        push        delete\n"
    "$user/*         $user       $user       $user\n"
    "\n"
    "team/*          alice,bob   alice,bob   alice\r\n"
    "   library/*    *           admin       -\n"
    "*               admin       admin       admin\n"
    "pre*fix/x       carol       -           -\n";

// Passes the string's full length to the parser instead of a C string. Text holding an embedded
// NUL, as one refusal case below does, therefore reaches the parser whole and is not cut at the
// NUL.
int parse(const std::string &text) { return oci_access_parse(text.data(), text.size()); }

TEST(OciAccessParse, RefusesMalformedLinesNamingTheLine) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"a/* x x\n", "line 1: fewer than 4 fields"},
      {"# ok\n\na/* x x x x\n", "line 3: more than 4 fields"},
      {"a/* x x x # no trailing comments\n", "line 1: more than 4 fields"},
      {"a/* x,,y x x\n", "line 1: empty name in a list"},
      {"a/* x, x x\n", "line 1: empty name in a list"},
      {"a/* x x ,x\n", "line 1: empty name in a list"},
      {"a/* $user x x\n", "line 1: \"$user\" in a list needs \"$user\" in the pattern"},
      {"$usr/* x x x\n", "line 1: \"$\" in a pattern must begin \"$user\""},
      {"$/* x x x\n", "line 1: \"$\" in a pattern must begin \"$user\""},
      {"a?b x x x\n", "line 1: pattern holds a character"},
      {"a/* x:y x x\n", "line 1: a list is \"-\", \"*\" or user names"},
      {"a/* -,x x x\n", "line 1: a list is \"-\", \"*\" or user names"},
      {"a/* x :anonymous x\n", "line 1: \":anonymous\" may only pull"},
      {"a/* x x x,:anonymous\n", "line 1: \":anonymous\" may only pull"},
      {"$user/* :anonymous x x\n", "line 1: \":anonymous\" cannot be given a \"$user\" pattern"},
      {"a/* anonymous: x x\n", "line 1: a list is \"-\", \"*\" or user names"},
      {"a/* x x x\nb/*\tx\tx\n", "line 2: fewer than 4 fields"},
      {"ok/* a a a\n" + std::string(1100, 'x') + " a a a\n", "line 2: line longer than 1023 bytes"},
      {std::string("a/* x\0 x x\n", 11), "line 1: line holds a NUL byte"},
      {"a/* x x x\n" + std::string(300, 'y') + " a a a\n", "line 2: pattern longer than 255"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(parse(c.text), -1);
    // rfind(prefix, 0) == 0 is a starts-with test, so the message may carry more detail after the
    // expected text. The full message is printed if the check fails.
    EXPECT_EQ(std::string(oci_access_error()).rfind(c.error, 0), 0u) << oci_access_error();
    // Nothing of a refused file is kept: every decision denies.
    EXPECT_EQ(oci_access_allowed("x", PULL, "a/b", OCI_ACCESS_REPO), 0);
    EXPECT_EQ(oci_access_allowed("a", PULL, "a/b", OCI_ACCESS_REPO), 0);
  }
}

TEST(OciAccessParse, RefusesMoreRulesThanTheTableHolds) {
  std::string text;
  for (int i = 0; i < OCI_ACCESS_MAX_RULES; i++) text += "r" + std::to_string(i) + "/* a a a\n";
  EXPECT_EQ(parse(text), 0) << oci_access_error();
  // With a limit of 256, r255 is the last rule, so this shows the final slot is really matched and
  // not only counted.
  EXPECT_EQ(oci_access_allowed("a", PUSH, "r255/x", OCI_ACCESS_REPO), 1);
  text += "\n# comments and blank lines do not count\n";
  EXPECT_EQ(parse(text), 0);
  text += "last/* a a a\n";
  EXPECT_EQ(parse(text), -1);
  EXPECT_STREQ(oci_access_error(), "line 259: more than 256 rules");
}

TEST(OciAccessParse, AcceptsCommentsBlankLinesTabsAndAFileWithoutFinalNewline) {
  // An empty text is a valid file with no rules, and it clears the error message to the empty
  // string.
  EXPECT_EQ(parse(""), 0);
  EXPECT_STREQ(oci_access_error(), "");
  EXPECT_EQ(oci_access_allowed("a", PULL, "a/b", OCI_ACCESS_REPO), 0);  // no rules, no grants
  EXPECT_EQ(parse("  # only a comment\n\n\t\n"), 0);
  // A leading tab, mixed tab-and-space separators and a missing final newline all parse. "-"
  // grants nobody, so below user a may pull but not push.
  EXPECT_EQ(parse("\ta/*\t a \t-\t-"), 0) << oci_access_error();
  EXPECT_EQ(oci_access_allowed("a", PULL, "a/b", OCI_ACCESS_REPO), 1);
  EXPECT_EQ(oci_access_allowed("a", PUSH, "a/b", OCI_ACCESS_REPO), 0);
}

TEST(OciAccessAllowed, DecidesByUserActionAndRepository) {
  // Every row below is decided against kRules. A failed parse stops the test before any row runs.
  ASSERT_EQ(parse(kRules), 0) << oci_access_error();
  struct Case {
    const char *user;
    int action;
    const char *repo;
    int scope;
    int allowed;
  } cases[] = {
      // Own namespace: everything, at any depth; not the bare name itself.
      {"alice", PULL, "alice/app", OCI_ACCESS_REPO, 1},
      {"alice", PUSH, "alice/a/b/c", OCI_ACCESS_REPO, 1},
      {"alice", DEL, "alice/app", OCI_ACCESS_REPO, 1},
      {"alice", PUSH, "alice", OCI_ACCESS_REPO, 0},
      // Someone else's namespace, or one that only begins the same.
      {"bob", PULL, "alice/app", OCI_ACCESS_REPO, 0},
      {"bob", PUSH, "alice/app", OCI_ACCESS_REPO, 0},
      {"alic", PUSH, "alice/app", OCI_ACCESS_REPO, 0},
      {"alice", PUSH, "alice2/app", OCI_ACCESS_REPO, 0},
      // The team line: push for both, delete for alice only.
      {"bob", PUSH, "team/app", OCI_ACCESS_REPO, 1},
      {"bob", DEL, "team/app", OCI_ACCESS_REPO, 0},
      {"alice", DEL, "team/app", OCI_ACCESS_REPO, 1},
      {"carol", PULL, "team/app", OCI_ACCESS_REPO, 0},
      {"bo", PULL, "team/app", OCI_ACCESS_REPO, 0},
      // The library: everyone pulls, only admin pushes, nobody but the
      // admin line deletes.
      {"carol", PULL, "library/base", OCI_ACCESS_REPO, 1},
      {"carol", PUSH, "library/base", OCI_ACCESS_REPO, 0},
      {"bob", DEL, "library/base", OCI_ACCESS_REPO, 0},
      {"admin", DEL, "library/base", OCI_ACCESS_REPO, 1},
      // The admin line covers every repository.
      {"admin", PUSH, "alice/app", OCI_ACCESS_REPO, 1},
      {"admin", DEL, "x", OCI_ACCESS_REPO, 1},
      // A "*" inside a pattern spans any run of characters.
      {"carol", PULL, "prefix/x", OCI_ACCESS_REPO, 1},
      {"carol", PULL, "pre/a/b/fix/x", OCI_ACCESS_REPO, 1},
      {"carol", PULL, "prefix/xy", OCI_ACCESS_REPO, 0},
      {"carol", PUSH, "prefix/x", OCI_ACCESS_REPO, 0},
      // Shared content (blobs) is deleted only by a "*" line's delete list.
      {"alice", DEL, "alice/app", OCI_ACCESS_SHARED, 0},
      {"admin", DEL, "alice/app", OCI_ACCESS_SHARED, 1},
      // A user's name is compared as it is, never as a pattern: a user
      // called "*" owns nothing but the namespace "*" cannot be.
      {"*", PUSH, "alice/app", OCI_ACCESS_REPO, 0},
      {"a*", PUSH, "alice/app", OCI_ACCESS_REPO, 0},
      // No user, an unknown action.
      {"", PULL, "library/base", OCI_ACCESS_REPO, 0},
      {"alice", 7, "alice/app", OCI_ACCESS_REPO, 0},
  };
  // The trace joins all four inputs, so a failing row can be told apart in the output.
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + std::to_string(c.action) + " " + c.repo + " " +
                 std::to_string(c.scope));
    EXPECT_EQ(oci_access_allowed(c.user, c.action, c.repo, c.scope), c.allowed);
  }
}

TEST(OciAccessAllowed, StarsMatchWithoutBlowingUp) {
  // A pattern of many stars against a long name that almost matches: the
  // matcher must answer at once, not try every split.
  std::string pattern;
  // Worked numbers: the pattern needs at least sixty a's followed by a b. 250 a's with no b cannot
  // match, while 120 a's then b can. A matcher that retries every way of splitting the name among
  // the stars would take an enormous time on the first name.
  for (int i = 0; i < 60; i++) pattern += "*a";
  pattern += "*b";
  ASSERT_EQ(parse(pattern + " u u u\n"), 0) << oci_access_error();
  EXPECT_EQ(oci_access_allowed("u", PULL, std::string(250, 'a').c_str(), OCI_ACCESS_REPO), 0);
  EXPECT_EQ(oci_access_allowed("u", PULL, (std::string(120, 'a') + "b").c_str(), OCI_ACCESS_REPO),
            1);
}

// The good file is loaded first on purpose. The denials after each failed load then show that a
// failure also drops rules that were loaded before it.
TEST(OciAccessLoad, AnUnreadableOrMissingFileDeniesEverything) {
  TempDir dir;
  const std::string good = dir.sub("permissions");
  write_all(good, "* u u u\n");
  ASSERT_EQ(oci_access_load(good.c_str()), 0) << oci_access_error();
  EXPECT_EQ(oci_access_allowed("u", PUSH, "a", OCI_ACCESS_REPO), 1);

  // A directory opens but cannot be read; the tests may run as root, for
  // whom a file without read permission still opens.
  EXPECT_EQ(oci_access_load(dir.path().c_str()), -1);
  EXPECT_EQ(std::string(oci_access_error()).rfind("cannot read ", 0), 0u) << oci_access_error();
  EXPECT_EQ(oci_access_allowed("u", PUSH, "a", OCI_ACCESS_REPO), 0);

  ASSERT_EQ(oci_access_load(good.c_str()), 0);
  EXPECT_EQ(oci_access_load(dir.sub("missing").c_str()), -1);
  // For a missing file the whole message is "cannot open " plus the path. The directory case above
  // is checked only by its prefix, "cannot read ".
  EXPECT_EQ(std::string(oci_access_error()), "cannot open " + dir.sub("missing"));
  EXPECT_EQ(oci_access_allowed("u", PUSH, "a", OCI_ACCESS_REPO), 0);
}

TEST(OciAccessAction, MapsMethodsToActions) {
  EXPECT_EQ(oci_access_action("GET"), PULL);
  EXPECT_EQ(oci_access_action("HEAD"), PULL);
  EXPECT_EQ(oci_access_action("POST"), PUSH);
  EXPECT_EQ(oci_access_action("PATCH"), PUSH);
  EXPECT_EQ(oci_access_action("PUT"), PUSH);
  EXPECT_EQ(oci_access_action("DELETE"), DEL);
  // Anything else is taken as the write it may be.
  EXPECT_EQ(oci_access_action("PROPFIND"), PUSH);
  // An empty method and a null pointer are both accepted and, like unknown methods, count as push.
  EXPECT_EQ(oci_access_action(""), PUSH);
  EXPECT_EQ(oci_access_action(nullptr), PUSH);
}

TEST(OciAccessAllowed, AnonymousLinesOpenPullsToRequestsWithoutAUserAndToEveryUser) {
  ASSERT_EQ(parse("public/*   :anonymous        admin  admin\n"
                  "mixed/*    carol,:anonymous  carol  -\n"
                  "$user/*    $user             $user  $user\n"
                  "*          admin             admin  admin\n"
                  "stars/*    *                 -      -\n"),
            0)
      << oci_access_error();
  struct Case {
    const char *user;
    int action;
    const char *repo;
    int allowed;
  } cases[] = {
      {"", PULL, "public/app", 1},
      {"", PULL, "mixed/app", 1},
      {"", PUSH, "public/app", 0},
      {"", DEL, "public/app", 0},
      // Neither "*" (every user), a user's name nor a "$user" pattern
      // reaches a request without a user.
      {"", PULL, "stars/app", 0},
      {"", PULL, "admin/app", 0},
      {"", PULL, "private/app", 0},
      // A user gets what requests without one get, plus their own.
      {"carol", PULL, "public/app", 1},
      {"carol", PUSH, "public/app", 0},
      {"carol", PUSH, "mixed/app", 1},
      {"carol", PULL, "private/app", 0},
      {"carol", PULL, "carol/app", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("'") + c.user + "' " + std::to_string(c.action) + " " + c.repo);
    EXPECT_EQ(oci_access_allowed(c.user, c.action, c.repo, OCI_ACCESS_REPO), c.allowed);
  }
  // Pulling everything takes a "*" line naming the user or every user.
  EXPECT_EQ(oci_access_pulls_everything("admin"), 1);
  EXPECT_EQ(oci_access_pulls_everything("carol"), 0);
  EXPECT_EQ(oci_access_pulls_everything(""), 0);
  // A "*" pattern line that grants pull only to ":anonymous" lets a request without a user pull
  // any repository. It still does not make carol count as pulling everything.
  ASSERT_EQ(parse("* :anonymous - -\n"), 0);
  EXPECT_EQ(oci_access_allowed("", PULL, "any/thing", OCI_ACCESS_REPO), 1);
  EXPECT_EQ(oci_access_pulls_everything("carol"), 0);
  // "*" in the pull list of a "*" line names every user, so carol now counts.
  ASSERT_EQ(parse("* * - -\n"), 0);
  EXPECT_EQ(oci_access_pulls_everything("carol"), 1);
}

// The status line of the reply oci_access_require wrote, or "allowed" when
// it returned.
std::string require_in_child(const std::map<std::string, std::string> &env, const char *repo,
                             int scope = OCI_ACCESS_REPO, std::string *out = nullptr) {
  // run_in_child runs the lambda in a child process with the given environment and captures its
  // standard output. If oci_access_require returns without writing anything, the output is exactly
  // "allowed".
  auto r = run_in_child(
      [repo, scope] {
        oci_access_require(repo, scope);
        printf("allowed");
      },
      env);
  if (out != nullptr) *out = r.out;
  if (r.out == "allowed") return r.out;
  // Keeps only the status line, up to the first CRLF. If there is no CRLF, find gives npos and
  // substr keeps the whole output.
  return r.out.substr(0, r.out.find("\r\n"));
}

TEST(OciAccessRequire, AnswersByTheServersSettings) {
  TempDir dir;
  const std::string perms = dir.sub("permissions");
  write_all(perms, "$user/* $user $user -\n");
  const std::string broken = dir.sub("broken");
  write_all(broken, "a/* x x x\nb/* y\n");
  const std::string open = dir.sub("open");
  write_all(open, "$user/* $user $user -\npub/* :anonymous - -\n");
  struct Case {
    const char *what;
    std::map<std::string, std::string> env;
    const char *repo;
    // Either "allowed" or the status line of the reply.
    const char *expect;
  } cases[] = {
      {"a local run allows everything",
       {{"REQUEST_METHOD", "DELETE"}}, "x/y", "allowed"},
      {"users without a permissions file: any user, anything",
       {{"REGISTRY_USERS", "1"}, {"REMOTE_USER", "u"}, {"REQUEST_METHOD", "DELETE"}}, "x/y",
       "allowed"},
      {"users, no user given",
       {{"REGISTRY_USERS", "1"}, {"REQUEST_METHOD", "GET"}}, "x/y", "Status: 401"},
      {"anonymous pull lets a pull through",
       {{"REGISTRY_USERS", "1"}, {"REGISTRY_ANONYMOUS_PULL", "1"}, {"REQUEST_METHOD", "HEAD"}},
       "x/y", "allowed"},
      {"anonymous pull never lets a push through",
       {{"REGISTRY_USERS", "1"}, {"REGISTRY_ANONYMOUS_PULL", "1"}, {"REQUEST_METHOD", "PUT"}},
       "x/y", "Status: 401"},
      {"inside the user's namespace",
       {{"REGISTRY_USERS", "1"}, {"REGISTRY_PERMISSIONS_FILE", perms}, {"REMOTE_USER", "u"},
        {"REQUEST_METHOD", "PATCH"}},
       "u/app", "allowed"},
      {"outside it",
       {{"REGISTRY_USERS", "1"}, {"REGISTRY_PERMISSIONS_FILE", perms}, {"REMOTE_USER", "u"},
        {"REQUEST_METHOD", "POST"}},
       "v/app", "Status: 403"},
      {"delete is its own permission",
       {{"REGISTRY_USERS", "1"}, {"REGISTRY_PERMISSIONS_FILE", perms}, {"REMOTE_USER", "u"},
        {"REQUEST_METHOD", "DELETE"}},
       "u/app", "Status: 403"},
      {"a permissions file without users denies the anonymous",
       {{"REGISTRY_PERMISSIONS_FILE", perms}, {"REQUEST_METHOD", "GET"}}, "u/app", "Status: 403"},
      {"a broken file refuses everything",
       {{"REGISTRY_USERS", "1"}, {"REGISTRY_PERMISSIONS_FILE", broken}, {"REMOTE_USER", "u"},
        {"REQUEST_METHOD", "GET"}},
       "a/b", "Status: 500"},
      {"anonymous pull lets a user with rules of their own pull anywhere too",
       {{"REGISTRY_USERS", "1"}, {"REGISTRY_ANONYMOUS_PULL", "1"},
        {"REGISTRY_PERMISSIONS_FILE", perms}, {"REMOTE_USER", "u"}, {"REQUEST_METHOD", "GET"}},
       "v/app", "allowed"},
      {"but pushes still by the rules",
       {{"REGISTRY_USERS", "1"}, {"REGISTRY_ANONYMOUS_PULL", "1"},
        {"REGISTRY_PERMISSIONS_FILE", perms}, {"REMOTE_USER", "u"}, {"REQUEST_METHOD", "PUT"}},
       "v/app", "Status: 403"},
      {"an open repository, no user",
       {{"REGISTRY_USERS", "1"}, {"REGISTRY_PERMISSIONS_FILE", open}, {"REQUEST_METHOD", "GET"}},
       "pub/app", "allowed"},
      {"a closed repository, no user: asked for one",
       {{"REGISTRY_USERS", "1"}, {"REGISTRY_PERMISSIONS_FILE", open}, {"REQUEST_METHOD", "GET"}},
       "u/app", "Status: 401"},
      {"a push to an open repository, no user",
       {{"REGISTRY_USERS", "1"}, {"REGISTRY_PERMISSIONS_FILE", open}, {"REQUEST_METHOD", "PUT"}},
       "pub/app", "Status: 401"},
      {"a user without rules of their own pulls what is open",
       {{"REGISTRY_USERS", "1"}, {"REGISTRY_PERMISSIONS_FILE", open}, {"REMOTE_USER", "w"},
        {"REQUEST_METHOD", "HEAD"}},
       "pub/app", "allowed"},
      {"and nothing else",
       {{"REGISTRY_USERS", "1"}, {"REGISTRY_PERMISSIONS_FILE", open}, {"REMOTE_USER", "w"},
        {"REQUEST_METHOD", "HEAD"}},
       "u/app", "Status: 403"},
      {"a broken file refuses an anonymous pull too",
       {{"REGISTRY_USERS", "1"}, {"REGISTRY_ANONYMOUS_PULL", "1"},
        {"REGISTRY_PERMISSIONS_FILE", broken}, {"REQUEST_METHOD", "GET"}},
       "a/b", "Status: 500"},
      {"a missing file refuses everything",
       {{"REGISTRY_USERS", "1"}, {"REGISTRY_PERMISSIONS_FILE", dir.sub("none")},
        {"REMOTE_USER", "u"}, {"REQUEST_METHOD", "GET"}},
       "u/app", "Status: 500"},
  };
  // Across the rows: with no REGISTRY_USERS and no file, everything passes. With REGISTRY_USERS
  // and no file, any named user passes and a request without a user gets 401. A broken or missing
  // file gives 500, even under REGISTRY_ANONYMOUS_PULL. A file without REGISTRY_USERS answers an
  // unnamed request with 403, not 401.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(require_in_child(c.env, c.repo), c.expect);
  }
}

TEST(OciAccessRequire, RefusalsCarryTheRegistrysErrorBody) {
  TempDir dir;
  const std::string broken = dir.sub("broken");
  write_all(broken, "ok/* a a a\nb/* y\n");
  std::string out;
  // POST with REGISTRY_USERS set but no REMOTE_USER: the 401 reply must carry the Basic challenge,
  // the API version header and an UNAUTHORIZED JSON error.
  require_in_child({{"REGISTRY_USERS", "1"}, {"REQUEST_METHOD", "POST"}}, "a/b", OCI_ACCESS_REPO,
                   &out);
  EXPECT_NE(out.find("\r\nWWW-Authenticate: Basic realm=\"registry\""), std::string::npos) << out;
  EXPECT_NE(out.find("\r\nDocker-Distribution-API-Version: registry/2.0\r\n"), std::string::npos);
  EXPECT_NE(out.find("{\"errors\":[{\"code\":\"UNAUTHORIZED\",\"message\":"), std::string::npos);

  require_in_child({{"REGISTRY_USERS", "1"}, {"REGISTRY_PERMISSIONS_FILE", broken},
                    {"REMOTE_USER", "u"}, {"REQUEST_METHOD", "GET"}},
                   "a/b", OCI_ACCESS_REPO, &out);
  EXPECT_NE(out.find("{\"errors\":[{\"code\":\"DENIED\",\"message\":\"permissions file refused: "
                     "line 2: fewer than 4 fields"),
            std::string::npos)
      << out;

  // Deleting a shared blob needs the "*" line's delete.
  const std::string perms = dir.sub("permissions");
  // The "$user" line lets u delete in u's own namespace at repository scope. At shared scope only
  // the "*" line's delete list counts, and it names only root.
  write_all(perms, "$user/* $user $user $user\n* - - root\n");
  std::map<std::string, std::string> env = {{"REGISTRY_USERS", "1"},
                                            {"REGISTRY_PERMISSIONS_FILE", perms},
                                            {"REQUEST_METHOD", "DELETE"}};
  env["REMOTE_USER"] = "u";
  EXPECT_EQ(require_in_child(env, "u/app", OCI_ACCESS_REPO), "allowed");
  EXPECT_EQ(require_in_child(env, "u/app", OCI_ACCESS_SHARED), "Status: 403");
  env["REMOTE_USER"] = "root";
  EXPECT_EQ(require_in_child(env, "u/app", OCI_ACCESS_SHARED), "allowed");
}

// The second rule line lets only admin pull everything. REGISTRY_METRICS_USERS names further users
// by whole name.
TEST(OciAccessRequireFigures, OnlyForWhoMayPullEverythingOrIsNamed) {
  TempDir dir;
  const std::string perms = dir.sub("permissions");
  write_all(perms, "$user/* $user $user -\n* admin - -\npub/* :anonymous - -\n");
  const std::string everyone = dir.sub("everyone");
  write_all(everyone, "* * - -\n");
  const std::map<std::string, std::string> users = {{"REGISTRY_USERS", "1"},
                                                    {"REQUEST_METHOD", "GET"}};
  struct Case {
    const char *what;
    std::map<std::string, std::string> env;
    const char *expect;
  } cases[] = {
      {"no users: open", {{"REQUEST_METHOD", "GET"}}, "allowed"},
      {"users, no permissions file: any user", {{"REMOTE_USER", "u"}}, "allowed"},
      {"users, no user", {}, "Status: 401"},
      {"a user with rules of their own only",
       {{"REMOTE_USER", "u"}, {"REGISTRY_PERMISSIONS_FILE", perms}}, "Status: 403"},
      {"under anonymous pulls too",
       {{"REMOTE_USER", "u"}, {"REGISTRY_PERMISSIONS_FILE", perms},
        {"REGISTRY_ANONYMOUS_PULL", "1"}},
       "Status: 403"},
      {"the user a \"*\" line lets pull",
       {{"REMOTE_USER", "admin"}, {"REGISTRY_PERMISSIONS_FILE", perms}}, "allowed"},
      {"every user by a \"*\" line's \"*\"",
       {{"REMOTE_USER", "u"}, {"REGISTRY_PERMISSIONS_FILE", everyone}}, "allowed"},
      {"a user the setting names",
       {{"REMOTE_USER", "scraper"}, {"REGISTRY_PERMISSIONS_FILE", perms},
        {"REGISTRY_METRICS_USERS", "x,scraper"}},
       "allowed"},
      {"a user whose name only begins a named one",
       {{"REMOTE_USER", "scrap"}, {"REGISTRY_PERMISSIONS_FILE", perms},
        {"REGISTRY_METRICS_USERS", "x,scraper"}},
       "Status: 403"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string> env = c.env;
    // Every row that does not set REQUEST_METHOD gets REGISTRY_USERS=1 and GET added, and insert
    // keeps any key the row already set. The "no users: open" row sets REQUEST_METHOD itself, so
    // it runs without REGISTRY_USERS.
    if (env.count("REQUEST_METHOD") == 0) env.insert(users.begin(), users.end());
    auto r = run_in_child(
        [] {
          oci_access_require_figures();
          printf("allowed");
        },
        env);
    // The same cut as in require_in_child: "allowed", or the status line alone.
    EXPECT_EQ(r.out == "allowed" ? r.out : r.out.substr(0, r.out.find("\r\n")), c.expect);
  }
}

}  // namespace
