// registry-admin fsck, run as a child process over stores built through the
// storage library, then damaged by hand the ways a disk, an operator or a
// crash damage them.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "admin_test.h"
#include "reg_storage.h"
#include "storage_internal.h"  // operations no program calls
#include "support.h"

using admintest::admin;
using admintest::descriptor;
using admintest::kOciIndex;
using admintest::kOciManifest;
using testsupport::blob_rel;
using testsupport::ChildResult;
using testsupport::exists;
using testsupport::list_tree;
using testsupport::make_dirs;
using testsupport::read_all;
using testsupport::sha256_digest;
using testsupport::sha512_digest;
using testsupport::TempDir;
using testsupport::varied_bytes;
using testsupport::write_all;

namespace {

std::vector<std::string> lines_starting(const std::string &out, const std::string &word) {
  std::vector<std::string> found;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    if (line.compare(0, word.size() + 1, word + " ") == 0) found.push_back(line);
    pos = end + 1;
  }
  return found;
}

// The value before `label` in the summary line ("summary: 3 blobs, ...").
long long summary_count(const std::string &out, const std::string &label) {
  std::vector<std::string> s = lines_starting(out, "summary:");
  if (s.size() != 1) return -1;
  size_t at = s[0].find(" " + label);
  if (at == std::string::npos) return -1;
  size_t start = s[0].rfind(' ', at - 1);
  return atoll(s[0].substr(start + 1, at - start - 1).c_str());
}

std::string hex_of(const std::string &digest) { return digest.substr(7); }

// A store built through the storage library: repositories, manifests with
// their config and layers, an image index, tags and an upload session.
class FsckStore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(reg_storage_init(dir_.path().c_str()), 0); }
  void TearDown() override { reg_storage_cleanup(); }

  std::string root() const { return dir_.path(); }
  std::string path(const std::string &rel) const { return dir_.sub(rel); }

  std::string put_blob(const std::string &data) {
    char id[37] = {0}, digest[72] = {0};
    EXPECT_EQ(reg_blob_start_upload(id), 0);
    EXPECT_EQ(reg_blob_append_chunk(id, data.data(), data.size()), 0);
    EXPECT_EQ(reg_blob_finish_upload(id, sha256_digest(data).c_str(), digest), 0)
        << reg_storage_last_error();
    return digest;
  }

  // A manifest of a fresh config and `layers` (digests already stored or
  // not), stored under `tag` (or by digest when tag is empty).
  std::string put_manifest(const std::string &repo, const std::string &tag,
                           const std::vector<std::string> &layers, int seed,
                           const std::string &extra_layer = "") {
    std::string config = put_blob("{\"config\":" + std::to_string(seed) + "}");
    std::string body = "{\"schemaVersion\":2,\"mediaType\":\"" + std::string(kOciManifest) +
                       "\",\"config\":" + descriptor(config, 12) + ",\"layers\":[";
    for (size_t i = 0; i < layers.size(); i++) body += (i ? "," : "") + descriptor(layers[i], 3);
    if (!extra_layer.empty()) body += (layers.empty() ? "" : ",") + extra_layer;
    body += "]}";
    char digest[72] = {0};
    std::string ref = tag.empty() ? sha256_digest(body) : tag;
    EXPECT_EQ(reg_manifest_put(repo.c_str(), ref.c_str(), body.data(), body.size(), kOciManifest,
                               digest),
              0)
        << reg_storage_last_error();
    return digest;
  }

  std::string put_index(const std::string &repo, const std::string &tag,
                        const std::vector<std::string> &children) {
    std::string body = "{\"schemaVersion\":2,\"manifests\":[";
    for (size_t i = 0; i < children.size(); i++)
      body += std::string(i ? "," : "") + "{\"mediaType\":\"" + kOciManifest +
              "\",\"digest\":\"" + children[i] + "\",\"size\":1}";
    body += "]}";
    char digest[72] = {0};
    EXPECT_EQ(reg_index_put(repo.c_str(), tag.c_str(), body.data(), body.size(), kOciIndex,
                            digest),
              0)
        << reg_storage_last_error();
    return digest;
  }

  // Three repositories (one nested below another's name), four manifests,
  // an index, five tags, a session; a foreign layer and a layer with urls
  // that the store does not hold.
  void build_clean_store() {
    layer_a_ = put_blob(varied_bytes(300000, 1));
    layer_b_ = put_blob(varied_bytes(70000, 2));
    layer_c_ = put_blob("");
    std::string foreign =
        "{\"mediaType\":\"application/vnd.oci.image.layer.nondistributable.v1.tar+gzip\","
        "\"digest\":\"" + sha256_digest("foreign") + "\",\"size\":7}";
    std::string with_urls = descriptor(sha256_digest("remote"), 6,
                                       ",\"urls\":[\"https://example.invalid/l\"]");
    m_app_ = put_manifest("team/app", "v1", {layer_a_, layer_b_}, 1);
    m_app2_ = put_manifest("team/app", "v2", {layer_b_, layer_c_}, 2, foreign);
    put_manifest("team", "latest", {layer_a_}, 3, with_urls);
    m_lib_ = put_manifest("library/hello", "", {layer_c_}, 4);
    put_index("team/app", "multi", {m_app_, m_app2_});
    ASSERT_EQ(reg_blob_start_upload(session_), 0);
    ASSERT_EQ(reg_blob_append_chunk(session_, "partial", 7), 0);
  }

  TempDir dir_;
  std::string layer_a_, layer_b_, layer_c_, m_app_, m_app2_, m_lib_;
  char session_[37] = {0};
};

TEST_F(FsckStore, CleanStoreExitsZeroWithCounts) {
  build_clean_store();
  for (const char *jobs : {"1", "2", "3"}) {
    SCOPED_TRACE(jobs);
    ChildResult r = admin({"fsck", "--root", root(), "--jobs", jobs});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");  // standard error is no terminal: no progress
    EXPECT_TRUE(lines_starting(r.out, "fault").empty()) << r.out;
    // 3 layers and 4 configs; 4 manifests and the index; tags v1, v2,
    // latest, multi.
    EXPECT_EQ(summary_count(r.out, "blobs"), 7) << r.out;
    EXPECT_EQ(summary_count(r.out, "blob bytes"), 300000 + 70000 + 4 * 12) << r.out;
    EXPECT_EQ(summary_count(r.out, "repositories"), 3) << r.out;
    EXPECT_EQ(summary_count(r.out, "manifests"), 5) << r.out;
    EXPECT_EQ(summary_count(r.out, "tags"), 4) << r.out;
    EXPECT_EQ(summary_count(r.out, "sessions"), 1) << r.out;
    EXPECT_EQ(summary_count(r.out, "session bytes"), 7) << r.out;
    EXPECT_EQ(summary_count(r.out, "faults"), 0) << r.out;
    EXPECT_EQ(lines_starting(r.out, "session"),
              std::vector<std::string>{"session uploads/" + std::string(session_) +
                                       ".part: 7 bytes"});
  }
  // --repair on a clean store touches nothing.
  std::vector<std::string> before = list_tree(root());
  ChildResult r = admin({"fsck", "--repair", "--root", root()});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(list_tree(root()), before);
  EXPECT_FALSE(exists(path("quarantine")));
}

// Referrer records (one of a stored referrer, one left behind by a delete)
// are neither manifests nor faults, and --repair leaves them alone.
TEST_F(FsckStore, ReferrerRecordsAreNoFaults) {
  build_clean_store();
  const std::string cfg = put_blob("{}");
  const std::string body = "{\"schemaVersion\":2,\"mediaType\":\"" + std::string(kOciManifest) +
                           "\",\"config\":" + descriptor(cfg, 2) +
                           ",\"layers\":[],\"subject\":" + descriptor(m_app_, 9) + "}";
  char digest[72] = {0}, subject[REG_ANY_DIGEST_SIZE] = {0};
  ASSERT_EQ(reg_manifest_put("team/app", sha256_digest(body).c_str(), body.data(), body.size(),
                             kOciManifest, digest),
            0)
      << reg_storage_last_error();
  ASSERT_EQ(reg_referrer_add("team/app", digest, subject), 1) << reg_storage_last_error();
  const std::string dir = "repositories/team/app/_manifests/referrers/sha256/" + hex_of(m_app_);
  ASSERT_TRUE(exists(path(dir + "/" + hex_of(digest))));
  testsupport::write_all(path(dir + "/" + hex_of(sha256_digest("gone"))), "{}");
  ChildResult r = admin({"fsck", "--root", root()});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(lines_starting(r.out, "fault").empty()) << r.out;
  EXPECT_EQ(summary_count(r.out, "manifests"), 6) << r.out;
  EXPECT_EQ(summary_count(r.out, "tags"), 4) << r.out;
  // The run record is written now; --repair changes nothing else.
  std::vector<std::string> before = list_tree(root());
  r = admin({"fsck", "--repair", "--root", root()});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(list_tree(root()), before);
}

// One planted fault: how it is made, the line fsck prints for it, and what
// --repair does to it (moved into quarantine, or left for the operator).
struct Damage {
  const char *name;
  std::string rel;       // the damaged file, relative to the root
  std::string fault;     // the text after "fault <rel>: "
  bool moved;            // --repair moves it into quarantine
};

TEST_F(FsckStore, FindsPlantedDamageAndRepairMovesExactlyTheDamagedFiles) {
  build_clean_store();
  std::string flipped = put_blob(varied_bytes(100000, 7));
  std::string truncated = put_blob(varied_bytes(50000, 8));
  std::string missing_layer = sha256_digest("never uploaded");
  std::string broken = put_manifest("library/broken", "v1", {missing_layer}, 9);
  std::string gone_manifest = sha256_digest("a manifest nobody stored");
  std::string bad_name = "blobs/sha256/ab/ABCDEF";
  std::string wrong_shard = "blobs/sha256/00/" + hex_of(layer_a_);
  std::string link_hex = sha256_digest("symlinked");
  std::string outside = path("../outside-" + std::to_string(getpid()));
  write_all(outside, "secret");

  // Plant the damage.
  {
    std::string p = path(blob_rel(flipped));
    std::string data = read_all(p);
    data[4242] ^= 0x01;
    write_all(p, data);
    p = path(blob_rel(truncated));
    write_all(p, read_all(p).substr(0, 49999));
    make_dirs(path("repositories/team/app/_manifests/tags/dangling/current"));
    write_all(path("repositories/team/app/_manifests/tags/dangling/current/link"), gone_manifest);
    write_all(path("repositories/team/app/_manifests/tags/v2/current/link"), "garbage\n");
    write_all(path("uploads/not-a-session.tmp"), "xx");
    make_dirs(path("blobs/sha256/ab"));
    write_all(path(bad_name), "x");
    make_dirs(path("blobs/sha256/00"));
    write_all(path(wrong_shard), read_all(path(blob_rel(layer_a_))));
    make_dirs(path("blobs/sha256/" + hex_of(link_hex).substr(0, 2)));
    ASSERT_EQ(symlink(outside.c_str(), path(blob_rel(link_hex)).c_str()), 0);
    make_dirs(path("repositories/library/hello/_manifests/revisions/sha256/" + hex_of(gone_manifest)));
    write_all(path("repositories/library/hello/_manifests/revisions/sha256/" +
                   hex_of(gone_manifest) + "/link"),
              m_lib_);
  }
  std::string tags = "repositories/team/app/_manifests/tags/";
  std::string rev = "repositories/library/hello/_manifests/revisions/sha256/" +
                    hex_of(gone_manifest) + "/link";
  std::vector<Damage> planted = {
      {"flipped byte", blob_rel(flipped),
       "content (100000 bytes) hashes to " + sha256_digest(read_all(path(blob_rel(flipped)))) +
           ", not to its name",
       true},
      {"truncated blob", blob_rel(truncated),
       "content (49999 bytes) hashes to " + sha256_digest(read_all(path(blob_rel(truncated)))) +
           ", not to its name",
       true},
      {"dangling tag link", tags + "dangling/current/link",
       "link names " + gone_manifest + ", which is not stored in this repository", true},
      {"link with garbage", tags + "v2/current/link",
       "link holds 8 bytes that are not a digest (\"sha256:\" and 64 hex, or \"sha512:\" and "
       "128 hex)",
       true},
      {"revision link of another digest", rev,
       "link names " + m_lib_ + ", not the digest of its directory", true},
      {"manifest whose layer is missing", "repositories/library/broken/_manifests/" + hex_of(broken),
       "layers[0] names blob " + missing_layer + ", which is not stored", false},
      {"session of wrong form", "uploads/not-a-session.tmp",
       "not an upload session (<upload id>.part)", false},
      {"blob of wrong name", bad_name,
       "not a blob name (64 lowercase hex digits beginning with the shard's)", true},
      {"blob in the wrong shard", wrong_shard,
       "not a blob name (64 lowercase hex digits beginning with the shard's)", true},
      {"blob that is a symbolic link", blob_rel(link_hex), "not a regular file", true},
  };
  std::map<std::string, std::string> contents;
  for (const Damage &d : planted) contents[d.rel] = read_all(path(d.rel));

  ChildResult check = admin({"fsck", "--root", root()});
  EXPECT_EQ(check.exit_code, 1) << check.out << check.err;
  std::vector<std::string> faults = lines_starting(check.out, "fault");
  for (const Damage &d : planted)
    EXPECT_NE(check.out.find("fault " + d.rel + ": " + d.fault + "\n"), std::string::npos)
        << d.name << "\n" << check.out;
  EXPECT_EQ(faults.size(), planted.size()) << check.out;
  EXPECT_EQ(summary_count(check.out, "faults"), static_cast<long long>(planted.size()));
  EXPECT_FALSE(exists(path("quarantine")));  // a check alone moves nothing

  std::vector<std::string> before = list_tree(root());
  ChildResult repair = admin({"fsck", "--repair", "--root", root()});
  EXPECT_EQ(repair.exit_code, 1) << repair.out;
  std::vector<std::string> qdirs = testsupport::list_names(path("quarantine"));
  ASSERT_EQ(qdirs.size(), 1u) << repair.out;
  std::string qrel = "quarantine/" + qdirs[0] + "/";
  size_t moved = 0;
  for (const Damage &d : planted) {
    SCOPED_TRACE(d.name);
    if (d.moved) {
      moved++;
      EXPECT_NE(repair.out.find("repaired " + d.rel + ": "), std::string::npos) << repair.out;
      EXPECT_FALSE(exists(path(d.rel)));
      if (d.name != std::string("blob that is a symbolic link")) {
        EXPECT_EQ(read_all(path(qrel + d.rel)), contents[d.rel]);
      }
    } else {
      EXPECT_EQ(repair.out.find("repaired " + d.rel), std::string::npos);
      EXPECT_EQ(read_all(path(d.rel)), contents[d.rel]);
    }
  }
  EXPECT_EQ(summary_count(repair.out, "repaired"), static_cast<long long>(moved));
  EXPECT_EQ(read_all(outside), "secret");
  unlink(outside.c_str());
  // Nothing but the moved files changed: the sound blobs, manifests and
  // links are all where they were; the moved links' empty directories went.
  std::vector<std::string> after = list_tree(root());
  for (const std::string &f : before) {
    bool was_moved = false;
    for (const Damage &d : planted) was_moved = was_moved || (d.moved && d.rel == f);
    EXPECT_EQ(exists(path(f)), !was_moved) << f;
  }
  EXPECT_FALSE(exists(path(tags + "dangling")));
  EXPECT_TRUE(exists(path(blob_rel(layer_a_))));

  // What is left is what --repair does not touch; the quarantine is no part
  // of the store for fsck or for the statistics.
  ChildResult again = admin({"fsck", "--root", root()});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(lines_starting(again.out, "fault").size(), planted.size() - moved) << again.out;
  EXPECT_EQ(summary_count(again.out, "blobs"), 7 + 1) << again.out;  // + broken's config
  std::string stats = reg_storage_get_stats_json();
  EXPECT_NE(stats.find("\"blobs\":8,"), std::string::npos) << stats;
  EXPECT_NE(stats.find("\"active_uploads\":2,"), std::string::npos) << stats;
}

TEST_F(FsckStore, Sha512BlobsBodiesAndLinksAreCheckedWithTheirOwnEngine) {
  // A clean sha512 blob and a manifest stored under its sha512 digest,
  // naming a sha512 config, a stored sha256 layer and a foreign layer.
  auto put_blob512 = [&](const std::string &data) {
    char id[37] = {0}, digest[REG_ANY_DIGEST_SIZE] = {0};
    EXPECT_EQ(reg_blob_start_upload(id), 0);
    EXPECT_EQ(reg_blob_append_chunk(id, data.data(), data.size()), 0);
    EXPECT_EQ(reg_blob_finish_upload_any(id, sha512_digest(data).c_str(), digest), 0)
        << reg_storage_last_error();
    return std::string(digest);
  };
  const std::string config = put_blob512("{\"config\":512}");
  const std::string layer = put_blob(varied_bytes(5000, 11));
  const std::string sound = put_blob512(varied_bytes(90000, 12));
  const std::string damaged = put_blob512(varied_bytes(80000, 13));
  const std::string foreign =
      "{\"mediaType\":\"application/vnd.oci.image.layer.nondistributable.v1.tar+zstd\","
      "\"digest\":\"" + sha512_digest("elsewhere") + "\",\"size\":9}";
  const std::string body = "{\"schemaVersion\":2,\"config\":" + descriptor(config, 14) +
                           ",\"layers\":[" + descriptor(layer, 5000) + "," + foreign + "]}";
  const std::string m512 = sha512_digest(body);
  char out[REG_ANY_DIGEST_SIZE] = {0};
  ASSERT_EQ(reg_manifest_store("wide/app", m512.c_str(), REG_DOC_MANIFEST, body.data(), body.size(),
                               kOciManifest, out),
            0)
      << reg_storage_last_error();
  const std::string mrel = "repositories/wide/app/_manifests/";
  const std::string rev = mrel + "revisions/sha512/" + hex_of(m512) + "/link";
  ASSERT_EQ(read_all(path(rev)), m512);

  ChildResult r = admin({"fsck", "--root", root()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(summary_count(r.out, "blobs"), 4) << r.out;
  EXPECT_EQ(summary_count(r.out, "manifests"), 1) << r.out;
  EXPECT_EQ(summary_count(r.out, "faults"), 0) << r.out;

  // Damage: a flipped byte, a name of the wrong length, a revision link of
  // the wrong digest, and a body changed under its sha512 name.
  std::string data = read_all(path(blob_rel(damaged)));
  data[777] ^= 0x40;
  write_all(path(blob_rel(damaged)), data);
  const std::string short_name = "blobs/sha512/" + hex_of(sound).substr(0, 2) + "/" +
                                 hex_of(sound).substr(0, 64);
  write_all(path(short_name), "x");
  write_all(path(rev), sha256_digest(body));
  const std::string other = mrel + hex_of(sha512_digest("other body"));
  write_all(path(other), "{\"schemaVersion\":2}");

  r = admin({"fsck", "--root", root()});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  std::vector<std::string> faults = lines_starting(r.out, "fault");
  std::sort(faults.begin(), faults.end());
  std::vector<std::string> want = {
      "fault " + blob_rel(damaged) + ": content (80000 bytes) hashes to " + sha512_digest(data) +
          ", not to its name",
      "fault " + short_name +
          ": not a blob name (128 lowercase hex digits beginning with the shard's)",
      // A sha256 digest is a digest, just not the one its directory names.
      "fault " + rev + ": link names " + sha256_digest(body) + ", not the digest of its directory",
      "fault " + other + ": manifest body (19 bytes) hashes to " +
          sha512_digest("{\"schemaVersion\":2}") + ", not to its name",
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(faults, want) << r.out;

  // --repair moves the damaged blob, keeps the sound one.
  r = admin({"fsck", "--repair", "--root", root()});
  EXPECT_FALSE(exists(path(blob_rel(damaged))));
  EXPECT_EQ(read_all(path(blob_rel(sound))), varied_bytes(90000, 12));
}

TEST_F(FsckStore, OnlyLayersMayLiveElsewhere) {
  // A config of a foreign type with urls, and an index child with urls,
  // must be stored all the same: a manifest put requires them too.
  const std::string absent = sha256_digest("config kept nowhere");
  const std::string body =
      "{\"schemaVersion\":2,\"config\":{\"mediaType\":"
      "\"application/vnd.oci.image.layer.nondistributable.v1.tar\",\"digest\":\"" + absent +
      "\",\"size\":1,\"urls\":[\"https://example.invalid/c\"]},\"layers\":[]}";
  const std::string child = sha256_digest("child kept nowhere");
  const std::string index = "{\"schemaVersion\":2,\"manifests\":[{\"digest\":\"" + child +
                            "\",\"size\":1,\"urls\":[\"https://example.invalid/m\"]}]}";
  const std::string mrel = "repositories/app/_manifests/";
  for (const std::string &b : {body, index}) {
    make_dirs(path(mrel));
    write_all(path(mrel + hex_of(sha256_digest(b))), b);
  }
  ChildResult r = admin({"fsck", "--root", root()});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  std::vector<std::string> faults = lines_starting(r.out, "fault");
  std::sort(faults.begin(), faults.end());
  std::vector<std::string> want = {
      "fault " + mrel + hex_of(sha256_digest(body)) + ": config names blob " + absent +
          ", which is not stored",
      "fault " + mrel + hex_of(sha256_digest(index)) + ": manifests[0] names manifest " + child +
          ", which is not stored in this repository",
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(faults, want) << r.out;
}

TEST_F(FsckStore, IndexWithMissingChildAndUnparsableBodies) {
  std::string child = put_manifest("team/app", "v1", {}, 1);
  std::string index = put_index("team/app", "multi", {child});
  std::string body_rel = "repositories/team/app/_manifests/" + hex_of(child);
  std::string index_rel = "repositories/team/app/_manifests/" + hex_of(index);
  // The child's body gone (its links with it, as a delete leaves them).
  ASSERT_EQ(reg_manifest_delete_all("team/app", child.c_str()), 0);
  // A body whose bytes changed after it was stored, and one that is no JSON.
  std::string junk = "not json at all";
  std::string junk_rel = "repositories/team/app/_manifests/" + hex_of(sha256_digest(junk));
  write_all(path(junk_rel), junk);
  std::string other = put_manifest("library/x", "v1", {}, 2);
  std::string other_rel = "repositories/library/x/_manifests/" + hex_of(other);
  write_all(path(other_rel), read_all(path(other_rel)) + " ");

  ChildResult r = admin({"fsck", "--root", root()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("fault " + index_rel + ": manifests[0] names manifest " + child +
                       ", which is not stored in this repository\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("fault " + junk_rel + ": manifest body is not valid JSON\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("fault " + other_rel + ": manifest body ("), std::string::npos) << r.out;
  EXPECT_EQ(lines_starting(r.out, "fault").size(), 3u) << r.out;
}

// The store in use: blobs deleted and uploaded, manifests put and deleted
// while fsck walks. Nothing of that is damage.
TEST_F(FsckStore, ChangesDuringTheWalkAreNoFaults) {
  std::vector<std::string> doomed;
  for (int i = 0; i < 400; i++) doomed.push_back(put_blob(varied_bytes(20000, 100 + i)));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    size_t i = 0;
    int seed = 1000;
    while (!stop.load()) {
      if (i < doomed.size()) reg_blob_delete(doomed[i++].c_str());
      std::string m = put_manifest("busy/repo", "t" + std::to_string(seed % 5), {}, seed);
      if (seed % 2 == 0) reg_manifest_delete_all("busy/repo", m.c_str());
      seed++;
    }
  });
  for (int round = 0; round < 3; round++) {
    ChildResult r = admin({"fsck", "--root", root()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(lines_starting(r.out, "fault").empty()) << r.out;
  }
  stop = true;
  writer.join();
}

}  // namespace

// Command lines and start-up: the exit status says which of clean, damaged
// and unusable it was.
TEST(AdminCommandLine, ExitCodes) {
  TempDir dir;
  ASSERT_EQ(reg_storage_init(dir.path().c_str()), 0);
  reg_storage_cleanup();
  std::string missing = dir.sub("no-such-store");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char *err;  // found in standard error
  } cases[] = {
      {{}, 2, "usage: registry-admin"},
      {{"frobnicate"}, 2, "unknown command: frobnicate"},
      {{"help"}, 0, ""},
      {{"fsck", "--root", dir.path()}, 0, ""},
      {{"fsck", "--root"}, 2, "unknown or incomplete option: --root"},
      {{"fsck", "--root", dir.path(), "--jobs", "0"}, 2, "--jobs takes a number"},
      {{"fsck", "--root", dir.path(), "--jobs", "2x"}, 2, "--jobs takes a number"},
      {{"fsck", "--root", dir.path(), "--fix"}, 2, "unknown or incomplete option: --fix"},
      {{"fsck", "--root", missing}, 2, "no storage root at"},
  };
  for (const Case &c : cases) {
    std::string shown;
    for (const std::string &a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    ChildResult r = admin(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_FALSE(exists(missing));  // a mistyped root is not made into a store
}

TEST(AdminCommandLine, StorageRootFromOptionEnvironmentOrDiscovery) {
  TempDir a, b, work;
  ASSERT_EQ(reg_storage_init(a.path().c_str()), 0);
  ASSERT_EQ(reg_blob_append_chunk("00000000-0000-0000-0000-000000000001", "x", 1), 0);
  reg_storage_cleanup();
  ASSERT_EQ(reg_storage_init(b.path().c_str()), 0);
  reg_storage_cleanup();
  write_all(work.sub("config.json"), "{\"storage_root\": \"" + a.path() + "\"}");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    long long sessions;  // a holds one session, b none
  } cases[] = {
      {{"fsck", "--root", a.path()}, {{"REGISTRY_STORAGE_ROOT", b.path()}}, 1},
      {{"fsck"}, {{"REGISTRY_STORAGE_ROOT", b.path()}}, 0},
      {{"fsck"}, {}, 1},  // ./config.json names a
  };
  for (const Case &c : cases) {
    ChildResult r = admin(c.args, c.env, work.path());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(summary_count(r.out, "sessions"), c.sessions) << r.out;
  }
}
