// registry-admin under failures of the operating system: every command that
// changes the store (fsck --repair, purge-uploads, link-blobs) is run once
// for each call of each kind the platform layer can fail (the n-th mkdir,
// rename, remove, write, close, sync or lock fails once), until a run no
// longer reaches the n-th call. After each run the store must be sound (what
// was whole is still whole), a run that left its work undone must have said
// so, and a second run without the failure must finish the work.
#include <errno.h>
#include <time.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin.h"
#include "admin_test.h"
#include "platform.h"
#include "reg_storage.h"
#include "support.h"

using admintest::admin;
using admintest::kOciManifest;
using admintest::rev_rel;
using testsupport::ChildResult;
using testsupport::exists;
using testsupport::link_rel;
using testsupport::read_all;
using testsupport::sha256_digest;
using testsupport::TempDir;
using testsupport::write_all;

namespace {

constexpr int kMaxCalls = 400;  // far more calls of one kind than any run makes

struct Injected {
  ChildResult run;
  bool fired = false;  // the armed failure was reached
};

// Runs the command in a child with the n-th call of `kind` failing (EIO).
Injected run_failing(std::vector<std::string> args, plat_fail_kind kind, int n) {
  Injected r;
  r.run = testsupport::run_in_child([&] {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    plat_test_fail_kind(kind, n, EIO);
    const int rc = adm_main(static_cast<int>(args.size()), argv.data());
    const int fired = plat_test_fail_armed() ? 0 : 1;
    fflush(nullptr);
    fprintf(stderr, "\n@fired=%d\n", fired);
    fflush(nullptr);
    _exit(rc);
  });
  const size_t at = r.run.err.rfind("\n@fired=");
  r.fired = at != std::string::npos && r.run.err.compare(at + 8, 1, "1") == 0;
  if (at != std::string::npos) r.run.err.erase(at);
  return r;
}

// Whether the run told of a failure: an exit status other than success and
// "faults found", or a line on standard error, or an unrepaired fault.
bool reported(const ChildResult &r) {
  return (r.exit_code != ADM_EXIT_OK && r.exit_code != ADM_EXIT_DAMAGE) || !r.err.empty() ||
         r.out.find("unrepaired ") != std::string::npos ||
         r.out.find("failed ") != std::string::npos;
}

const char *kind_name(int kind) {
  static const char *const kNames[] = {"mutate", "write", "flush", "close", "sync", "lock"};
  return kNames[kind];
}

class AdminFailures : public ::testing::Test {
 protected:
  std::string root() const { return store_; }
  std::string at(const std::string &rel) const { return store_ + "/" + rel; }
  void plant_file(const std::string &rel, const std::string &data) {
    testsupport::make_dirs(std::filesystem::path(at(rel)).parent_path().string());
    write_all(at(rel), data);
  }

  // A fresh store for one run: a tagged image whose blobs its repository
  // links.
  void fresh() {
    ++round_;
    store_ = dir_.sub("store-" + std::to_string(round_));
    ASSERT_EQ(reg_storage_init(store_.c_str()), 0) << reg_storage_last_error();
    cfg_ = push("{\"os\":\"linux\"}");
    layer_ = push("layer of the tagged image");
    body_ = "{\"schemaVersion\":2,\"mediaType\":\"" + std::string(kOciManifest) +
            "\",\"config\":{\"digest\":\"" + cfg_ + "\",\"size\":15},\"layers\":[" +
            admintest::descriptor(layer_, 25) + "]}";
    char digest[REG_ANY_DIGEST_SIZE];
    ASSERT_EQ(reg_manifest_store("team/app", "v1", REG_DOC_MANIFEST, body_.data(), body_.size(),
                                 kOciManifest, digest),
              0)
        << reg_storage_last_error();
    manifest_ = digest;
  }

  std::string push(const std::string &data) {
    char id[REG_UUID_SIZE], out[REG_ANY_DIGEST_SIZE];
    EXPECT_EQ(reg_upload_start("team/app", id), 0) << reg_storage_last_error();
    EXPECT_EQ(reg_blob_append_chunk(id, data.data(), data.size()), 0);
    const std::string digest = sha256_digest(data);
    EXPECT_EQ(reg_upload_finish("team/app", id, digest.c_str(), out), 0)
        << reg_storage_last_error();
    return digest;
  }

  // The tagged image reads whole: its body by tag, its blobs with their
  // bytes' digests.
  void expect_image_whole() {
    ASSERT_EQ(reg_storage_init(store_.c_str()), 0) << reg_storage_last_error();
    char type[REG_TYPE_SIZE], digest[REG_ANY_DIGEST_SIZE];
    const char *body = reg_manifest_get("team/app", "v1", type, digest);
    ASSERT_NE(body, nullptr) << reg_storage_last_error();
    EXPECT_EQ(std::string(body), body_);
    for (const std::string &d : {cfg_, layer_}) {
      EXPECT_EQ(sha256_digest(read_all(at(testsupport::blob_rel(d)))), d);
    }
  }

  // fsck without --repair finds nothing.
  void expect_sound() {
    ChildResult r = admin({"fsck", "--root", root()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  }

  // Runs `args` failing each call of each kind in turn; `check` judges each
  // run that reached its failure.
  void each_failure(const std::function<void()> &plant, const std::vector<std::string> &args,
                    const std::function<void(const Injected &)> &check) {
    int runs = 0;
    for (int kind = 0; kind < PLAT_FAIL_KINDS; kind++) {
      for (int n = 1; n <= kMaxCalls; n++) {
        fresh();
        plant();
        std::vector<std::string> full = {"registry-admin"};
        full.insert(full.end(), args.begin(), args.end());
        full.push_back("--root");
        full.push_back(root());
        const Injected r = run_failing(full, static_cast<plat_fail_kind>(kind), n);
        if (!r.fired) break;  // every call of this kind was failed once
        SCOPED_TRACE(std::string(kind_name(kind)) + " call " + std::to_string(n) + "\n" +
                     r.run.out + r.run.err);
        runs++;
        check(r);
        if (HasFatalFailure()) return;
      }
    }
    EXPECT_GT(runs, 3);
  }

  TempDir dir_;
  std::string store_, cfg_, layer_, body_, manifest_;
  int round_ = 0;
};

// fsck --repair over a store with a damaged blob, a stray file in the blob
// area and a revision link naming nothing: whatever call fails, the tagged
// image stays whole, a fault left in place is told, and a second run
// repairs it.
TEST_F(AdminFailures, FsckRepairLeavesTheStoreSoundAndTellsWhatItLeft) {
  const std::string bad = sha256_digest("what the blob should hold");
  const std::string ghost = sha256_digest("a manifest never stored");
  auto plant = [&] {
    plant_file(testsupport::blob_rel(bad), "other bytes");
    plant_file("blobs/sha256/stray", "no blob");
    plant_file(rev_rel("team/app", ghost), ghost);
  };
  each_failure(plant, {"fsck", "--repair"}, [&](const Injected &r) {
    expect_image_whole();
    ChildResult after = admin({"fsck", "--root", root()});
    if (after.exit_code != 0) {
      EXPECT_TRUE(reported(r.run)) << after.out;
    }
    ChildResult again = admin({"fsck", "--repair", "--root", root()});
    EXPECT_NE(again.exit_code, 2) << again.out << again.err;
    expect_sound();
  });
}

// purge-uploads over an abandoned session (with its owner record) beside a
// live one: the live session is never touched, an abandoned one left behind
// is told, and a second run removes it (a record directory emptied by the
// failed run stays until the orphan age, owning nothing).
TEST_F(AdminFailures, PurgeUploadsNeverTouchesALiveSessionAndTellsWhatItLeft) {
  std::string old_id, live_id;
  auto plant = [&] {
    char id[REG_UUID_SIZE];
    ASSERT_EQ(reg_upload_start("team/app", id), 0);
    ASSERT_EQ(reg_blob_append_chunk(id, "abandoned", 9), 0);
    old_id = id;
    ASSERT_EQ(reg_upload_start("team/app", id), 0);
    ASSERT_EQ(reg_blob_append_chunk(id, "live", 4), 0);
    live_id = id;
    const int64_t old = (static_cast<int64_t>(time(nullptr)) - 7200) * 1000000000LL;
    const std::string record = "repositories/team/app/_uploads/" + old_id;
    for (const std::string &rel : {"uploads/" + old_id + ".part", record + "/startedat", record})
      ASSERT_EQ(plat_set_mtime(at(rel).c_str(), old), 0) << rel;
  };
  auto old_left = [&] {
    return exists(at("uploads/" + old_id + ".part")) ||
           exists(at("repositories/team/app/_uploads/" + old_id));
  };
  each_failure(plant, {"purge-uploads", "--older-than", "1h"}, [&](const Injected &r) {
    ASSERT_EQ(reg_storage_init(root().c_str()), 0);
    EXPECT_EQ(reg_upload_owned("team/app", live_id.c_str()), 1);
    EXPECT_EQ(reg_upload_get_size(live_id.c_str()), 4);
    if (old_left()) {
      EXPECT_TRUE(reported(r.run));
    }
    // The second run removes the session and its record; a record
    // directory the failed run emptied has just changed and waits for the
    // orphan age, owning nothing meanwhile.
    ChildResult again = admin({"purge-uploads", "--older-than", "1h", "--root", root()});
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_FALSE(exists(at("uploads/" + old_id + ".part")));
    EXPECT_EQ(reg_upload_owned("team/app", old_id.c_str()), 0);
    EXPECT_EQ(reg_upload_get_size(old_id.c_str()), -1);
    expect_image_whole();
    expect_sound();
  });
}

// link-blobs over a store of the first format (no blob links, no format
// record): the format is never recorded while a link is missing, a run that
// leaves links unwritten fails, and a second run completes the store.
TEST_F(AdminFailures, LinkBlobsNeverRecordsTheFormatWithALinkMissing) {
  auto plant = [&] {
    std::filesystem::remove_all(at("repositories/team/app/_layers"));
    std::filesystem::remove(at("format"));
  };
  auto links_whole = [&] {
    return exists(at(link_rel("team/app", cfg_))) && exists(at(link_rel("team/app", layer_)));
  };
  each_failure(plant, {"link-blobs"}, [&](const Injected &r) {
    if (exists(at("format"))) {
      EXPECT_EQ(read_all(at("format")), "2\n");
      EXPECT_TRUE(links_whole());
    }
    if (!links_whole()) {
      EXPECT_NE(r.run.exit_code, ADM_EXIT_OK);
    }
    if (r.run.exit_code == ADM_EXIT_OK) {
      EXPECT_TRUE(exists(at("format")));
    }
    ChildResult again = admin({"link-blobs", "--root", root()});
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_TRUE(links_whole());
    EXPECT_EQ(read_all(at("format")), "2\n");
    expect_image_whole();
    expect_sound();
  });
}

}  // namespace
