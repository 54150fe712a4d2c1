// Manifest store: manifest put, get and delete (the paths and the name and
// tag rules are in paths.cpp).
//
// Below a repository's manifest directory a manifest is its body file
// <hex>, its media type <hex>.ct, its revision link revisions\sha256\<hex>\link
// and any number of tag links tags\<tag>\current\link; each link holds the
// 71-byte digest string. A manifest stored under its sha512 digest has 128
// digits for <hex>, and its revision link revisions\sha512\<hex>\link holds
// the 135-byte sha512 digest; tag links always hold the sha256 digest.
// Every file a reader may open is written through a temporary file and a
// rename, so a reader in another process sees the old or the new content,
// never a part.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include <yyjson.h>

#include "platform.h"
#include "storage_internal.h"

namespace regst {

namespace {

constexpr char kDigestPrefix[] = "sha256:";
constexpr size_t kPrefixLen = sizeof kDigestPrefix - 1;
constexpr size_t kDigestLen = kPrefixLen + 64;  // a link's whole content
constexpr size_t kTypeSize = REG_TYPE_SIZE;          // callers' media type buffers
constexpr size_t kTypeReadSize = REG_TYPE_MAX + 1;  // read size: at most 126 bytes arrive
static_assert(kDigestLen + 1 == kDigestSize, "a digest string fills its buffer");
constexpr char kDefaultIndexType[] = "application/vnd.oci.image.index.v1+json";
constexpr char kOciManifestType[] = "application/vnd.oci.image.manifest.v1+json";
// Bodies larger than this are no index a put could have stored.
constexpr int64_t kIndexReadMax = 64 << 20;

bool is_digest_ref(const char *reference) {
  return strncmp(reference, kDigestPrefix, kPrefixLen) == 0;
}

// Refuses a non-empty reference that names a tag the store does not take.
// Checked before any file is touched, so no tag reaches outside its own
// directory. Records the failure.
int tag_check(const char *reference) {
  if (reference[0] == '\0' || is_digest_ref(reference) || reg_tag_valid(reference)) return 0;
  set_error_class(REG_ERROR_INVALID, "invalid tag: %s", reference);
  return -1;
}

struct doc_free {
  void operator()(yyjson_doc *doc) const { yyjson_doc_free(doc); }
};
using doc_ptr = std::unique_ptr<yyjson_doc, doc_free>;

// True when `obj` is an object whose first "digest" member is a valid digest
// string: a sha256 digest, or with `any` a sha512 digest too.
bool has_valid_digest(yyjson_val *obj, bool any) {
  if (!yyjson_is_obj(obj)) return false;
  yyjson_val *d = yyjson_obj_get(obj, "digest");
  if (!yyjson_is_str(d)) return false;
  return any ? any_digest_valid(yyjson_get_str(d)) != 0 : digest_valid(yyjson_get_str(d)) != 0;
}

// The index of the first element of the array `arr` that is not an object
// with a valid "digest", or the array's size when every one is.
size_t first_bad_entry(yyjson_val *arr, bool any) {
  size_t i = 0, n = 0;
  yyjson_val *entry = nullptr;
  yyjson_arr_foreach(arr, i, n, entry) {
    if (!has_valid_digest(entry, any)) return i;
  }
  return n;
}

// Parses `body` as one JSON document. Flags 0: strict standard JSON,
// nothing but white space after the root. Not in situ, so the caller's bytes
// stay as they are. Records the failure.
doc_ptr parse_body(const void *body, uint64_t body_len) {
  if (body_len > SIZE_MAX) {
    set_error_class(REG_ERROR_INVALID, "manifest JSON parse failed");
    return nullptr;
  }
  doc_ptr doc(yyjson_read(static_cast<const char *>(body), static_cast<size_t>(body_len), 0));
  if (!doc) set_error_class(REG_ERROR_INVALID, "manifest JSON parse failed");
  return doc;
}

// The root of a parsed body when it is an object; records the failure.
yyjson_val *object_root(yyjson_doc *doc) {
  yyjson_val *root = yyjson_doc_get_root(doc);
  if (yyjson_is_obj(root)) return root;
  set_error_class(REG_ERROR_INVALID, "manifest must be a JSON object");
  return nullptr;
}

// Checks that `root` is an image manifest: its "config" is an object with a
// valid "digest" and its "layers", when present, an array of such objects.
// With `any` the digests may be sha512 digests too. Records the failure.
int manifest_shape_check(yyjson_val *root, bool any = false) {
  if (!has_valid_digest(yyjson_obj_get(root, "config"), any)) {
    set_error_class(REG_ERROR_INVALID, "manifest missing valid config.digest");
    return -1;
  }
  yyjson_val *layers = yyjson_obj_get(root, "layers");
  if (layers == nullptr) return 0;
  if (!yyjson_is_arr(layers)) {
    set_error_class(REG_ERROR_INVALID, "manifest layers must be an array");
    return -1;
  }
  size_t bad = first_bad_entry(layers, any);
  if (bad < yyjson_arr_size(layers)) {
    set_error_class(REG_ERROR_INVALID, "manifest layer %zu missing valid digest", bad);
    return -1;
  }
  return 0;
}

// Checks that `body` is an image manifest. Records the failure.
int manifest_validate(const void *body, uint64_t body_len, bool any = false) {
  doc_ptr doc = parse_body(body, body_len);
  if (!doc) return -1;
  yyjson_val *root = object_root(doc.get());
  if (root == nullptr) return -1;
  return manifest_shape_check(root, any);
}

// Checks that `root` is an image index: its "manifests" is an array of
// objects, each with a valid "digest". Records the failure.
int index_shape_check(yyjson_val *root, bool any) {
  yyjson_val *list = yyjson_obj_get(root, "manifests");
  if (!yyjson_is_arr(list)) {
    set_error_class(REG_ERROR_INVALID, "index manifests must be an array");
    return -1;
  }
  size_t bad = first_bad_entry(list, any);
  if (bad < yyjson_arr_size(list)) {
    set_error_class(REG_ERROR_INVALID, "index manifest %zu missing valid digest", bad);
    return -1;
  }
  return 0;
}

// The digest text of an element that passed a shape check.
const char *digest_of(yyjson_val *obj) { return yyjson_get_str(yyjson_obj_get(obj, "digest")); }

bool blob_stored(const char *digest) {
  char path[kPathSize];
  blob_path_any(digest, path, sizeof path);
  return file_exists(path) != 0;
}

bool manifest_stored(const char *repo_name, const char *digest) {
  char path[kPathSize];
  manifest_body_path(repo_name, digest + kPrefixLen, path, sizeof path);
  return file_exists(path) != 0;
}

// Parses and checks an image index, and finds the first manifest it names
// that the repository does not hold. 0 when all are stored; 1 with that
// digest in out_missing (missing_size bytes; its position in *out_index
// when non-null); -1 when the body is no index (failure recorded). With
// `any` children may be named by sha512 digests.
// The first manifest an index that passed index_shape_check names that the
// repository does not hold: 1 with it in out_missing (and its position in
// *out_index when non-null), 0 when all are stored.
int index_first_missing(const char *repo_name, yyjson_val *root, char *out_missing,
                        size_t missing_size, size_t *out_index) {
  yyjson_val *list = yyjson_obj_get(root, "manifests");
  size_t i = 0, n = 0;
  yyjson_val *child = nullptr;
  yyjson_arr_foreach(list, i, n, child) {
    const char *d = digest_of(child);
    if (!manifest_stored(repo_name, d)) {
      snprintf(out_missing, missing_size, "%s", d);
      if (out_index != nullptr) *out_index = i;
      return 1;
    }
  }
  return 0;
}

// The image index in `body`, parsed and shape-checked; null when it is no
// index (failure recorded).
doc_ptr index_parse(const void *body, uint64_t body_len, bool any) {
  doc_ptr doc = parse_body(body, body_len);
  if (!doc) return nullptr;
  yyjson_val *root = object_root(doc.get());
  if (root == nullptr || index_shape_check(root, any) != 0) return nullptr;
  return doc;
}

int index_scan(const char *repo_name, const void *body, uint64_t body_len, char *out_missing,
               size_t missing_size, size_t *out_index, bool any = false) {
  doc_ptr doc = index_parse(body, body_len, any);
  if (!doc) return -1;
  return index_first_missing(repo_name, yyjson_doc_get_root(doc.get()), out_missing, missing_size,
                             out_index);
}

// The index check of the index puts, made once and under the repository's
// lock (`txn`): every child of the index parsed as `root` (which passed
// index_shape_check) stored. An index with children in a repository that
// has no manifests is refused before the lock, so a refused index makes no
// repository. 0 when the index may be stored, `txn` then held; 1 with the
// first child missing in out_missing (kAnyDigestSize bytes) and the failure
// recorded; -1 recorded.
int index_check_locked(const char *repo_name, yyjson_val *root, repo_txn *txn,
                       char *out_missing) {
  yyjson_val *list = yyjson_obj_get(root, "manifests");
  size_t at = 0;
  int rc = 0;
  char dir[kPathSize];
  manifest_dir(repo_name, dir, sizeof dir);
  if (yyjson_arr_size(list) > 0 && !dir_exists(dir)) {
    snprintf(out_missing, kAnyDigestSize, "%s", digest_of(yyjson_arr_get_first(list)));
    rc = 1;
  } else {
    if (txn->begin(repo_name, true) != 0) return -1;
    rc = index_first_missing(repo_name, root, out_missing, kAnyDigestSize, &at);
  }
  if (rc > 0) {
    set_error_class(REG_ERROR_NOT_FOUND, "index manifest %zu not stored: %s", at, out_missing);
    return 1;
  }
  return 0;
}

// A reference of the operations that take either algorithm: a digest when
// it holds ":" (a supported one, else refused), else a tag the store takes.
// Records the failure.
int any_ref_check(const char *reference) {
  if (strchr(reference, ':') != nullptr) {
    if (any_digest_valid(reference)) return 0;
    refuse_digest(reference, "invalid digest reference");
    return -1;
  }
  if (reference[0] == '\0' || reg_tag_valid(reference)) return 0;
  set_error_class(REG_ERROR_INVALID, "invalid tag: %s", reference);
  return -1;
}

// The checks every put begins with, in the order and with the messages of
// reg_manifest_put; `any_digest` takes the references of the puts of either
// algorithm (any_ref_check) instead of the sha256 store's (tag_check). 0
// when the arguments may be stored.
int put_args_check(const char *repo_name, const char *reference, const void *body,
                   const char *out_digest, bool any_digest) {
  bool given = repo_name != nullptr && reference != nullptr && body != nullptr &&
               out_digest != nullptr;
  if (repo_create_check(given, repo_name, true) != 0) return -1;
  if (reference[0] == '\0') {
    set_error_class(REG_ERROR_INVALID, "empty reference");
    return -1;
  }
  return any_digest ? any_ref_check(reference) : tag_check(reference);
}

// Whether the tag link at `path` names `digest_hex` (64 or 128 digits).
// Only the algorithm's prefix and the digits after it are compared, so a
// link with a line end still counts: keeping a manifest too long is
// harmless, removing a named one is not.
bool link_names(const char *path, const char *digest_hex) {
  char link[kAnyDigestSize + 8];
  if (read_file(path, link, sizeof link, nullptr) != 0) return false;
  const char *algo = algo_name_of_hex(digest_hex);
  if (algo == nullptr || strncmp(link, algo, kAlgoPrefixLen - 1) != 0 ||
      link[kAlgoPrefixLen - 1] != ':')
    return false;
  return strncmp(link + kAlgoPrefixLen, digest_hex, strlen(digest_hex)) == 0;
}

// Writes the tag link of `tag` naming `digest`. Records the failure.
int write_tag_link(const char *repo_name, const char *tag, const char *digest) {
  // The tag index (when the repository has one) takes the name before the
  // link is published; a crash between leaves a name it skips.
  if (tags_index_add(repo_name, tag) != 0) {
    set_error_os("write tag index failed");
    return -1;
  }
  char dir[kPathSize], path[kPathSize];
  manifest_tag_dir(repo_name, tag, dir, sizeof dir);
  manifest_tag_path(repo_name, tag, path, sizeof path);
  const bool was_set = tag_link_readable(repo_name, tag);
  const int written = write_file_atomic_mkdirs(dir, path, digest, strlen(digest));
  if (written != 0) {
    set_error_os(written == -2 ? "mkdirs tag dir failed" : "write tag link failed");
    return -1;
  }
  if (!was_set) repo_count_note(1, 0);
  return 0;
}

// Stores a body that passed its checks under `digest`, the digest of its
// exact bytes (of either algorithm): its media type, the body file and its
// revision link, then the tag link when `reference` is a tag (`is_tag`).
// Every file is written atomically; a directory is made only when a write
// finds it missing. The digest goes into out_digest (out_size bytes).
// Records the failure.
// The tags `tags` (tag_count of them) set beside the manifest's own
// reference. The guard is asked for every tag first, so a change refused
// for one tag writes nothing.
int store_manifest(const char *repo_name, const char *reference, bool is_tag, const void *body,
                   uint64_t body_len, const char *type, const char *digest, char *out_digest,
                   size_t out_size, const char *const *tags = nullptr, size_t tag_count = 0) {
  const size_t len = static_cast<size_t>(body_len);  // fits: the parse checked it
  const char *hex = digest + kAlgoPrefixLen;
  const size_t digest_len = strlen(digest);
  if (is_tag && tag_change_allowed(repo_name, reference, digest) != 0) return -1;
  for (size_t i = 0; i < tag_count; i++)
    if (tag_change_allowed(repo_name, tags[i], digest) != 0) return -1;

  char dir[kPathSize], path[kPathSize];
  manifest_dir(repo_name, dir, sizeof dir);
  // A new repository enters the catalog index (when there is one) before
  // its manifest directory is made, so the catalog never lacks it.
  const bool fresh = !dir_exists(dir);
  if (fresh && catalog_index_note(repo_name, false) != 0) {
    set_error_os("write catalog index failed");
    return -1;
  }
  // The media type goes first: a reader that finds the body then finds its
  // type beside it, never the default type in its place.
  manifest_ct_path(repo_name, hex, path, sizeof path);
  int written = write_file_atomic_mkdirs(dir, path, type, strlen(type));
  if (written != 0) {
    set_error_os(written == -2 ? "mkdirs manifests dir failed" : "write manifest ct failed");
    return -1;
  }
  // An index that a listing built while the directory was made may have
  // missed it; adding again finds the name there and writes nothing.
  if (fresh && catalog_index_note(repo_name, true) != 0) {
    set_error_os("write catalog index failed");
    return -1;
  }
  manifest_body_path(repo_name, hex, path, sizeof path);
  const bool was_stored = file_exists(path) != 0;
  if (write_file_atomic(path, body, len) != 0) {
    set_error_os("write manifest body failed");
    return -1;
  }
  if (!was_stored) repo_count_note(0, 1);
  manifest_rev_dir(repo_name, hex, dir, sizeof dir);
  manifest_rev_path(repo_name, hex, path, sizeof path);
  written = write_file_atomic_mkdirs(dir, path, digest, digest_len);
  if (written != 0) {
    set_error_os(written == -2 ? "mkdirs revision dir failed" : "write revision link failed");
    return -1;
  }
  if (is_tag && write_tag_link(repo_name, reference, digest) != 0) return -1;
  for (size_t i = 0; i < tag_count; i++)
    if (write_tag_link(repo_name, tags[i], digest) != 0) return -1;
  snprintf(out_digest, out_size, "%s", digest);
  return 0;
}

// remove_file, and when a file went, the directory that held it flushed:
// a delete's steps reach the disk in their order.
int remove_file_flushed(const char *path) {
  if (!file_exists(path)) return 0;
  return remove_file(path) == 0 && sync_parent_dir(path) == 0 ? 0 : -1;
}

// What a walk over a repository's tag links for one digest found.
enum class tag_walk {
  none,    // no link names the digest (or, with remove, every one is gone)
  named,   // a link names it (without remove: the walk stopped there)
  failed,  // the directory could not be read to its end, or a link that
           // names the digest could not be removed: a tag may still name it
};

// Looks at the whole tags directory, however many tags it holds, for links
// naming `digest_hex`. With `remove` each one is removed and the walk goes
// on; without, the walk stops at the first. A missing directory holds none.
tag_walk walk_tags_naming(const char *repo_name, const char *digest_hex, bool remove) {
  char tags[kPathSize];
  manifest_tags_dir(repo_name, tags, sizeof tags);
  if (!dir_exists(tags)) return tag_walk::none;
  plat_dir *d = plat_dir_open(tags);
  if (d == nullptr) return tag_walk::failed;
  char name[kNameSize];
  int is_dir = 0;
  int rc = 0;
  tag_walk result = tag_walk::none;
  while ((rc = plat_dir_next(d, name, sizeof name, &is_dir)) == 1) {
    if (!is_dir || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    char path[kPathSize];
    manifest_tag_path(repo_name, name, path, sizeof path);
    if (!link_names(path, digest_hex)) continue;
    if (!remove) {
      result = tag_walk::named;
      break;
    }
    // Flushed one by one: the body goes later, and no tag may come back
    // after a crash naming a body that is gone.
    if (remove_file_flushed(path) != 0) {
      result = tag_walk::failed;
    } else {
      tags_index_remove(repo_name, name);
      if (reg_tag_valid(name)) repo_count_note(-1, 0);
    }
  }
  plat_dir_close(d);
  return rc < 0 ? tag_walk::failed : result;
}

// 0 when no tag naming `digest_hex` is protected; -1 recorded when one is
// (or the tags cannot be read to their end). A missing directory holds none.
int tags_naming_removable(const char *repo_name, const char *digest_hex) {
  char tags[kPathSize];
  manifest_tags_dir(repo_name, tags, sizeof tags);
  if (!dir_exists(tags)) return 0;
  plat_dir *d = plat_dir_open(tags);
  if (d == nullptr) {
    set_error_os("delete tag failed");
    return -1;
  }
  char name[kNameSize];
  int is_dir = 0;
  int rc = 0;
  int result = 0;
  while (result == 0 && (rc = plat_dir_next(d, name, sizeof name, &is_dir)) == 1) {
    if (!is_dir || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    char path[kPathSize];
    manifest_tag_path(repo_name, name, path, sizeof path);
    if (link_names(path, digest_hex) && tag_change_allowed(repo_name, name, nullptr) != 0)
      result = -1;
  }
  plat_dir_close(d);
  if (result == 0 && rc < 0) {
    set_error_os("delete tag failed");
    return -1;
  }
  return result;
}

// The stored media type of manifest `hex` into `out` (kTypeSize bytes): the
// first 126 bytes of its content-type file, or the default type when that
// file is missing, unreadable or empty.
void media_type_of(const char *repo_name, const char *hex, char *out) {
  char path[kPathSize];
  manifest_ct_path(repo_name, hex, path, sizeof path);
  if (read_file(path, out, kTypeReadSize, nullptr) != 0 || out[0] == '\0') {
    snprintf(out, kTypeSize, "%s", kDefaultManifestType);
  }
}


// The checks get, locate and delete begin with (an argument missing, the
// store not ready, the repository name, a tag the store refuses), then the
// resolution of `reference` into out_hex. Records the failure.
int checked_resolve(bool given, const char *repo_name, const char *reference, char *out_hex) {
  if (repo_check(given, repo_name, false) != 0 || tag_check(reference) != 0) return -1;
  return manifest_resolve(repo_name, reference, out_hex);
}

// checked_resolve for a reference of either algorithm; out_hex takes
// kAnyHexSize bytes. A tag resolves through its link as before.
int checked_resolve_any(bool given, const char *repo_name, const char *reference,
                        char *out_hex) {
  if (repo_check(given, repo_name, false) != 0 || any_ref_check(reference) != 0) return -1;
  if (strchr(reference, ':') != nullptr) {
    snprintf(out_hex, kAnyHexSize, "%s", reference + kAlgoPrefixLen);
    return 0;
  }
  // A tag set by a push by sha512 digest names the sha512 digest.
  char path[kPathSize];
  char link[kAnyDigestSize + 8];
  size_t len = 0;
  manifest_tag_path(repo_name, reference, path, sizeof path);
  if (read_file(path, link, sizeof link, &len) == 0 && len == kAnyDigestSize - 1 &&
      reg_digest_form_of(link) == REG_DIGEST_SHA512) {
    snprintf(out_hex, kAnyHexSize, "%s", link + kAlgoPrefixLen);
    return 0;
  }
  return manifest_resolve(repo_name, reference, out_hex);
}

// The digest a stored body of `hex` has (its algorithm from the number of
// digits), into out (kAnyDigestSize bytes).
void digest_of_hex(const char *hex, char *out, size_t out_size) {
  const char *algo = algo_name_of_hex(hex);
  snprintf(out, out_size, "%s:%s", algo != nullptr ? algo : "sha256", hex);
}

// Opens the body of manifest `hex` (resolved from `reference`); the shared
// end of both opens. Records the failure.
FILE *open_body(const char *repo_name, const char *reference, const char *hex,
                int64_t *out_size, char *out_content_type, char *out_digest, size_t digest_size,
                char *out_path = nullptr, size_t path_size = 0) {
  char path[kPathSize];
  manifest_body_path(repo_name, hex, path, sizeof path);
  // A directory of that name is no body.
  if (!file_exists(path)) {
    set_error_class(REG_ERROR_NOT_FOUND, "manifest body not found: %s@%s", repo_name, reference);
    return nullptr;
  }
  // Gone since the test above: ENOENT, so not found again.
  FILE *f = plat_fopen(path, "rb");
  if (f == nullptr) {
    set_error_os("manifest body not found: %s@%s", repo_name, reference);
    return nullptr;
  }
  const int64_t size = plat_file_length(f);
  if (size < 0) {
    set_error_os("manifest body not found: %s@%s", repo_name, reference);
    fclose(f);
    return nullptr;
  }
  // Read after the body was opened: the media type is written before the
  // body, so an open body always finds its own.
  media_type_of(repo_name, hex, out_content_type);
  *out_size = size;
  digest_of_hex(hex, out_digest, digest_size);
  if (out_path != nullptr && path_size > 0 && plat_native_path(path, out_path, path_size) != 0) {
    out_path[0] = '\0';
  }
  return f;
}

// The blob check of both manifest checks: config first, then the layers in
// order; the first one missing is named in out_missing (missing_size
// bytes). `probe` says whether a blob counts as there (1), not (0), or
// fails (-1, recorded); by default a stored blob file counts. With `any` the digests may be sha512 digests and layers that
// live elsewhere are passed over. 0, 1 or -1 as reg_manifest_check_blobs.
int stored_probe(const char *digest, void *) { return blob_stored(digest) ? 1 : 0; }

// check_blobs on a body parsed as `root` that passed manifest_shape_check.
int check_blobs_root(yyjson_val *root, char *out_missing, size_t missing_size, bool any,
                     blob_probe probe, void *ctx) {
  yyjson_val *config = yyjson_obj_get(root, "config");
  const char *d = digest_of(config);
  int present = probe(d, ctx);
  if (present < 0) return -1;
  if (present == 0) {
    snprintf(out_missing, missing_size, "%s", d);
    return 1;
  }
  yyjson_val *layers = yyjson_obj_get(root, "layers");
  size_t i = 0, n = 0;
  yyjson_val *layer = nullptr;
  yyjson_arr_foreach(layers, i, n, layer) {
    if (any) {
      yyjson_val *type = yyjson_obj_get(layer, "mediaType");
      yyjson_val *urls = yyjson_obj_get(layer, "urls");
      const size_t url_count = yyjson_is_arr(urls) ? yyjson_arr_size(urls) : 0;
      if (reg_layer_lives_elsewhere(yyjson_is_str(type) ? yyjson_get_str(type) : nullptr,
                                    url_count))
        continue;
    }
    d = digest_of(layer);
    present = probe(d, ctx);
    if (present < 0) return -1;
    if (present == 0) {
      snprintf(out_missing, missing_size, "%s", d);
      return 1;
    }
  }
  return 0;
}

int check_blobs(const void *body, uint64_t body_len, char *out_missing, size_t missing_size,
                bool any, blob_probe probe = stored_probe, void *ctx = nullptr) {
  if (body == nullptr || out_missing == nullptr) {
    set_error_class(REG_ERROR_INVALID, "NULL argument");
    return -1;
  }
  if (require_ready() != 0) return -1;
  doc_ptr doc = parse_body(body, body_len);
  if (!doc) return -1;
  yyjson_val *root = object_root(doc.get());
  if (root == nullptr || manifest_shape_check(root, any) != 0) return -1;
  return check_blobs_root(root, out_missing, missing_size, any, probe, ctx);
}

// The form a put hashes the body with: SHA-512 for a sha512 digest
// reference, else SHA-256 (the canonical digest, also of every tag).
reg_digest_form put_form(const char *reference) {
  return reg_digest_form_of(reference) == REG_DIGEST_SHA512 ? REG_DIGEST_SHA512
                                                             : REG_DIGEST_SHA256;
}

// The digest of the exact bytes of `body` in the algorithm a put of
// `reference` hashes with, into out (kAnyDigestSize bytes).
void body_digest(const char *reference, const void *body, uint64_t body_len, char *out) {
  digest_ctx ctx;
  digest_begin(&ctx, put_form(reference));
  digest_add(&ctx, body, static_cast<size_t>(body_len));
  digest_end(&ctx, out);
}

// A digest reference must name the body's own digest `actual` (hashed in
// the reference's algorithm). Records the failure.
int reference_matches(const char *reference, const char *actual) {
  if (strchr(reference, ':') == nullptr || strcmp(actual, reference) == 0) return 0;
  set_error_class(REG_ERROR_MISMATCH, "manifest digest does not match the reference");
  return -1;
}

// True when the media type `type`, without parameters (";" on) and
// surrounding blanks, is `bare`.
bool type_is(const char *type, const char *bare) {
  while (*type == ' ' || *type == '\t') type++;
  size_t len = strcspn(type, ";");
  while (len > 0 && (type[len - 1] == ' ' || type[len - 1] == '\t')) len--;
  return strlen(bare) == len && strncmp(type, bare, len) == 0;
}

// The media type is one of the two index types.
bool is_index_type(const char *type) {
  return type_is(type, kDefaultIndexType) ||
         type_is(type, "application/vnd.docker.distribution.manifest.list.v2+json");
}

// Printable ASCII: a type kept and given back unchanged as a header value.
bool type_printable(const char *type) {
  for (const char *p = type; *p != '\0'; p++) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// What a body parsed as `root` says of itself (reg_manifest_describe).
int describe_root(yyjson_val *root, char *out_type, reg_doc_kind *out_kind) {
  yyjson_val *type = yyjson_obj_get(root, "mediaType");
  const char *text = "";
  if (type != nullptr) {
    // A type that cannot be kept and read back whole is no type at all.
    if (!yyjson_is_str(type) || yyjson_get_len(type) > REG_TYPE_MAX ||
        strlen(yyjson_get_str(type)) != yyjson_get_len(type)) {
      set_error_class(REG_ERROR_INVALID, "manifest mediaType invalid");
      return -1;
    }
    text = yyjson_get_str(type);
  }
  reg_doc_kind kind = REG_DOC_UNKNOWN;
  if (yyjson_is_arr(yyjson_obj_get(root, "manifests"))) {
    kind = REG_DOC_INDEX;
  } else if (yyjson_is_obj(yyjson_obj_get(root, "config"))) {
    kind = REG_DOC_MANIFEST;
  }
  snprintf(out_type, REG_TYPE_SIZE, "%s", text);
  *out_kind = kind;
  return 0;
}

// The media type a push stores, from the request's type `header` and the
// body's own `own` ("" when it names none), which must agree: see
// reg_manifest_push. Null with *out the refusal, recorded.
const char *agreed_type(const char *header, const char *own, reg_doc_kind kind,
                        reg_push_outcome *out) {
  if (own[0] != '\0') {
    if (!type_printable(own)) {
      *out = REG_PUSH_TYPE_INVALID;
      set_error_class(REG_ERROR_INVALID, "invalid media type");
      return nullptr;
    }
    if (header[0] == '\0') return own;
    if (!type_is(header, own)) {
      *out = REG_PUSH_TYPE_MISMATCH;
      set_error_class(REG_ERROR_INVALID, "Content-Type does not match the manifest's mediaType");
      return nullptr;
    }
    return header;
  }
  if (header[0] != '\0') return header;
  if (kind == REG_DOC_INDEX) return kDefaultIndexType;
  if (kind == REG_DOC_MANIFEST) return kOciManifestType;
  *out = REG_PUSH_TYPE_UNKNOWN;
  set_error_class(REG_ERROR_INVALID,
                  "manifest media type unknown: no Content-Type and no mediaType");
  return nullptr;
}

// reg_manifest_push once its arguments passed, `digest` the body's own.
// Fills out->outcome on a refusal.
int push_checked(const char *repo_name, const char *reference, const char *const *tags,
                 size_t tag_count, const void *body, uint64_t body_len, const char *header,
                 const char *digest, reg_push_result *out) {
  doc_ptr doc = parse_body(body, body_len);
  yyjson_val *root = doc ? object_root(doc.get()) : nullptr;
  char own[kTypeSize];
  reg_doc_kind kind = REG_DOC_UNKNOWN;
  if (root == nullptr || describe_root(root, own, &kind) != 0) {
    out->outcome = REG_PUSH_UNREADABLE;
    return -1;
  }
  const char *type = agreed_type(header, own, kind, &out->outcome);
  if (type == nullptr) return -1;
  snprintf(out->type, sizeof out->type, "%s", type);
  out->is_index = is_index_type(type) ? 1 : 0;

  // The check and the writes: a manifest's blobs are held by their own
  // locks and links, so they are checked before the repository's lock; an
  // index's children are manifests of the repository, checked under it.
  repo_txn txn;
  if (out->is_index) {
    if (index_shape_check(root, true) != 0) {
      out->outcome = REG_PUSH_SHAPE;
      return -1;
    }
    const int rc = index_check_locked(repo_name, root, &txn, out->missing);
    if (rc != 0) {
      if (rc > 0) out->outcome = REG_PUSH_MISSING;
      return -1;
    }
  } else {
    if (manifest_shape_check(root, true) != 0) {
      out->outcome = REG_PUSH_SHAPE;
      return -1;
    }
    const int rc = check_blobs_root(root, out->missing, sizeof out->missing, true,
                                    repo_link_probe, const_cast<char *>(repo_name));
    if (rc > 0) {
      out->outcome = REG_PUSH_MISSING;
      set_error_class(REG_ERROR_NOT_FOUND, "blob not stored: %s", out->missing);
    }
    if (rc != 0 || txn.begin(repo_name, true) != 0) return -1;
  }
  // Protected tags are judged before anything is written.
  const bool is_tag = strchr(reference, ':') == nullptr;
  if (is_tag && tag_change_allowed(repo_name, reference, digest) != 0) {
    out->outcome = REG_PUSH_PROTECTED;
    return -1;
  }
  for (size_t i = 0; i < tag_count; i++) {
    if (tag_change_allowed(repo_name, tags[i], digest) != 0) {
      out->outcome = REG_PUSH_PROTECTED;
      return -1;
    }
  }
  // The record goes before the body: a record is listed only while its
  // body is stored, so a failure from here on leaves nothing a reader sees.
  if (referrer_record(repo_name, digest + kAlgoPrefixLen, root, type, body_len, out->subject) < 0)
    return -1;
  char stored[kAnyDigestSize];
  if (store_manifest(repo_name, reference, is_tag, body, body_len, type, digest, stored,
                     sizeof stored, tags, tag_count) != 0)
    return -1;
  snprintf(out->digest, sizeof out->digest, "%s", digest);
  out->outcome = REG_PUSH_STORED;
  return 0;
}

// reg_index_put and reg_manifest_store of an index: `any` takes references and children
// of either algorithm.
int index_put(const char *repo_name, const char *reference, const void *body, uint64_t body_len,
              const char *content_type, char *out_digest, bool any) {
  if (put_args_check(repo_name, reference, body, out_digest, any) != 0) return -1;
  doc_ptr doc = index_parse(body, body_len, any);
  if (!doc) return -1;
  repo_txn txn;
  char missing[kAnyDigestSize];
  if (index_check_locked(repo_name, yyjson_doc_get_root(doc.get()), &txn, missing) != 0)
    return -1;
  char digest[kAnyDigestSize];
  body_digest(any ? reference : "", body, body_len, digest);
  if (any && reference_matches(reference, digest) != 0) return -1;
  const char *type = content_type != nullptr && content_type[0] != '\0' ? content_type
                                                                         : kDefaultIndexType;
  return store_manifest(repo_name, reference, strchr(reference, ':') == nullptr, body, body_len,
                        type, digest, out_digest, any ? kAnyDigestSize : kDigestSize);
}

}  // namespace

// Removes the files of manifest `hex`: its revision link first, so that
// no link is ever left naming a body that is gone (a delete stopped after
// it leaves a body no link names, which gc collects), then the body, so
// that a body never stays without its media type, then the media type. A
// revision link that cannot be removed keeps the body and its type; a body
// that cannot be removed keeps its type. Records the failure. Each removal
// is flushed before the next, so that a crash of the machine keeps that
// order too, and the last before the delete is reported.
int remove_manifest_files(const char *repo_name, const char *hex) {
  char path[kPathSize];
  manifest_rev_path(repo_name, hex, path, sizeof path);
  if (remove_file_flushed(path) != 0) {
    set_error_os("delete manifest failed");
    return -1;
  }
  manifest_body_path(repo_name, hex, path, sizeof path);
  const bool was_stored = file_exists(path) != 0;
  if (remove_file_flushed(path) != 0) {
    set_error_os("delete manifest failed");
    return -1;
  }
  if (was_stored) repo_count_note(0, -1);
  manifest_ct_path(repo_name, hex, path, sizeof path);
  if (remove_file_flushed(path) != 0) {
    set_error_os("delete manifest failed");
    return -1;
  }
  return 0;
}

int manifest_resolve(const char *repo_name, const char *reference, char *out_hex) {
  if (is_digest_ref(reference)) {
    if (!digest_valid(reference)) {
      set_error_class(REG_ERROR_INVALID, "invalid digest reference");
      return -1;
    }
    snprintf(out_hex, kHexSize, "%s", reference + kPrefixLen);
    return 0;
  }
  char path[kPathSize];
  char link[kTagLinkRead];
  size_t len = 0;
  manifest_tag_path(repo_name, reference, path, sizeof path);
  if (read_file(path, link, sizeof link, &len) != 0) {
    set_error_class(REG_ERROR_NOT_FOUND, "tag not found: %s:%s", repo_name, reference);
    return -1;
  }
  // Exactly the digest string: the length also catches a NUL byte inside.
  if (len != kDigestLen || !digest_valid(link)) {
    set_error_class(REG_ERROR_NOT_FOUND, "corrupt tag link: %s:%s", repo_name, reference);
    return -1;
  }
  snprintf(out_hex, kHexSize, "%s", link + kPrefixLen);
  return 0;
}

int manifest_has_tag_for(const char *repo_name, const char *digest_hex) {
  // Every tag is looked at: one missed would let a delete remove a manifest
  // that tag still names. A tags directory that cannot be read to its end
  // may hold such a tag, so it counts as naming the digest and the manifest
  // is kept.
  return walk_tags_naming(repo_name, digest_hex, false) != tag_walk::none ? 1 : 0;
}

int manifest_check_blobs_with(const void *body, uint64_t body_len, char *out_missing,
                              size_t missing_size, blob_probe probe, void *ctx) {
  return check_blobs(body, body_len, out_missing, missing_size, true, probe, ctx);
}

int manifest_index_naming(const char *repo_name, const char *digest, char *out_parent,
                          size_t parent_size) {
  char dir[kPathSize];
  manifest_dir(repo_name, dir, sizeof dir);
  if (!dir_exists(dir)) return 0;
  plat_dir *d = plat_dir_open(dir);
  if (d == nullptr) {
    set_error_os("cannot read manifests of %s", repo_name);
    return -1;
  }
  char name[kNameSize];
  int is_dir = 0;
  int rc = 0;
  int found = 0;
  while (found == 0 && (rc = plat_dir_next(d, name, sizeof name, &is_dir)) == 1) {
    // Bodies only: files named by 64 or 128 hex digits (no .ct, no
    // temporary files), other than the manifest itself.
    if (is_dir || algo_name_of_hex(name) == nullptr) continue;
    if (strcmp(name, digest + kAlgoPrefixLen) == 0) continue;
    char path[kPathSize];
    manifest_body_path(repo_name, name, path, sizeof path);
    FILE *f = plat_fopen(path, "rb");
    if (f == nullptr) continue;  // deleted meanwhile
    const int64_t size = plat_file_length(f);
    if (size < 0 || size > kIndexReadMax) {
      fclose(f);
      continue;
    }
    char *buf = static_cast<char *>(malloc(size > 0 ? static_cast<size_t>(size) : 1));
    if (buf == nullptr) {
      fclose(f);
      plat_dir_close(d);
      set_error_class(REG_ERROR_IO, "out of memory");
      return -1;
    }
    const size_t got = fread(buf, 1, static_cast<size_t>(size), f);
    fclose(f);
    doc_ptr doc(yyjson_read(buf, got, 0));
    free(buf);
    if (!doc) continue;
    yyjson_val *list = yyjson_obj_get(yyjson_doc_get_root(doc.get()), "manifests");
    size_t i = 0, n = 0;
    yyjson_val *child = nullptr;
    yyjson_arr_foreach(list, i, n, child) {
      const char *cd = yyjson_is_obj(child) ? yyjson_get_str(yyjson_obj_get(child, "digest"))
                                            : nullptr;
      if (cd != nullptr && strcmp(cd, digest) == 0) {
        digest_of_hex(name, out_parent, parent_size);
        found = 1;
        break;
      }
    }
  }
  plat_dir_close(d);
  if (rc < 0) {
    set_error_os("cannot read manifests of %s", repo_name);
    return -1;
  }
  return found;
}

namespace {

// Makes `dir` and its missing parents from the deepest one that exists
// down: a parent is looked at (one stat) before a level is made (one
// mkdir), so a new tag or revision directory costs a call or two per
// missing level, not one per level of the whole path. Deeper than this is
// left to mkdirs.
constexpr int kUpLevels = 16;

int make_dirs_up(const char *dir, int levels) {
  char parent[kPathSize];
  const size_t len = strlen(dir);
  if (levels == 0 || len >= sizeof parent) return mkdirs(dir);
  memcpy(parent, dir, len + 1);
  char *cut = strrchr(parent, '\\');
  char *slash = strrchr(parent, '/');
  if (slash != nullptr && (cut == nullptr || slash > cut)) cut = slash;
  if (cut == nullptr || cut == parent) return mkdirs(dir);
  *cut = '\0';
  if (!dir_exists(parent) && make_dirs_up(parent, levels - 1) != 0) return -1;
  return mkdirs(dir);
}

}  // namespace

int write_file_atomic_mkdirs(const char *dir, const char *path, const void *data, size_t len) {
  if (write_file_atomic(path, data, len) == 0) return 0;
  if (errno != ENOENT) return -1;
  if (make_dirs_up(dir, kUpLevels) != 0) return -2;
  return write_file_atomic(path, data, len);
}

}  // namespace regst

using namespace regst;

extern "C" {

int reg_manifest_push(const char *repo_name, const char *reference, const char *const *tags,
                      size_t tag_count, const void *body, uint64_t body_len,
                      const char *content_type, reg_push_result *out) {
  if (out == nullptr) {
    set_error_class(REG_ERROR_INVALID, "NULL argument");
    return -1;
  }
  memset(out, 0, sizeof *out);
  out->outcome = REG_PUSH_FAILED;
  if (put_args_check(repo_name, reference, body, out->digest, true) != 0) return -1;
  if (tag_count > 0 && tags == nullptr) {
    set_error_class(REG_ERROR_INVALID, "NULL argument");
    return -1;
  }
  if (tag_count > REG_PUSH_TAGS_MAX) {
    out->outcome = REG_PUSH_TAGS_TOO_MANY;
    set_error_class(REG_ERROR_INVALID, "more than %d tags", REG_PUSH_TAGS_MAX);
    return -1;
  }
  for (size_t i = 0; i < tag_count; i++) {
    if (tags[i] == nullptr || !reg_tag_valid(tags[i])) {
      out->outcome = REG_PUSH_TAG_INVALID;
      set_error_class(REG_ERROR_INVALID, "invalid tag: %s", tags[i] != nullptr ? tags[i] : "");
      return -1;
    }
  }
  if (tag_count > 0 && strchr(reference, ':') == nullptr) {
    out->outcome = REG_PUSH_TAG_INVALID;
    set_error_class(REG_ERROR_INVALID, "tags are set by a push by digest only");
    return -1;
  }
  if (body_len > SIZE_MAX) {
    out->outcome = REG_PUSH_UNREADABLE;
    set_error_class(REG_ERROR_INVALID, "manifest JSON parse failed");
    return -1;
  }
  // Hashed once: the digest a reference must name is the one stored.
  char digest[kAnyDigestSize];
  body_digest(reference, body, body_len, digest);
  if (reference_matches(reference, digest) != 0) {
    out->outcome = REG_PUSH_DIGEST;
    return -1;
  }
  return push_checked(repo_name, reference, tags, tag_count, body, body_len,
                      content_type != nullptr ? content_type : "", digest, out);
}

int reg_manifest_put(const char *repo_name, const char *reference, const void *body,
                     uint64_t body_len, const char *content_type, char *out_digest) {
  if (put_args_check(repo_name, reference, body, out_digest, false) != 0) return -1;
  if (manifest_validate(body, body_len) != 0) return -1;
  const char *type = content_type != nullptr && content_type[0] != '\0' ? content_type
                                                                         : kDefaultManifestType;
  char digest[kAnyDigestSize];
  body_digest("", body, body_len, digest);
  repo_txn txn;
  if (txn.begin(repo_name, true) != 0) return -1;
  return store_manifest(repo_name, reference, !is_digest_ref(reference), body, body_len, type,
                        digest, out_digest, kDigestSize);
}

}  // extern "C"

namespace regst {
namespace {

int manifest_put_any(const char *repo_name, const char *reference, const void *body,
                     uint64_t body_len, const char *content_type, char *out_digest) {
  if (put_args_check(repo_name, reference, body, out_digest, true) != 0) return -1;
  if (manifest_validate(body, body_len, true) != 0) return -1;
  char digest[kAnyDigestSize];
  body_digest(reference, body, body_len, digest);
  if (reference_matches(reference, digest) != 0) return -1;
  const char *type = content_type != nullptr && content_type[0] != '\0' ? content_type
                                                                         : kDefaultManifestType;
  repo_txn txn;
  if (txn.begin(repo_name, true) != 0) return -1;
  return store_manifest(repo_name, reference, strchr(reference, ':') == nullptr, body, body_len,
                        type, digest, out_digest, kAnyDigestSize);
}

}  // namespace
}  // namespace regst

extern "C" {

int reg_manifest_store(const char *repo_name, const char *reference, reg_doc_kind kind,
                       const void *body, uint64_t body_len, const char *content_type,
                       char *out_digest) {
  if (kind == REG_DOC_INDEX)
    return index_put(repo_name, reference, body, body_len, content_type, out_digest, true);
  if (kind == REG_DOC_MANIFEST)
    return manifest_put_any(repo_name, reference, body, body_len, content_type, out_digest);
  set_error_class(REG_ERROR_INVALID, "unknown manifest kind");
  return -1;
}

int reg_manifest_check_blobs_any(const void *body, uint64_t body_len, char *out_missing) {
  return check_blobs(body, body_len, out_missing, kAnyDigestSize, true);
}

int reg_index_check_manifests_any(const char *repo_name, const void *body, uint64_t body_len,
                                  char *out_missing) {
  bool given = repo_name != nullptr && body != nullptr && out_missing != nullptr;
  if (repo_check(given, repo_name, true) != 0) return -1;
  return index_scan(repo_name, body, body_len, out_missing, kAnyDigestSize, nullptr, true);
}

FILE *reg_manifest_open(const char *repo_name, const char *reference, int64_t *out_size,
                        char *out_content_type, char *out_digest, char *out_path,
                        size_t path_size) {
  if (out_path != nullptr && path_size > 0) out_path[0] = '\0';
  bool given = repo_name != nullptr && reference != nullptr && out_size != nullptr &&
               out_content_type != nullptr && out_digest != nullptr;
  char hex[kAnyHexSize];
  if (checked_resolve_any(given, repo_name, reference, hex) != 0) return nullptr;
  return open_body(repo_name, reference, hex, out_size, out_content_type, out_digest,
                   kAnyDigestSize, out_path, path_size);
}

int reg_index_put(const char *repo_name, const char *reference, const void *body,
                  uint64_t body_len, const char *content_type, char *out_digest) {
  return index_put(repo_name, reference, body, body_len, content_type, out_digest, false);
}

int reg_manifest_check_blobs(const void *body, uint64_t body_len, char *out_missing) {
  return check_blobs(body, body_len, out_missing, kDigestSize, false);
}

int reg_index_check_manifests(const char *repo_name, const void *body, uint64_t body_len,
                              char *out_missing) {
  bool given = repo_name != nullptr && body != nullptr && out_missing != nullptr;
  if (repo_check(given, repo_name, true) != 0) return -1;
  return index_scan(repo_name, body, body_len, out_missing, kDigestSize, nullptr);
}

const char *reg_manifest_get(const char *repo_name, const char *reference,
                             char *out_content_type, char *out_digest) {
  bool given = repo_name != nullptr && reference != nullptr && out_content_type != nullptr &&
               out_digest != nullptr;
  char hex[kHexSize];
  if (checked_resolve(given, repo_name, reference, hex) != 0) return nullptr;

  char path[kPathSize];
  manifest_body_path(repo_name, hex, path, sizeof path);
  // A longer body comes back cut to the buffer, without an error.
  if (read_file(path, s_result, kResultSize, nullptr) != 0) {
    set_error_class(REG_ERROR_NOT_FOUND, "manifest body not found: %s@%s", repo_name, reference);
    return nullptr;
  }
  media_type_of(repo_name, hex, out_content_type);
  snprintf(out_digest, kDigestSize, "%s%s", kDigestPrefix, hex);
  return s_result;
}

}  // extern "C"

namespace regst {

int manifest_delete_ref(const char *repo_name, const char *reference) {
  bool given = repo_name != nullptr && reference != nullptr;
  if (repo_check(given, repo_name, false) != 0 || tag_check(reference) != 0) return -1;
  repo_txn txn;
  if (txn.begin(repo_name, false) != 0) return -1;
  char hex[kHexSize];
  if (manifest_resolve(repo_name, reference, hex) != 0) return -1;

  char path[kPathSize];
  if (is_digest_ref(reference)) {
    manifest_rev_path(repo_name, hex, path, sizeof path);
    remove_file(path);
  } else {
    if (tag_change_allowed(repo_name, reference, nullptr) != 0) return -1;
    manifest_tag_path(repo_name, reference, path, sizeof path);
    const bool was_set = tag_link_readable(repo_name, reference);
    if (remove_file(path) != 0) {
      set_error_os("delete tag failed");
      return -1;
    }
    if (was_set) repo_count_note(-1, 0);
    tags_index_remove(repo_name, reference);
  }
  // The manifest itself goes only when no tag names it any more.
  if (manifest_has_tag_for(repo_name, hex)) return 0;
  return remove_manifest_files(repo_name, hex);
}

}  // namespace regst

extern "C" {

int reg_manifest_locate(const char *repo_name, const char *reference, char *out_path,
                        size_t path_size, int64_t *out_size, char *out_content_type,
                        char *out_digest) {
  bool given = repo_name != nullptr && reference != nullptr && out_path != nullptr &&
               path_size > 0 && out_size != nullptr && out_content_type != nullptr &&
               out_digest != nullptr;
  char hex[kHexSize];
  if (checked_resolve(given, repo_name, reference, hex) != 0) return -1;

  char path[kPathSize];
  manifest_body_path(repo_name, hex, path, sizeof path);
  int64_t size = file_size(path);
  if (size < 0 || !file_exists(path)) {
    set_error_class(REG_ERROR_NOT_FOUND, "manifest body not found: %s@%s", repo_name, reference);
    return -1;
  }
  size_t len = strlen(path);
  if (len >= path_size) {
    set_error_class(REG_ERROR_INVALID, "path buffer too small");
    return -1;
  }
  char type[kTypeSize];
  media_type_of(repo_name, hex, type);
  memcpy(out_path, path, len + 1);
  *out_size = size;
  memcpy(out_content_type, type, sizeof type);
  snprintf(out_digest, kDigestSize, "%s%s", kDigestPrefix, hex);
  return 0;
}

}  // extern "C"

namespace regst {

int manifest_delete_digest(const char *repo_name, const char *digest) {
  if (repo_check(repo_name != nullptr && digest != nullptr, repo_name, false) != 0) return -1;
  if (!any_digest_valid(digest)) {
    refuse_digest(digest, "invalid digest reference");
    return -1;
  }
  repo_txn txn;
  if (txn.begin(repo_name, false) != 0) return -1;
  const char *hex = digest + kAlgoPrefixLen;
  char path[kPathSize];
  manifest_body_path(repo_name, hex, path, sizeof path);
  if (!file_exists(path)) {
    set_error_class(REG_ERROR_NOT_FOUND, "manifest not found: %s@%s", repo_name, digest);
    return -1;
  }
  // A protected tag naming it keeps it, and every other tag with it.
  if (tags_naming_removable(repo_name, hex) != 0) return -1;
  // Tags first: no tag may be left naming a body that is gone.
  errno = 0;
  if (walk_tags_naming(repo_name, hex, true) == tag_walk::failed) {
    set_error_os("delete tag failed");
    return -1;
  }
  return remove_manifest_files(repo_name, hex);
}

}  // namespace regst

extern "C" {

int reg_manifest_describe(const void *body, uint64_t body_len, char *out_type,
                          reg_doc_kind *out_kind) {
  if (body == nullptr || out_type == nullptr || out_kind == nullptr) {
    set_error_class(REG_ERROR_INVALID, "NULL argument");
    return -1;
  }
  doc_ptr doc = parse_body(body, body_len);
  if (!doc) return -1;
  yyjson_val *root = object_root(doc.get());
  if (root == nullptr) return -1;
  return describe_root(root, out_type, out_kind);
}

}  // extern "C"
