// v2_manifests - image manifests and indexes, one CGI process per request.
//
// Serves /v2/<name>/manifests/<reference>, the reference a tag or a digest:
//   GET     the stored bytes with their media type (200), streamed from the
//           body file, so a manifest of any size comes back whole; a stored
//           type that is not a well-formed media type ("type/subtype", each
//           a name of letters, digits and !#$&-^_.+, then parameters after
//           ";") is sent as application/octet-stream
//   HEAD    the same head, no body
//   PUT     store the body (201): an image index when the media type is one
//           (OCI image index, or manifest list), else an image manifest.
//           The media type is the body's own "mediaType", which the
//           Content-Type must then match; else the Content-Type; else the
//           one the document's shape tells.
//           Every blob a manifest names must be linked in this
//           repository (pushed or mounted into it; the links are touched),
//           and every manifest an index names stored in it (but for layers
//           kept elsewhere: a non-distributable layer type, or a layer
//           with "urls"), and a
//           digest reference must be the body's own digest (SHA-512 for a
//           sha512 reference; a tag names the body's sha256 digest). A body
//           with a "subject" is recorded as a referrer of it (see
//           v2_referrers) and the 201 carries "OCI-Subject: <subject digest>".
//           A push by digest with "tag" query parameters (at most 100; more:
//           414) sets each tag in the same change, one "OCI-Tag: <tag>" line
//           each in the 201; an invalid tag refuses the push whole (400
//           TAG_INVALID). A put that would move a tag the rules file
//           (REGISTRY_RULES_FILE) protects is refused whole: 403 DENIED
//   DELETE  by tag: that tag only (202), the manifest stays reachable by
//           its digest; by digest: the manifest and every tag naming it
//           (202), refused with 400 UNSUPPORTED while an index stored in the
//           repository names it (delete the index first); 403 DENIED for a
//           protected tag, or a digest a protected tag names. A repository
//           left with no tag and no manifest leaves the catalog
//
// A reference holding ":" is a digest reference, anything else a tag.
// The body of a PUT is read whole into memory, up to 4 MiB.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "access.h"
#include "oci_common.h"
#include "reg_storage.h"
#include "rules.h"
#include "tn_cgi.h"

namespace {

constexpr char kMarker[] = "/manifests/";
constexpr char kManifestUnknown[] = "MANIFEST_UNKNOWN";
constexpr char kManifestUnknownText[] = "manifest unknown";
constexpr uint64_t kMaxBody = 4u << 20;
constexpr size_t kTypeMax = REG_TYPE_MAX;  // the longest media type that reads back whole
constexpr size_t kLineSize = 512;
constexpr oci_storage_replies kReadFailed = {404, kManifestUnknown, kManifestUnknownText,
                                             "MANIFEST_INVALID", "manifest invalid",
                                             "cannot read stored manifest"};
constexpr oci_storage_replies kStoreFailed = {400, "MANIFEST_BLOB_UNKNOWN",
                                              "manifest unknown to registry", "MANIFEST_INVALID",
                                              "manifest invalid", "failed to store manifest"};
constexpr oci_storage_replies kDeleteFailed = {404, kManifestUnknown, kManifestUnknownText,
                                               "MANIFEST_INVALID", "manifest invalid",
                                               "failed to delete manifest"};

// A media type the store keeps and gives back unchanged as a header value:
// printable ASCII, short enough to be read back whole.
bool type_ok(const char *type) {
  size_t len = strlen(type);
  if (len > kTypeMax) return false;
  for (size_t i = 0; i < len; i++) {
    unsigned char c = static_cast<unsigned char>(type[i]);
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// A name of a media type: 1 to 127 letters, digits and !#$&-^_.+, the
// first a letter or digit. The characters after it in *p.
bool media_name(const char **p) {
  const char *start = *p;
  if (!reg_ascii_alnum(static_cast<unsigned char>(**p))) return false;
  while (reg_ascii_alnum(static_cast<unsigned char>(**p)) || (**p != '\0' && strchr("!#$&-^_.+", **p)))
    (*p)++;
  return *p - start <= 127;
}

// The Content-Type a stored type is sent with: the type itself when it is a
// well-formed media type, so that clients get back what they pushed; any
// other text (which the server and the browser could each read their own
// way) as plain bytes.
const char *served_type(const char *type) {
  const char *p = type;
  if (!media_name(&p) || *p++ != '/' || !media_name(&p)) return "application/octet-stream";
  while (*p == ' ' || *p == '\t') p++;
  if (*p != '\0' && *p != ';') return "application/octet-stream";
  return type;
}

void send_manifest(const char *name, const char *ref, bool with_body) {
  char type[REG_TYPE_SIZE], digest[REG_ANY_DIGEST_SIZE];
  int64_t size = 0;
  // Bodies are replaced by rename, never rewritten in place: the open file
  // is one whole body, and its length is what is sent.
  char path[REG_PATH_SIZE];
  FILE *f = reg_manifest_open(name, ref, &size, type, digest, path, sizeof path);
  if (f == nullptr) oci_send_storage_error(&kReadFailed);
  const uint64_t len = static_cast<uint64_t>(size);
  char line[kLineSize];
  oci_head(200, "OK");
  cgi_header_ct(served_type(type));
  tn_snprintf(line, sizeof line, "Docker-Content-Digest: %s", digest);
  cgi_header_extra(line);
  tn_snprintf(line, sizeof line, "Content-Length: %llu", static_cast<unsigned long long>(len));
  cgi_header_extra(line);
  // Behind a web server that sends files itself, it sends the body.
  const bool by_server = with_body && oci_server_sends_file(path);
  cgi_headers_end();
  if (with_body && !by_server) oci_send_file(f, 0, len);
  fclose(f);
}

// Reads the request body whole, at most kMaxBody bytes; 413 when more is
// announced, 400 when it ends before the announced length (a manifest
// stored from a cut body would not be the one the client sent). The caller
// frees the buffer.
unsigned char *read_body(uint64_t *out_len) {
  cgi_body body;
  uint64_t announced = 0;
  cgi_body_open(&body, &announced);
  // A chunked body without a length is read to its end, up to the limit
  // and one byte more to see it passed.
  const bool to_end = body.remaining == CGI_BODY_TO_END;
  if (to_end) announced = kMaxBody + 1;
  if (announced > kMaxBody && !to_end) {
    cgi_body_close(&body);
    oci_send_error(413, "SIZE_INVALID", "manifest larger than 4 MiB");
  }
  unsigned char *buf = static_cast<unsigned char *>(malloc(announced > 0 ? announced : 1));
  if (buf == nullptr) {
    cgi_body_close(&body);
    oci_send_error(500, "STORAGE_ERROR", "out of memory");
  }
  uint64_t len = 0;
  while (len < announced) {
    size_t n = cgi_body_read(&body, buf + len, static_cast<size_t>(announced - len));
    if (n == 0) break;
    len += n;
  }
  cgi_body_close(&body);
  if (to_end && len > kMaxBody) {
    free(buf);
    oci_send_error(413, "SIZE_INVALID", "manifest larger than 4 MiB");
  }
  if (len < announced && !to_end) {
    free(buf);
    oci_send_error(400, "SIZE_INVALID", "manifest body shorter than announced");
  }
  *out_len = len;
  return buf;
}

// The reply to a push the store refused; frees `body` first.
[[noreturn]] void refuse_push(const reg_push_result &r, unsigned char *body) {
  free(body);
  char message[224];
  switch (r.outcome) {
    case REG_PUSH_DIGEST:
      oci_send_error(400, "DIGEST_INVALID", "manifest digest does not match the reference");
    case REG_PUSH_UNREADABLE:
    case REG_PUSH_SHAPE:
      oci_send_error(400, "MANIFEST_INVALID", "manifest invalid");
    case REG_PUSH_TYPE_INVALID:
      oci_send_error(400, "MANIFEST_INVALID", "invalid media type");
    case REG_PUSH_TYPE_MISMATCH:
      oci_send_error(400, "MANIFEST_INVALID",
                     "Content-Type does not match the manifest's mediaType");
    case REG_PUSH_TYPE_UNKNOWN:
      oci_send_error(400, "MANIFEST_INVALID",
                     "manifest media type unknown: no Content-Type and no mediaType");
    case REG_PUSH_MISSING:
      tn_snprintf(message, sizeof message, "%s unknown to registry: %s",
                  r.is_index ? "manifest" : "blob", r.missing);
      oci_send_error(400, "MANIFEST_BLOB_UNKNOWN", message);
    case REG_PUSH_TAG_INVALID:
      oci_send_error(400, "TAG_INVALID", reg_storage_last_error());
    case REG_PUSH_TAGS_TOO_MANY:
      oci_send_error(414, "TAG_INVALID", reg_storage_last_error());
    case REG_PUSH_PROTECTED:
      oci_send_error(403, "DENIED", reg_storage_last_error());
    default:
      oci_send_storage_error(&kStoreFailed);
  }
}

// The tags of a push by digest: each "tag" parameter of the query, copied
// (the query's buffers rotate). Their number, at most one more than the
// store takes, so that too many are refused.
size_t query_tags(char tags[][REG_TAG_MAX + 2], const char *ptrs[]) {
  size_t n = 0;
  const char *v = nullptr;
  while (n <= REG_PUSH_TAGS_MAX && (v = cgi_query_nth("tag", static_cast<int>(n))) != nullptr) {
    tn_strlcpy(tags[n], v, REG_TAG_MAX + 2);
    ptrs[n] = tags[n];
    n++;
  }
  return n;
}

void put_manifest(const char *name, const char *ref) {
  const char *type = cgi_env("CONTENT_TYPE", "");
  if (!type_ok(type)) oci_send_error(400, "MANIFEST_INVALID", "invalid media type");
  static char tags[REG_PUSH_TAGS_MAX + 1][REG_TAG_MAX + 2];
  const char *tag_ptrs[REG_PUSH_TAGS_MAX + 1];
  const size_t tag_count = query_tags(tags, tag_ptrs);
  uint64_t len = 0;
  unsigned char *body = read_body(&len);

  // One store call: hashed, parsed and checked once, then stored with its
  // referrer record and its tags in one change of the repository.
  reg_push_result r;
  if (reg_manifest_push(name, ref, tag_ptrs, tag_count, body, len, type, &r) != 0)
    refuse_push(r, body);
  free(body);

  char line[kLineSize];
  oci_head(201, "Created");
  tn_snprintf(line, sizeof line, "Location: /v2/%s/manifests/%s", name, r.digest);
  cgi_header_extra(line);
  tn_snprintf(line, sizeof line, "Docker-Content-Digest: %s", r.digest);
  cgi_header_extra(line);
  // A body with a subject was recorded as its referrer (the subject need
  // not be stored), and the reply names the subject.
  if (r.subject[0] != '\0') {
    tn_snprintf(line, sizeof line, "OCI-Subject: %s", r.subject);
    cgi_header_extra(line);
  }
  // One field line per tag set.
  for (size_t i = 0; i < tag_count; i++) {
    tn_snprintf(line, sizeof line, "OCI-Tag: %s", tags[i]);
    cgi_header_extra(line);
  }
  cgi_header_extra("Content-Length: 0");
  cgi_headers_end();
}

void delete_manifest(const char *name, const char *ref, bool by_digest) {
  // An unknown tag or digest, also one another delete took first, is not
  // found; a removal that failed is a storage error. A digest delete also
  // drops a deleted referrer's record.
  if (!by_digest) {
    if (reg_manifest_untag(name, ref) != 0) oci_send_storage_error(&kDeleteFailed);
    reg_repository_remove_if_empty(name);
    oci_reply_empty(202, "Accepted");
    return;
  }
  char parent[REG_ANY_DIGEST_SIZE];
  if (reg_manifest_delete_unindexed(name, ref, parent) != 0) {
    // An index that names the manifest would be left broken: the client
    // deletes the index first.
    if (reg_storage_last_error_class() == REG_ERROR_CONFLICT) {
      char message[224];
      tn_snprintf(message, sizeof message, "manifest is named by index %s", parent);
      oci_send_error(400, "UNSUPPORTED", message);
    }
    oci_send_storage_error(&kDeleteFailed);
  }
  // A repository left with no tag and no manifest leaves the catalog.
  reg_repository_remove_if_empty(name);
  oci_reply_empty(202, "Accepted");
}

// The operator's rules (REGISTRY_RULES_FILE): the protected tags.
oci_rules s_rules;

int guard(const char *repo, const char *tag, char *why, size_t why_size, void *) {
  return oci_rules_protected(&s_rules, repo, tag, why, why_size);
}

// Reads the rules before a change; a file that is refused refuses every
// change (a protected tag must never move because its rule could not be
// read), naming the line at fault.
void rules_install() {
  const char *path = cgi_env("REGISTRY_RULES_FILE", "");
  if (path[0] == '\0') return;
  char err[OCI_RULES_ERROR_SIZE];
  if (oci_rules_load(path, &s_rules, err, sizeof err) != 0) {
    char message[OCI_RULES_ERROR_SIZE + 32];
    tn_snprintf(message, sizeof message, "rules file refused: %s", err);
    fprintf(stderr, "registry: %s: %s\n", path, message);
    oci_send_error(500, "STORAGE_ERROR", message);
  }
  reg_storage_set_tag_guard(guard, nullptr);
}

}  // namespace

int main() {
  const char *method = oci_begin();
  char name[REG_NAME_SIZE];
  char ref[OCI_REST_SIZE];
  oci_resource(kMarker, name, sizeof name, ref, sizeof ref);
  oci_access_require(name, OCI_ACCESS_REPO);
  if (ref[0] == '\0') oci_send_error(404, kManifestUnknown, kManifestUnknownText);
  const bool by_digest = oci_reference(ref) == 1;

  if (strcmp(method, "GET") == 0 || strcmp(method, "HEAD") == 0) {
    send_manifest(name, ref, strcmp(method, "GET") == 0);
  } else if (strcmp(method, "PUT") == 0) {
    rules_install();
    put_manifest(name, ref);
  } else if (strcmp(method, "DELETE") == 0) {
    rules_install();
    delete_manifest(name, ref, by_digest);
  } else {
    oci_send_error(405, "UNSUPPORTED", "Method not allowed for manifest endpoint");
  }
  return 0;
}
