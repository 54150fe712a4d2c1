// The store's lock unit: a blob, an upload session and a repository are
// each locked by an advisory lock on a file that stays, so a holder that is
// killed leaves nothing behind: the next locker gets the lock at once.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "reg_storage.h"
#include "storage_fixture.h"
#include "support.h"

namespace {

using storagetest::last_error;

// A fixed session id in the upload uuid form that reg_lock_session accepts.
const std::string kId = "91e3a35b-f173-0dfb-938b-ee4b3dc38bf5";

class StoreLocks : public storagetest::StorageFixture {};

// For each kind of lock, a child process takes it with waiting on and signals over the pipe. The
// parent's try without waiting must get BUSY and leave f null. Once the child is killed, the lock
// must be free at once.
TEST_F(StoreLocks, AHeldLockIsBusyToOthersAndDiesWithItsHolder) {
  const std::string digest = put_blob("locked bytes");
  put_session(kId, "abc");
  struct Kind {
    const char *what;
    std::function<int(int, FILE **)> take;
  } kinds[] = {
      {"blob", [&](int wait, FILE **f) { return reg_lock_blob(digest.c_str(), wait, f); }},
      {"session", [&](int wait, FILE **f) { return reg_lock_session(kId.c_str(), wait, f); }},
      {"repository", [&](int wait, FILE **f) { return reg_lock_repository("team/app", wait, f); }},
      {"fetch", [&](int wait, FILE **f) { return reg_lock_fetch(digest.c_str(), wait, f); }},
  };
  for (const Kind &k : kinds) {
    SCOPED_TRACE(k.what);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
      FILE *f = nullptr;
      // If the child fails to take the lock it exits without writing, so the parent's read sees
      // end of file and the assertion fails instead of hanging.
      if (k.take(1, &f) != REG_LOCK_HELD) _exit(1);
      (void)!write(ready[1], "x", 1);
      for (;;) pause();
    }
    // The parent closes its copy of the write end; otherwise end of file could never reach its
    // read.
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    FILE *f = nullptr;
    EXPECT_EQ(k.take(0, &f), REG_LOCK_BUSY);
    EXPECT_EQ(f, nullptr);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(k.take(0, &f), REG_LOCK_HELD) << last_error();
    // The lock is released so the next kind and teardown start with it free.
    reg_unlock(f);
  }
  // The repository's lock file stays for the next locker.
  EXPECT_TRUE(testsupport::exists(at("repositories/team/app/_lock")));
}

// The fetch session id comes from the digest: its first 8 characters are the 8 hex digits after
// "sha256:", followed by '-'. With no size noted, reg_fetch_size gives -1.
TEST_F(StoreLocks, AFetchNotesItsSizeForTheReadersOfItsGrowingSession) {
  const std::string digest = testsupport::sha256_digest("fetched bytes");
  char id[REG_UUID_SIZE];
  reg_fetch_session_id(digest.c_str(), id);
  EXPECT_EQ(std::string(id, 8), digest.substr(7, 8));
  EXPECT_EQ(id[8], '-');
  EXPECT_EQ(reg_fetch_size(digest.c_str()), -1);
  FILE *held = nullptr;
  ASSERT_EQ(reg_lock_fetch(digest.c_str(), 1, &held), REG_LOCK_HELD) << last_error();
  ASSERT_EQ(reg_upload_claim("team/app", id), 0) << last_error();
  ASSERT_EQ(reg_fetch_note_size(held, 13), 0);
  EXPECT_EQ(reg_fetch_size(digest.c_str()), 13);
  FILE *reader = reg_upload_open_read(id);
  ASSERT_NE(reader, nullptr) << last_error();
  ASSERT_EQ(reg_blob_append_chunk(id, "fetched ", 8), 0);
  char buf[32] = {0};
  EXPECT_EQ(fread(buf, 1, sizeof buf, reader), 8u);
  ASSERT_EQ(reg_blob_append_chunk(id, "bytes", 5), 0);
  // The first fread stopped at end of file, so the flag is cleared before the reader can see the
  // bytes appended after it.
  clearerr(reader);
  EXPECT_EQ(fread(buf + 8, 1, sizeof buf - 8, reader), 5u);
  EXPECT_STREQ(buf, "fetched bytes");
  char out[REG_ANY_DIGEST_SIZE];
  ASSERT_EQ(reg_upload_finish("team/app", id, digest.c_str(), out), 0) << last_error();
  fclose(reader);
  // A shorter size replaces the longer one whole; -1 notes none.
  ASSERT_EQ(reg_fetch_note_size(held, 7), 0);
  EXPECT_EQ(reg_fetch_size(digest.c_str()), 7);
  ASSERT_EQ(reg_fetch_note_size(held, -1), 0);
  EXPECT_EQ(reg_fetch_size(digest.c_str()), -1);
  reg_unlock(held);
  // Once the upload is finished and the fetch lock released, the session can no longer be opened
  // for reading.
  EXPECT_EQ(reg_upload_open_read(id), nullptr);
}

// A well-formed name with nothing stored gives ABSENT, while a malformed one gives -1 and a
// message. The refused repository lock creates no directory.
TEST_F(StoreLocks, WhatIsNotThereAndWhatIsRefused) {
  FILE *f = nullptr;
  EXPECT_EQ(reg_lock_blob(testsupport::sha256_digest("none").c_str(), 1, &f), REG_LOCK_ABSENT);
  EXPECT_EQ(reg_lock_session(kId.c_str(), 1, &f), REG_LOCK_ABSENT);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(reg_lock_blob("sha256:nothex", 1, &f), -1);
  EXPECT_EQ(last_error(), "invalid digest");
  EXPECT_EQ(reg_lock_session("not-an-id", 1, &f), -1);
  EXPECT_EQ(last_error(), "invalid upload uuid");
  EXPECT_EQ(reg_lock_repository("team/_manifests", 1, &f), -1);
  EXPECT_EQ(last_error(), "invalid repository name");
  EXPECT_FALSE(testsupport::exists(at("repositories/team")));
}

}  // namespace
