// Tokens as the front takes them: a token issued here verifies with the
// public half of its key and no other, and the cache of tokens already
// verified still refuses one that has expired or names another service.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "support.h"
#include "token.h"

namespace {

using namespace testsupport;

// Each test gets a temporary directory holding two P-256 key pairs, key and other, and an empty
// cache directory.
class Tokens : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *k : {"key", "other"}) {
      // Uses the openssl command line: genpkey writes the private key as NAME.pem and pkey -pubout
      // writes its public half as NAME.pub. A nonzero status from either stops the test.
      std::string cmd = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " +
                        dir.path() + "/" + k + ".pem 2>/dev/null && openssl pkey -in " +
                        dir.path() + "/" + k + ".pem -pubout -out " + dir.path() + "/" + k +
                        ".pub 2>/dev/null";
      ASSERT_EQ(system(cmd.c_str()), 0);
    }
    make_dirs(cache());
  }
  std::string path(const char *name) { return dir.path() + "/" + name; }
  std::string cache() { return dir.path() + "/cache"; }
  // Signs with key.pem, for issuer iss and service svc, a token for alice that grants pull and
  // push on repository team/app and stays valid for ttl seconds from now.
  std::string issue(int64_t now, int64_t ttl) {
    oci_token_claims c = {};
    tn_copy(c.sub, "alice");
    c.access_count = 1;
    tn_copy(c.access[0].type, "repository");
    tn_copy(c.access[0].name, "team/app");
    c.access[0].actions = OCI_TOKEN_PULL | OCI_TOKEN_PUSH;
    // One static buffer is reused by every call, and the return copies it into a std::string.
    static char out[OCI_TOKEN_SIZE];
    EXPECT_EQ(oci_token_issue(path("key.pem").c_str(), "iss", "svc", now, ttl, &c, out,
                              sizeof out),
              0)
        << oci_token_error();
    return out;
  }
  template <size_t N>
  static void tn_copy(char (&dst)[N], const char *src) {
    snprintf(dst, N, "%s", src);
  }
  TempDir dir;
};

TEST_F(Tokens, VerifiedWithItsKeyOnlyAndWithinItsTimes) {
  const int64_t now = 1800000000;
  std::string tok = issue(now, 300);
  oci_token_claims c;
  ASSERT_EQ(oci_token_verify(path("key.pub").c_str(), tok.c_str(), "iss", "svc", now, &c), 0)
      << oci_token_error();
  EXPECT_STREQ(c.sub, "alice");
  // exp is the issue time plus the ttl, 1800000300 here.
  EXPECT_EQ(c.exp, now + 300);
  EXPECT_EQ(oci_token_grants(&c, "repository", "team/app", OCI_TOKEN_PUSH), 1);
  EXPECT_EQ(oci_token_grants(&c, "repository", "team/app", OCI_TOKEN_DELETE), 0);
  EXPECT_EQ(oci_token_grants(&c, "repository", "team/other", OCI_TOKEN_PULL), 0);
  struct Case {
    const char *what, *pub, *iss, *aud;
    int64_t at;
    int want;
  } cases[] = {
      {"another key", "other.pub", "iss", "svc", now, -1},
      {"another issuer", "key.pub", "x", "svc", now, -1},
      {"another service", "key.pub", "iss", "x", now, -1},
      {"expired within the skew", "key.pub", "iss", "svc", now + 300 + OCI_TOKEN_SKEW, 0},
      {"expired beyond it", "key.pub", "iss", "svc", now + 300 + OCI_TOKEN_SKEW + 1, -1},
      {"before its time", "key.pub", "iss", "svc", now - OCI_TOKEN_SKEW - 1, -1},
  };
  // A token is accepted up to exp + OCI_TOKEN_SKEW inclusive, refused one second later, and
  // refused one second before now - OCI_TOKEN_SKEW. Any other key, issuer or service gives -1.
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(oci_token_verify(path(k.pub).c_str(), tok.c_str(), k.iss, k.aud, k.at, &c), k.want);
  }
  // One character of the signature changed.
  std::string bad = tok;
  // Turns the character into B if it was A and into A otherwise, so it always differs from the
  // signed text.
  bad[bad.size() - 2] = bad[bad.size() - 2] == 'A' ? 'B' : 'A';
  EXPECT_EQ(oci_token_verify(path("key.pub").c_str(), bad.c_str(), "iss", "svc", now, &c), -1);
}

TEST_F(Tokens, TheCacheStillChecksTimesAndService) {
  const int64_t now = 1800000000;
  std::string tok = issue(now, 300);
  oci_token_claims c;
  const std::string pub = path("key.pub");
  ASSERT_EQ(oci_token_verify_cached(pub.c_str(), cache().c_str(), tok.c_str(), "iss", "svc", now,
                                    &c),
            0);
  // The first accepted token leaves exactly one entry in the cache.
  ASSERT_EQ(list_names(cache()).size(), 1u);
  // From the cache now: the key file is not needed to accept it...
  const std::string gone = path("none.pub");
  // none.pub does not exist, so this success comes from the cache entry.
  EXPECT_EQ(oci_token_verify_cached(gone.c_str(), cache().c_str(), tok.c_str(), "iss", "svc",
                                    now + 10, &c),
            0);
  EXPECT_STREQ(c.sub, "alice");
  // ...but it expires, and it is for one service and issuer only.
  EXPECT_EQ(oci_token_verify_cached(gone.c_str(), cache().c_str(), tok.c_str(), "iss", "svc",
                                    now + 301 + OCI_TOKEN_SKEW, &c),
            -1);
  EXPECT_EQ(oci_token_verify_cached(gone.c_str(), cache().c_str(), tok.c_str(), "iss", "x",
                                    now, &c),
            -1);
  EXPECT_EQ(oci_token_verify_cached(gone.c_str(), cache().c_str(), tok.c_str(), "x", "svc",
                                    now, &c),
            -1);
  // A changed token is another entry: checked with the key, refused, not kept.
  std::string bad = tok;
  bad[bad.size() - 2] = bad[bad.size() - 2] == 'A' ? 'B' : 'A';
  // The real key is passed and the count below stays at one, so a refused token adds no entry.
  EXPECT_EQ(oci_token_verify_cached(pub.c_str(), cache().c_str(), bad.c_str(), "iss", "svc", now,
                                    &c),
            -1);
  EXPECT_EQ(list_names(cache()).size(), 1u);
}

}  // namespace
