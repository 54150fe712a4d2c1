// Durability and failure injection: every file the store publishes (blob,
// manifest body and media type, revision and tag links, config.json) has its
// data flushed before its rename and its directory flushed after it, none
// when flushing is off; and a failure of any write, flush, close, sync, lock
// or mutating call leaves no published file with wrong bytes, no partial
// manifest and no link to nothing.
#include <errno.h>
#include <string.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform.h"
#include "storage_fixture.h"
#include "storage_internal.h"
#include "support.h"

using testsupport::exists;
using testsupport::list_tree;
using testsupport::read_all;
using testsupport::sha256_digest;
using testsupport::varied_bytes;

namespace {

using storagetest::hex_of;
using storagetest::last_error;

constexpr char kType[] = "application/vnd.oci.image.manifest.v1+json";

std::string manifest_body() {
  return "{\"schemaVersion\":2,\"config\":{\"digest\":\"" + sha256_digest("config") +
         "\"},\"layers\":[{\"digest\":\"" + sha256_digest("layer") + "\"}]}";
}

struct Event {
  std::string kind;  // "sync", "dirsync", "rename"
  std::string a;     // file number, or the directory
  std::string b;     // the rename's target
};

std::vector<Event> parse_record(const std::string &text) {
  std::vector<Event> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    Event e;
    words >> e.kind >> e.a;
    std::getline(words, e.b);
    if (!e.b.empty() && e.b[0] == ' ') e.b.erase(0, 1);
    out.push_back(e);
  }
  return out;
}

std::string dir_of(const std::string &path) { return path.substr(0, path.rfind('/')); }

class DurabilityTest : public storagetest::StorageFixture {
 protected:
  void TearDown() override {
    plat_test_record(nullptr, 0);
    for (int k = 0; k < PLAT_FAIL_KINDS; k++) plat_test_fail_kind(static_cast<plat_fail_kind>(k), 0, 0);
    reg_storage_set_durable(1);
    StorageFixture::TearDown();
  }

  // A fresh store at `dir`, then one blob upload and one tagged manifest
  // put, with the platform's record on. Gives the record.
  std::vector<Event> publish_everything(const std::string &dir) {
    std::vector<char> buf(1 << 20);
    plat_test_record(buf.data(), buf.size());
    EXPECT_EQ(reg_storage_init(dir.c_str()), 0) << last_error();
    const std::string content = varied_bytes(100000, 1);
    char id[regst::kUuidSize];
    EXPECT_EQ(reg_blob_start_upload(id), 0);
    EXPECT_EQ(reg_blob_append_chunk(id, content.data(), content.size()), 0);
    char out[72];
    EXPECT_EQ(reg_blob_finish_upload(id, sha256_digest(content).c_str(), out), 0) << last_error();
    const std::string body = manifest_body();
    EXPECT_EQ(reg_manifest_put("team/app", "v1", body.data(), body.size(), kType, out), 0)
        << last_error();
    plat_test_record(nullptr, 0);
    return parse_record(buf.data());
  }
};

TEST_F(DurabilityTest, EveryPublishFlushesDataBeforeItsRenameAndTheDirectoryAfter) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.sub("store");
  const std::vector<Event> events = publish_everything(dir);

  std::vector<std::string> published;
  for (size_t i = 0; i < events.size(); i++) {
    if (events[i].kind != "rename") continue;
    const Event &r = events[i];
    SCOPED_TRACE(r.b);
    published.push_back(r.b.substr(dir.size() + 1));
    bool synced = false;
    for (size_t j = 0; j < i; j++) synced |= events[j].kind == "sync" && events[j].a == r.a;
    EXPECT_TRUE(synced) << "the file's data was not flushed before its rename";
    ASSERT_LT(i + 1, events.size());
    EXPECT_EQ(events[i + 1].kind, "dirsync");
    EXPECT_EQ(events[i + 1].a, dir_of(r.b)) << "the directory was not flushed after the rename";
  }
  const std::string hex = hex_of(sha256_digest(varied_bytes(100000, 1)));
  const std::string mhex = hex_of(sha256_digest(manifest_body()));
  const std::string m = "repositories/team/app/_manifests/";
  const std::vector<std::string> want = {
      "config.json",
      "blobs/sha256/" + hex.substr(0, 2) + "/" + hex,
      m + mhex + ".ct",  // the media type first: a body is never seen with a wrong type
      m + mhex,
      m + "revisions/sha256/" + mhex + "/link",
      m + "tags/v1/current/link",
  };
  EXPECT_EQ(published, want);
}

TEST_F(DurabilityTest, HealingAStoredBlobIsFlushedLikeAnyPublish) {
  const std::string content = varied_bytes(5000, 2);
  const std::string digest = sha256_digest(content);
  testsupport::make_dirs(shard_dir(digest));
  testsupport::write_all(blob_file(digest), content.substr(0, 100));
  std::vector<char> buf(1 << 16);
  char id[regst::kUuidSize];
  ASSERT_EQ(reg_blob_start_upload(id), 0);
  ASSERT_EQ(reg_blob_append_chunk(id, content.data(), content.size()), 0);
  plat_test_record(buf.data(), buf.size());
  char out[72];
  ASSERT_EQ(reg_blob_finish_upload(id, digest.c_str(), out), 0) << last_error();
  plat_test_record(nullptr, 0);
  const std::vector<Event> events = parse_record(buf.data());
  ASSERT_EQ(events.size(), 3u) << buf.data();
  EXPECT_EQ(events[0].kind, "sync");
  EXPECT_EQ(events[1].kind, "rename");
  EXPECT_EQ(events[1].a, events[0].a);
  EXPECT_EQ(events[1].b, blob_file(digest));
  EXPECT_EQ(events[2].kind, "dirsync");
  EXPECT_EQ(events[2].a, shard_dir(digest));
  EXPECT_EQ(read_all(blob_file(digest)), content);
}

TEST_F(DurabilityTest, WithFlushingOffNothingIsFlushed) {
  reg_storage_set_durable(0);
  EXPECT_EQ(reg_storage_durable(), 0);
  testsupport::TempDir tmp;
  const std::vector<Event> events = publish_everything(tmp.sub("store"));
  int renames = 0;
  for (const Event &e : events) {
    EXPECT_EQ(e.kind, "rename");
    renames += e.kind == "rename";
  }
  EXPECT_EQ(renames, 6);
  reg_storage_set_durable(1);
  EXPECT_EQ(reg_storage_durable(), 1);
}

// ---- failure injection ---------------------------------------------------------

// What must hold in a store after any failure: every blob hashes to its
// name; every manifest body hashes to its name and has its media type
// whole; every link is a whole digest string naming a stored body; no
// temporary file is left; config.json is whole when present; the
// repository's lock file is empty (it holds no data, only the lock).
void expect_store_sound(const std::string &root) {
  const std::string m = "repositories/team/app/_manifests/";
  for (const std::string &rel : list_tree(root)) {
    SCOPED_TRACE(rel);
    const std::string path = root + "/" + rel;
    const std::string bytes = read_all(path);
    EXPECT_EQ(rel.find(".tmp-"), std::string::npos) << "temporary file left";
    if (rel == "config.json") {
      EXPECT_EQ(bytes.size(), 110u);
    } else if (rel.rfind("blobs/sha256/", 0) == 0) {
      EXPECT_EQ(sha256_digest(bytes), "sha256:" + rel.substr(rel.rfind('/') + 1));
    } else if (rel.rfind("uploads/", 0) == 0) {
      // An unfinished session may hold anything.
    } else if (rel.size() >= 5 && rel.compare(rel.size() - 5, 5, "/link") == 0) {
      ASSERT_EQ(bytes.size(), 71u);
      EXPECT_EQ(regst::digest_valid(bytes.c_str()), 1);
      EXPECT_TRUE(exists(root + "/" + m + bytes.substr(7))) << "link to a body not stored";
    } else if (rel.size() >= 3 && rel.compare(rel.size() - 3, 3, ".ct") == 0) {
      EXPECT_EQ(bytes, kType);
    } else if (rel.rfind(m, 0) == 0) {
      EXPECT_EQ(sha256_digest(bytes), "sha256:" + rel.substr(m.size()));
    } else if (rel == "repositories/team/app/_lock") {
      EXPECT_EQ(bytes.size(), 0u);
    } else {
      ADD_FAILURE() << "unexpected file";
    }
  }
}

TEST_F(DurabilityTest, AFailureOfAnyCallLeavesNoWrongOrPartialFile) {
  struct Kind {
    plat_fail_kind kind;
    const char *name;
  };
  const Kind kinds[] = {
      {PLAT_FAIL_MUTATE, "mutating call"}, {PLAT_FAIL_WRITE, "write"},
      {PLAT_FAIL_FLUSH, "flush"},          {PLAT_FAIL_CLOSE, "close"},
      {PLAT_FAIL_SYNC, "sync"},            {PLAT_FAIL_LOCK, "lock"},
  };
  const std::string content = varied_bytes(150000, 3);
  const std::string digest = sha256_digest(content);
  const std::string body = manifest_body();
  // The whole life of a store: init, a blob in two appends, a tagged
  // manifest. Gives whether every step succeeded.
  auto life = [&](const std::string &dir) {
    bool ok = reg_storage_init(dir.c_str()) == 0;
    char id[regst::kUuidSize];
    char out[72];
    ok = ok && reg_blob_start_upload(id) == 0;
    ok = ok && reg_blob_append_chunk(id, content.data(), 100000) == 0;
    ok = ok && reg_blob_append_chunk(id, content.data() + 100000, content.size() - 100000) == 0;
    ok = ok && reg_blob_finish_upload(id, digest.c_str(), out) == 0;
    ok = ok && reg_manifest_put("team/app", "v1", body.data(), body.size(), kType, out) == 0;
    return ok;
  };
  for (const Kind &k : kinds) {
    for (int nth = 1;; nth++) {
      SCOPED_TRACE(std::string(k.name) + " #" + std::to_string(nth));
      testsupport::TempDir tmp;
      const std::string dir = tmp.sub("store");
      plat_test_fail_kind(k.kind, nth, k.kind == PLAT_FAIL_WRITE ? ENOSPC : EIO);
      const bool ok = life(dir);
      const bool reached = plat_test_fail_armed() == 0;
      plat_test_fail_kind(k.kind, 0, 0);
      expect_store_sound(dir);
      if (ok) {
        // Reported stored: all of it is there.
        EXPECT_EQ(read_all(blob_file(digest).replace(0, root().size(), dir)), content);
        EXPECT_EQ(read_all(dir + "/repositories/team/app/_manifests/" + hex_of(sha256_digest(body))),
                  body);
      }
      if (HasFailure() || !reached) break;
      // The failure fails what it hit and nothing after: the same life,
      // repeated on that store, succeeds.
      EXPECT_TRUE(life(dir)) << last_error();
      expect_store_sound(dir);
      if (HasFailure()) break;
    }
  }
}

}  // namespace
