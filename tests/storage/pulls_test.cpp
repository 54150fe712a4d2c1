// What the pull-through cache keeps beside its content: pull times written
// at most once an interval, the figures of the repositories below its
// prefixes, and the tokens of its upstreams.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "reg_storage.h"
#include "support.h"

using testsupport::link_rel;
using testsupport::make_dirs;
using testsupport::sha256_digest;
using testsupport::TempDir;
using testsupport::write_all;

namespace {

constexpr const char *kOciManifest = "application/vnd.oci.image.manifest.v1+json";

// Moves both the access and the modification time of `path` back by `seconds_ago` from the current
// wall clock, keeping the nanoseconds of now; AT_SYMLINK_NOFOLLOW changes a symlink itself rather
// than its target. The ASSERT inside this void helper ends only the helper, so the calling test
// goes on after a failed utimensat.
void set_age(const std::string &path, int64_t seconds_ago) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds_ago;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Seconds between the file's modification time and now, so a file set_age moved back 3600 seconds
// reads about 3600; a path stat cannot reach reads -1.
int64_t age_of(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(time(nullptr)) - st.st_mtime;
}

class Pulls : public ::testing::Test {
 protected:
  // Each test gets a fresh store rooted at its own temporary directory, and TearDown releases it,
  // so no state passes from one test to the next.
  void SetUp() override { ASSERT_EQ(reg_storage_init(dir_.path().c_str()), 0); }
  void TearDown() override { reg_storage_cleanup(); }

  // Asks the store's own layout for where `place` keeps `key` of `repo`, then joins that relative
  // path under the temporary directory, so the tests touch the same files the store uses.
  std::string at(reg_place place, const std::string &repo, const std::string &key) {
    char out[REG_PATH_SIZE];
    EXPECT_EQ(reg_layout_path(place, repo.c_str(), key.c_str(), out, sizeof out), 0);
    return dir_.sub(out);
  }

  // Stores `data` through the three-step upload, with the finish checked against the data's own
  // sha256, and returns the digest the store reports.
  std::string put_blob(const std::string &data) {
    char id[REG_UUID_SIZE], digest[REG_ANY_DIGEST_SIZE];
    EXPECT_EQ(reg_blob_start_upload(id), 0);
    EXPECT_EQ(reg_blob_append_chunk(id, data.data(), data.size()), 0);
    EXPECT_EQ(reg_blob_finish_upload(id, sha256_digest(data).c_str(), digest), 0);
    return digest;
  }

  // Links `digest` into `repo` by writing the link file directly, creating its parent directories
  // first (everything before the last '/'), instead of going through a store call.
  void link(const std::string &repo, const std::string &digest) {
    const std::string rel = link_rel(repo, digest);
    make_dirs(dir_.sub(rel.substr(0, rel.rfind('/'))));
    write_all(dir_.sub(rel), digest);
  }

  // A minimal image manifest whose config points at `config` with a size of 1, stored under the
  // tag v1; the returned digest is the one the store computed.
  std::string put_manifest(const std::string &repo, const std::string &config) {
    const std::string body = "{\"schemaVersion\":2,\"config\":{\"digest\":\"" + config +
                             "\",\"size\":1},\"layers\":[]}";
    char digest[REG_ANY_DIGEST_SIZE];
    EXPECT_EQ(reg_manifest_put(repo.c_str(), "v1", body.data(), body.size(), kOciManifest,
                               digest),
              0)
        << reg_storage_last_error();
    return digest;
  }

  TempDir dir_;
};

// A pull writes the time only when the one recorded is older than the
// interval: a minute-old record stays, an hour-old one becomes now.
TEST_F(Pulls, APullIsRecordedAtMostOnceAnInterval) {
  const std::string cfg = put_blob("config");
  const std::string m = put_manifest("hub/app", cfg);
  link("hub/app", cfg);
  const std::string rev = at(REG_AT_REVISION_LINK, "hub/app", m);
  const std::string lnk = at(REG_AT_BLOB_LINK, "hub/app", cfg);
  // Each case backdates both files and then reports a pull: an hour-old record with a 60-second
  // interval is rewritten, a 30-second-old one is kept, and an interval of 0 rewrites even a
  // 30-second-old record.
  const struct {
    int64_t age;
    int64_t interval;
    bool written;
  } cases[] = {{3600, 60, true}, {30, 60, false}, {30, 0, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.age);
    set_age(rev, c.age);
    set_age(lnk, c.age);
    EXPECT_EQ(reg_manifest_pulled("hub/app", m.c_str(), c.interval), 0);
    // A reported pull of a linked blob returns 1 here, while the manifest call above returns 0 on
    // success.
    EXPECT_EQ(reg_repo_blob_pulled("hub/app", cfg.c_str(), c.interval), 1);
    for (const std::string &p : {rev, lnk}) {
      if (c.written) {
        // A rewritten file must be at most 2 seconds old, which leaves room for the clock to tick
        // during the call; a kept one may read one second younger than it was set, for rounding.
        EXPECT_LE(age_of(p), 2) << p;
      } else {
        EXPECT_GE(age_of(p), c.age - 1) << p;
      }
    }
  }
  // A digest with no revision in the repository: the manifest call fails as not found, the blob
  // call returns 0 rather than an error, and a digest whose hex part is not hex fails as invalid.
  const std::string other = sha256_digest("other");
  EXPECT_EQ(reg_manifest_pulled("hub/app", other.c_str(), 60), -1);
  EXPECT_EQ(reg_storage_last_error_class(), REG_ERROR_NOT_FOUND);
  EXPECT_EQ(reg_repo_blob_pulled("hub/app", other.c_str(), 60), 0);
  EXPECT_EQ(reg_repo_blob_pulled("hub/app", "sha256:nothex", 60), -1);
  EXPECT_EQ(reg_storage_last_error_class(), REG_ERROR_INVALID);
}

// Repositories below the prefixes only; a blob two of them link counts once.
TEST_F(Pulls, FiguresBelowThePrefixesCountEachBlobOnce) {
  // Blob sizes are 4, 8 and 3 bytes, and they feed the byte total checked below.
  const std::string a = put_blob("aaaa"), b = put_blob("bbbbbbbb"), own = put_blob("own");
  put_manifest("hub/x", a);
  put_manifest("hub/y/z", b);
  put_manifest("mine/app", own);
  link("hub/x", a);
  link("hub/y/z", a);
  link("hub/y/z", b);
  link("mine/app", own);
  link("mine/app", a);
  // Only "hub" has repositories below it, so hub/x and hub/y/z count, and mine/app is left out
  // even though it also links a.
  const char *prefixes[] = {"hub", "other"};
  reg_prefix_figures f;
  ASSERT_EQ(reg_storage_figures_below(prefixes, 2, &f), 0) << reg_storage_last_error();
  EXPECT_EQ(f.repositories, 2);
  EXPECT_EQ(f.manifests, 2);
  EXPECT_EQ(f.blobs, 2);
  // Blob a is linked by both hub repositories but counts once: 4 bytes of a plus 8 of b give 12
  // across 2 blobs.
  EXPECT_EQ(f.blob_bytes, 12);
  // Passes just "other", a count of 1, which matches no repository, so every figure comes back
  // zero.
  ASSERT_EQ(reg_storage_figures_below(prefixes + 1, 1, &f), 0);
  EXPECT_EQ(f.repositories, 0);
  EXPECT_EQ(f.blob_bytes, 0);
}

// A token is given back only while it has time left, from a file its owner
// alone may read.
TEST_F(Pulls, TokensAreKeptPrivatelyUntilTheyExpire) {
  // The tests use this digest only as an opaque key that names the token's file.
  const std::string key = sha256_digest("https://upstream\nalice\nrepository:x:pull");
  const int64_t now = time(nullptr);
  char out[64];
  // Load returns 0 when no token has been saved, and 1 when it copies one into `out`.
  EXPECT_EQ(reg_upstream_token_load(key.c_str(), now, out, sizeof out), 0);  // none yet
  ASSERT_EQ(reg_upstream_token_save(key.c_str(), now + 60, "abc.def-ghi"), 0);
  struct stat st;
  // The token file must carry permission bits 0600, read and write for the owner alone.
  ASSERT_EQ(stat(at(REG_AT_UPSTREAM_TOKEN, "", key).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The token saved above expires at now+60: asking it to last until now or now+59 gives it back,
  // until now+60 does not, so its expiry must lie strictly after valid_until. A 4-byte buffer
  // cannot hold the 11 characters plus their NUL, so that load returns 0 as well.
  const struct {
    int64_t valid_until;
    size_t size;
    int want;
  } cases[] = {{now, sizeof out, 1}, {now + 59, sizeof out, 1}, {now + 60, sizeof out, 0},
               {now, 4, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.valid_until - now);
    EXPECT_EQ(reg_upstream_token_load(key.c_str(), c.valid_until, out, c.size), c.want);
    if (c.want == 1) {
      EXPECT_STREQ(out, "abc.def-ghi");
    }
  }
  // Replaced whole; a token with a blank or a line break is refused.
  ASSERT_EQ(reg_upstream_token_save(key.c_str(), now + 600, "second"), 0);
  // The second save replaced the first whole, and its expiry at now+600 outlives now+300.
  EXPECT_EQ(reg_upstream_token_load(key.c_str(), now + 300, out, sizeof out), 1);
  EXPECT_STREQ(out, "second");
  for (const char *bad : {"", "a b", "a\nb"})
    EXPECT_EQ(reg_upstream_token_save(key.c_str(), now + 60, bad), -1) << bad;
  // A key whose hex part is not hex, here holding path separators, is refused before any file is
  // written.
  EXPECT_EQ(reg_upstream_token_save("sha256:../../x", now + 60, "t"), -1);
}

}  // namespace
