// Every state a crash may leave of each operation that changes the store.
//
// Each operation runs once in-process on a copy of a small store while the
// platform seam's trace records every write, truncation, flush, name change
// and directory flush (crash_fs.h). From that trace the harness rebuilds the
// states a crash may leave (every prefix; steps no flush covers lost or torn)
// and checks each one as an operator would find it after the restart:
//   - no bytes under a digest's name that do not hash to it (fsck);
//   - fsck finds nothing, or only what fsck --repair cleans: after the
//     repair a second fsck finds nothing;
//   - before and after that repair, every object acknowledged before the
//     operation reads back whole, and after the whole trace (the operation
//     returned success) so does what it stored, and what it deleted stays
//     gone; what the operation was changing is either whole or absent,
//     never a tag or a listing naming what cannot be read.
//
// Bounds: REGISTRY_CRASH_STATES distinct states per operation (default 400,
// 80 in a sanitizer build) and REGISTRY_CRASH_SECONDS per operation
// (default 25). REGISTRY_CRASH_SEED varies the random choices. The long
// run is in docs/development.md.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin.h"
#include "crash_fs.h"
#include "platform.h"
#include "reg_storage.h"
#include "support.h"

namespace {

using crashfs::Crash;
using crashfs::Recorder;
using crashfs::Step;
using crashfs::Tree;
using testsupport::sha256_digest;
using testsupport::varied_bytes;

constexpr const char *kManifestType = "application/vnd.oci.image.manifest.v1+json";
constexpr const char *kIndexType = "application/vnd.oci.image.index.v1+json";
constexpr size_t kIdSize = 40;  // an upload id (36 characters) and its NUL

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kDefaultStates = 80;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t kDefaultStates = 80;
#else
constexpr size_t kDefaultStates = 400;
#endif
#else
constexpr size_t kDefaultStates = 400;
#endif

size_t env_number(const char *name, size_t fallback) {
  const char *v = getenv(name);
  if (v == nullptr || v[0] == '\0') return fallback;
  char *end = nullptr;
  const unsigned long long n = strtoull(v, &end, 10);
  return end != v && *end == '\0' ? static_cast<size_t>(n) : fallback;
}

// ---- what the store acknowledged, and how each check wants it ------------

enum Want {
  MUST,    // reads back whole
  EITHER,  // whole or absent
  GONE,    // absent
  ANY      // not looked at
};

struct Object {
  enum Kind { BLOB, MANIFEST, TAG, REFERRER, SESSION, LINKED_FORMAT } kind;
  std::string repo;
  std::string key;    // blob or manifest digest, tag, session id; subject (REFERRER)
  std::string value;  // TAG: the manifest digest; REFERRER: the referrer's digest
  std::string bytes;  // BLOB, MANIFEST, TAG: the content; SESSION: what it must start with
  Want during = MUST;
  Want after = MUST;
  bool longer_ok = false;                // SESSION: bytes past `bytes` allowed
  std::string type;                      // MANIFEST, TAG: the media type served, when set
  std::string alt_value, alt_bytes;      // TAG: the manifest it may name instead
  std::vector<std::string> digests;      // LINKED_FORMAT: the blobs format 2 links

  Object(Kind k, std::string r, std::string kk, std::string v, std::string b, Want d = MUST,
         Want a = MUST)
      : kind(k), repo(std::move(r)), key(std::move(kk)), value(std::move(v)),
        bytes(std::move(b)), during(d), after(a) {}
};

std::string read_stream(FILE *f) {
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

// What is wrong with one object in the store now open, "" when nothing.
std::string judge(const Object &o, Want want) {
  if (want == ANY) return "";
  switch (o.kind) {
    case Object::BLOB: {
      int64_t size = 0;
      FILE *f = reg_blob_open(o.key.c_str(), &size, nullptr, 0);
      const bool present = f != nullptr;
      const std::string got = present ? read_stream(f) : "";
      const bool linked = reg_repo_blob_linked(o.repo.c_str(), o.key.c_str()) == 1;
      if (present && got != o.bytes) return "blob " + o.key + " is stored with other bytes";
      if (want == MUST && !present) return "blob " + o.key + " is lost";
      if (want == MUST && !o.repo.empty() && !linked)
        return "blob " + o.key + " lost its link in " + o.repo;
      return "";
    }
    case Object::MANIFEST:
    case Object::TAG: {
      const std::string &ref = o.key;  // a digest or a tag
      char type[REG_TYPE_SIZE] = "", digest[REG_ANY_DIGEST_SIZE] = "";
      int64_t size = 0;
      FILE *f = reg_manifest_open(o.repo.c_str(), ref.c_str(), &size, type, digest, nullptr, 0);
      const bool present = f != nullptr;
      const std::string got = present ? read_stream(f) : "";
      const std::string what = (o.kind == Object::TAG ? "tag " : "manifest ") + o.repo + ":" + ref;
      bool listed = present;
      const bool alt = present && !o.alt_value.empty() && o.alt_value == digest;
      if (o.kind == Object::TAG) {
        const char *tags = reg_tags_list_json(o.repo.c_str());
        listed = tags != nullptr && strstr(tags, ("\"" + o.key + "\"").c_str()) != nullptr;
        if (listed && !present) return what + " is listed but names no readable manifest";
        if (present && o.value != digest && !alt)
          return what + " names " + digest + ", not " + o.value;
      }
      if (present && got != (alt ? o.alt_bytes : o.bytes)) return what + " reads back other bytes";
      if (present && !alt && !o.type.empty() && o.type != type)
        return what + " is served as " + type + ", not " + o.type;
      if (want == MUST && !present) return what + " is lost";
      if (want == GONE && (present || listed)) return what + " came back after its delete";
      return "";
    }
    case Object::REFERRER: {
      char next[REG_NEXT_SIZE] = "";
      const char *page = reg_referrers_page_json(o.repo.c_str(), o.key.c_str(), nullptr, 100,
                                                 nullptr, next, sizeof next);
      const bool listed = page != nullptr && strstr(page, o.value.c_str()) != nullptr;
      if (want == MUST && !listed) return "referrer " + o.value + " of " + o.key + " is not listed";
      if (listed) {
        char type[REG_TYPE_SIZE] = "", digest[REG_ANY_DIGEST_SIZE] = "";
        int64_t size = 0;
        FILE *f =
            reg_manifest_open(o.repo.c_str(), o.value.c_str(), &size, type, digest, nullptr, 0);
        if (f == nullptr) return "referrer " + o.value + " is listed but cannot be read";
        fclose(f);
      }
      return "";
    }
    case Object::SESSION: {
      FILE *f = reg_upload_open_read(o.key.c_str());
      const bool present = f != nullptr;
      const std::string got = present ? read_stream(f) : "";
      if (want == GONE && present) return "session " + o.key + " came back";
      if (!present) return want == MUST ? "session " + o.key + " is lost" : "";
      if (got.compare(0, o.bytes.size(), o.bytes) != 0 || got.size() < o.bytes.size())
        return "session " + o.key + " lost acknowledged bytes (holds " +
               std::to_string(got.size()) + ")";
      if (!o.longer_ok && got.size() != o.bytes.size())
        return "session " + o.key + " holds " + std::to_string(got.size()) + " bytes, not " +
               std::to_string(o.bytes.size());
      if (want == MUST && reg_upload_owned(o.repo.c_str(), o.key.c_str()) != 1)
        return "session " + o.key + " lost its owner " + o.repo;
      return "";
    }
    case Object::LINKED_FORMAT: {
      int format = 0;
      if (reg_storage_format(&format) != 0) return "the format cannot be read";
      if (want == MUST && format != REG_FORMAT_CURRENT)
        return "format " + std::to_string(format) + " after the upgrade";
      if (format != REG_FORMAT_CURRENT) return "";
      for (const std::string &d : o.digests)
        if (reg_repo_blob_linked(o.repo.c_str(), d.c_str()) != 1)
          return "format " + std::to_string(format) + " recorded but " + o.repo +
                 " does not link " + d;
      return "";
    }
  }
  return "";
}

// ---- running registry-admin's commands in-process ---------------------------

struct AdminRun {
  int rc;
  std::string out;
};

// Runs one adm_ command with standard output captured.
AdminRun run_admin(int (*cmd)(int, char **), std::vector<std::string> args) {
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  fflush(stdout);
  char path[] = "/tmp/crash-admin-XXXXXX";
  const int fd = mkstemp(path);
  const int saved = dup(1);
  dup2(fd, 1);
  const int rc = cmd(static_cast<int>(args.size()), argv.data());
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(fd);
  AdminRun r{rc, testsupport::read_all(path)};
  unlink(path);
  return r;
}

// ---- the store every operation starts from --------------------------------

std::string manifest_body(const std::string &config, const std::string &layer, size_t layer_size,
                          const std::string &subject = "", size_t subject_size = 0) {
  std::string b = std::string("{\"schemaVersion\":2,\"mediaType\":\"") + kManifestType +
                  "\",\"config\":{\"mediaType\":\"application/vnd.oci.image.config.v1+json\","
                  "\"digest\":\"" + config + "\",\"size\":2},\"layers\":[{\"mediaType\":"
                  "\"application/vnd.oci.image.layer.v1.tar+gzip\",\"digest\":\"" + layer +
                  "\",\"size\":" + std::to_string(layer_size) + "}]";
  if (!subject.empty())
    b += std::string(",\"subject\":{\"mediaType\":\"") + kManifestType + "\",\"digest\":\"" +
         subject + "\",\"size\":" + std::to_string(subject_size) + "}";
  return b + "}";
}

struct Base {
  std::string config = "{}";
  std::string l1 = varied_bytes(3000, 1), l2 = varied_bytes(2000, 2), l3 = varied_bytes(1500, 3);
  std::string b2 = varied_bytes(1200, 4);
  std::string chunk_a = varied_bytes(5000, 5), chunk_b = varied_bytes(3000, 6);
  std::string m1, m2, m3;
  std::string s1, s2;  // session ids: s1 holds chunk_a, s2 is abandoned
};

std::string store_blob(const char *repo, const std::string &bytes) {
  char id[kIdSize] = "";
  char out[REG_ANY_DIGEST_SIZE] = "";
  const std::string digest = sha256_digest(bytes);
  EXPECT_EQ(reg_upload_start(repo, id), 0) << reg_storage_last_error();
  EXPECT_EQ(reg_blob_append_chunk(id, bytes.data(), bytes.size()), 0) << reg_storage_last_error();
  EXPECT_EQ(reg_upload_finish(repo, id, digest.c_str(), out), 0) << reg_storage_last_error();
  return digest;
}

void push(const char *repo, const char *ref, const std::string &body, const char *type) {
  reg_push_result r;
  ASSERT_EQ(reg_manifest_push(repo, ref, nullptr, 0, body.data(), body.size(), type, &r), 0)
      << reg_storage_last_error();
}

// Objects the base store holds, all acknowledged.
std::vector<Object> base_objects(const Base &b) {
  const std::string c = sha256_digest(b.config);
  std::vector<Object> v = {
      {Object::BLOB, "app", c, "", b.config},
      {Object::BLOB, "app", sha256_digest(b.l1), "", b.l1},
      {Object::BLOB, "app", sha256_digest(b.l2), "", b.l2},
      {Object::BLOB, "app", sha256_digest(b.l3), "", b.l3},
      {Object::BLOB, "lib", sha256_digest(b.b2), "", b.b2},
      {Object::MANIFEST, "app", sha256_digest(b.m1), "", b.m1},
      {Object::MANIFEST, "app", sha256_digest(b.m2), "", b.m2},
      {Object::MANIFEST, "app", sha256_digest(b.m3), "", b.m3},
      {Object::TAG, "app", "v1", sha256_digest(b.m1), b.m1},
      {Object::TAG, "app", "v2", sha256_digest(b.m2), b.m2},
      {Object::SESSION, "app", b.s1, "", b.chunk_a},
      {Object::SESSION, "app", b.s2, "", b.chunk_b},
  };
  return v;
}

void build_base(const std::string &root, Base *b) {
  ASSERT_EQ(reg_storage_init(root.c_str()), 0) << reg_storage_last_error();
  const std::string c = store_blob("app", b->config);
  const std::string l1 = store_blob("app", b->l1), l2 = store_blob("app", b->l2),
                    l3 = store_blob("app", b->l3);
  store_blob("lib", b->b2);
  b->m1 = manifest_body(c, l1, b->l1.size());
  b->m2 = manifest_body(c, l2, b->l2.size());
  b->m3 = manifest_body(c, l3, b->l3.size());
  push("app", "v1", b->m1, kManifestType);
  push("app", "v2", b->m2, kManifestType);
  push("app", sha256_digest(b->m3).c_str(), b->m3, kManifestType);
  char id[kIdSize] = "";
  ASSERT_EQ(reg_upload_start("app", id), 0);
  ASSERT_EQ(reg_blob_append_chunk(id, b->chunk_a.data(), b->chunk_a.size()), 0);
  ASSERT_EQ(reg_upload_sync(id), 0);
  b->s1 = id;
  ASSERT_EQ(reg_upload_start("app", id), 0);
  ASSERT_EQ(reg_blob_append_chunk(id, b->chunk_b.data(), b->chunk_b.size()), 0);
  ASSERT_EQ(reg_upload_sync(id), 0);
  b->s2 = id;
}

Object *find(std::vector<Object> &v, Object::Kind k, const std::string &key) {
  for (Object &o : v)
    if (o.kind == k && o.key == key) return &o;
  return nullptr;
}

void set_want(std::vector<Object> &v, Object::Kind k, const std::string &key, Want during,
              Want after) {
  Object *o = find(v, k, key);
  ASSERT_NE(o, nullptr) << key;
  o->during = during;
  o->after = after;
}

// A file outside the store holding `bytes`, opened for reading: a request
// body the web server spooled to disk.
FILE *body_file(const std::string &dir, const std::string &bytes) {
  const std::string p = dir + "/body";
  testsupport::write_all(p, bytes);
  return fopen(p.c_str(), "rb");
}

// A pipe holding `bytes` (small enough for the pipe's buffer), its writer
// closed: a request body streamed from the web server.
FILE *body_pipe(const std::string &bytes) {
  int fds[2];
  if (pipe(fds) != 0) return nullptr;
  EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fds[1]);
  return fdopen(fds[0], "rb");
}

// ---- the operations ---------------------------------------------------------

struct Ctx {
  std::string root;     // the store the operation changes
  std::string scratch;  // a directory outside it
  const Base *base;
  std::vector<Object> *objects;
};

struct Operation {
  const char *name;
  bool upgrade_fixture;  // starts from the format-1 store instead of the base
  std::function<void(Ctx &)> prepare;  // adds and marks objects before the trace
  std::function<void(Ctx &)> run;      // the operation, recorded; must succeed
};

void op_post(Ctx &c) {
  char id[kIdSize] = "";
  ASSERT_EQ(reg_upload_start("app", id), 0) << reg_storage_last_error();
  c.objects->push_back({Object::SESSION, "app", id, "", "", EITHER, MUST});
}

void op_patch(Ctx &c) {
  const Base &b = *c.base;
  FILE *src = body_file(c.scratch, b.chunk_b);
  ASSERT_NE(src, nullptr);
  int64_t appended = 0;
  const std::string digest = sha256_digest(b.chunk_a + b.chunk_b);
  ASSERT_EQ(reg_blob_append_stream(b.s1.c_str(), static_cast<int64_t>(b.chunk_a.size()), src,
                                   b.chunk_b.size(), digest.c_str(), &appended),
            0)
      << reg_storage_last_error();
  fclose(src);
  ASSERT_EQ(reg_upload_sync(b.s1.c_str()), 0) << reg_storage_last_error();
}

void prepare_patch(Ctx &c) {
  Object *s = find(*c.objects, Object::SESSION, c.base->s1);
  s->longer_ok = true;  // during: chunk_a and any part of chunk_b
  // After: exactly both chunks, checked by a second object.
  Object whole = *s;
  whole.bytes = c.base->chunk_a + c.base->chunk_b;
  whole.longer_ok = false;
  whole.during = ANY;
  whole.after = MUST;
  s->after = MUST;
  c.objects->push_back(whole);
}

void op_put(Ctx &c) {
  const Base &b = *c.base;
  FILE *src = body_pipe(b.chunk_b);
  ASSERT_NE(src, nullptr);
  int64_t appended = 0;
  const std::string digest = sha256_digest(b.chunk_a + b.chunk_b);
  ASSERT_EQ(reg_blob_append_stream(b.s1.c_str(), static_cast<int64_t>(b.chunk_a.size()), src,
                                   b.chunk_b.size(), digest.c_str(), &appended),
            0)
      << reg_storage_last_error();
  fclose(src);
  char out[REG_ANY_DIGEST_SIZE] = "";
  ASSERT_EQ(reg_upload_finish("app", b.s1.c_str(), digest.c_str(), out), 0)
      << reg_storage_last_error();
}

void prepare_put(Ctx &c) {
  const Base &b = *c.base;
  Object *s = find(*c.objects, Object::SESSION, b.s1);
  s->longer_ok = true;
  s->during = EITHER;
  s->after = EITHER;
  const std::string bytes = b.chunk_a + b.chunk_b;
  c.objects->push_back({Object::BLOB, "app", sha256_digest(bytes), "", bytes, EITHER, MUST});
}

// A whole blob in one request, as the upload endpoint stores a POST with
// ?digest=: the session's start and append unflushed, the finish flushed.
const std::string kWholeBytes = "a whole blob pushed in one request";

void op_whole_push(Ctx &) {
  FILE *src = body_pipe(kWholeBytes);
  ASSERT_NE(src, nullptr);
  const std::string digest = sha256_digest(kWholeBytes);
  const int durable = reg_storage_durable();
  reg_storage_set_durable(0);
  char id[kIdSize] = "";
  int64_t appended = 0;
  const int started = reg_upload_start("app", id);
  const int put = started == 0 ? reg_blob_append_stream(id, -1, src, kWholeBytes.size(),
                                                        digest.c_str(), &appended)
                               : -1;
  reg_storage_set_durable(durable);
  fclose(src);
  ASSERT_EQ(put, 0) << reg_storage_last_error();
  char out[REG_ANY_DIGEST_SIZE] = "";
  ASSERT_EQ(reg_upload_finish("app", id, digest.c_str(), out), 0) << reg_storage_last_error();
}

void prepare_whole_push(Ctx &c) {
  c.objects->push_back(
      {Object::BLOB, "app", sha256_digest(kWholeBytes), "", kWholeBytes, EITHER, MUST});
}

void op_mount(Ctx &c) {
  ASSERT_EQ(reg_repo_blob_link("app", sha256_digest(c.base->b2).c_str()), 0)
      << reg_storage_last_error();
}

void prepare_mount(Ctx &c) {
  c.objects->push_back(
      {Object::BLOB, "app", sha256_digest(c.base->b2), "", c.base->b2, EITHER, MUST});
}

std::string referrer_body(const Base &b) {
  return manifest_body(sha256_digest(b.config), sha256_digest(b.l1), b.l1.size(),
                       sha256_digest(b.m1), b.m1.size());
}

std::string index_body(const Base &b) {
  auto child = [](const std::string &m) {
    return std::string("{\"mediaType\":\"") + kManifestType + "\",\"digest\":\"" +
           sha256_digest(m) + "\",\"size\":" + std::to_string(m.size()) + "}";
  };
  return std::string("{\"schemaVersion\":2,\"mediaType\":\"") + kIndexType +
         "\",\"manifests\":[" + child(b.m1) + "," + child(b.m2) + "],\"subject\":" +
         child(b.m1) + "}";
}

void prepare_push(Ctx &c, const std::string &body, const char *tag, const char *type) {
  const std::string d = sha256_digest(body);
  c.objects->push_back({Object::MANIFEST, "app", d, "", body, EITHER, MUST});
  c.objects->push_back({Object::TAG, "app", tag, d, body, EITHER, MUST});
  c.objects->end()[-1].type = c.objects->end()[-2].type = type;
  c.objects->push_back(
      {Object::REFERRER, "app", sha256_digest(c.base->m1), d, "", EITHER, MUST});
}

// The tag v1 moves from m1 to m3 (stored already): during the put it names
// one or the other, whole, never neither; after it, m3.
void prepare_move(Ctx &c) {
  const Base &b = *c.base;
  Object *v1 = find(*c.objects, Object::TAG, "v1");
  v1->value = sha256_digest(b.m3);
  v1->bytes = b.m3;
  v1->alt_value = sha256_digest(b.m1);
  v1->alt_bytes = b.m1;
  v1->after = ANY;
  Object moved = *v1;
  moved.alt_value.clear();
  moved.during = ANY;
  moved.after = MUST;
  c.objects->push_back(moved);
}

void op_move_tag(Ctx &c) { push("app", "v1", c.base->m3, kManifestType); }

void op_push_manifest(Ctx &c) { push("app", "sig", referrer_body(*c.base), kManifestType); }
void op_push_index(Ctx &c) { push("app", "multi", index_body(*c.base), kIndexType); }

void op_delete_tag(Ctx &) {
  ASSERT_EQ(reg_manifest_untag("app", "v1"), 0) << reg_storage_last_error();
}

void op_delete_digest(Ctx &c) {
  char parent[REG_ANY_DIGEST_SIZE] = "";
  ASSERT_EQ(reg_manifest_delete_unindexed("app", sha256_digest(c.base->m2).c_str(), parent), 0)
      << reg_storage_last_error();
}

// Every file of the store older than any grace: gc removes only what it
// finds old.
void age_store(const std::string &root) {
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(48);
  for (const auto &e : std::filesystem::recursive_directory_iterator(root))
    std::filesystem::last_write_time(e.path(), old);
}

void op_gc(Ctx &c) {
  AdminRun r = run_admin(adm_gc, {"gc", "--root", c.root, "--grace", "0", "--untagged"});
  ASSERT_EQ(r.rc, ADM_EXIT_OK) << r.out;
  ASSERT_NE(r.out.find("removed"), std::string::npos) << r.out;
}

// gc removes the untagged manifest m3 and its layer l3, lib's blob (no
// manifest of lib names it) and, being older than a day, the sessions.
void prepare_gc(Ctx &c) {
  age_store(c.root);
  set_want(*c.objects, Object::BLOB, sha256_digest(c.base->b2), EITHER, EITHER);
  set_want(*c.objects, Object::SESSION, c.base->s1, EITHER, EITHER);
  set_want(*c.objects, Object::SESSION, c.base->s2, EITHER, EITHER);
  set_want(*c.objects, Object::MANIFEST, sha256_digest(c.base->m3), EITHER, EITHER);
  set_want(*c.objects, Object::BLOB, sha256_digest(c.base->l3), EITHER, EITHER);
}

void op_purge(Ctx &c) {
  AdminRun r = run_admin(adm_purge_uploads,
                         {"purge-uploads", "--root", c.root, "--older-than", "0"});
  ASSERT_EQ(r.rc, ADM_EXIT_OK) << r.out;
  ASSERT_NE(r.out.find("removed"), std::string::npos) << r.out;
}

void prepare_purge(Ctx &c) {
  set_want(*c.objects, Object::SESSION, c.base->s1, EITHER, EITHER);
  set_want(*c.objects, Object::SESSION, c.base->s2, EITHER, EITHER);
}

void op_upgrade(Ctx &c) {
  AdminRun r = run_admin(adm_upgrade, {"upgrade", "--root", c.root});
  ASSERT_EQ(r.rc, ADM_EXIT_OK) << r.out;
  ASSERT_NE(r.out.find("1 -> 2"), std::string::npos) << r.out;
}

// The format-1 store's objects: its blobs (not linked before the upgrade,
// linked after), its manifest and tag, and the format that must not be
// recorded before the links are there.
void prepare_upgrade(Ctx &c) {
  c.objects->clear();
  const std::string fixture = REGISTRY_SOURCE_DIR "/tests/admin/fixtures/store-format-1";
  const std::string repo = "team/app";
  Object format{Object::LINKED_FORMAT, repo, "", "", "", EITHER, MUST};
  for (const std::string &rel : testsupport::list_tree(fixture)) {
    const std::string bytes = testsupport::read_all(fixture + "/" + rel);
    if (rel.rfind("blobs/", 0) == 0) {
      const std::string d = sha256_digest(bytes);
      c.objects->push_back({Object::BLOB, "", d, "", bytes});
      c.objects->push_back({Object::BLOB, repo, d, "", bytes, EITHER, MUST});
      format.digests.push_back(d);
    }
    if (rel.find("/tags/v1/") != std::string::npos) {
      const std::string body = testsupport::read_all(
          fixture + "/repositories/team/app/_manifests/" + bytes.substr(7));
      c.objects->push_back({Object::TAG, repo, "v1", bytes, body});
      c.objects->push_back({Object::MANIFEST, repo, bytes, "", body});
    }
  }
  c.objects->push_back(format);
}

const Operation kOperations[] = {
    {"upload_post", false, nullptr, op_post},
    {"upload_patch", false, prepare_patch, op_patch},
    {"upload_put", false, prepare_put, op_put},
    {"whole_push", false, prepare_whole_push, op_whole_push},
    {"mount", false, prepare_mount, op_mount},
    {"manifest_put_with_subject", false,
     [](Ctx &c) { prepare_push(c, referrer_body(*c.base), "sig", kManifestType); },
     op_push_manifest},
    {"index_put_with_subject", false,
     [](Ctx &c) { prepare_push(c, index_body(*c.base), "multi", kIndexType); }, op_push_index},
    {"manifest_put_moves_a_tag", false, prepare_move, op_move_tag},
    {"delete_by_tag", false, [](Ctx &c) { set_want(*c.objects, Object::TAG, "v1", EITHER, GONE); },
     op_delete_tag},
    {"delete_by_digest", false,
     [](Ctx &c) {
       set_want(*c.objects, Object::MANIFEST, sha256_digest(c.base->m2), EITHER, GONE);
       set_want(*c.objects, Object::TAG, "v2", EITHER, GONE);
     },
     op_delete_digest},
    {"gc", false, prepare_gc, op_gc},
    {"purge_uploads", false, prepare_purge, op_purge},
    {"upgrade", true, prepare_upgrade, op_upgrade},
};

void PrintTo(const Operation &o, std::ostream *os) { *os << o.name; }

// ---- checking one state -----------------------------------------------------

struct Tally {
  size_t candidates = 0;   // crashes considered
  size_t states = 0;       // distinct states checked
  size_t repaired = 0;     // states fsck found faults in, all repaired
  std::map<std::string, size_t> faults;  // fault kinds fsck reported, by count
  std::vector<std::string> violations;
};

// The kind of an fsck fault line: its text without the path.
std::string fault_kind(const std::string &line) {
  const size_t colon = line.find(": ");
  std::string k = colon == std::string::npos ? line : line.substr(colon + 2);
  for (char &ch : k)
    if (isxdigit(static_cast<unsigned char>(ch))) ch = '#';
  return k;
}

std::string judge_all(const std::vector<Object> &objects, bool after) {
  std::string bad;
  for (const Object &o : objects) {
    const std::string why = judge(o, after ? o.after : o.during);
    if (!why.empty()) bad += (bad.empty() ? "" : "; ") + why;
  }
  return bad;
}

// Checks the store at `root` as a crash left it; "" when sound.
std::string check_state(const std::string &root, const std::vector<Object> &objects, bool after,
                        Tally *tally) {
  AdminRun first = run_admin(adm_fsck, {"fsck", "--root", root, "--jobs", "1"});
  if (first.rc == ADM_EXIT_USAGE) return "fsck cannot open the store: " + first.out;
  std::string bad;
  if (first.rc != ADM_EXIT_OK) {
    size_t pos = 0;
    while ((pos = first.out.find("fault ", pos)) != std::string::npos) {
      const size_t end = first.out.find('\n', pos);
      const std::string line = first.out.substr(pos, end - pos);
      tally->faults[fault_kind(line)]++;
      if (line.find("not to its name") != std::string::npos) bad += line + "; ";
      pos = end;
    }
  }
  const std::string before = judge_all(objects, after);
  if (!before.empty()) bad += "before repair: " + before + "; ";
  if (first.rc == ADM_EXIT_OK) return bad;
  tally->repaired++;
  AdminRun repair = run_admin(adm_fsck, {"fsck", "--repair", "--root", root, "--jobs", "1"});
  AdminRun second = run_admin(adm_fsck, {"fsck", "--root", root, "--jobs", "1"});
  if (repair.out.find("unrepaired") != std::string::npos || second.rc != ADM_EXIT_OK)
    bad += "fsck --repair leaves damage: " + second.out + "; ";
  const std::string later = judge_all(objects, after);
  if (!later.empty()) bad += "after repair: " + later + "; ";
  return bad;
}

uint64_t state_hash(const Tree &t) {
  std::string all;
  for (const auto &[path, content] : crashfs::flatten(t)) {
    all += path;
    all += '\0';
    all += std::to_string(content.size());
    all += '\0';
    all += content;
  }
  return std::hash<std::string>{}(all);
}

// ---- the harness -------------------------------------------------------------

// A directory for the states, in memory where the system offers one
// (/dev/shm): each state is written, flushed and removed again, and a disk
// would spend most of the run on that.
class MemoryDir {
 public:
  MemoryDir() {
    char tmpl[] = "/dev/shm/crash-states-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~MemoryDir() {
    if (!path_.empty()) testsupport::remove_tree(path_);
  }
  const std::string &path() const { return path_.empty() ? fallback_.path() : path_; }

 private:
  std::string path_;
  testsupport::TempDir fallback_;
};

// The state a run of the operation leaves must be the model's: the trace
// saw every change (the upload-state area aside: a cache written without
// the seam's write, never believed for a file it was not saved for).
std::string model_differs(const Tree &model, const std::string &root) {
  char cache[REG_PATH_SIZE] = "";
  reg_layout_path(REG_AT_UPLOAD_STATES, nullptr, nullptr, cache, sizeof cache);
  std::string skip = cache;
  for (char &ch : skip) ch = ch == '\\' ? '/' : ch;
  auto a = crashfs::flatten(model), b = crashfs::flatten(crashfs::read_tree(root));
  for (auto *m : {&a, &b})
    for (auto &[path, content] : *m)
      if (!skip.empty() && path.rfind(skip + "/", 0) == 0) content = "f";
  std::string diff;
  for (const auto &[path, content] : a)
    if (!b.count(path) || b[path] != content) diff += "model has " + path + "\n";
  for (const auto &[path, content] : b)
    if (!a.count(path)) diff += "store has " + path + "\n";
  return diff;
}

// The base store, built once per test program, and each operation's run on
// a copy of it.
class CrashHarness : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    if (base_ != nullptr) return;
    base_dir_ = new testsupport::TempDir();
    base_ = new Base();
    build_base(base_dir_->sub("store"), base_);
    base_tree_ = new Tree(crashfs::read_tree(base_dir_->sub("store")));
    reg_storage_cleanup();
  }

 protected:
  // Runs the operation once on a copy of its starting store, recorded: the
  // store before it into *start, what it acknowledged into *objects, the
  // trace into the recorder *rec.
  void record(const Operation &op, Tree *start, std::vector<Object> *objects,
              std::unique_ptr<Recorder> *rec) {
    *start = *base_tree_;
    if (op.upgrade_fixture)
      *start = crashfs::read_tree(REGISTRY_SOURCE_DIR "/tests/admin/fixtures/store-format-1");
    const std::string root = dir_.sub("store");
    crashfs::write_tree(*start, root);
    *start = crashfs::read_tree(root);

    *objects = base_objects(*base_);
    Ctx ctx{root, dir_.path(), base_, objects};
    if (op.prepare) op.prepare(ctx);

    // Recorded from the store's opening on.
    reg_storage_set_durable(1);
    *rec = std::make_unique<Recorder>(*start, root);
    (*rec)->start();
    ASSERT_EQ(reg_storage_init(root.c_str()), 0) << reg_storage_last_error();
    op.run(ctx);
    (*rec)->stop();
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ((*rec)->problems(), "");
    ASSERT_EQ(model_differs((*rec)->live(), root), "");
  }

  // Checks the state one crash leaves; "" when sound.
  std::string check(const std::vector<Step> &steps, const std::vector<Object> &objects,
                    const Crash &c, const Tree &t, Tally *tally) {
    const std::string state_root = state_dir_.path() + "/state";
    crashfs::write_tree(t, state_root);
    const std::string bad = check_state(state_root, objects, c.prefix == steps.size(), tally);
    reg_storage_cleanup();
    testsupport::remove_tree(state_root);
    return bad;
  }

  static testsupport::TempDir *base_dir_;
  static Base *base_;
  static Tree *base_tree_;
  testsupport::TempDir dir_;
  MemoryDir state_dir_;
};

testsupport::TempDir *CrashHarness::base_dir_ = nullptr;
Base *CrashHarness::base_ = nullptr;
Tree *CrashHarness::base_tree_ = nullptr;

std::string trace_text(const std::vector<Step> &steps) {
  std::string trace;
  for (size_t i = 0; i < steps.size(); i++)
    trace += "  " + std::to_string(i + 1) + ". " + steps[i].text + "\n";
  return trace;
}

class CrashStates : public CrashHarness, public ::testing::WithParamInterface<Operation> {};

TEST_P(CrashStates, EveryStateIsSound) {
  const Operation &op = GetParam();
  const size_t budget = env_number("REGISTRY_CRASH_STATES", kDefaultStates);
  const size_t seconds = env_number("REGISTRY_CRASH_SECONDS", 25);
  const uint32_t seed = static_cast<uint32_t>(env_number("REGISTRY_CRASH_SEED", 1));

  Tree start;
  std::vector<Object> objects;
  std::unique_ptr<Recorder> rec;
  record(op, &start, &objects, &rec);
  if (HasFatalFailure()) return;
  const std::vector<Step> &steps = rec->steps();

  // Every state a crash may leave, each distinct one checked once (the
  // states of the whole trace apart, which are held to more).
  Tally tally;
  std::set<uint64_t> seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (const Crash &c : crashfs::crashes(steps, budget, seed)) {
    if (tally.states >= budget || std::chrono::steady_clock::now() > deadline) break;
    tally.candidates++;
    const Tree t = crashfs::crash_tree(start, steps, c);
    if (!seen.insert(state_hash(t) ^ (c.prefix == steps.size() ? 1 : 0)).second) continue;
    tally.states++;
    const std::string bad = check(steps, objects, c, t, &tally);
    if (!bad.empty()) tally.violations.push_back(c.describe(steps) + ": " + bad);
  }

  std::cout << "crash states of " << op.name << ": " << steps.size() << " steps, "
            << tally.candidates << " crashes, " << tally.states << " distinct states checked, "
            << tally.repaired << " repaired by fsck, " << tally.violations.size()
            << " unsound\n";
  for (const auto &[kind, n] : tally.faults)
    std::cout << "  fsck fault (" << n << " states): " << kind << "\n";
  RecordProperty("states", static_cast<int>(tally.states));
  std::string report;
  for (size_t i = 0; i < tally.violations.size() && i < 10; i++)
    report += tally.violations[i] + "\n";
  EXPECT_TRUE(tally.violations.empty()) << report << "trace:\n" << trace_text(steps);
  EXPECT_GT(tally.states, steps.empty() ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Operations, CrashStates, ::testing::ValuesIn(kOperations),
                         [](const ::testing::TestParamInfo<Operation> &info) {
                           return std::string(info.param.name);
                         });

// Crashes the harness once found unsound, kept by name: the operation, the
// step the crash comes right after (null: the end of the trace, when the
// operation had reported success) and the steps it loses. A step is named by
// its text, "{m2}" standing for manifest m2's hex digits (a trailing "*":
// any text that begins so). Each named step must be in the trace; one that
// a flush now covers cannot be lost, the others are.
struct Regression {
  const char *name;
  const char *op;
  const char *after;
  std::vector<const char *> lost;
};

const Regression kRegressions[] = {
    // POST reported a session whose name in uploads/ was never flushed.
    {"started_session_is_lost", "upload_post", nullptr, {"create uploads/*"}},
    // DELETE by tag reported success before the link's removal was flushed.
    {"deleted_tag_comes_back", "delete_by_tag", nullptr,
     {"remove repositories/app/_manifests/tags/v1/current/link",
      "rmdir repositories/app/_manifests/tags/v1/current", "rmdir repositories/app/_manifests/tags/v1"}},
    // DELETE by digest: the tag's removal lost, the body's kept.
    {"tag_names_a_deleted_body", "delete_by_digest", "remove repositories/app/_manifests/{m2}",
     {"remove repositories/app/_manifests/tags/v2/current/link"}},
    // DELETE by digest reported success before the body's removal was flushed.
    {"deleted_manifest_comes_back", "delete_by_digest", nullptr,
     {"remove repositories/app/_manifests/revisions/*", "remove repositories/app/_manifests/{m2}"}},
    // gc removed a layer while the removal of the body naming it was lost.
    {"swept_body_outlives_its_layer", "gc", nullptr, {"remove repositories/app/_manifests/{m3}"}},
};

void PrintTo(const Regression &r, std::ostream *os) { *os << r.name; }

class CrashRegressions : public CrashHarness,
                         public ::testing::WithParamInterface<Regression> {};

bool step_named(const std::string &text, std::string pattern, const Base &b) {
  for (const auto &[token, manifest] : {std::pair<std::string, const std::string *>{"{m2}", &b.m2},
                                        {"{m3}", &b.m3}}) {
    const size_t at = pattern.find(token);
    if (at != std::string::npos) pattern.replace(at, token.size(), sha256_digest(*manifest).substr(7));
  }
  if (!pattern.empty() && pattern.back() == '*')
    return text.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  return text == pattern;
}

TEST_P(CrashRegressions, StateIsSound) {
  const Regression &r = GetParam();
  const Operation *op = nullptr;
  for (const Operation &o : kOperations)
    if (strcmp(o.name, r.op) == 0) op = &o;
  ASSERT_NE(op, nullptr) << r.op;
  Tree start;
  std::vector<Object> objects;
  std::unique_ptr<Recorder> rec;
  record(*op, &start, &objects, &rec);
  if (HasFatalFailure()) return;
  const std::vector<Step> &steps = rec->steps();

  Crash c{steps.size(), {}, {}};
  if (r.after != nullptr) {
    c.prefix = 0;
    for (size_t i = 0; i < steps.size() && c.prefix == 0; i++)
      if (step_named(steps[i].text, r.after, *base_)) c.prefix = i + 1;
    ASSERT_NE(c.prefix, 0u) << r.after << " is not in the trace:\n" << trace_text(steps);
  }
  const std::vector<bool> cov = crashfs::covered(steps, c.prefix);
  for (const char *name : r.lost) {
    size_t found = c.prefix;
    for (size_t i = 0; i < c.prefix && found == c.prefix; i++)
      if (step_named(steps[i].text, name, *base_)) found = i;
    ASSERT_NE(found, c.prefix) << name << " is not in the trace:\n" << trace_text(steps);
    if (!cov[found]) c.lost.insert(found);
  }
  Tally tally;
  const Tree t = crashfs::crash_tree(start, steps, c);
  EXPECT_EQ(check(steps, objects, c, t, &tally), "")
      << c.describe(steps) << "\ntrace:\n" << trace_text(steps);
}

INSTANTIATE_TEST_SUITE_P(Found, CrashRegressions, ::testing::ValuesIn(kRegressions),
                         [](const ::testing::TestParamInfo<Regression> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
