// The built v2_catalog program run as a CGI process: one table of requests,
// each checked by its exact reply bytes.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using eptest::Case;
using eptest::error_reply;
using eptest::page_reply;
using eptest::reply;
using eptest::Request;
using eptest::Seed;

std::vector<Case> cases() {
  Seed repos;
  // Each repository is marked by an empty file below its own _manifests directory; team/app/debug
  // sits inside team/app, yet both must be listed.
  for (const char *r : {"library/ubuntu", "team/app", "team/app/debug", "solo"})
    repos.files.push_back({std::string("repositories/") + r + "/_manifests/x", ""});
  // team/notes holds a file but no _manifests directory, so no expected listing names it.
  repos.files.push_back({"repositories/team/notes/readme", ""});  // no _manifests
  // Every case below requests this same path and varies only the query and method.
  const std::string p = "/v2/_catalog";
  // The reply shared by every case whose n is not a number.
  const std::string bad_n = error_reply(400, "UNSUPPORTED", "invalid page size n");

  // clang-format off
  return {
    {"lists_every_repository_by_its_full_name", repos, {.path = p},
     page_reply(R"({"repositories":["library/ubuntu","solo","team/app","team/app/debug"]})")},
    {"first_page_links_to_the_next", repos, {.path = p, .query = "n=2"},
     page_reply(R"({"repositories":["library/ubuntu","solo"]})", "/v2/_catalog?n=2&last=solo")},
    {"next_page_starts_after_last", repos, {.path = p, .query = "n=2&last=solo"},
     page_reply(R"({"repositories":["team/app","team/app/debug"]})")},
    {"last_given_percent_encoded", repos, {.path = p, .query = "last=team%2Fapp"},
     page_reply(R"({"repositories":["team/app/debug"]})")},
    {"empty_store", {}, {.path = p}, page_reply(R"({"repositories":[]})")},
    {"page_size_zero", repos, {.path = p, .query = "n=0"}, page_reply(R"({"repositories":[]})")},
    {"page_size_not_a_number", repos, {.path = p, .query = "n=x"}, bad_n},
    {"other_methods_are_not_allowed", repos, {.method = "POST", .path = p},
     error_reply(405, "UNSUPPORTED", "Method not allowed for catalog endpoint")},
  };
  // clang-format on
}

// The fixture is empty; each instance takes its seed, request and expected reply from cases().
class V2CatalogProgram : public eptest::ProgramTest {};

// Each instance runs the built v2_catalog program on its case.
TEST_P(V2CatalogProgram, Replies) { run("v2_catalog"); }

// eptest::case_name gives each instance its name.
INSTANTIATE_TEST_SUITE_P(Requests, V2CatalogProgram, ::testing::ValuesIn(cases()),
                         eptest::case_name);

// A user who may pull a few repositories of a large catalog (one with its
// index) gets exactly those, page by page, in order, whichever rules open
// them.
TEST(V2CatalogPermissions, AUserSeesTheirFewRepositoriesOfALargeCatalog) {
  // The temporary directory holds the store, the working directory and the permissions file.
  testsupport::TempDir tmp;
  const std::string root = tmp.sub("store");
  eptest::Seed seed;
  // There are 1100 filler repositories spread over org0 to org6 by i % 7. For example, i = 10
  // lands in org3 as org3/r10, the one filler that the w rule opens.
  for (int i = 0; i < 1100; i++)
    seed.files.push_back({"repositories/org" + std::to_string(i % 7) + "/r" + std::to_string(i) +
                              "/_manifests/x",
                          ""});
  // u-2/no and uv/no start with u, yet no expected list holds them, so the $user rule may match
  // only names under u/. pub is a repository and also the parent of pub/p.
  for (const char *r : {"u/x", "u/y/z", "u-2/no", "pub/p", "pub", "team/t", "uv/no"})
    seed.files.push_back({std::string("repositories/") + r + "/_manifests/x", ""});
  eptest::seed_store(root, seed);
  testsupport::make_dirs(tmp.sub("cwd"));
  const std::string perms = tmp.sub("permissions");
  // The visible lists below pin down what these rules do. u sees its own repositories and the pub
  // ones. w sees team/t, org3/r10 and the pub ones. An anonymous caller sees only pub and pub/p.
  testsupport::write_all(perms,
                         "$user/*   $user      $user $user\n"
                         "pub*      :anonymous -     -\n"
                         "team/t    w          w     w\n"
                         "org3/r10  w          -     -\n");
  // The first listing of the whole catalog builds its index.
  testsupport::ChildResult r = eptest::run("v2_catalog", root, {.path = "/v2/_catalog"}, tmp.sub("cwd"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The index head must exist before the paged runs start, so those runs find a built index.
  ASSERT_TRUE(testsupport::exists(root + "/index/catalog/head"));

  // A user and the repositories that user must see, in listing order.
  struct Case {
    const char *user;
    std::vector<std::string> visible;
  };
  // The empty user stands for a request with no REMOTE_USER.
  const Case cases[] = {
      {"u", {"pub", "pub/p", "u/x", "u/y/z"}},
      {"w", {"org3/r10", "pub", "pub/p", "team/t"}},
      {"", {"pub", "pub/p"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.user);
    // Sizes 1 to 3 force several pages. 100 exceeds every visible count, so one page holds
    // everything.
    for (int n : {1, 2, 3, 100}) {
      SCOPED_TRACE(n);
      std::vector<std::string> seen;
      std::string last;
      // Ten requests bound the walk if the program kept linking onward. Four visible names need at
      // most five requests at n = 1.
      for (int guard = 0; guard < 10; guard++) {
        std::map<std::string, std::string> env = {{"REGISTRY_USERS", "1"},
                                                  {"REGISTRY_PERMISSIONS_FILE", perms}};
        // Only named users get REMOTE_USER.
        if (c.user[0] != '\0') env["REMOTE_USER"] = c.user;
        // After the first page, the decoded last is sent unescaped, e.g. n=2&last=pub/p.
        const std::string query = "n=" + std::to_string(n) + (last.empty() ? "" : "&last=" + last);
        r = eptest::run("v2_catalog", root, {.path = "/v2/_catalog", .query = query, .env = env},
                        tmp.sub("cwd"));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // The repositories array lies between the first '[' and the next ']', provided no name
        // holds a bracket.
        const size_t open = r.out.find("[");
        const size_t close = r.out.find("]", open);
        ASSERT_NE(close, std::string::npos) << r.out;
        const std::string list = r.out.substr(open + 1, close - open - 1);
        std::vector<std::string> page;
        // Each pair of quotes bounds one name. a jumps to the closing quote, so the next search
        // starts past it. For example, "pub","pub/p" gives pub, then pub/p.
        for (size_t a = list.find('"'); a != std::string::npos; a = list.find('"', a + 1)) {
          const size_t b = list.find('"', a + 1);
          page.push_back(list.substr(a + 1, b - a - 1));
          a = b;
        }
        seen.insert(seen.end(), page.begin(), page.end());
        const size_t link = r.out.find("last=");
        // A reply without last= has no next link, which ends the walk.
        if (link == std::string::npos) break;
        // Any page that links onward must be full.
        EXPECT_EQ(static_cast<int>(page.size()), n);
        // The value runs from just past the five characters of last= up to the '>' that closes the
        // link.
        last = r.out.substr(link + 5, r.out.find('>', link) - link - 5);
        // Only %2F is decoded; for example, u%2Fy%2Fz becomes u/y/z.
        for (size_t at = last.find("%2F"); at != std::string::npos; at = last.find("%2F"))
          last.replace(at, 3, "/");
        // The link's last must be the final name on this page.
        EXPECT_EQ(last, page.back());
      }
      // Joined together, the pages must equal the whole visible list, whatever n was.
      EXPECT_EQ(seen, c.visible);
    }
  }
}

}  // namespace
