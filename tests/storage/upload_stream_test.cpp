// Request bodies streamed into upload sessions: the bytes land whole from a
// pipe and from a file (read from where its descriptor stands), the running
// digest kept beside the session lets the finish skip reading the session,
// and a kept digest that does not match its session exactly is never
// believed: the finish then hashes the file and is still right.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform.h"
#include "storage_fixture.h"
#include "storage_internal.h"
#include "support.h"

using storagetest::last_error;
using testsupport::exists;
using testsupport::read_all;
using testsupport::sha256_digest;
using testsupport::sha512_digest;
using testsupport::varied_bytes;
using testsupport::write_all;

namespace {

enum class Source { kPipe, kFile };

class UploadStreamTest : public storagetest::StorageFixture {
 public:
  std::string start() {
    char id[regst::kUuidSize] = {0};
    EXPECT_EQ(reg_blob_start_upload(id), 0) << last_error();
    return id;
  }
  std::string session(const std::string &id) { return at("uploads/" + id + ".part"); }
  std::string state(const std::string &id, const char *algo) {
    return at("upload-state/" + id + "." + algo);
  }

  // Streams `body` into session `id` from a source of kind `src` and
  // gives the result; *appended gets the count appended.
  int stream(const std::string &id, int64_t offset, const std::string &body, Source src,
             const char *hint = nullptr, int64_t *appended = nullptr) {
    int64_t got = -1;
    int rc = -1;
    if (src == Source::kFile) {
      // A prefix the descriptor has already passed: only what follows is
      // the body.
      const std::string path = at("../body.bin");
      write_all(path, "PREFIX" + body);
      FILE *f = fopen(path.c_str(), "rb");
      EXPECT_NE(f, nullptr);
      EXPECT_EQ(lseek(fileno(f), 6, SEEK_SET), 6);
      rc = reg_blob_append_stream(id.c_str(), offset, f, body.size(), hint, &got);
      fclose(f);
    } else {
      int fds[2];
      EXPECT_EQ(pipe(fds), 0);
      std::thread writer([&] {
        size_t off = 0;
        while (off < body.size()) {
          const ssize_t n = write(fds[1], body.data() + off, body.size() - off);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
        close(fds[1]);
      });
      FILE *f = fdopen(fds[0], "rb");
      rc = reg_blob_append_stream(id.c_str(), offset, f, body.size(), hint, &got);
      // Whatever the store left unread is drained so the writer ends.
      char sink[4096];
      while (fread(sink, 1, sizeof sink, f) > 0) {
      }
      writer.join();
      fclose(f);
    }
    if (appended != nullptr) *appended = got;
    return rc;
  }

  // Finishes `id` against `digest`; the stored blob's bytes, or "<failed>".
  std::string finish(const std::string &id, const std::string &digest) {
    char out[REG_ANY_DIGEST_SIZE] = {0};
    if (reg_blob_finish_upload_any(id.c_str(), digest.c_str(), out) != 0) return "<failed>";
    EXPECT_EQ(std::string(out), digest);
    return read_all(blob_file(digest));
  }
};

TEST_F(UploadStreamTest, BodiesOfEverySizeAndSourceAreStoredExactly) {
  struct Case {
    size_t first;   // bytes of the first body
    size_t second;  // bytes of a second body in the same session
  };
  // Sizes around the digest's block, the stream's 64 KiB reads and its
  // 1 MiB pieces.
  const Case cases[] = {{0, 0},         {1, 0},         {65536, 0},     {65537, 0},
                        {63, 1},        {65536, 65537}, {1 << 20, 1},   {(3 << 20) + 7, 0},
                        {1, (1 << 20) + 3}};
  for (Source src : {Source::kPipe, Source::kFile}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(::testing::Message() << (src == Source::kPipe ? "pipe " : "file ") << c.first
                                        << "+" << c.second);
      const std::string a = varied_bytes(c.first, 1), b = varied_bytes(c.second, 2);
      const std::string id = start();
      int64_t appended = -1;
      ASSERT_EQ(stream(id, 0, a, src, nullptr, &appended), 0) << last_error();
      EXPECT_EQ(appended, static_cast<int64_t>(a.size()));
      ASSERT_EQ(stream(id, static_cast<int64_t>(a.size()), b, src, nullptr, &appended), 0)
          << last_error();
      EXPECT_EQ(appended, static_cast<int64_t>(b.size()));
      EXPECT_EQ(read_all(session(id)), a + b);
      EXPECT_EQ(exists(state(id, "sha256")), !(a + b).empty());
      EXPECT_TRUE(finish(id, sha256_digest(a + b)) == a + b);
      EXPECT_FALSE(exists(state(id, "sha256")));
    }
  }
}

TEST_F(UploadStreamTest, AnOffsetThatIsNotTheSessionsAppendsNothing) {
  const std::string id = start();
  ASSERT_EQ(stream(id, 0, "abc", Source::kPipe), 0) << last_error();
  for (int64_t offset : {0, 2, 4}) {
    SCOPED_TRACE(offset);
    int64_t appended = -1;
    EXPECT_EQ(stream(id, offset, "xyz", Source::kFile, nullptr, &appended), -1);
    EXPECT_EQ(reg_storage_last_error_class(), REG_ERROR_CONFLICT);
    EXPECT_EQ(appended, 0);
    EXPECT_EQ(read_all(session(id)), "abc");
  }
  // An absent session is started only from 0.
  const std::string fresh = "0123abcd-4567-89ef-0123-456789abcdef";
  EXPECT_EQ(stream(fresh, 5, "late", Source::kPipe), -1);
  EXPECT_EQ(reg_storage_last_error_class(), REG_ERROR_CONFLICT);
  EXPECT_FALSE(exists(session(fresh)));
  EXPECT_EQ(stream(fresh, 0, "first", Source::kPipe), 0) << last_error();
  EXPECT_EQ(read_all(session(fresh)), "first");
  EXPECT_EQ(finish(id, sha256_digest("abc")), "abc");
}

TEST_F(UploadStreamTest, AnAppendThatRunsOutOfRoomKeepsNoneOfItsBytes) {
  // The injected write failure lets half of a piece reach the file first,
  // as a file system that fills up does. Out of room, the session is cut
  // back to where the append found it, and the same body can be sent again
  // from there; any other write failure keeps what got in, as before.
  struct Case {
    int err;
    int nth_write;  // the failing write: 1 in the first 1 MiB piece, 2 in the second
    bool kept;      // whether the session still holds what the append left
  };
  const Case cases[] = {{ENOSPC, 1, false}, {ENOSPC, 2, false}, {EDQUOT, 2, false}, {EIO, 1, true}};
  const std::string a = varied_bytes(1000, 5), b = varied_bytes((1 << 20) + 4096, 6);
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << strerror(c.err) << ", write " << c.nth_write);
    const std::string id = start();
    ASSERT_EQ(stream(id, 0, a, Source::kPipe), 0) << last_error();
    plat_test_fail_kind(PLAT_FAIL_WRITE, c.nth_write, c.err);
    int64_t appended = -1;
    EXPECT_EQ(stream(id, static_cast<int64_t>(a.size()), b, Source::kPipe, nullptr, &appended), -1);
    plat_test_fail_kind(PLAT_FAIL_WRITE, 0, 0);
    EXPECT_EQ(reg_storage_last_error_class(), c.err == EIO ? REG_ERROR_IO : REG_ERROR_NO_SPACE)
        << last_error();
    const std::string held = read_all(session(id));
    if (c.kept) {
      EXPECT_GT(held.size(), a.size());
      continue;
    }
    EXPECT_EQ(appended, 0);
    EXPECT_TRUE(held == a) << held.size();
    ASSERT_EQ(stream(id, static_cast<int64_t>(a.size()), b, Source::kPipe), 0) << last_error();
    EXPECT_TRUE(finish(id, sha256_digest(a + b)) == a + b);
  }
}

TEST_F(UploadStreamTest, TheFinishBelievesAStateThatMatchesItsSessionExactly) {
  // Bytes changed in place behind the store's back, size and time of the
  // file kept: only a finish that did not read the file still takes the
  // digest of what was streamed. This shows the kept digest is used.
  const std::string body = varied_bytes(200000, 3);
  const std::string id = start();
  ASSERT_EQ(stream(id, 0, body, Source::kPipe), 0) << last_error();
  struct stat st;
  ASSERT_EQ(stat(session(id).c_str(), &st), 0);
  std::string changed = body;
  changed[100] ^= 1;
  {
    FILE *f = fopen(session(id).c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(changed.data(), 1, changed.size(), f), changed.size());
    fclose(f);
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, session(id).c_str(), times, 0), 0);
  EXPECT_EQ(finish(id, sha256_digest(body)).size(), body.size());
}

TEST_F(UploadStreamTest, AStateThatDoesNotMatchItsSessionIsIgnored) {
  const std::string body = varied_bytes(150001, 4);
  const std::string more = "appended without a digest";
  struct Case {
    const char *name;
    std::function<void(UploadStreamTest *, const std::string &id)> spoil;
    bool longer;  // the session ends with `more`
    const char *algo;  // the digest the session is finished against
  };
  const Case cases[] = {
      {"session longer than the state", [&](UploadStreamTest *t, const std::string &id) {
         ASSERT_EQ(reg_blob_append_chunk(id.c_str(), more.data(), more.size()), 0);
         (void)t;
       }, true, "sha256"},
      {"state taken from a longer session", [&](UploadStreamTest *t, const std::string &id) {
         // Another session's state, of these bytes and some more.
         const std::string other = t->start();
         ASSERT_EQ(t->stream(other, 0, body + more, Source::kPipe), 0);
         write_all(t->state(id, "sha256"), read_all(t->state(other, "sha256")));
       }, false, "sha256"},
      {"torn state", [&](UploadStreamTest *t, const std::string &id) {
         const std::string s = read_all(t->state(id, "sha256"));
         write_all(t->state(id, "sha256"), s.substr(0, s.size() / 2));
       }, false, "sha256"},
      {"one byte of the state changed", [&](UploadStreamTest *t, const std::string &id) {
         std::string s = read_all(t->state(id, "sha256"));
         s[40] ^= 0x10;
         write_all(t->state(id, "sha256"), s);
       }, false, "sha256"},
      {"state of another algorithm's name", [&](UploadStreamTest *t, const std::string &id) {
         write_all(t->state(id, "sha512"), read_all(t->state(id, "sha256")));
       }, false, "sha512"},
      {"session replaced by a file of the same bytes", [&](UploadStreamTest *t, const std::string &id) {
         const std::string p = t->session(id);
         const std::string bytes = read_all(p);
         ASSERT_EQ(unlink(p.c_str()), 0);
         std::string flipped = bytes;
         flipped[0] ^= 1;
         write_all(p, flipped);
       }, false, "sha256"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = start();
    ASSERT_EQ(stream(id, 0, body, Source::kPipe), 0) << last_error();
    c.spoil(this, id);
    const std::string held = read_all(session(id));
    EXPECT_EQ(held.size(), body.size() + (c.longer ? more.size() : 0));
    // A stale digest believed would let the streamed bytes' digest pass.
    if (held != body) {
      EXPECT_EQ(finish(id, sha256_digest(body)), "<failed>");
      // The mismatch removed the session; it gets the same bytes again.
      ASSERT_FALSE(exists(session(id)));
      ASSERT_EQ(reg_blob_append_chunk(id.c_str(), held.data(), held.size()), 0);
    }
    const std::string want =
        std::string(c.algo) == "sha512" ? sha512_digest(held) : sha256_digest(held);
    EXPECT_TRUE(finish(id, want) == held);
  }
}

TEST_F(UploadStreamTest, AStreamAfterAnUnhashedAppendLeavesTheDigestToTheFinish) {
  // The second stream finds no state for what the session holds: it appends
  // without hashing, and keeps no state a finish could take as whole.
  const std::string a = varied_bytes(70000, 5), b = "plain", c = varied_bytes(70001, 6);
  for (const char *algo : {"sha256", "sha512"}) {
    SCOPED_TRACE(algo);
    const std::string id = start();
    const std::string hint = std::string(algo) + ":";
    ASSERT_EQ(stream(id, 0, a, Source::kFile, hint == "sha512:" ? sha512_digest("").c_str() : nullptr), 0);
    EXPECT_TRUE(exists(state(id, algo)));
    ASSERT_EQ(reg_blob_append_chunk(id.c_str(), b.data(), b.size()), 0);
    ASSERT_EQ(stream(id, -1, c, Source::kPipe), 0) << last_error();
    const std::string all = a + b + c;
    EXPECT_EQ(read_all(session(id)), all);
    const std::string want = hint == "sha512:" ? sha512_digest(all) : sha256_digest(all);
    EXPECT_TRUE(finish(id, want) == all);
  }
}

TEST_F(UploadStreamTest, CancelDropsTheKeptDigest) {
  const std::string id = start();
  ASSERT_EQ(stream(id, 0, "some bytes", Source::kPipe), 0) << last_error();
  ASSERT_TRUE(exists(state(id, "sha256")));
  ASSERT_EQ(reg_blob_cancel_upload(id.c_str()), 0) << last_error();
  EXPECT_FALSE(exists(session(id)));
  EXPECT_FALSE(exists(state(id, "sha256")));
}

}  // namespace
