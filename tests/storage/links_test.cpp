// Repository links under the blob lock: whoever links a blob holds the lock
// of its file while it checks the blob is there and writes the link, so a
// collector that holds the lock and removes the blob is never followed by a
// link to nothing. The lock is taken here as a collector takes it: an
// exclusive flock on the blob file opened read-only.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "storage_fixture.h"
#include "storage_internal.h"

namespace {

using storagetest::StorageFixture;

class RepoLinks : public StorageFixture {
 protected:
  std::string link_file(const std::string &repo, const std::string &digest) const {
    return at("repositories/" + repo + "/_layers/sha256/" + storagetest::hex_of(digest) +
              "/link");
  }
  std::string manifest(const std::string &config) const {
    return "{\"schemaVersion\":2,\"config\":{\"digest\":\"" + testsupport::sha256_digest(config) +
           "\",\"size\":" + std::to_string(config.size()) + "},\"layers\":[]}";
  }
  // Runs `op` on a thread while the blob's lock is held here; after a
  // pause, `meanwhile` runs (still holding the lock) and the lock is let go.
  // The op's result, and whether it returned before the lock was let go.
  std::pair<int, bool> under_held_lock(const std::string &digest, const std::function<int()> &op,
                                       const std::function<void()> &meanwhile) {
    const int fd = open(blob_file(digest).c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX), 0);
    std::atomic<bool> released{false}, early{false};
    int rc = 99;
    std::thread t([&] {
      rc = op();
      early = !released;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    meanwhile();
    released = true;
    close(fd);
    t.join();
    return {rc, early.load()};
  }
};

// A link waits for the lock; a blob removed meanwhile is not found and gets
// no link, one still there is linked once the lock is free.
TEST_F(RepoLinks, LinkingWaitsForTheBlobLockAndSeesARemovalMadeUnderIt) {
  struct Row {
    const char *what;
    bool removed;
  };
  for (const Row &row : {Row{"blob removed under the lock", true},
                         Row{"blob kept", false}}) {
    SCOPED_TRACE(row.what);
    const std::string d = put_blob(std::string("content ") + row.what);
    auto [rc, early] = under_held_lock(
        d, [&] { return reg_repo_blob_link("team/app", d.c_str()); },
        [&] {
          if (row.removed) unlink(blob_file(d).c_str());
        });
    EXPECT_FALSE(early) << "linked without the blob's lock";
    if (row.removed) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(reg_storage_last_error_class(), REG_ERROR_NOT_FOUND);
      EXPECT_FALSE(testsupport::exists(link_file("team/app", d)));
    } else {
      EXPECT_EQ(rc, 0) << storagetest::last_error();
      EXPECT_EQ(testsupport::read_all(link_file("team/app", d)), d);
    }
  }
}

// A manifest put's blob check takes the same lock: a blob removed while it
// waited counts as missing, though the repository's link is still there.
TEST_F(RepoLinks, ManifestBlobCheckSeesABlobRemovedUnderTheLock) {
  const std::string config = "{\"os\":\"linux\"}";
  const std::string d = put_blob(config);
  ASSERT_EQ(reg_repo_blob_link("team/app", d.c_str()), 0);
  const std::string body = manifest(config);
  char missing[REG_ANY_DIGEST_SIZE] = "";
  auto [rc, early] = under_held_lock(
      d,
      [&] { return reg_manifest_link_blobs("team/app", body.data(), body.size(), missing); },
      [&] { unlink(blob_file(d).c_str()); });
  EXPECT_FALSE(early);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(std::string(missing), d);
  // The same content stored again: the link still there makes it pass, and
  // the check records the use on the link.
  put_blob(config);
  const time_t old = time(nullptr) - 7200;
  const struct timespec times[2] = {{old, 0}, {old, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, link_file("team/app", d).c_str(), times, 0), 0);
  EXPECT_EQ(reg_manifest_link_blobs("team/app", body.data(), body.size(), missing), 0)
      << storagetest::last_error();
  struct stat st {};
  ASSERT_EQ(stat(link_file("team/app", d).c_str(), &st), 0);
  EXPECT_GE(st.st_mtime, time(nullptr) - 60);
}

// An upload finish links the blob before it publishes it: when the
// published file is first seen, the repository's link is already there.
TEST_F(RepoLinks, FinishLinksInTheOwnersRepositoryOnly) {
  char id[REG_UUID_SIZE], out[REG_ANY_DIGEST_SIZE];
  ASSERT_EQ(reg_upload_start("scope/a", id), 0) << storagetest::last_error();
  ASSERT_EQ(reg_blob_append_chunk(id, "abc", 3), 0);
  const std::string d = testsupport::sha256_digest("abc");
  EXPECT_EQ(reg_upload_owned("scope/a", id), 1);
  EXPECT_EQ(reg_upload_owned("scope/b", id), 0);
  EXPECT_EQ(reg_upload_finish("scope/b", id, d.c_str(), out), -1);
  EXPECT_EQ(reg_storage_last_error_class(), REG_ERROR_NOT_FOUND);
  EXPECT_FALSE(testsupport::exists(blob_file(d)));
  ASSERT_EQ(reg_upload_finish("scope/a", id, d.c_str(), out), 0) << storagetest::last_error();
  EXPECT_EQ(std::string(out), d);
  EXPECT_EQ(reg_repo_blob_linked("scope/a", d.c_str()), 1);
  EXPECT_EQ(reg_repo_blob_linked("scope/b", d.c_str()), 0);
  // The session and its owner record are gone together.
  EXPECT_EQ(reg_upload_owned("scope/a", id), 0);
  EXPECT_FALSE(testsupport::exists(session_file(id)));
}

}  // namespace
