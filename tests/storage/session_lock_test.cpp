// Upload sessions under concurrent requests: appends, finishes and cancels of
// one session exclude one another, so a stored blob always holds the bytes
// its name is the digest of; an append at an offset checks the offset under
// the same lock; a damaged stored blob is healed by the next verified upload
// of its content; a shard directory removed by a concurrent delete does not
// fail a correct finish.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform.h"
#include "storage_fixture.h"
#include "storage_internal.h"
#include "support.h"

using testsupport::exists;
using testsupport::list_names;
using testsupport::read_all;
using testsupport::sha256_digest;
using testsupport::varied_bytes;
using testsupport::write_all;

namespace {

using storagetest::hex_of;
using storagetest::last_error;
using storagetest::mkdir_calls;

// Blocks until the gate's write end is closed (by the parent, releasing
// every child waiting on it at once).
void wait_gate(int fd) {
  char c;
  while (read(fd, &c, 1) < 0 && errno == EINTR) {
  }
}

void sleep_us(long us) {
  struct timespec ts = {us / 1000000, (us % 1000000) * 1000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The session operations' child: `fn` runs after the gate opens, and its
// result becomes the exit status (0 for success, 1 for failure).
pid_t fork_after_gate(int gate_read, int gate_write, const std::function<int()> &fn) {
  pid_t pid = fork();
  if (pid == 0) {
    close(gate_write);
    wait_gate(gate_read);
    _exit(fn() == 0 ? 0 : 1);
  }
  return pid;
}

int wait_status(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class SessionLockTest : public storagetest::StorageFixture {
 protected:
  void TearDown() override {
    reg_storage_set_durable(1);
    StorageFixture::TearDown();
  }

  std::string start() {
    char id[regst::kUuidSize] = {0};
    EXPECT_EQ(reg_blob_start_upload(id), 0) << last_error();
    return id;
  }

  // Every file in the blob store whose bytes do not hash to its name.
  std::vector<std::string> poisoned_blobs() const {
    std::vector<std::string> bad;
    for (const std::string &shard : list_names(at("blobs/sha256"))) {
      for (const std::string &name : list_names(at("blobs/sha256/" + shard))) {
        const std::string bytes = read_all(at("blobs/sha256/" + shard + "/" + name));
        if (sha256_digest(bytes) != "sha256:" + name) bad.push_back(shard + "/" + name);
      }
    }
    return bad;
  }
};

// ---- appends against finishes --------------------------------------------------

TEST_F(SessionLockTest, AppendsRacingAFinishNeverReachTheStoredBlob) {
  // Forked appenders (one of 1 byte, one of 1 MiB, at random moments while
  // the session is being hashed and moved) against the finishing parent,
  // round after round for a few seconds. The flushes only make each round
  // slower; the exclusion is what is tested.
  reg_storage_set_durable(0);
  constexpr size_t kSession = 3 << 20;
  const std::string mib = varied_bytes(1 << 20, 99);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  int rounds = 0, finished = 0, wrong = 0;
  unsigned seed = 12345;
  for (; rounds < 400 && std::chrono::steady_clock::now() < deadline; rounds++) {
    const std::string content = varied_bytes(kSession + static_cast<size_t>(rounds), rounds);
    const std::string digest = sha256_digest(content);
    const std::string id = start();
    write_all(session_file(id), content);

    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> kids;
    for (int k = 0; k < 2; k++) {
      const long delay = static_cast<long>(rand_r(&seed) % 4000);
      const std::string bytes = k == 0 ? std::string("x") : mib;
      kids.push_back(fork_after_gate(gate[0], gate[1], [&, delay, bytes] {
        sleep_us(delay);
        return reg_blob_append_chunk(id.c_str(), bytes.data(), bytes.size());
      }));
      ASSERT_GT(kids.back(), 0);
    }
    close(gate[0]);
    close(gate[1]);
    char out[72];
    const int rc = reg_blob_finish_upload(id.c_str(), digest.c_str(), out);
    for (pid_t pid : kids) EXPECT_EQ(wait_status(pid), 0) << "an append failed";

    if (rc == 0) {
      finished++;
      // What the finish hashed is exactly what it published.
      if (read_all(blob_file(digest)) != content) wrong++;
    } else {
      EXPECT_EQ(last_error().rfind("digest mismatch: ", 0), 0u) << last_error();
    }
    EXPECT_EQ(poisoned_blobs(), std::vector<std::string>{}) << "round " << rounds;
    if (HasFailure()) break;
    reg_blob_delete(digest.c_str());
    reg_blob_cancel_upload(id.c_str());  // an append after the finish starts a new session
  }
  EXPECT_EQ(wrong, 0) << "of " << finished << " finishes in " << rounds << " rounds";
  EXPECT_GT(finished, 0) << "no finish outran the appends in " << rounds << " rounds";
}

// Holds a session's lock in this process, as a finish or an append does, so
// that a child's operation on it waits.
class HeldLock {
 public:
  explicit HeldLock(const std::string &path) : f_(plat_fopen(path.c_str(), "rb")) {
    EXPECT_NE(f_, nullptr);
    if (f_ != nullptr) {
      EXPECT_EQ(plat_lock(f_), 0);
    }
  }
  ~HeldLock() { release(); }
  void release() {
    if (f_ != nullptr) fclose(f_);
    f_ = nullptr;
  }

 private:
  FILE *f_;
};

TEST_F(SessionLockTest, AnAppendThatWaitedWhileTheSessionWentStartsANewOne) {
  // The child opens the session file and then waits for the lock; meanwhile
  // the session is published (its file renamed into the store) or
  // cancelled. Once it holds the lock the file is no longer the session's:
  // it writes nothing there and starts a new session under the same id.
  struct Case {
    const char *what;
    std::function<void(const std::string &id, const std::string &digest)> end_session;
  };
  const std::vector<Case> cases = {
      {"published",
       [&](const std::string &id, const std::string &digest) {
         testsupport::make_dirs(shard_dir(digest));
         ASSERT_EQ(rename(session_file(id).c_str(), blob_file(digest).c_str()), 0);
       }},
      {"cancelled",
       [&](const std::string &id, const std::string &) {
         ASSERT_EQ(unlink(session_file(id).c_str()), 0);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string content = varied_bytes(100000, 5);
    const std::string digest = sha256_digest(content);
    const std::string id = start();
    write_all(session_file(id), content);

    // The child is forked before the lock is taken: a lock belongs to the
    // open file, which a child forked later would share.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    pid_t kid = fork_after_gate(gate[0], gate[1], [&] {
      return reg_blob_append_chunk(id.c_str(), "late", 4);
    });
    ASSERT_GT(kid, 0);
    HeldLock lock(session_file(id));
    close(gate[0]);
    close(gate[1]);
    sleep_us(200000);  // the child has opened the file and waits for the lock
    c.end_session(id, digest);
    lock.release();
    EXPECT_EQ(wait_status(kid), 0);

    if (exists(blob_file(digest))) {
      EXPECT_EQ(read_all(blob_file(digest)), content);
    }
    EXPECT_EQ(read_all(session_file(id)), "late");
    EXPECT_EQ(poisoned_blobs(), std::vector<std::string>{});
    reg_blob_cancel_upload(id.c_str());
    testsupport::remove_tree(at("blobs/sha256"));
    testsupport::make_dirs(at("blobs/sha256"));
  }
}

TEST_F(SessionLockTest, AFinishWaitsForAnAppendInProgressAndHashesAllOfIt) {
  // The append holds the lock (simulated here); the finish in the child
  // must not hash until it is let go, and then sees the whole session. The
  // sha512 finish takes the same lock.
  for (const bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "sha512" : "sha256");
    const std::string first = varied_bytes(70000, 6);
    const std::string tail = varied_bytes(50000, 7);
    const std::string id = start();
    write_all(session_file(id), first);
    const std::string digest =
        wide ? testsupport::sha512_digest(first + tail) : sha256_digest(first + tail);

    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    pid_t kid = fork_after_gate(gate[0], gate[1], [&] {
      char out[REG_ANY_DIGEST_SIZE];
      return wide ? reg_blob_finish_upload_any(id.c_str(), digest.c_str(), out)
                  : reg_blob_finish_upload(id.c_str(), digest.c_str(), out);
    });
    ASSERT_GT(kid, 0);
    FILE *f = plat_fopen(session_file(id).c_str(), "ab");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(plat_lock(f), 0);
    close(gate[0]);
    close(gate[1]);
    sleep_us(200000);
    ASSERT_EQ(fwrite(tail.data(), 1, tail.size(), f), tail.size());
    fclose(f);
    EXPECT_EQ(wait_status(kid), 0);
    EXPECT_EQ(read_all(blob_file(digest)), first + tail);
    EXPECT_FALSE(exists(session_file(id)));
  }
}

// ---- appends at an offset ----------------------------------------------------

TEST_F(SessionLockTest, AppendAtChecksTheOffsetAndAppendsNothingOnAMismatch) {
  struct Case {
    const char *what;
    const char *held;  // the session's content before, null: no session
    int64_t offset;
    int want;
    const char *after;  // the session's content after, null: no session
    std::string message;
  };
  const std::vector<Case> cases = {
      {"continues", "abc", 3, 0, "abcXY", ""},
      {"from the start again", "abc", 0, -1, "abc",
       "upload offset mismatch: expected 0, held 3"},
      {"past the end", "abc", 5, -1, "abc", "upload offset mismatch: expected 5, held 3"},
      {"empty session at 0", "", 0, 0, "XY", ""},
      {"no session at 0 starts one", nullptr, 0, 0, "XY", ""},
      {"no session past 0 makes nothing", nullptr, 2, -1, nullptr,
       "upload offset mismatch: expected 2, held 0"},
  };
  const std::string id = "0123abcd-4567-89ef-0123-456789abcdef";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    reg_blob_cancel_upload(id.c_str());
    if (c.held != nullptr) write_all(session_file(id), c.held);
    EXPECT_EQ(reg_blob_append_chunk_at(id.c_str(), c.offset, "XY", 2), c.want);
    if (c.want != 0) {
      EXPECT_EQ(last_error(), c.message);
      EXPECT_EQ(reg_storage_last_error_class(), REG_ERROR_CONFLICT);
    }
    if (c.after == nullptr) {
      EXPECT_EQ(list_names(at("uploads")), std::vector<std::string>{});
    } else {
      EXPECT_EQ(read_all(session_file(id)), c.after);
    }
  }
  struct Bad {
    const char *what;
    const char *uuid;
    int64_t offset;
    const char *message;
  };
  const Bad bad[] = {
      {"null identifier", nullptr, 0, "upload_uuid/data is NULL"},
      {"negative offset", id.c_str(), -1, "invalid upload offset"},
      {"malformed identifier", "nope", 0, "invalid upload uuid"},
  };
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.what);
    EXPECT_EQ(reg_blob_append_chunk_at(b.uuid, b.offset, "x", 1), -1);
    EXPECT_EQ(last_error(), b.message);
  }
}

TEST_F(SessionLockTest, OfTwoAppendsAtTheSameOffsetExactlyOneGoesIn) {
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    const std::string id = start();
    const std::string a = varied_bytes(300000, 20 + round), b = varied_bytes(300000, 60 + round);
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    pid_t ka = fork_after_gate(gate[0], gate[1], [&] {
      return reg_blob_append_chunk_at(id.c_str(), 0, a.data(), a.size());
    });
    pid_t kb = fork_after_gate(gate[0], gate[1], [&] {
      return reg_blob_append_chunk_at(id.c_str(), 0, b.data(), b.size());
    });
    ASSERT_GT(ka, 0);
    ASSERT_GT(kb, 0);
    close(gate[0]);
    close(gate[1]);
    const int ra = wait_status(ka), rb = wait_status(kb);
    EXPECT_EQ(ra + rb, 1) << "exactly one append succeeds";
    EXPECT_EQ(read_all(session_file(id)), ra == 0 ? a : b);
    reg_blob_cancel_upload(id.c_str());
  }
}

// ---- healing and shards --------------------------------------------------------

TEST_F(SessionLockTest, ADamagedStoredBlobIsReplacedByTheNextVerifiedUpload) {
  const std::string content = varied_bytes(200000, 8);
  struct Case {
    const char *what;
    std::string stored;
  };
  const Case cases[] = {
      {"truncated", content.substr(0, 123456)},
      {"empty", ""},
      {"with bytes appended", content + "poison"},
  };
  // Both algorithms: the sha512 finish shares the healing.
  for (const bool wide : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + (wide ? " sha512" : " sha256"));
      const std::string digest =
          wide ? testsupport::sha512_digest(content) : sha256_digest(content);
      testsupport::make_dirs(shard_dir(digest));
      write_all(blob_file(digest), c.stored);
      const std::string id = start();
      ASSERT_EQ(reg_blob_append_chunk(id.c_str(), content.data(), content.size()), 0);
      char out[REG_ANY_DIGEST_SIZE];
      ASSERT_EQ(wide ? reg_blob_finish_upload_any(id.c_str(), digest.c_str(), out)
                     : reg_blob_finish_upload(id.c_str(), digest.c_str(), out),
                0)
          << last_error();
      EXPECT_EQ(out, digest);
      EXPECT_EQ(read_all(blob_file(digest)), content);
      EXPECT_FALSE(exists(session_file(id)));
      EXPECT_EQ(list_names(shard_dir(digest)), std::vector<std::string>{hex_of(digest)});
    }
  }
}

TEST_F(SessionLockTest, AFinishMakesAShardAgainThatVanishedBeforeItsMove) {
  // The move finds no shard directory (a delete of its last blob removed it
  // between the finish's mkdirs and its rename): the finish makes it again.
  const std::string content = "content whose shard goes";
  const std::string digest = sha256_digest(content);
  const std::string shard_as_made = root() + "/blobs/sha256/" + digest.substr(7, 2);
  const std::string id = start();
  ASSERT_EQ(reg_blob_append_chunk(id.c_str(), content.data(), content.size()), 0);
  plat_test_fail_nth(mkdir_calls(shard_as_made) + 1, ENOENT);
  char out[72];
  ASSERT_EQ(reg_blob_finish_upload(id.c_str(), digest.c_str(), out), 0) << last_error();
  EXPECT_EQ(read_all(blob_file(digest)), content);
}

TEST_F(SessionLockTest, DeletesEmptyingAShardNeverFailACorrectFinish) {
  // A child keeps storing and deleting one blob of a shard, which removes
  // the shard each time; the parent finishes other blobs of the same shard.
  reg_storage_set_durable(0);
  const std::string pair = sha256_digest("anchor").substr(7, 2);
  std::vector<std::string> contents;
  for (int i = 0; contents.size() < 61; i++) {
    const std::string c = "shard-mate-" + std::to_string(i);
    if (sha256_digest(c).substr(7, 2) == pair) contents.push_back(c);
  }
  const std::string churn = contents.back();
  contents.pop_back();
  const std::string churn_digest = sha256_digest(churn);

  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  pid_t kid = fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    close(stop[1]);
    fcntl(stop[0], F_SETFL, O_NONBLOCK);
    const std::string shard = shard_dir(churn_digest);
    char c;
    while (read(stop[0], &c, 1) < 0 && errno == EAGAIN) {
      mkdir(shard.c_str(), 0777);
      int fd = open(blob_file(churn_digest).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        if (write(fd, churn.data(), churn.size()) < 0) _exit(3);
        close(fd);
      }
      reg_blob_delete(churn_digest.c_str());
    }
    _exit(0);
  }
  close(stop[0]);
  int failed = 0;
  for (int round = 0; round < 5; round++) {
    for (const std::string &c : contents) {
      const std::string digest = sha256_digest(c);
      const std::string id = start();
      ASSERT_EQ(reg_blob_append_chunk(id.c_str(), c.data(), c.size()), 0);
      char out[72];
      if (reg_blob_finish_upload(id.c_str(), digest.c_str(), out) != 0) {
        failed++;
        ADD_FAILURE() << last_error();
      }
      reg_blob_delete(digest.c_str());
    }
  }
  close(stop[1]);
  EXPECT_EQ(wait_status(kid), 0);
  EXPECT_EQ(failed, 0);
}

TEST_F(SessionLockTest, CancelWaitsForAFinishInProgress) {
  // A cancel that ran while the finish hashed would let a new append put an
  // unhashed file at the session path, which the finish would then publish.
  const std::string content = varied_bytes(100000, 9);
  const std::string digest = sha256_digest(content);
  const std::string id = start();
  write_all(session_file(id), content);
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  pid_t kid = fork_after_gate(gate[0], gate[1], [&] { return reg_blob_cancel_upload(id.c_str()); });
  ASSERT_GT(kid, 0);
  HeldLock lock(session_file(id));
  close(gate[0]);
  close(gate[1]);
  sleep_us(200000);
  EXPECT_TRUE(exists(session_file(id))) << "the cancel did not wait for the lock";
  lock.release();
  EXPECT_EQ(wait_status(kid), 0);
  EXPECT_FALSE(exists(session_file(id)));
}

}  // namespace
