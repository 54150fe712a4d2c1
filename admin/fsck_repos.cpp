// registry-admin fsck over the repositories: every directory below
// repositories/ that holds _manifests is a repository. In it:
//   <hex>                         a manifest body (64 hex digits, or 128 for
//                                 one stored under its sha512 digest): it
//                                 must hash to its name, parse as JSON, and
//                                 be an image manifest whose config and
//                                 layers are stored blobs, or an image index
//                                 whose children are manifests of this
//                                 repository
//   revisions/<algo>/<hex>/link   "<algo>:<hex>" of its own directory
//                                 (sha256 or sha512), naming a stored body
//   tags/<tag>/current/link       a digest naming a stored body
// Temporary files of writes in flight (<name>.tmp-...), media-type files
// and the referrer records below referrers/ are not looked at. Layers that
// live elsewhere (the storage library's rule, reg_layer_lives_elsewhere:
// non-distributable media types and layers with "urls") may be absent; a
// config and an index's children never may, as a manifest put requires
// them too.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "admin_internal.h"
#include "cache.h"
#include "platform.h"
#include "reg_storage.h"
#include "sha256.h"
#include "sha512.h"
#include "yyjson.h"

namespace adm {

namespace {

constexpr int64_t kMaxBody = 256 << 20;    // larger bodies are not parsed
constexpr size_t kLinkRead = 160;          // a link is 71 bytes, 135 for sha512

entry_kind kind_of(const char *root, const char *rel, int64_t *size) {
  char path[kPathSize];
  if (full_path(root, rel, path) != 0) return KIND_ABSENT;
  return path_kind(path, size);
}

// 1 when the repository `name` holds the body of the manifest `hex`.
int body_stored(const char *root, const char *name, const char *hex) {
  char rel[kPathSize];
  if (place_rel(REG_AT_MANIFEST, name, hex, rel) != 0) return 0;
  return kind_of(root, rel, nullptr) == KIND_FILE;
}

enum link_verdict { LINK_FINE = 0, LINK_GONE, LINK_BAD };

// Reads the link at `lrel` and judges it against the repository `name`;
// `dir_hex` is the digest its directory names (revision links) or null. On
// LINK_BAD the reason is in `what`.
link_verdict judge_link(const char *root, const char *name, const char *lrel,
                        const char *dir_hex, char *what, size_t cap) {
  char path[kPathSize];
  if (full_path(root, lrel, path) != 0) return LINK_GONE;
  entry_kind kind = path_kind(path, nullptr);
  if (kind == KIND_ABSENT) return LINK_GONE;
  if (kind != KIND_FILE) {
    snprintf(what, cap, "link is not a regular file");
    return LINK_BAD;
  }
  FILE *f = plat_fopen(path, "rb");
  if (f == nullptr) {
    if (errno == ENOENT) return LINK_GONE;
    snprintf(what, cap, "link cannot be read: %s", strerror(errno));
    return LINK_BAD;
  }
  char text[kLinkRead + 1];
  size_t n = fread(text, 1, kLinkRead, f);
  int err = ferror(f);
  plat_fclose(f);
  if (err) {
    snprintf(what, cap, "link cannot be read");
    return LINK_BAD;
  }
  text[n] = '\0';
  if ((n != 71 && n != 135) || memchr(text, '\0', n) != nullptr || !is_digest(text)) {
    snprintf(what, cap,
             "link holds %zu bytes that are not a digest (\"sha256:\" and 64 hex, or "
             "\"sha512:\" and 128 hex)",
             n);
    return LINK_BAD;
  }
  if (dir_hex != nullptr && strcmp(text + 7, dir_hex) != 0) {
    snprintf(what, cap, "link names %s, not the digest of its directory", text);
    return LINK_BAD;
  }
  if (!body_stored(root, name, text + 7)) {
    snprintf(what, cap, "link names %s, which is not stored in this repository", text);
    return LINK_BAD;
  }
  return LINK_FINE;
}

// Removes the empty directories `rels` (innermost first) left by a moved
// link; one that is not empty, or already gone, stays as it is.
void remove_empty_dirs(const char *root, const char *const *rels, int count) {
  for (int i = 0; i < count; i++) {
    char path[kPathSize];
    if (full_path(root, rels[i], path) == 0) plat_rmdir(path);
  }
}

// Pauses before a suspected fault is judged again, so that a put or delete
// in flight can finish: a manifest delete removes the body before its
// revision link, and the link names nothing until the delete's next steps,
// which on a busy machine can take many milliseconds. Pauses grow with each
// try; the whole run pauses at most kSettleBudgetMs in all, so that a store
// with many real faults is not slowed without end.
constexpr int kSettleBudgetMs = 10000;
int s_settled_ms = 0;

bool settle(int attempt) {
  static const int kPauseMs[] = {10, 50, 200};
  if (attempt >= static_cast<int>(sizeof kPauseMs / sizeof kPauseMs[0])) return false;
  const int ms = kPauseMs[attempt];
  if (s_settled_ms + ms > kSettleBudgetMs) return attempt == 0;
  s_settled_ms += ms;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return true;
}

// One link: judged, judged again after pauses while it stays bad (a put or
// delete may have been in flight), then reported; with --repair moved into
// quarantine and judged once more there, so that a link rewritten in the
// meantime by a put goes back.
void check_link(const char *root, const char *name, const char *lrel, const char *dir_hex,
                int repair, const char *const *dirs, int dir_count) {
  char what[512];
  if (judge_link(root, name, lrel, dir_hex, what, sizeof what) != LINK_BAD) return;
  for (int attempt = 0; settle(attempt); attempt++) {
    if (judge_link(root, name, lrel, dir_hex, what, sizeof what) != LINK_BAD) return;
  }
  fsck_fault(lrel, "%s", what);
  if (!repair) return;
  char qrel[kPathSize], again[512];
  if (quarantine_move(root, lrel, qrel) != 0) {
    if (errno != ENOENT) fsck_unrepaired(lrel, "cannot move to quarantine: %s", strerror(errno));
    return;
  }
  if (judge_link(root, name, qrel, dir_hex, again, sizeof again) == LINK_FINE) {
    if (quarantine_restore(root, qrel, lrel) == 0)
      printf("kept %s: names a stored manifest after all, left in place\n", lrel);
    else
      printf("kept %s: rewritten meanwhile; the moved copy is in %s\n", lrel, qrel);
    return;
  }
  fsck_repaired(lrel, "link moved to %s", qrel);
  remove_empty_dirs(root, dirs, dir_count);
}

// Whether a layer descriptor names content kept outside the registry, which
// the store need not hold, by the rule manifest puts apply.
int lives_elsewhere(yyjson_val *desc) {
  yyjson_val *urls = yyjson_obj_get(desc, "urls");
  yyjson_val *mt = yyjson_obj_get(desc, "mediaType");
  return reg_layer_lives_elsewhere(yyjson_is_str(mt) ? yyjson_get_str(mt) : nullptr,
                                   yyjson_is_arr(urls) ? yyjson_arr_size(urls) : 0);
}

// The digest of a descriptor, or null when it has no valid one.
const char *descriptor_digest(yyjson_val *desc) {
  if (!yyjson_is_obj(desc)) return nullptr;
  yyjson_val *d = yyjson_obj_get(desc, "digest");
  if (!yyjson_is_str(d) || !is_digest(yyjson_get_str(d))) return nullptr;
  return yyjson_get_str(d);
}

// A repository below a prefix of the pull-through cache
// (REGISTRY_UPSTREAMS_FILE): its manifests name blobs that are fetched on
// their first pull, so a blob not stored there yet is no fault.
bool cached_repository(const char *name) {
  static int loaded = -1;
  static cache_upstream ups[CACHE_MAX_UPSTREAMS];
  static int count = 0;
  if (loaded < 0) {
    const char *file = getenv("REGISTRY_UPSTREAMS_FILE");
    loaded = file != nullptr && file[0] != '\0' &&
             cache_upstreams_load(file, ups, CACHE_MAX_UPSTREAMS, &count) == 0;
  }
  char remote[kPathSize];
  return loaded && cache_upstream_of(ups, count, name, remote, sizeof remote) != nullptr;
}

// A blob or child manifest the body names but the store lacks: reported
// when the body is still there and the target still missing.
void missing_target(const char *root, const char *name, const char *brel, const char *role,
                    const char *digest, int child) {
  if (kind_of(root, brel, nullptr) != KIND_FILE) return;
  if (!child && cached_repository(name)) return;
  if (child ? body_stored(root, name, digest + 7) : reg_blob_stat(digest, nullptr) == 1) return;
  if (child)
    fsck_fault(brel, "%s names manifest %s, which is not stored in this repository", role,
               digest);
  else
    fsck_fault(brel, "%s names blob %s, which is not stored", role, digest);
}

// A config (`layer` 0) or a layer; only a layer may live elsewhere.
void check_blob_descriptor(const char *root, const char *name, const char *brel,
                           yyjson_val *desc, const char *role, int layer) {
  if (layer && yyjson_is_obj(desc) && lives_elsewhere(desc)) return;
  const char *digest = descriptor_digest(desc);
  if (digest == nullptr) {
    fsck_fault(brel, "%s has no valid digest", role);
    return;
  }
  if (reg_blob_stat(digest, nullptr) != 1) missing_target(root, name, brel, role, digest, 0);
}

void check_body_json(const char *root, const char *name, const char *brel, const char *body,
                     size_t len) {
  yyjson_doc *doc = yyjson_read(body, len, 0);
  if (doc == nullptr) {
    fsck_fault(brel, "manifest body is not valid JSON");
    return;
  }
  yyjson_val *top = yyjson_doc_get_root(doc);
  yyjson_val *children = yyjson_is_obj(top) ? yyjson_obj_get(top, "manifests") : nullptr;
  yyjson_val *config = yyjson_is_obj(top) ? yyjson_obj_get(top, "config") : nullptr;
  char role[64];
  if (yyjson_is_arr(children)) {
    size_t i = 0, n = 0;
    yyjson_val *desc = nullptr;
    yyjson_arr_foreach(children, i, n, desc) {
      snprintf(role, sizeof role, "manifests[%zu]", i);
      const char *digest = descriptor_digest(desc);
      if (digest == nullptr)
        fsck_fault(brel, "%s has no valid digest", role);
      else if (!body_stored(root, name, digest + 7))
        missing_target(root, name, brel, role, digest, 1);
    }
  } else if (config != nullptr) {
    check_blob_descriptor(root, name, brel, config, "config", 0);
    yyjson_val *layers = yyjson_obj_get(top, "layers");
    if (layers != nullptr && !yyjson_is_arr(layers)) {
      fsck_fault(brel, "layers is not an array");
    } else {
      size_t i = 0, n = 0;
      yyjson_val *desc = nullptr;
      yyjson_arr_foreach(layers, i, n, desc) {
        snprintf(role, sizeof role, "layers[%zu]", i);
        check_blob_descriptor(root, name, brel, desc, role, 1);
      }
    }
  } else {
    fsck_fault(brel, "manifest body is neither an image manifest nor an image index");
  }
  yyjson_doc_free(doc);
}

// A manifest body: its hash, then what it names.
void check_body(const char *root, const char *name, const char *hex, int64_t size) {
  char brel[kPathSize], path[kPathSize];
  if (place_rel(REG_AT_MANIFEST, name, hex, brel) != 0 || full_path(root, brel, path) != 0)
    return;
  if (size > kMaxBody) {
    printf("unchecked %s: manifest body of %lld bytes\n", brel, static_cast<long long>(size));
    return;
  }
  char *body = static_cast<char *>(malloc(static_cast<size_t>(size) + 1));
  if (body == nullptr) {
    fsck_fault(brel, "no memory to read the manifest body");
    return;
  }
  FILE *f = plat_fopen(path, "rb");
  if (f == nullptr) {
    if (errno != ENOENT) fsck_fault(brel, "manifest body cannot be read: %s", strerror(errno));
    free(body);
    return;
  }
  size_t len = fread(body, 1, static_cast<size_t>(size) + 1, f);
  int err = ferror(f);
  plat_fclose(f);
  if (err) {
    fsck_fault(brel, "manifest body cannot be read");
    free(body);
    return;
  }
  // A name of 128 digits is the body's sha512 digest, else its sha256.
  const char *algo = algo_of_hex(hex);
  unsigned char md[SHA512_DIGEST_SIZE];
  size_t md_len = 32;
  if (strcmp(algo, "sha512") == 0) {
    sha512_ctx ctx;
    sha512_init(&ctx);
    sha512_update(&ctx, body, len);
    sha512_final(&ctx, md);
    md_len = SHA512_DIGEST_SIZE;
  } else {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, body, len);
    sha256_final(&ctx, md);
  }
  char actual[kHexSize];
  for (size_t i = 0; i < md_len; i++) snprintf(actual + 2 * i, 3, "%02x", md[i]);
  if (strcmp(actual, hex) != 0)
    fsck_fault(brel, "manifest body (%zu bytes) hashes to %s:%s, not to its name", len, algo,
               actual);
  else
    check_body_json(root, name, brel, body, len);
  free(body);
}

void check_repository(const char *root, const char *name, int repair, repo_counts *counts) {
  char mrel[kPathSize], rel[kPathSize], path[kPathSize];
  counts->repositories++;
  if (place_rel(REG_AT_MANIFESTS, name, nullptr, mrel) != 0) return;
  std::vector<std::string> names, inner;
  if (full_path(root, mrel, path) != 0) return;
  if (sorted_names(path, &names) != 0) {
    if (path_kind(path, nullptr) == KIND_DIR) fsck_fault(mrel, "cannot be read");
    return;
  }
  for (const std::string &n : names) {
    if (algo_of_hex(n.c_str()) == nullptr) continue;
    if (place_rel(REG_AT_MANIFEST, name, n.c_str(), rel) != 0) continue;
    int64_t size = 0;
    entry_kind kind = kind_of(root, rel, &size);
    if (kind == KIND_ABSENT) continue;
    counts->manifests++;
    if (kind != KIND_FILE) {
      fsck_fault(rel, "manifest body is not a regular file");
      continue;
    }
    check_body(root, name, n.c_str(), size);
  }

  // Revision links of both algorithms, each directory named by its
  // algorithm's number of digits.
  static const char *const kRevisionAreas[] = {"sha256", "sha512"};
  for (const char *algo : kRevisionAreas) {
    if (place_rel(REG_AT_REVISION_AREA, name, algo, rel) != 0) continue;
    if (full_path(root, rel, path) != 0 || sorted_names(path, &inner) != 0) continue;
    for (const std::string &h : inner) {
      const char *of = algo_of_hex(h.c_str());
      if (of == nullptr || strcmp(of, algo) != 0) continue;
      char dir[kPathSize], lrel[kPathSize];
      if (place_rel(REG_AT_REVISION, name, h.c_str(), dir) != 0 ||
          place_rel(REG_AT_REVISION_LINK, name, h.c_str(), lrel) != 0)
        continue;
      const char *dirs[1] = {dir};
      check_link(root, name, lrel, h.c_str(), repair, dirs, 1);
    }
  }

  place_rel(REG_AT_TAGS, name, nullptr, rel);
  if (full_path(root, rel, path) == 0 && sorted_names(path, &inner) == 0) {
    for (const std::string &t : inner) {
      char tdir[kPathSize], cdir[kPathSize], lrel[kPathSize];
      if (place_rel(REG_AT_TAG, name, t.c_str(), tdir) != 0 ||
          place_rel(REG_AT_TAG_CURRENT, name, t.c_str(), cdir) != 0 ||
          place_rel(REG_AT_TAG_LINK, name, t.c_str(), lrel) != 0)
        continue;
      if (kind_of(root, lrel, nullptr) == KIND_ABSENT) continue;
      counts->tags++;
      const char *dirs[2] = {cdir, tdir};
      check_link(root, name, lrel, nullptr, repair, dirs, 2);
    }
  }
}

// A listing's index against what it lists (the store's own check, under
// the lock its writers take): one that lacks a name, cannot be read or was
// left half-built is a fault, and --repair writes it anew. Names it holds
// that are gone are no fault: the listing skips them, and a crash between
// a change's two steps leaves them.
void check_index(reg_place place, const char *name, const char *subject, int repair) {
  char rel[kPathSize];
  if (place_rel(place, name, subject, rel) != 0) return;
  reg_index_check c;
  if (reg_listing_index_check(place, name, subject, repair ? REG_INDEX_REPAIR : 0, &c) != 0) {
    fsck_fault(rel, "index cannot be checked: %s", reg_storage_last_error());
    return;
  }
  if (c.state != REG_INDEX_DAMAGED) return;
  if (c.missing > 0)
    fsck_fault(rel, "index lacks %lld of the names it lists", static_cast<long long>(c.missing));
  else
    fsck_fault(rel, "index cannot be read or was left half-built");
  if (c.rebuilt)
    fsck_repaired(rel, "index written anew");
  else if (repair)
    fsck_unrepaired(rel, "index cannot be written anew");
}

// The indexes of a repository: its tags', and each referred subject's.
void check_repository_indexes(const char *root, const char *name, int repair) {
  check_index(REG_AT_INDEX_TAGS, name, nullptr, repair);
  static const char *const kAreas[] = {"sha256", "sha512"};
  for (const char *algo : kAreas) {
    char rel[kPathSize], path[kPathSize];
    std::vector<std::string> subjects;
    if (place_rel(REG_AT_REFERRER_AREA, name, algo, rel) != 0 || full_path(root, rel, path) != 0 ||
        sorted_names(path, &subjects) != 0)
      continue;
    for (const std::string &hex : subjects) {
      const char *of = algo_of_hex(hex.c_str());
      if (of == nullptr || strcmp(of, algo) != 0) continue;
      const std::string subject = std::string(algo) + ":" + hex;
      check_index(REG_AT_INDEX_REFERRERS, name, subject.c_str(), repair);
    }
  }
}

}  // namespace

void fsck_repositories(const char *root, int repair, repo_counts *counts) {
  std::vector<std::string> names;
  if (list_repositories(REG_WALK_MANIFESTS, &names) != 0)
    fsck_fault(place_of(REG_AT_REPOSITORIES).c_str(), "cannot be read");
  for (const std::string &name : names) {
    check_repository(root, name.c_str(), repair, counts);
    check_repository_indexes(root, name.c_str(), repair);
  }
  check_index(REG_AT_INDEX_CATALOG, nullptr, nullptr, repair);
}

}  // namespace adm
