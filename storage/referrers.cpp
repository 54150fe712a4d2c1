// Referrer records: which manifests of a repository name a given manifest
// as their "subject".
//
// A manifest or index stored with a subject gets one record file
//   <manifest dir>\referrers\<subject algorithm>\<subject hex>\<referrer hex>
// holding the referrer's descriptor as one JSON object (mediaType, digest,
// size, and artifactType and annotations when it has them), written
// atomically like every other file of the store. Listing the referrers of a
// subject reads that one directory and the records in it, never the
// repository's other manifests. A record is answered only while the body
// it describes is stored: a crash between two steps or a concurrent delete
// may leave a record behind, and it is skipped, never listed.
//
// Subjects and referrers may be named by sha256 or sha512 digests. The
// subject's algorithm names the directory; a record is named like the
// referrer's body file beside it, by its hex digits alone, whose count (64
// or 128) tells the algorithm. So the records of sha256 manifests keep the
// names they always had, and one subject directory holds the referrers of
// both algorithms, listed in the order of their whole digests.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include <yyjson.h>

#include "platform.h"
#include "storage_internal.h"

namespace regst {

namespace {

constexpr size_t kTypeReadSize = REG_TYPE_MAX + 1;
// Bodies larger than this are not described (the manifest endpoint takes 4
// MiB at most).
constexpr int64_t kMaxBody = 64 << 20;
// A record larger than this is written without its annotations, so that
// every record fits a page of the result buffer on its own.
constexpr size_t kRecordMax = 256 << 10;
constexpr char kIndexHead[] =
    "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.index.v1+json\","
    "\"manifests\":[";
constexpr char kIndexTail[] = "]}";
static_assert(sizeof kIndexHead + sizeof kIndexTail + kRecordMax < kResultSize,
              "one record always fits a page");

struct doc_free {
  void operator()(yyjson_doc *doc) const { yyjson_doc_free(doc); }
};
using doc_ptr = std::unique_ptr<yyjson_doc, doc_free>;
struct mut_doc_free {
  void operator()(yyjson_mut_doc *doc) const { yyjson_mut_doc_free(doc); }
};
using mut_doc_ptr = std::unique_ptr<yyjson_mut_doc, mut_doc_free>;
struct mem_free {
  void operator()(void *p) const { free(p); }
};
using mem_ptr = std::unique_ptr<char, mem_free>;

// The hex digits of a digest of either algorithm: 64 or 128 lowercase hex
// digits, nothing else.
bool is_digest_hex(const char *s) {
  const size_t len = strlen(s);
  if (len != 64 && len != 128) return false;
  for (size_t i = 0; i < len; i++) {
    char c = s[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "<algorithm>:<hex>" of hex digits that passed is_digest_hex (or of a
// stored body's name), into out (kAnyDigestSize bytes).
void digest_of_hex(const char *hex, char *out) {
  const char *algo = algo_name_of_hex(hex);
  snprintf(out, kAnyDigestSize, "%s:%s", algo != nullptr ? algo : "sha256", hex);
}

// <manifest dir>\referrers\<algorithm>\<subject hex>, the algorithm told by
// the number of digits.
void subject_dir(const char *repo_name, const char *subject_hex, char *out, size_t size) {
  char dir[kPathSize], a[kPathSize], b[kPathSize];
  manifest_dir(repo_name, dir, sizeof dir);
  path_join(a, sizeof a, dir, "referrers");
  const char *algo = algo_name_of_hex(subject_hex);
  path_join(b, sizeof b, a, algo != nullptr ? algo : "sha256");
  path_join(out, size, b, subject_hex);
}

void record_path(const char *repo_name, const char *subject_hex, const char *referrer_hex,
                 char *out, size_t size) {
  char dir[kPathSize];
  subject_dir(repo_name, subject_hex, dir, sizeof dir);
  path_join(out, size, dir, referrer_hex);
}

bool body_stored(const char *repo_name, const char *hex) {
  char path[kPathSize];
  manifest_body_path(repo_name, hex, path, sizeof path);
  return file_exists(path) != 0;
}

// The whole file into a malloc'ed buffer (NUL after the bytes), its length
// into *out_len; null when it cannot be read or is larger than `cap`.
// Records nothing.
char *read_whole(const char *path, int64_t cap, size_t *out_len) {
  FILE *f = plat_fopen(path, "rb");
  if (f == nullptr) return nullptr;
  const int64_t size = plat_file_length(f);
  if (size < 0 || size > cap) {
    fclose(f);
    return nullptr;
  }
  char *buf = static_cast<char *>(malloc(static_cast<size_t>(size) + 1));
  if (buf == nullptr) {
    fclose(f);
    return nullptr;
  }
  size_t n = fread(buf, 1, static_cast<size_t>(size), f);
  const bool failed = ferror(f) != 0 || n != static_cast<size_t>(size);
  fclose(f);
  if (failed) {
    free(buf);
    return nullptr;
  }
  buf[n] = '\0';
  *out_len = n;
  return buf;
}

// The subject digest of a parsed body: its "subject" is an object whose
// "digest" is a sha256 digest or, with `any_algo`, a sha512 digest too.
// Null otherwise.
const char *subject_of(yyjson_val *root, bool any_algo) {
  yyjson_val *subject = yyjson_obj_get(root, "subject");
  if (!yyjson_is_obj(subject)) return nullptr;
  yyjson_val *d = yyjson_obj_get(subject, "digest");
  if (!yyjson_is_str(d)) return nullptr;
  const char *digest = yyjson_get_str(d);
  if (any_algo ? !any_digest_valid(digest) : !digest_valid(digest)) return nullptr;
  return digest;
}

// The artifact type a descriptor of the body carries: its "artifactType",
// else, for an image manifest, its config's media type; null when neither
// is a non-empty string.
const char *artifact_type_of(yyjson_val *root) {
  yyjson_val *t = yyjson_obj_get(root, "artifactType");
  if (yyjson_is_str(t) && yyjson_get_len(t) > 0) return yyjson_get_str(t);
  yyjson_val *config = yyjson_obj_get(root, "config");
  if (!yyjson_is_obj(config)) return nullptr;
  t = yyjson_obj_get(config, "mediaType");
  if (yyjson_is_str(t) && yyjson_get_len(t) > 0) return yyjson_get_str(t);
  return nullptr;
}

// The descriptor of a stored body as compact JSON (malloc'ed), with or
// without its annotations. Null when memory runs out.
char *descriptor_json(yyjson_val *root, const char *type, const char *digest, uint64_t size,
                      bool with_annotations, size_t *out_len) {
  mut_doc_ptr doc(yyjson_mut_doc_new(nullptr));
  if (!doc) return nullptr;
  yyjson_mut_val *obj = yyjson_mut_obj(doc.get());
  if (obj == nullptr) return nullptr;
  yyjson_mut_doc_set_root(doc.get(), obj);
  bool ok = yyjson_mut_obj_add_strcpy(doc.get(), obj, "mediaType", type) &&
            yyjson_mut_obj_add_strcpy(doc.get(), obj, "digest", digest) &&
            yyjson_mut_obj_add_uint(doc.get(), obj, "size", size);
  const char *artifact = artifact_type_of(root);
  if (ok && artifact != nullptr)
    ok = yyjson_mut_obj_add_strcpy(doc.get(), obj, "artifactType", artifact);
  yyjson_val *annotations = yyjson_obj_get(root, "annotations");
  if (ok && with_annotations && yyjson_is_obj(annotations)) {
    yyjson_mut_val *copy = yyjson_val_mut_copy(doc.get(), annotations);
    ok = copy != nullptr && yyjson_mut_obj_add_val(doc.get(), obj, "annotations", copy);
  }
  if (!ok) return nullptr;
  return yyjson_mut_write(doc.get(), 0, out_len);
}

// Writes the record of the body `hex` (either algorithm) parsed as `root`,
// `len` bytes served as `type`, when it has a subject (a sha256 one, or
// with `any_algo` of either algorithm). 1 with the subject digest in
// out_subject (subject_size bytes); 0 when it has no such subject; -1 on
// failure, recorded.
int record_write(const char *repo_name, const char *hex, yyjson_val *root, const char *type,
                 uint64_t len, bool any_algo, char *out_subject, size_t subject_size) {
  const char *subject = subject_of(root, any_algo);
  if (subject == nullptr || strlen(subject) >= subject_size) return 0;
  char digest[kAnyDigestSize];
  digest_of_hex(hex, digest);
  size_t rlen = 0;
  mem_ptr record(descriptor_json(root, type, digest, len, true, &rlen));
  if (record && rlen > kRecordMax) record.reset(descriptor_json(root, type, digest, len, false, &rlen));
  if (!record) {
    set_error_class(REG_ERROR_IO, "out of memory");
    return -1;
  }
  char path[kPathSize];
  record_path(repo_name, subject + kAlgoPrefixLen, hex, path, sizeof path);
  char dir[kPathSize];
  subject_dir(repo_name, subject + kAlgoPrefixLen, dir, sizeof dir);
  // The subject's index (when it has one) takes the referrer before its
  // record is published; a crash between leaves a name the listing skips.
  if (referrers_index_add(repo_name, subject + kAlgoPrefixLen, digest) != 0) {
    set_error_os("write referrers index failed");
    return -1;
  }
  const int written = write_file_atomic_mkdirs(dir, path, record.get(), rlen);
  if (written != 0) {
    set_error_os(written == -2 ? "mkdirs referrers dir failed" : "write referrer record failed");
    return -1;
  }
  snprintf(out_subject, subject_size, "%s", subject);
  return 1;
}

// Reads the stored body `hex` (either algorithm) and, when it has a subject
// (a sha256 one, or with `any_algo` of either algorithm), writes its record.
// 1 with the subject digest in out_subject (subject_size bytes); 0 when the
// body has no such subject (or is no JSON object); -1 on failure, recorded.
int record_stored(const char *repo_name, const char *hex, bool any_algo, char *out_subject,
                  size_t subject_size) {
  char path[kPathSize];
  char digest[kAnyDigestSize];
  digest_of_hex(hex, digest);
  manifest_body_path(repo_name, hex, path, sizeof path);
  size_t len = 0;
  mem_ptr body(read_whole(path, kMaxBody, &len));
  if (!body) {
    if (!file_exists(path))
      set_error_class(REG_ERROR_NOT_FOUND, "manifest not found: %s@%s", repo_name, digest);
    else
      set_error_os("cannot read manifest: %s@%s", repo_name, digest);
    return -1;
  }
  doc_ptr doc(yyjson_read(body.get(), len, 0));
  yyjson_val *root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
  if (!yyjson_is_obj(root)) return 0;
  if (subject_of(root, any_algo) == nullptr) return 0;

  // The media type the manifest is served with.
  char type[kTypeReadSize];
  manifest_ct_path(repo_name, hex, path, sizeof path);
  if (read_file(path, type, sizeof type, nullptr) != 0 || type[0] == '\0')
    snprintf(type, sizeof type, "%s", kDefaultManifestType);
  return record_write(repo_name, hex, root, type, len, any_algo, out_subject, subject_size);
}

// The manifest `reference` names and its subject, read before a delete;
// records nothing. True with both filled when the body is stored and has a
// subject.
// Both outputs need kAnyHexSize bytes; `reference` is a tag or a digest of
// either algorithm.
bool subject_before_delete(const char *repo_name, const char *reference, char *out_hex,
                           char *out_subject_hex) {
  if (repo_name == nullptr || reference == nullptr || s_ready == 0 || !repo_name_valid(repo_name))
    return false;
  if (strchr(reference, ':') != nullptr) {
    if (!any_digest_valid(reference)) return false;
    snprintf(out_hex, kAnyHexSize, "%s", reference + kAlgoPrefixLen);
  } else {
    if (!reg_tag_valid(reference)) return false;
    char path[kPathSize], link[kTagLinkRead];
    size_t len = 0;
    manifest_tag_path(repo_name, reference, path, sizeof path);
    if (read_file(path, link, sizeof link, &len) != 0 || len != kDigestSize - 1 ||
        !digest_valid(link))
      return false;
    snprintf(out_hex, kAnyHexSize, "%s", link + kAlgoPrefixLen);
  }
  char path[kPathSize];
  manifest_body_path(repo_name, out_hex, path, sizeof path);
  size_t len = 0;
  mem_ptr body(read_whole(path, kMaxBody, &len));
  if (!body) return false;
  doc_ptr doc(yyjson_read(body.get(), len, 0));
  yyjson_val *root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
  const char *subject = yyjson_is_obj(root) ? subject_of(root, true) : nullptr;
  if (subject == nullptr) return false;
  snprintf(out_subject_hex, kAnyHexSize, "%s", subject + kAlgoPrefixLen);
  return true;
}

// After a delete: removes the record of `hex` under its subject once the
// body is gone (a tag delete that kept the body keeps the record too). A
// put of the same manifest that raced the removal gets its record back.
// Records nothing: a record left behind is skipped by the listing.
void forget_after_delete(const char *repo_name, const char *hex, const char *subject_hex) {
  if (body_stored(repo_name, hex)) return;
  char path[kPathSize];
  record_path(repo_name, subject_hex, hex, path, sizeof path);
  if (remove_file(path) != 0) return;
  if (body_stored(repo_name, hex)) {
    const error_kept kept;
    char subject[kAnyDigestSize];
    record_stored(repo_name, hex, true, subject, sizeof subject);
    return;
  }
  char digest[kAnyDigestSize];
  digest_of_hex(hex, digest);
  referrers_index_remove(repo_name, subject_hex, digest);
  subject_dir(repo_name, subject_hex, path, sizeof path);
  plat_rmdir(path);  // only when empty; another referrer keeps it
}

// The referrers of a subject directory as whole digests, sorted, after
// `last`.
struct name_list {
  char (*names)[kAnyDigestSize] = nullptr;
  size_t count = 0;
  size_t cap = 0;
  name_list() = default;
  name_list(const name_list &) = delete;
  name_list &operator=(const name_list &) = delete;
  ~name_list() { free(names); }
};

bool names_add(name_list *l, const char *name) {
  if (l->count == l->cap) {
    size_t cap = l->cap ? l->cap * 2 : 64;
    void *grown = realloc(l->names, cap * kAnyDigestSize);
    if (grown == nullptr) return false;
    l->names = static_cast<char(*)[kAnyDigestSize]>(grown);
    l->cap = cap;
  }
  memcpy(l->names[l->count++], name, kAnyDigestSize);
  return true;
}

int digest_cmp(const void *a, const void *b) {
  return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

// 0 with the digests the record files below `dir` are named for that sort
// after `last` (a digest, compared as text; null: from the start); -1 when
// the directory exists but cannot be read to its end or memory runs out.
int read_names(const char *dir, const char *last, name_list *out) {
  if (!dir_exists(dir)) return 0;
  plat_dir *d = plat_dir_open(dir);
  if (d == nullptr) return -1;
  char name[kNameSize];
  int is_dir = 0;
  int rc = 0;
  while ((rc = plat_dir_next(d, name, sizeof name, &is_dir)) == 1) {
    if (is_dir || !is_digest_hex(name)) continue;
    char digest[kAnyDigestSize];
    digest_of_hex(name, digest);
    if (last != nullptr && strcmp(digest, last) <= 0) continue;
    if (!names_add(out, digest)) {
      rc = -1;
      break;
    }
  }
  plat_dir_close(d);
  if (rc < 0) return -1;
  // An empty list has no array at all, which qsort must not be given.
  if (out->count > 1) qsort(out->names, out->count, kAnyDigestSize, digest_cmp);
  return 0;
}

// The record of referrer `digest` as compact JSON (malloc'ed) when it is to
// be listed: its body is stored, it is a descriptor of that very digest,
// and it carries `artifact_type` when one is asked for. Null to skip it.
char *listed_record(const char *repo_name, const char *subject_hex, const char *digest,
                    const char *artifact_type, size_t *out_len) {
  const char *hex = digest + kAlgoPrefixLen;
  if (!body_stored(repo_name, hex)) return nullptr;
  char path[kPathSize];
  record_path(repo_name, subject_hex, hex, path, sizeof path);
  size_t len = 0;
  mem_ptr text(read_whole(path, static_cast<int64_t>(kRecordMax), &len));
  if (!text) return nullptr;
  doc_ptr doc(yyjson_read(text.get(), len, 0));
  yyjson_val *root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
  if (!yyjson_is_obj(root)) return nullptr;
  yyjson_val *d = yyjson_obj_get(root, "digest");
  if (!yyjson_is_str(d) || strcmp(yyjson_get_str(d), digest) != 0) return nullptr;
  if (artifact_type != nullptr) {
    yyjson_val *t = yyjson_obj_get(root, "artifactType");
    if (!yyjson_is_str(t) || strcmp(yyjson_get_str(t), artifact_type) != 0) return nullptr;
  }
  return yyjson_val_write(root, 0, out_len);
}

// reg_referrer_add once the operation's name is known: `any_algo` takes
// referrers and subjects of either algorithm.
int referrer_add(const char *repo_name, const char *digest, bool any_algo, char *out_subject,
                 size_t subject_size) {
  const bool given = repo_name != nullptr && digest != nullptr && out_subject != nullptr;
  if (repo_create_check(given, repo_name, false) != 0) return -1;
  if (any_algo ? !any_digest_valid(digest) : !digest_valid(digest)) {
    set_error_class(REG_ERROR_INVALID, "invalid digest reference");
    return -1;
  }
  out_subject[0] = '\0';
  repo_txn txn;
  if (txn.begin(repo_name, false) != 0) return -1;
  return record_stored(repo_name, digest + kAlgoPrefixLen, any_algo, out_subject, subject_size);
}

// A referrers page being written into the shared result buffer.
struct referrer_fill {
  const char *repo_name;
  const char *subject_hex;
  const char *filter;
  size_t cap;
  const char *after;  // null: from the start
  size_t len;         // bytes of the document so far
  size_t listed;
  char last_listed[kAnyDigestSize];
  bool more;
};

// Offers the referrer `digest` (names come in order): listed when its
// record is to be listed and the page has room; 1 once the page is full
// and one more would be listed.
int referrer_visit(const char *digest, void *arg) {
  referrer_fill *f = static_cast<referrer_fill *>(arg);
  if (f->after != nullptr && strcmp(digest, f->after) <= 0) return 0;
  if (!any_digest_valid(digest)) return 0;
  size_t rlen = 0;
  mem_ptr record(listed_record(f->repo_name, f->subject_hex, digest, f->filter, &rlen));
  if (!record) return 0;
  const size_t room = kResultSize - (sizeof kIndexTail);  // the tail and its NUL stay free
  const size_t need = rlen + (f->listed > 0 ? 1 : 0);
  if (f->listed == f->cap || f->len + need > room) {
    f->more = true;
    return 1;
  }
  if (f->listed > 0) s_result[f->len++] = ',';
  memcpy(s_result + f->len, record.get(), rlen);
  f->len += rlen;
  f->listed++;
  snprintf(f->last_listed, sizeof f->last_listed, "%s", digest);
  return 0;
}

// The listing of reg_referrers_page_json
// once the subject's form was checked.
const char *referrers_page(const char *repo_name, const char *subject, const char *artifact_type,
                           int n, const char *last, char *out_next, size_t next_size) {
  if (n < 0) {
    set_error_class(REG_ERROR_INVALID, "invalid page size");
    return nullptr;
  }
  const size_t cap = static_cast<size_t>(n < REG_PAGE_MAX ? n : REG_PAGE_MAX);
  const char *filter = artifact_type != nullptr && artifact_type[0] != '\0' ? artifact_type
                                                                            : nullptr;
  const char *after = last != nullptr && last[0] != '\0' ? last : nullptr;
  const char *subject_hex = subject + kAlgoPrefixLen;

  referrer_fill f = {repo_name, subject_hex, filter, cap, after, sizeof kIndexHead - 1, 0, "",
                     false};
  memcpy(s_result, kIndexHead, f.len);
  if (cap > 0) {
    char index[kPathSize];
    referrers_index_dir(repo_name, subject_hex, index, sizeof index);
    if (index_walk(index, after != nullptr ? after : "", referrer_visit, &f) < 0) {
      // No usable index: every name after `last`, sorted, as always.
      f.len = sizeof kIndexHead - 1;
      f.listed = 0;
      f.more = false;
      name_list names;
      char dir[kPathSize];
      subject_dir(repo_name, subject_hex, dir, sizeof dir);
      if (read_names(dir, after, &names) != 0) {
        set_error_os("cannot read referrers of %s@%s", repo_name, subject);
        return nullptr;
      }
      for (size_t i = 0; i < names.count; i++)
        if (referrer_visit(names.names[i], &f) != 0) break;
      if (names.count > static_cast<size_t>(s_index_from) && after == nullptr &&
          index_state(index) != INDEX_COMPLETE)
        referrers_index_build(repo_name, subject_hex);
    }
  }
  memcpy(s_result + f.len, kIndexTail, sizeof kIndexTail);
  if (f.more && f.listed > 0)
    snprintf(out_next, next_size, "%s", f.last_listed);
  else
    out_next[0] = '\0';
  return s_result;
}

// The checks both listings make before their subject's form.
bool page_args_ok(const char *repo_name, const char *subject, const char *out_next,
                  size_t next_size) {
  if (repo_name == nullptr || subject == nullptr || out_next == nullptr) {
    set_error_class(REG_ERROR_INVALID, "NULL argument");
    return false;
  }
  if (next_size < REG_NEXT_SIZE) {
    set_error_class(REG_ERROR_INVALID, "next buffer too small");
    return false;
  }
  return repo_check(true, repo_name, false) == 0;
}

// Whether a delete's arguments name a repository that may be locked; the
// delete itself refuses the others.
bool lockable(const char *repo_name, const char *reference) {
  return repo_name != nullptr && reference != nullptr && s_ready != 0 &&
         repo_name_valid(repo_name);
}

}  // namespace

int referrer_record(const char *repo_name, const char *hex, yyjson_val *root, const char *type,
                    uint64_t body_len, char *out_subject) {
  out_subject[0] = '\0';
  return record_write(repo_name, hex, root, type, body_len, true, out_subject, kAnyDigestSize);
}

int manifest_remove_untagged(const char *repo_name, const char *digest) {
  char hex[kAnyHexSize], subject_hex[kAnyHexSize];
  const bool refers = subject_before_delete(repo_name, digest, hex, subject_hex);
  if (remove_manifest_files(repo_name, digest + kAlgoPrefixLen) != 0) return -1;
  if (refers) forget_after_delete(repo_name, hex, subject_hex);
  return 0;
}

}  // namespace regst

using namespace regst;

extern "C" {

int reg_referrer_add(const char *repo_name, const char *digest, char *out_subject) {
  return referrer_add(repo_name, digest, true, out_subject, kAnyDigestSize);
}

int reg_manifest_delete(const char *repo_name, const char *reference) {
  repo_txn txn;
  if (lockable(repo_name, reference) && txn.begin(repo_name, false) != 0) return -1;
  char hex[kAnyHexSize], subject_hex[kAnyHexSize];
  const bool refers = subject_before_delete(repo_name, reference, hex, subject_hex);
  if (manifest_delete_ref(repo_name, reference) != 0) return -1;
  if (refers) forget_after_delete(repo_name, hex, subject_hex);
  return 0;
}

int reg_manifest_delete_all(const char *repo_name, const char *digest) {
  repo_txn txn;
  if (lockable(repo_name, digest) && txn.begin(repo_name, false) != 0) return -1;
  char hex[kAnyHexSize], subject_hex[kAnyHexSize];
  const bool refers = digest != nullptr && any_digest_valid(digest) &&
                      subject_before_delete(repo_name, digest, hex, subject_hex);
  if (manifest_delete_digest(repo_name, digest) != 0) return -1;
  if (refers) forget_after_delete(repo_name, hex, subject_hex);
  return 0;
}

const char *reg_referrers_page_json(const char *repo_name, const char *subject,
                                    const char *artifact_type, int n, const char *last,
                                    char *out_next, size_t next_size) {
  if (!page_args_ok(repo_name, subject, out_next, next_size)) return nullptr;
  if (!any_digest_valid(subject)) {
    refuse_digest(subject, "invalid digest reference");
    return nullptr;
  }
  return referrers_page(repo_name, subject, artifact_type, n, last, out_next, next_size);
}

}  // extern "C"
