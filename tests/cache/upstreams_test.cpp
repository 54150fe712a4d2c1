// The upstreams file: what it takes, what it refuses (with the line), and
// which upstream and remote name a repository under a prefix maps to.
#include <string.h>

#include <gtest/gtest.h>

#include "cache.h"

namespace {

// One text the parser must reject, and the start of the error it must leave behind; only that
// start is compared, so the error may carry more after it.
struct refusal {
  const char *text;
  const char *error;
};

TEST(CacheUpstreams, ReadsPrefixesUrlsAndOptions) {
  // Covers a comment line, a blank line, a CRLF ending, leading spaces and a last line with no
  // newline; only the three upstream lines count toward n.
  const char text[] =
      "# prefix url options\n"
      "\n"
      "hub   https://registry.example   library=1 revalidate=0\r\n"
      "  local http://127.0.0.1:5001 username=alice password=pw ca=/etc/ca.pem timeout=5\n"
      "v6 https://[::1]:443";
  cache_upstream ups[4];
  int n = 0;
  ASSERT_EQ(cache_upstreams_parse(text, strlen(text), ups, 4, &n), 0) << cache_error();
  ASSERT_EQ(n, 3);
  EXPECT_STREQ(ups[0].prefix, "hub");
  EXPECT_STREQ(ups[0].url, "https://registry.example");
  EXPECT_EQ(ups[0].library, 1);
  EXPECT_EQ(ups[0].revalidate, 0);
  EXPECT_STREQ(ups[1].username, "alice");
  EXPECT_STREQ(ups[1].password, "pw");
  EXPECT_STREQ(ups[1].ca_file, "/etc/ca.pem");
  // Options a line leaves out take their defaults: line two gives no revalidate and line one no
  // timeout.
  EXPECT_EQ(ups[1].revalidate, CACHE_DEFAULT_REVALIDATE);
  EXPECT_EQ(ups[1].timeout, 5);
  EXPECT_EQ(ups[0].timeout, CACHE_DEFAULT_TIMEOUT);
  EXPECT_STREQ(ups[2].url, "https://[::1]:443");
}

TEST(CacheUpstreams, RefusesBadLinesNamingThem) {
  const refusal cases[] = {
      {"hub\n", "line 1: expected <prefix> <url>"},
      {"a/b https://x\n", "line 1: invalid prefix"},
      {"..  https://x\n", "line 1: invalid prefix"},
      {"hub ftp://x\n", "line 1: invalid url"},
      {"hub https://x/path\n", "line 1: invalid url"},
      {"hub https://x:123456\n", "line 1: invalid url"},
      {"# c\nhub https://x colour=red\n", "line 2: unknown option: colour"},
      {"hub https://x library=2\n", "line 1: invalid value of option: library"},
      {"hub https://x revalidate=-1\n", "line 1: invalid value of option: revalidate"},
      {"hub https://x ca=relative.pem\n", "line 1: invalid value of option: ca"},
      {"hub https://x timeout=0\n", "line 1: invalid value of option: timeout"},
      {"hub https://x timeout=3601\n", "line 1: invalid value of option: timeout"},
      {"hub https://x\nhub https://y\n", "line 2: prefix given twice: hub"},
  };
  for (const refusal &c : cases) {
    cache_upstream ups[4];
    int n = 0;
    EXPECT_EQ(cache_upstreams_parse(c.text, strlen(c.text), ups, 4, &n), -1) << c.text;
    EXPECT_EQ(strncmp(cache_error(), c.error, strlen(c.error)), 0)
        << c.text << " -> " << cache_error();
  }
  // Two valid lines into room for one must also fail rather than keep the first.
  cache_upstream one[1];
  int n = 0;
  const char two[] = "a https://x\nb https://y\n";
  EXPECT_EQ(cache_upstreams_parse(two, strlen(two), one, 1, &n), -1);
}

TEST(CacheUpstreams, MapsARepositoryToItsUpstreamAndRemoteName) {
  const char text[] = "hub https://h library=1\nother https://o\n";
  cache_upstream ups[4];
  int n = 0;
  ASSERT_EQ(cache_upstreams_parse(text, strlen(text), ups, 4, &n), 0);
  // With library=1 a one-part name gains "library/" ("hub/alpine" gives "library/alpine") but
  // "team/app" is left alone; the prefix must be a whole first path part, so "hubx/alpine" and a
  // bare "hub" match nothing.
  struct {
    const char *name;
    const char *prefix;  // null: no upstream
    const char *remote;
  } cases[] = {
      {"hub/alpine", "hub", "library/alpine"},
      {"hub/team/app", "hub", "team/app"},
      {"other/alpine", "other", "alpine"},
      {"hubx/alpine", nullptr, nullptr},
      {"hub", nullptr, nullptr},
      {"alpine", nullptr, nullptr},
  };
  for (const auto &c : cases) {
    char remote[300] = "";
    // The remote name is written into the caller's buffer, bounded by the size passed with it.
    const cache_upstream *up = cache_upstream_of(ups, n, c.name, remote, sizeof remote);
    if (c.prefix == nullptr) {
      EXPECT_EQ(up, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(up, nullptr) << c.name;
    EXPECT_STREQ(up->prefix, c.prefix);
    EXPECT_STREQ(remote, c.remote);
  }
}

}  // namespace
