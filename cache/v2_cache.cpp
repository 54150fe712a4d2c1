// v2_cache - repositories under a cache prefix, one CGI process per request.
//
// The web server routes /v2/<prefix>/<name>/{manifests,blobs}/... here for
// every prefix of the upstreams file (REGISTRY_UPSTREAMS_FILE, see cache.h);
// the tag list and referrers of a cached repository are served by their
// own programs from the store.
//   GET/HEAD manifests/<tag>     from the store while the tag is younger
//                                than the upstream's revalidation age; older,
//                                checked with a HEAD to the upstream and
//                                fetched again when it moved; fetched and
//                                stored when not cached
//   GET/HEAD manifests/<digest>  from the store, or fetched once and stored
//                                (an index with every manifest it names)
//   GET/HEAD blobs/<digest>      from the store, or fetched once: the bytes
//                                go to the client while they are written
//                                into an upload session and hashed, and the
//                                last piece only once the blob is verified
//                                and published; a blob that fails its digest
//                                is dropped and the client's reply cut short
//   DELETE                       evicts, as in any repository
//   PUT, POST, PATCH             405 UNSUPPORTED: the cache takes no pushes
// One fetch of a blob at a time (its fetch lock): a second puller streams
// from the session file as it grows and gets its last piece from the
// published blob. A blob stored for another repository, or being fetched
// for one, is served here only once this repository's upstream confirms
// (HEAD) that it holds it; a HEAD of a blob not cached asks the upstream
// the same and fetches nothing. An upstream that cannot be reached leaves
// cached content served; what is not cached is answered 502 (504 when it
// timed out).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <yyjson.h>

#include "access.h"
#include "cache.h"
#include "oci_common.h"
#include "platform.h"
#include "reg_storage.h"
#include "sha256.h"
#include "sha512.h"
#include "tn_cgi.h"

namespace {

constexpr size_t kLineSize = 512;
constexpr uint64_t kMaxManifest = 4u << 20;
constexpr size_t kPiece = 1u << 20;      // bytes appended to the session at once
constexpr int kFollowPollMs = 20;        // a follower looks at the growing file this often
constexpr int64_t kFollowStallNs = 60000000000;  // and gives up after this long without growth
constexpr int kMaxChildren = 256;        // manifests of an index fetched with it
constexpr int64_t kPullRecordS = 60;     // a pull time is written at most this often

constexpr char kManifestUnknown[] = "MANIFEST_UNKNOWN";
constexpr char kBlobUnknown[] = "BLOB_UNKNOWN";
constexpr oci_storage_replies kManifestFailed = {404, kManifestUnknown, "manifest unknown",
                                                 "MANIFEST_INVALID", "manifest invalid",
                                                 "cannot store cached manifest"};
constexpr oci_storage_replies kBlobFailed = {404, kBlobUnknown, "blob unknown to registry",
                                             "DIGEST_INVALID", "invalid digest",
                                             "cannot store cached blob"};

cache_upstream s_ups[CACHE_MAX_UPSTREAMS];
int s_count = 0;
const cache_upstream *s_up = nullptr;
char s_remote[REG_NAME_SIZE + 16];

// ---- answers about the upstream ----------------------------------------------

[[noreturn]] void upstream_failed(int rc) {
  char message[768];
  tn_snprintf(message, sizeof message, "upstream %s %s: %s", s_up->url,
              rc == CACHE_TIMEOUT ? "timed out" : "unreachable", cache_error());
  fprintf(stderr, "registry: cache: %s\n", message);
  oci_send_error(rc == CACHE_TIMEOUT ? 504 : 502, "UNKNOWN", message);
}

// A reply of the upstream other than 200 for content not cached.
[[noreturn]] void upstream_refused(const cache_reply *r, const char *unknown_code,
                                   const char *what) {
  char message[768];
  if (r->status == 404) {
    tn_snprintf(message, sizeof message, "%s unknown to upstream %s", what, s_up->url);
    oci_send_error(404, unknown_code, message);
  }
  tn_snprintf(message, sizeof message, "upstream %s answered %ld for the %s", s_up->url,
              r->status, what);
  fprintf(stderr, "registry: cache: %s\n", message);
  oci_send_error(502, "UNKNOWN", message);
}

// ---- manifests -----------------------------------------------------------------

constexpr char kIndexTypes[2][64] = {"application/vnd.oci.image.index.v1+json",
                                     "application/vnd.docker.distribution.manifest.list.v2+json"};

bool type_is(const char *type, const char *bare) {
  size_t len = strcspn(type, ";");
  while (len > 0 && type[len - 1] == ' ') len--;
  return strlen(bare) == len && strncmp(type, bare, len) == 0;
}

// A media type kept as given: printable ASCII with a "/", short enough.
bool type_ok(const char *type) {
  const size_t len = strlen(type);
  if (len == 0 || len > REG_TYPE_MAX || strchr(type, '/') == nullptr) return false;
  for (size_t i = 0; i < len; i++)
    if (type[i] < 0x20 || type[i] > 0x7e) return false;
  return true;
}

void hex_digest(const char *algo, const unsigned char *sum, size_t n, char *out) {
  static const char hex[] = "0123456789abcdef";
  const size_t a = strlen(algo);
  memcpy(out, algo, a);
  for (size_t i = 0; i < n; i++) {
    out[a + 2 * i] = hex[sum[i] >> 4];
    out[a + 2 * i + 1] = hex[sum[i] & 15];
  }
  out[a + 2 * n] = '\0';
}

// The digest of `data` in the algorithm of `like` (a sha512 digest, else sha256).
void digest_of(const void *data, size_t len, const char *like, char *out) {
  unsigned char sum[SHA512_DIGEST_SIZE];
  if (reg_digest_form_of(like) == REG_DIGEST_SHA512) {
    sha512_ctx c;
    sha512_init(&c);
    sha512_update(&c, data, len);
    sha512_final(&c, sum);
    hex_digest("sha512:", sum, SHA512_DIGEST_SIZE, out);
  } else {
    sha256_ctx c;
    sha256_init(&c);
    sha256_update(&c, data, len);
    sha256_final(&c, sum);
    hex_digest("sha256:", sum, 32, out);
  }
}

struct body_buffer {
  unsigned char *data;
  size_t len;
};

int keep_body(const void *data, size_t len, const cache_reply *, void *arg) {
  body_buffer *b = static_cast<body_buffer *>(arg);
  if (b->len + len > kMaxManifest) return -1;
  memcpy(b->data + b->len, data, len);
  b->len += len;
  return 0;
}

void store_manifest(const char *name, const char *ref, int depth);

// Stores every manifest the index `body` names (fetched by digest when the
// repository does not hold it yet), so that the index can be stored.
void store_children(const char *name, const unsigned char *body, size_t len, int depth) {
  yyjson_doc *doc = yyjson_read(reinterpret_cast<const char *>(body), len, 0);
  yyjson_val *list = yyjson_obj_get(yyjson_doc_get_root(doc), "manifests");
  char children[kMaxChildren][REG_ANY_DIGEST_SIZE];
  int n = 0;
  size_t i, max;
  yyjson_val *item;
  yyjson_arr_foreach(list, i, max, item) {
    const char *d = yyjson_get_str(yyjson_obj_get(item, "digest"));
    if (d != nullptr && n < kMaxChildren && strlen(d) < REG_ANY_DIGEST_SIZE &&
        reg_digest_supported(d))
      snprintf(children[n++], REG_ANY_DIGEST_SIZE, "%s", d);
  }
  yyjson_doc_free(doc);
  for (int k = 0; k < n; k++) {
    char type[REG_TYPE_SIZE], digest[REG_ANY_DIGEST_SIZE];
    int64_t size = 0;
    FILE *f = reg_manifest_open(name, children[k], &size, type, digest, nullptr, 0);
    if (f != nullptr) {
      fclose(f);
      continue;
    }
    store_manifest(name, children[k], depth + 1);
  }
}

// Fetches the manifest `ref` of the upstream and stores it in the
// repository under `ref` (a tag or the digest); answers and exits when it
// cannot.
void store_manifest(const char *name, const char *ref, int depth) {
  body_buffer b = {static_cast<unsigned char *>(malloc(kMaxManifest)), 0};
  if (b.data == nullptr) oci_send_error(500, "UNKNOWN", "out of memory");
  cache_reply r;
  const int rc = cache_fetch(s_up, "GET", s_remote, "manifests", ref, keep_body, &b, &r);
  if (rc == CACHE_STOPPED) oci_send_error(502, "UNKNOWN", "upstream manifest larger than 4 MiB");
  if (rc != 0) upstream_failed(rc);
  if (r.status != 200) upstream_refused(&r, kManifestUnknown, "manifest");
  if (r.length >= 0 && static_cast<uint64_t>(r.length) != b.len)
    oci_send_error(502, "UNKNOWN", "upstream manifest cut short");
  const bool by_digest = strchr(ref, ':') != nullptr;
  char computed[REG_ANY_DIGEST_SIZE];
  digest_of(b.data, b.len, by_digest ? ref : "sha256:", computed);
  // What the upstream sent must be what was asked for: the digest asked,
  // or the digest it named for the tag.
  const char *want = by_digest ? ref : r.digest;
  if (want[0] != '\0' && reg_digest_form_of(want) == reg_digest_form_of(computed) &&
      strcmp(want, computed) != 0) {
    char message[400];
    tn_snprintf(message, sizeof message, "upstream manifest does not match its digest %s", want);
    fprintf(stderr, "registry: cache: %s/%s: %s\n", name, ref, message);
    oci_send_error(502, "UNKNOWN", message);
  }
  char own[REG_TYPE_SIZE];
  reg_doc_kind kind = REG_DOC_UNKNOWN;
  if (reg_manifest_describe(b.data, b.len, own, &kind) != 0 || kind == REG_DOC_UNKNOWN)
    oci_send_error(502, "UNKNOWN", "upstream sent no manifest");
  const char *type = own[0] != '\0' && type_ok(own) ? own : r.type;
  if (!type_ok(type))
    type = kind == REG_DOC_INDEX ? kIndexTypes[0] : "application/vnd.oci.image.manifest.v1+json";
  const bool index = kind == REG_DOC_INDEX || type_is(type, kIndexTypes[0]) ||
                     type_is(type, kIndexTypes[1]);
  if (index && depth > 0) oci_send_error(502, "UNKNOWN", "upstream index names an index");
  if (index) store_children(name, b.data, b.len, depth);
  char digest[REG_ANY_DIGEST_SIZE];
  const int put =
      index ? reg_manifest_store(name, ref, REG_DOC_INDEX, b.data, b.len, type, digest)
            : reg_manifest_store(name, ref, REG_DOC_MANIFEST, b.data, b.len, type, digest);
  free(b.data);
  if (put != 0) oci_send_storage_error(&kManifestFailed);
  char subject[REG_ANY_DIGEST_SIZE];
  (void)reg_referrer_add(name, digest, subject);
}

// Puts the stored body of `digest` again under the tag: the tag's link is
// written anew, which is when it was last checked.
void refresh_tag(const char *name, const char *tag) {
  char type[REG_TYPE_SIZE], digest[REG_ANY_DIGEST_SIZE];
  int64_t size = 0;
  FILE *f = reg_manifest_open(name, tag, &size, type, digest, nullptr, 0);
  if (f == nullptr) return;
  unsigned char *body = static_cast<unsigned char *>(malloc(size > 0 ? size : 1));
  const bool read = body != nullptr && fread(body, 1, size, f) == static_cast<size_t>(size);
  fclose(f);
  if (read) {
    reg_doc_kind kind = REG_DOC_UNKNOWN;
    char own[REG_TYPE_SIZE];
    char out[REG_ANY_DIGEST_SIZE];
    if (reg_manifest_describe(body, size, own, &kind) == 0) {
      if (kind == REG_DOC_INDEX)
        (void)reg_manifest_store(name, tag, REG_DOC_INDEX, body, size, type, out);
      else
        (void)reg_manifest_store(name, tag, REG_DOC_MANIFEST, body, size, type, out);
    }
  }
  free(body);
}

// A cached tag older than the revalidation age: asks the upstream where it
// points now; fetches it again when it moved. An upstream that cannot say
// leaves the cached one served.
void revalidate_tag(const char *name, const char *tag) {
  int64_t written = 0;
  if (reg_tag_written(name, tag, &written) != 0) return;
  if (plat_time() - written < s_up->revalidate) return;
  cache_reply r;
  const int rc = cache_fetch(s_up, "HEAD", s_remote, "manifests", tag, nullptr, nullptr, &r);
  if (rc != 0 || r.status != 200) {
    fprintf(stderr, "registry: cache: %s:%s served from the cache: upstream %s %s\n", name,
            tag, s_up->url, rc != 0 ? cache_error() : "did not confirm the tag");
    return;
  }
  char type[REG_TYPE_SIZE], digest[REG_ANY_DIGEST_SIZE];
  int64_t size = 0;
  FILE *f = reg_manifest_open(name, tag, &size, type, digest, nullptr, 0);
  if (f != nullptr) fclose(f);
  if (f != nullptr && (r.digest[0] == '\0' || strcmp(r.digest, digest) == 0)) {
    refresh_tag(name, tag);
    return;
  }
  store_manifest(name, tag, 0);
}

// Answers with the stored manifest and records the pull; false when it is
// not stored (evicted since it was looked at).
bool send_manifest(const char *name, const char *ref, bool with_body) {
  char type[REG_TYPE_SIZE], digest[REG_ANY_DIGEST_SIZE];
  int64_t size = 0;
  char path[REG_PATH_SIZE];
  FILE *f = reg_manifest_open(name, ref, &size, type, digest, path, sizeof path);
  if (f == nullptr && reg_storage_last_error_class() == REG_ERROR_NOT_FOUND) return false;
  if (f == nullptr) oci_send_storage_error(&kManifestFailed);
  (void)reg_manifest_pulled(name, digest, kPullRecordS);
  char line[kLineSize];
  oci_head(200, "OK");
  cgi_header_ct(type_ok(type) ? type : "application/octet-stream");
  tn_snprintf(line, sizeof line, "Docker-Content-Digest: %s", digest);
  cgi_header_extra(line);
  tn_snprintf(line, sizeof line, "Content-Length: %lld", static_cast<long long>(size));
  cgi_header_extra(line);
  const bool by_server = with_body && oci_server_sends_file(path);
  cgi_headers_end();
  if (with_body && !by_server) oci_send_file(f, 0, static_cast<uint64_t>(size));
  fclose(f);
  return true;
}

void get_manifest(const char *name, const char *ref, bool with_body) {
  const bool by_digest = oci_reference(ref) == 1;
  char type[REG_TYPE_SIZE], digest[REG_ANY_DIGEST_SIZE];
  int64_t size = 0;
  // A second round when the manifest was evicted between the look and the
  // answer.
  for (int round = 0; round < 2; round++) {
    FILE *f = reg_manifest_open(name, ref, &size, type, digest, nullptr, 0);
    if (f != nullptr) {
      fclose(f);
      if (!by_digest) revalidate_tag(name, ref);
    } else {
      store_manifest(name, ref, 0);
    }
    if (send_manifest(name, ref, with_body)) return;
  }
  oci_send_storage_error(&kManifestFailed);
}

// ---- blobs -------------------------------------------------------------------------

// False when the blob is not stored (evicted since it was looked at).
bool send_stored_blob(const char *digest, bool with_body) {
  int64_t length = 0;
  char path[REG_PATH_SIZE];
  FILE *f = reg_blob_open(digest, &length, path, sizeof path);
  if (f == nullptr && reg_storage_last_error_class() == REG_ERROR_NOT_FOUND) return false;
  if (f == nullptr) oci_send_storage_error(&kBlobFailed);
  oci_send_blob(f, path, static_cast<uint64_t>(length), digest, with_body);
  return true;
}

void blob_head(const char *digest, int64_t size) {
  char line[kLineSize];
  oci_head(200, "OK");
  tn_snprintf(line, sizeof line, "Content-Length: %lld", static_cast<long long>(size));
  cgi_header_extra(line);
  tn_snprintf(line, sizeof line, "Docker-Content-Digest: %s", digest);
  cgi_header_extra(line);
  cgi_header_ct("application/octet-stream");
  cgi_headers_end();
}

// The fetch in progress: the session the bytes go into, the piece being
// filled, and the piece held back from the client until the next one (the
// last until the blob is verified).
struct fetch_state {
  const char *name;
  const char *digest;
  char uuid[REG_UUID_SIZE];
  FILE *lock;
  bool streaming;  // the client gets the bytes as they come
  bool head_sent;
  unsigned char *piece;
  size_t piece_len;
  unsigned char *held;
  size_t held_len;
  uint64_t received;
  bool failed;
};

// A client that went away fails the write (see plat_outlive_client): the
// fetch goes on, for the store and for whoever follows it.
void send_bytes(const unsigned char *data, size_t len) {
  if (len > 0) (void)!fwrite(data, 1, len, stdout);
}

// Appends the filled piece to the session; the piece held back before it
// goes to the client.
int flush_piece(fetch_state *s) {
  if (s->piece_len == 0) return 0;
  FILE *src = fmemopen(s->piece, s->piece_len, "rb");
  int64_t appended = 0;
  const int rc = src == nullptr ? -1
                                : reg_blob_append_stream(s->uuid, -1, src, s->piece_len,
                                                         s->digest, &appended);
  if (src != nullptr) fclose(src);
  if (rc != 0 || appended != static_cast<int64_t>(s->piece_len)) {
    s->failed = true;
    return -1;
  }
  if (s->streaming) {
    send_bytes(s->held, s->held_len);
    fflush(stdout);
  }
  unsigned char *t = s->held;
  s->held = s->piece;
  s->held_len = s->piece_len;
  s->piece = t;
  s->piece_len = 0;
  return 0;
}

int take_bytes(const void *data, size_t len, const cache_reply *r, void *arg) {
  fetch_state *s = static_cast<fetch_state *>(arg);
  if (!s->head_sent) {
    s->head_sent = true;
    // With a length the client is answered at once; without one the blob
    // is taken whole first.
    s->streaming = r->length >= 0;
    if (s->streaming) {
      reg_fetch_note_size(s->lock, r->length);
      blob_head(s->digest, r->length);
    }
  }
  const unsigned char *p = static_cast<const unsigned char *>(data);
  s->received += len;
  while (len > 0) {
    const size_t take = len < kPiece - s->piece_len ? len : kPiece - s->piece_len;
    memcpy(s->piece + s->piece_len, p, take);
    s->piece_len += take;
    p += take;
    len -= take;
    if (s->piece_len == kPiece && flush_piece(s) != 0) return -1;
  }
  return 0;
}

// Fetches the blob into the store while sending it (GET), holding its
// fetch lock; exits.
[[noreturn]] void fetch_blob(const char *name, const char *digest, FILE *lock) {
  fetch_state s = {};
  s.name = name;
  s.digest = digest;
  s.lock = lock;
  reg_fetch_session_id(digest, s.uuid);
  // A session left by a fetch that died goes first.
  (void)reg_blob_cancel_upload(s.uuid);
  if (reg_upload_claim(name, s.uuid) != 0) oci_send_storage_error(&kBlobFailed);
  // The fetch ends on its own (a stalled upstream after its timeout), also
  // when its client goes away: the blob is stored for whoever follows.
  plat_outlive_client();
  s.piece = static_cast<unsigned char *>(malloc(kPiece));
  s.held = static_cast<unsigned char *>(malloc(kPiece));
  if (s.piece == nullptr || s.held == nullptr) oci_send_error(500, "UNKNOWN", "out of memory");
  cache_reply r;
  // The pieces are not flushed one by one: nothing was acknowledged before
  // the blob is published, and the finish flushes the whole file first.
  const int durable = reg_storage_durable();
  reg_storage_set_durable(0);
  const int rc = cache_fetch(s_up, "GET", s_remote, "blobs", digest, take_bytes, &s, &r);
  const bool complete = rc == 0 && r.status == 200 && !s.failed &&
                        (r.length < 0 || s.received == static_cast<uint64_t>(r.length)) &&
                        flush_piece(&s) == 0;
  reg_storage_set_durable(durable);
  char published[REG_ANY_DIGEST_SIZE];
  if (!complete || reg_upload_finish(name, s.uuid, digest, published) != 0) {
    const bool mismatch = complete && reg_storage_last_error_class() == REG_ERROR_MISMATCH;
    (void)reg_upload_cancel(name, s.uuid);
    (void)reg_fetch_note_size(lock, -1);
    if (mismatch)
      fprintf(stderr, "registry: cache: %s@%s: upstream %s sent bytes of another digest; "
              "nothing stored\n", name, digest, s_up->url);
    else if (rc != 0 && rc != CACHE_STOPPED)
      fprintf(stderr, "registry: cache: %s@%s: %s\n", name, digest, cache_error());
    // Once the head is out the reply can only be cut short: the client
    // sees fewer bytes than announced, never a whole blob.
    if (s.streaming) exit(1);
    if (mismatch) oci_send_error(502, "UNKNOWN", "upstream blob does not match its digest");
    if (rc != 0 && rc != CACHE_STOPPED) upstream_failed(rc);
    if (rc == 0 && r.status != 200) upstream_refused(&r, kBlobUnknown, "blob");
    oci_send_storage_error(&kBlobFailed);
  }
  (void)reg_fetch_note_size(lock, -1);
  reg_unlock(lock);
  if (s.streaming) {
    send_bytes(s.held, s.held_len);
    fflush(stdout);
    exit(0);
  }
  if (!send_stored_blob(digest, true)) oci_send_storage_error(&kBlobFailed);
  exit(0);
}

// Another request fetches the blob: streams the session file as it grows,
// all but its last piece, which comes from the published blob once the
// fetch verified it. Returns when the fetch is over before anything was
// sent (the caller looks again); exits otherwise.
void follow_fetch(const char *name, const char *digest) {
  char uuid[REG_UUID_SIZE];
  reg_fetch_session_id(digest, uuid);
  int64_t size = -1;
  FILE *f = nullptr;
  int64_t last_change = plat_time_ns();
  while (size < 0 || f == nullptr) {
    FILE *probe = nullptr;
    if (reg_lock_fetch(digest, 0, &probe) == REG_LOCK_HELD) {
      reg_unlock(probe);
      if (f != nullptr) fclose(f);
      return;
    }
    size = reg_fetch_size(digest);
    if (size >= 0 && f == nullptr) f = reg_upload_open_read(uuid);
    if (size >= 0 && f != nullptr) break;
    if (plat_time_ns() - last_change > kFollowStallNs)
      oci_send_error(504, "UNKNOWN", "another fetch of this blob does not progress");
    plat_sleep_ms(kFollowPollMs);
  }
  const uint64_t total = static_cast<uint64_t>(size);
  const uint64_t tail = total < kPiece ? total : kPiece;
  blob_head(digest, size);
  uint64_t sent = 0;
  last_change = plat_time_ns();
  for (;;) {
    const int64_t have = plat_file_length(f);
    const uint64_t may = have > 0 ? static_cast<uint64_t>(have) : 0;
    const uint64_t upto = may < total - tail ? may : total - tail;
    if (upto > sent) {
      if (oci_send_file(f, sent, upto - sent) != 0) exit(1);
      sent = upto;
      last_change = plat_time_ns();
    }
    if (reg_blob_stat(digest, nullptr) == 1) break;
    FILE *probe = nullptr;
    if (reg_lock_fetch(digest, 0, &probe) == REG_LOCK_HELD) {
      reg_unlock(probe);
      if (reg_blob_stat(digest, nullptr) == 1) break;
      exit(1);  // the fetch failed: cut short
    }
    if (plat_time_ns() - last_change > kFollowStallNs) exit(1);
    plat_sleep_ms(kFollowPollMs);
  }
  // The published blob is the session file renamed: the same bytes.
  int64_t length = 0;
  FILE *blob = reg_blob_open(digest, &length, nullptr, 0);
  uint64_t a_dev = 0, a_ino = 0, b_dev = 1, b_ino = 1;
  int64_t m = 0;
  if (blob == nullptr || length != size || plat_file_identity(f, &a_dev, &a_ino, &m) != 0 ||
      plat_file_identity(blob, &b_dev, &b_ino, &m) != 0 || a_dev != b_dev || a_ino != b_ino)
    exit(1);
  fclose(f);
  (void)reg_repo_blob_link(name, digest);
  if (oci_send_file(blob, sent, total - sent) != 0) exit(1);
  fclose(blob);
  exit(0);
}

// Returns when the upstream has the blob in this repository: a repository
// sees only the blobs it holds, so one fetched (or being fetched) for
// another is linked or streamed here only then.
void require_upstream_blob(const char *digest) {
  cache_reply r;
  const int rc = cache_fetch(s_up, "HEAD", s_remote, "blobs", digest, nullptr, nullptr, &r);
  if (rc != 0) upstream_failed(rc);
  if (r.status != 200) upstream_refused(&r, kBlobUnknown, "blob");
}

void get_blob(const char *name, const char *digest, bool with_body) {
  bool confirmed = false;
  for (int round = 0; round < 3; round++) {
    // A blob evicted (registry-admin cache-prune) between the look and the
    // answer is looked for again, and fetched anew.
    const int linked = reg_repo_blob_pulled(name, digest, kPullRecordS);
    if (linked < 0) oci_send_storage_error(&kBlobFailed);
    if (linked == 1) {
      if (send_stored_blob(digest, with_body)) return;
      continue;
    }
    if (reg_blob_stat(digest, nullptr) == 1) {
      if (!confirmed) require_upstream_blob(digest);
      confirmed = true;
      if (reg_repo_blob_link(name, digest) != 0) {
        if (reg_storage_last_error_class() == REG_ERROR_NOT_FOUND) continue;
        oci_send_storage_error(&kBlobFailed);
      }
      if (send_stored_blob(digest, with_body)) return;
      continue;
    }
    if (!with_body) {
      cache_reply r;
      const int rc = cache_fetch(s_up, "HEAD", s_remote, "blobs", digest, nullptr, nullptr, &r);
      if (rc != 0) upstream_failed(rc);
      if (r.status != 200 || r.length < 0) upstream_refused(&r, kBlobUnknown, "blob");
      blob_head(digest, r.length);
      return;
    }
    FILE *lock = nullptr;
    const int got = reg_lock_fetch(digest, 0, &lock);
    if (got < 0) oci_send_storage_error(&kBlobFailed);
    if (got == REG_LOCK_HELD) {
      if (reg_blob_stat(digest, nullptr) == 1) {
        reg_unlock(lock);
        continue;
      }
      fetch_blob(name, digest, lock);
    }
    if (!confirmed) require_upstream_blob(digest);
    confirmed = true;
    follow_fetch(name, digest);
  }
  oci_send_error(503, "UNKNOWN", "blob fetch did not settle; try again");
}

[[noreturn]] void refuse_push(const char *name) {
  char message[768];
  tn_snprintf(message, sizeof message,
              "%s is a pull-through cache of %s: pushes are not accepted here", name,
              s_up != nullptr ? s_up->url : "an upstream");
  oci_send_error(405, "UNSUPPORTED", message);
}

void load_upstreams(const char *name) {
  const char *file = cgi_env("REGISTRY_UPSTREAMS_FILE", "");
  if (file[0] == '\0' ||
      cache_upstreams_load(file, s_ups, CACHE_MAX_UPSTREAMS, &s_count) != 0) {
    fprintf(stderr, "registry: cache: upstreams file %s: %s\n", file, cache_error());
    oci_send_error(500, "UNKNOWN", "the upstreams file cannot be used");
  }
  s_up = cache_upstream_of(s_ups, s_count, name, s_remote, sizeof s_remote);
  if (s_up == nullptr) oci_send_error(404, "NAME_UNKNOWN", "repository name not known");
}

}  // namespace

int main() {
  const char *method = oci_begin();
  const char *path = cgi_path_info();
  char name[REG_NAME_SIZE];
  char rest[OCI_REST_SIZE];
  const bool get = strcmp(method, "GET") == 0;
  const bool read = get || strcmp(method, "HEAD") == 0;
  const bool del = strcmp(method, "DELETE") == 0;
  if (strstr(path, "/blobs/uploads") != nullptr) {
    if (oci_parse_repo_marker(path, "/blobs/uploads", name, sizeof name, nullptr, 0) != 1)
      oci_send_error(404, "NAME_UNKNOWN", "repository name not known");
    oci_access_require(name, OCI_ACCESS_REPO);
    load_upstreams(name);
    refuse_push(name);
  }
  if (strstr(path, "/manifests/") != nullptr) {
    oci_resource("/manifests/", name, sizeof name, rest, sizeof rest);
    oci_access_require(name, OCI_ACCESS_REPO);
    load_upstreams(name);
    if (rest[0] == '\0') oci_send_error(404, kManifestUnknown, "manifest unknown");
    const bool by_digest = oci_reference(rest) == 1;
    if (read) {
      get_manifest(name, rest, get);
    } else if (del) {
      char parent[REG_ANY_DIGEST_SIZE];
      const int rc = by_digest ? reg_manifest_delete_unindexed(name, rest, parent)
                               : reg_manifest_untag(name, rest);
      if (rc != 0) {
        if (reg_storage_last_error_class() == REG_ERROR_CONFLICT) {
          char message[224];
          tn_snprintf(message, sizeof message, "manifest is named by index %s", parent);
          oci_send_error(400, "UNSUPPORTED", message);
        }
        oci_send_storage_error(&kManifestFailed);
      }
      // A repository evicted whole leaves the catalog.
      reg_repository_remove_if_empty(name);
      oci_reply_empty(202, "Accepted");
    } else {
      refuse_push(name);
    }
    return 0;
  }
  oci_resource("/blobs/", name, sizeof name, rest, sizeof rest);
  oci_access_require(name, OCI_ACCESS_REPO);
  load_upstreams(name);
  oci_require_digest(rest);
  if (read) {
    get_blob(name, rest, get);
  } else if (del) {
    if (reg_repo_blob_unlink(name, rest) != 0) oci_send_storage_error(&kBlobFailed);
    oci_reply_empty(202, "Accepted");
  } else {
    refuse_push(name);
  }
  return 0;
}
