// Failures the store must report by cause, and the orderings that keep a
// reader or a crash from seeing a half-made state: a media type written
// before its body, removals that fail reported as failures, config.json
// written whole or not at all, and blobs and manifests opened as streams.
#include <errno.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage_fixture.h"

namespace {

using storagetest::StorageFixture;

// Exercises the store's error classes and its read and delete paths through the reg_* calls on the
// fixture's store. Failures are injected with plat_test_fail_nth, which makes the nth platform
// call fail with a given errno. Each test clears it with (0, 0) straight after the call under
// test, so the checks that follow run without it. Several tests raise n until the operation
// succeeds, so that each step of a put or delete gets one failure injected in turn. Causes are
// read from reg_storage_last_error_class and reg_storage_last_error right after the failing call.
constexpr char kOciManifest[] = "application/vnd.oci.image.manifest.v1+json";

class StorageFailures : public StorageFixture {
 protected:
  // A manifest whose config and layer blobs are stored.
  std::string manifest() {
    // The digests that put_blob returns go into the body, so both referenced blobs are stored
    // before any put that names them.
    const std::string cfg = put_blob("{\"config\":1}");
    const std::string layer = put_blob("layer");
    return "{\"schemaVersion\":2,\"config\":{\"digest\":\"" + cfg +
           "\"},\"layers\":[{\"digest\":\"" + layer + "\"}]}";
  }
  // fread returning 0 ends the loop at end of file or on a read error; callers compare the
  // collected bytes with what they stored.
  static std::string read_stream(FILE *f) {
    std::string out;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    return out;
  }
};

TEST_F(StorageFailures, EachFailureCarriesItsClass) {
  const std::string body = manifest();
  char digest[REG_DIGEST_SIZE];
  ASSERT_EQ(reg_manifest_put("team/app", "v1", body.data(), body.size(), kOciManifest, digest), 0);
  const std::string absent = testsupport::sha256_digest("absent");
  char type[REG_TYPE_SIZE], out[REG_ANY_DIGEST_SIZE], path[REG_PATH_SIZE];
  int64_t size = 0;
  struct Case {
    const char *what;
    std::function<bool()> failed;
    reg_error_class cls;
  };
  // Each lambda returns true when its call failed; the class is read straight after it, before any
  // other call can replace it.
  const std::vector<Case> cases = {
      {"blob not stored",
       [&] { return reg_blob_open(absent.c_str(), &size, nullptr, 0) == nullptr; },
       REG_ERROR_NOT_FOUND},
      {"blob path of a blob not stored",
       [&] { return reg_blob_get_filepath(absent.c_str(), path, sizeof path) != 0; },
       REG_ERROR_NOT_FOUND},
      {"malformed digest",
       [&] { return reg_blob_open("sha256:abc", &size, nullptr, 0) == nullptr; },
       REG_ERROR_INVALID},
      {"delete of a blob not stored", [&] { return reg_blob_delete(absent.c_str()) != 0; },
       REG_ERROR_NOT_FOUND},
      {"unknown session",
       [&] { return reg_upload_get_size("00000000-0000-0000-0000-000000000000") < 0; },
       REG_ERROR_NOT_FOUND},
      {"malformed session id", [&] { return reg_blob_cancel_upload("nope") != 0; },
       REG_ERROR_INVALID},
      {"unknown tag",
       [&] { return reg_manifest_open("team/app", "v2", &size, type, out, nullptr, 0) == nullptr; },
       REG_ERROR_NOT_FOUND},
      {"manifest not stored",
       [&] { return reg_manifest_delete_all("team/app", absent.c_str()) != 0; },
       REG_ERROR_NOT_FOUND},
      {"body that is no manifest",
       [&] { return reg_manifest_put("team/app", "v1", "[]", 2, nullptr, out) != 0; },
       REG_ERROR_INVALID},
      {"invalid repository name",
       [&] { return reg_manifest_open("a..b", "v1", &size, type, out, nullptr, 0) == nullptr; },
       REG_ERROR_INVALID},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(c.failed());
    EXPECT_EQ(reg_storage_last_error_class(), c.cls) << reg_storage_last_error();
  }

  // A full disk while storing tells itself apart from every other cause.
  char id[REG_UUID_SIZE];
  ASSERT_EQ(reg_blob_start_upload(id), 0);
  int put_rc = 0;
  // Every try uses a new repository, so no file left by an earlier try can change the outcome. The
  // loop stops at the first put that fails, checking at most 63 positions.
  for (int n = 1; n < 64 && put_rc == 0; n++) {
    const std::string repo = "full" + std::to_string(n);
    plat_test_fail_nth(n, ENOSPC);
    put_rc = reg_manifest_put(repo.c_str(), "v1", body.data(), body.size(), kOciManifest, out);
    plat_test_fail_nth(0, 0);
  }
  EXPECT_EQ(put_rc, -1);
  EXPECT_EQ(reg_storage_last_error_class(), REG_ERROR_NO_SPACE) << reg_storage_last_error();
  // The session opened above is appended to with its first platform call failing with ENOSPC, and
  // the class must again be NO_SPACE.
  plat_test_fail_nth(1, ENOSPC);
  EXPECT_EQ(reg_blob_append_chunk(id, "x", 1), -1);
  EXPECT_EQ(reg_storage_last_error_class(), REG_ERROR_NO_SPACE) << reg_storage_last_error();
  EXPECT_STREQ(reg_storage_last_error(), ("upload not found: " + std::string(id)).c_str());
}

TEST_F(StorageFailures, OpenGivesTheStoredBytesAndTheirLength) {
  const std::string content = "some blob bytes";
  const std::string d = put_blob(content);
  int64_t size = -1;
  FILE *f = reg_blob_open(d.c_str(), &size, nullptr, 0);
  ASSERT_NE(f, nullptr) << reg_storage_last_error();
  EXPECT_EQ(size, static_cast<int64_t>(content.size()));
  EXPECT_EQ(read_stream(f), content);
  fclose(f);

  const std::string body = manifest();
  char digest[REG_DIGEST_SIZE], type[REG_TYPE_SIZE], got[REG_ANY_DIGEST_SIZE];
  ASSERT_EQ(reg_manifest_put("team/app", "v1", body.data(), body.size(), kOciManifest, digest), 0);
  // Looking the manifest up by tag and by digest must give the same bytes, length, media type and
  // digest.
  for (const char *ref : {"v1", static_cast<const char *>(digest)}) {
    SCOPED_TRACE(ref);
    f = reg_manifest_open("team/app", ref, &size, type, got, nullptr, 0);
    ASSERT_NE(f, nullptr) << reg_storage_last_error();
    EXPECT_EQ(size, static_cast<int64_t>(body.size()));
    EXPECT_EQ(read_stream(f), body);
    EXPECT_STREQ(type, kOciManifest);
    EXPECT_STREQ(got, digest);
    fclose(f);
  }
  // A directory standing where a blob would be is no blob.
  const std::string dir_digest = testsupport::sha256_digest("dir");
  // A directory is created at the blob's own path, and open must answer NOT_FOUND instead of
  // handing back a stream on it.
  testsupport::make_dirs(blob_file(dir_digest));
  EXPECT_EQ(reg_blob_open(dir_digest.c_str(), &size, nullptr, 0), nullptr);
  EXPECT_EQ(reg_storage_last_error_class(), REG_ERROR_NOT_FOUND);
}

// Whichever step of a put fails, a body that can be read is read with the
// media type it was stored with.
TEST_F(StorageFailures, NoBodyIsEverSeenWithoutItsMediaType) {
  const std::string body = manifest();
  bool stored = false;
  // Failures move one platform call later on each try, and every try uses its own repository
  // "r<n>". The loop ends at the first put that succeeds.
  for (int n = 1; n < 64 && !stored; n++) {
    SCOPED_TRACE(n);
    const std::string repo = "r" + std::to_string(n);
    char digest[REG_DIGEST_SIZE];
    plat_test_fail_nth(n, EIO);
    stored = reg_manifest_put(repo.c_str(), "sha256:x", body.data(), body.size(), kOciManifest,
                              digest) == 0;
    plat_test_fail_nth(0, 0);
    const std::string d = testsupport::sha256_digest(body);
    char type[REG_TYPE_SIZE], got[REG_DIGEST_SIZE];
    // A failed put may or may not leave the body readable, but whenever it can be read, it must
    // carry the media type given to the put.
    if (reg_manifest_get(repo.c_str(), d.c_str(), type, got) != nullptr) {
      EXPECT_STREQ(type, kOciManifest);
    }
  }
  EXPECT_TRUE(stored);
}

// A removal that fails is reported, whichever it is; a delete that
// answers success has removed the body.
TEST_F(StorageFailures, DeletesReportAFailedRemoval) {
  const std::string body = manifest();
  const std::string d = testsupport::sha256_digest(body);
  for (bool by_digest : {false, true}) {
    bool deleted = false;
    // Each try first puts the manifest again so the tag and body exist, then fails the nth
    // platform call of the delete with EACCES. The loop ends once a delete succeeds and leaves the
    // body unreadable, after at most 15 tries.
    for (int n = 1; n < 16 && !deleted; n++) {
      SCOPED_TRACE(std::string(by_digest ? "by digest, " : "by tag, ") + std::to_string(n));
      char digest[REG_DIGEST_SIZE];
      ASSERT_EQ(reg_manifest_put("app", "v1", body.data(), body.size(), kOciManifest, digest), 0);
      plat_test_fail_nth(n, EACCES);
      const int rc = by_digest ? reg_manifest_delete_all("app", d.c_str())
                               : reg_manifest_delete("app", "v1");
      plat_test_fail_nth(0, 0);
      const reg_error_class cls = reg_storage_last_error_class();
      const std::string text = reg_storage_last_error();
      char type[REG_TYPE_SIZE], got[REG_DIGEST_SIZE];
      const bool readable = reg_manifest_get("app", d.c_str(), type, got) != nullptr;
      if (rc == 0) {
        EXPECT_FALSE(readable) << "success answered, yet the body is still there";
        deleted = !readable;
      } else {
        // A refused removal is classed as IO; a body still readable after it must keep its media
        // type.
        EXPECT_EQ(cls, REG_ERROR_IO) << text;
        if (readable) {
          EXPECT_STREQ(type, kOciManifest);
        }
      }
    }
    EXPECT_TRUE(deleted);
  }
}

// A config.json cut short by a failed write would stay cut for good (an
// existing one is never rewritten): it is written whole or not at all.
TEST(StorageConfig, ConfigJsonIsWrittenWholeOrNotAtAll) {
  testsupport::TempDir tmp;
  const std::string root = tmp.sub("reg");
  // run_in_child runs init in another process, so the file-size limit applies only there; r.out
  // holds what that process printed.
  testsupport::ChildResult r = testsupport::run_in_child([&] {
    // With SIGXFSZ ignored, a write beyond the limit fails with an error and does not end the
    // child.
    signal(SIGXFSZ, SIG_IGN);
    // 50 bytes is less than the 110 that a whole config.json takes, so the child cannot finish
    // writing it.
    struct rlimit lim = {50, 50};
    setrlimit(RLIMIT_FSIZE, &lim);
    printf("%d", reg_storage_init(root.c_str()));
  });
  const std::string cfg = root + "/config.json";
  if (r.out == "0") {
    EXPECT_EQ(testsupport::read_all(cfg).size(), 110u) << "init succeeded with a cut config.json";
  } else {
    EXPECT_EQ(r.out, "-1");
    FILE *f = fopen(cfg.c_str(), "rb");
    EXPECT_EQ(f, nullptr) << "a cut config.json was left behind";
    if (f != nullptr) fclose(f);
  }
  // Here no limit applies, so init must write the whole file; whatever the child left must not
  // stop it.
  ASSERT_EQ(reg_storage_init(root.c_str()), 0);
  EXPECT_EQ(testsupport::read_all(cfg).size(), 110u);
  reg_storage_cleanup();
}

}  // namespace
