// A session started by the id a client chose (reg_upload_claim): owned by
// the repository that claims it first, refused to any other, and of
// repositories that race for one fresh id exactly one ends up its owner.
#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reg_storage.h"
#include "storage_fixture.h"
#include "support.h"

using testsupport::exists;
using testsupport::list_tree;
using testsupport::read_all;

namespace {

using storagetest::last_error;

const std::string kId = "12105cf4-1d0d-a12b-5247-bc73a8ea5f1b";

class UploadClaim : public storagetest::StorageFixture {
 protected:
  std::string record(const std::string &repo, const std::string &id) const {
    return "repositories/" + repo + "/_uploads/" + id + "/startedat";
  }
};

TEST_F(UploadClaim, StartsAFreshIdOwnedHereAndRefusesWhatIsNotOurs) {
  // A fresh id: an empty session owned by the repository; claiming it again
  // keeps what it holds.
  ASSERT_EQ(reg_upload_claim("team/app", kId.c_str()), 0) << last_error();
  EXPECT_EQ(read_all(session_file(kId)), "");
  EXPECT_TRUE(exists(at(record("team/app", kId))));
  EXPECT_EQ(reg_upload_owned("team/app", kId.c_str()), 1);
  ASSERT_EQ(reg_blob_append_chunk(kId.c_str(), "abc", 3), 0);
  EXPECT_EQ(reg_upload_claim("team/app", kId.c_str()), 0) << last_error();
  EXPECT_EQ(read_all(session_file(kId)), "abc");

  struct Case {
    const char *what;
    std::string repo, id, error;
    reg_error_class cls;
  } cases[] = {
      {"another repository's session", "team/other", kId, "upload taken: " + kId,
       REG_ERROR_CONFLICT},
      {"a malformed id", "team/other", "not-an-upload-id", "invalid upload uuid",
       REG_ERROR_INVALID},
      {"a name outside the rule", "team/_uploads", "a2105cf4-1d0d-a12b-5247-bc73a8ea5f1b",
       "invalid repository name", REG_ERROR_INVALID},
  };
  put_session("b2105cf4-1d0d-a12b-5247-bc73a8ea5f1b", "orphan");  // owned by nobody
  const std::vector<std::string> before = list_tree(root());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(reg_upload_claim(c.repo.c_str(), c.id.c_str()), -1);
    EXPECT_EQ(last_error(), c.error);
    EXPECT_EQ(reg_storage_last_error_class(), c.cls);
    EXPECT_EQ(list_tree(root()), before);
  }
  EXPECT_EQ(reg_upload_claim("team/app", "b2105cf4-1d0d-a12b-5247-bc73a8ea5f1b"), -1);
  EXPECT_EQ(reg_storage_last_error_class(), REG_ERROR_CONFLICT);
  EXPECT_EQ(list_tree(root()), before);

  // The owner cannot be recorded (the repository's place is a file): the
  // new session goes again.
  put_file("repositories/team/file", "x");
  const std::string id = "c2105cf4-1d0d-a12b-5247-bc73a8ea5f1b";
  EXPECT_EQ(reg_upload_claim("team/file", id.c_str()), -1);
  EXPECT_EQ(last_error(), "cannot record upload owner: " + id);
  EXPECT_FALSE(exists(session_file(id)));
}

// Two processes claim one fresh id at once for two repositories, over many
// rounds: each time one owns it and the other is refused.
TEST_F(UploadClaim, TwoRepositoriesRacingForOneFreshIdEndWithOneOwner) {
  for (int round = 0; round < 40; round++) {
    char id[REG_UUID_SIZE] = {0};
    snprintf(id, sizeof id, "%08x-1d0d-a12b-5247-bc73a8ea5f1b", round);
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    pid_t kids[2];
    const char *repos[2] = {"team/one", "team/two"};
    for (int k = 0; k < 2; k++) {
      kids[k] = fork();
      if (kids[k] == 0) {
        close(gate[1]);
        char c;
        while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
        }
        if (reg_upload_claim(repos[k], id) == 0) _exit(0);
        _exit(reg_storage_last_error_class() == REG_ERROR_CONFLICT ? 1 : 2);
      }
    }
    close(gate[0]);
    close(gate[1]);  // both start at once
    int codes[2];
    for (int k = 0; k < 2; k++) {
      int status = 0;
      ASSERT_EQ(waitpid(kids[k], &status, 0), kids[k]);
      codes[k] = WIFEXITED(status) ? WEXITSTATUS(status) : 99;
    }
    SCOPED_TRACE(round);
    EXPECT_EQ(codes[0] + codes[1], 1) << codes[0] << " " << codes[1];
    const int owners = exists(at(record("team/one", id))) + exists(at(record("team/two", id)));
    EXPECT_EQ(owners, 1);
    EXPECT_EQ(reg_upload_owned(codes[0] == 0 ? repos[0] : repos[1], id), 1);
  }
}

}  // namespace
