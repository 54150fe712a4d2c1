// Changes of one repository's manifests and tags racing each other from two
// processes, each calling the store's operations as the endpoints do: an
// index put against the delete of a manifest it names, a tag put against
// the delete of the manifest it tags. Whatever the order, the store ends
// whole: every put that succeeded reads back, no index names a manifest
// that is gone, no tag names a body that is gone.
#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "reg_storage.h"
#include "repository_fixture.h"
#include "support.h"

using storagetest::last_error;
using testsupport::exists;
using testsupport::sha256_digest;

namespace {

constexpr int kRounds = 60;

// What a racer's process reports: the call succeeded, it was refused with
// the class the race allows, or anything else.
enum { kDone = 0, kRefused = 1, kOther = 2 };

std::string manifest_body(int round) {
  return R"({"schemaVersion":2,"config":{"digest":")" + sha256_digest("{}") +
         R"("},"layers":[],"annotations":{"round":")" + std::to_string(round) + R"("}})";
}

std::string index_body(const std::string &child) {
  return R"({"schemaVersion":2,"manifests":[{"mediaType":)"
         R"("application/vnd.oci.image.manifest.v1+json","digest":")" +
         child + R"("}]})";
}

// A racer: runs in its own process once both have started.
using racer = int (*)(const std::string &repo, const std::string &child, const std::string &body);

// The index put of the endpoint (by tag): refused only because the child
// is not stored.
int index_put(const std::string &repo, const std::string &child, const std::string &) {
  const std::string body = index_body(child);
  reg_push_result r;
  if (reg_manifest_push(repo.c_str(), "multi", nullptr, 0, body.data(), body.size(), nullptr, &r) ==
      0)
    return kDone;
  return r.outcome == REG_PUSH_MISSING && reg_storage_last_error_class() == REG_ERROR_NOT_FOUND
             ? kRefused
             : kOther;
}

// The tag put of the endpoint: the same manifest put again under a tag.
int tag_put(const std::string &repo, const std::string &, const std::string &body) {
  reg_push_result r;
  if (reg_manifest_push(repo.c_str(), "latest", nullptr, 0, body.data(), body.size(), nullptr,
                        &r) == 0)
    return kDone;
  return kOther;
}

// The endpoint's delete by digest: refused only while an index names it.
int delete_child(const std::string &repo, const std::string &child, const std::string &) {
  char parent[REG_ANY_DIGEST_SIZE];
  if (reg_manifest_delete_unindexed(repo.c_str(), child.c_str(), parent) == 0) return kDone;
  return reg_storage_last_error_class() == REG_ERROR_CONFLICT ? kRefused : kOther;
}

class ManifestRaces : public storagetest::RepositoryFixture {
 protected:
  // Runs `a` and `b` in two processes let go at once, `b` after a pause
  // that grows with the round (none in round 0), so the rounds cross at
  // many points. Their reports go into codes[0] and codes[1].
  static void race(racer a, racer b, const std::string &repo, const std::string &child,
                   const std::string &body, int round, int codes[2]) {
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    racer racers[2] = {a, b};
    pid_t kids[2];
    for (int k = 0; k < 2; k++) {
      kids[k] = fork();
      ASSERT_GE(kids[k], 0);
      if (kids[k] == 0) {
        close(gate[1]);
        char c;
        while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
        }
        if (k == 1) usleep(static_cast<useconds_t>((round % 20) * 150));
        _exit(racers[k](repo, child, body));
      }
    }
    close(gate[0]);
    close(gate[1]);
    for (int k = 0; k < 2; k++) {
      int status = 0;
      ASSERT_EQ(waitpid(kids[k], &status, 0), kids[k]);
      codes[k] = WIFEXITED(status) ? WEXITSTATUS(status) : 99;
    }
  }

  // The manifest of round `round`, stored by digest in its own repository.
  // Its config blob is stored and linked in the repository, as a put
  // through the endpoint needs.
  std::string stored_child(const std::string &repo, int round, std::string *body) const {
    const std::string config = put_blob("{}");
    EXPECT_EQ(reg_repo_blob_link(repo.c_str(), config.c_str()), 0) << last_error();
    *body = manifest_body(round);
    char digest[REG_ANY_DIGEST_SIZE];
    const std::string ref = sha256_digest(*body);
    EXPECT_EQ(reg_manifest_store(repo.c_str(), ref.c_str(), REG_DOC_MANIFEST, body->data(),
                                 body->size(), nullptr, digest),
              0)
        << last_error();
    return ref;
  }

  bool readable(const std::string &repo, const std::string &ref) const {
    int64_t size = 0;
    char type[REG_TYPE_SIZE], digest[REG_ANY_DIGEST_SIZE];
    FILE *f = reg_manifest_open(repo.c_str(), ref.c_str(), &size, type, digest, nullptr, 0);
    if (f == nullptr) return false;
    fclose(f);
    return true;
  }
};

// An index put naming M against the delete of M, the put let go first and
// then the delete: one of them wins, the other is refused, and a stored
// index never names a manifest that is gone.
TEST_F(ManifestRaces, IndexPutAgainstDeleteOfItsChildLeavesNoIndexNamingAMissingManifest) {
  struct order {
    const char *what;
    bool put_first;
  };
  const order orders[] = {{"index put let go first", true}, {"delete let go first", false}};
  for (const order &o : orders) {
    int both = 0;
    for (int round = 0; round < kRounds; round++) {
      SCOPED_TRACE(std::string(o.what) + ", round " + std::to_string(round));
      const std::string repo = std::string("race/index") + (o.put_first ? "a" : "b") +
                               std::to_string(round);
      std::string body;
      const std::string child = stored_child(repo, round, &body);
      int codes[2];
      if (o.put_first) {
        race(index_put, delete_child, repo, child, body, round, codes);
      } else {
        int swapped[2];
        race(delete_child, index_put, repo, child, body, round, swapped);
        codes[0] = swapped[1];
        codes[1] = swapped[0];
      }
      const int put = codes[0], del = codes[1];
      ASSERT_NE(put, kOther);
      ASSERT_NE(del, kOther);
      if (put == kDone && del == kDone) both++;
      EXPECT_EQ(put + del, 1) << "put " << put << ", delete " << del;
      const bool index_there = exists(tag_link(repo, "multi"));
      if (index_there) {
        EXPECT_TRUE(readable(repo, child)) << "the index names a missing manifest";
      }
      if (put == kDone) {
        EXPECT_TRUE(readable(repo, "multi"));
        EXPECT_TRUE(readable(repo, child));
      }
      if (del == kDone) {
        EXPECT_FALSE(exists(body_file(repo, child)));
      }
    }
    EXPECT_EQ(both, 0) << o.what << ": rounds where both succeeded";
  }
}

// A tag put of M against the delete of M by digest: the store ends with the
// tag and M both there or both gone, and a put not undone by the delete
// after it reads back by its tag.
TEST_F(ManifestRaces, TagPutAgainstDeleteOfItsManifestLeavesNoTagWithoutItsBody) {
  struct order {
    const char *what;
    bool put_first;
  };
  const order orders[] = {{"tag put let go first", true}, {"delete let go first", false}};
  for (const order &o : orders) {
    int broken = 0;
    for (int round = 0; round < kRounds; round++) {
      SCOPED_TRACE(std::string(o.what) + ", round " + std::to_string(round));
      const std::string repo = std::string("race/tag") + (o.put_first ? "a" : "b") +
                               std::to_string(round);
      std::string body;
      const std::string child = stored_child(repo, round, &body);
      int codes[2];
      if (o.put_first) {
        race(tag_put, delete_child, repo, child, body, round, codes);
      } else {
        int swapped[2];
        race(delete_child, tag_put, repo, child, body, round, swapped);
        codes[0] = swapped[1];
        codes[1] = swapped[0];
      }
      const int put = codes[0], del = codes[1];
      ASSERT_EQ(put, kDone);
      ASSERT_EQ(del, kDone);
      // Either order of two whole changes: put then delete leaves nothing,
      // delete then put leaves M under its tag.
      const bool tag_there = exists(tag_link(repo, "latest"));
      const bool body_there = exists(body_file(repo, child));
      const bool rest_there = exists(ct_file(repo, child)) && exists(rev_link(repo, child));
      if (tag_there != body_there || body_there != rest_there) broken++;
      EXPECT_EQ(tag_there, body_there) << "tag " << tag_there << ", body " << body_there;
      EXPECT_EQ(body_there, rest_there) << "body " << body_there << ", type and revision link "
                                        << rest_there;
      if (tag_there) {
        EXPECT_TRUE(readable(repo, "latest"));
      }
    }
    EXPECT_EQ(broken, 0) << o.what << ": rounds left with a tag and no body, or the reverse";
  }
}

}  // namespace
