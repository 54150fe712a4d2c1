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
//           v2_referrers) and the 201 carries "OCI-Subject: <subject digest>"
//   DELETE  by tag: that tag only (202), the manifest stays reachable by
//           its digest; by digest: the manifest and every tag naming it
//           (202), refused with 400 UNSUPPORTED while an index stored in the
//           repository names it (delete the index first)
//
// A reference holding ":" is a digest reference, anything else a tag.
// The body of a PUT is read whole into memory, up to 4 MiB.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "access.h"
#include "oci_common.h"
#include "reg_storage.h"
#include "sha256.h"
#include "sha512.h"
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

constexpr char kOciManifestType[] = "application/vnd.oci.image.manifest.v1+json";
constexpr char kOciIndexType[] = "application/vnd.oci.image.index.v1+json";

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
  return type_is(type, kOciIndexType) ||
         type_is(type, "application/vnd.docker.distribution.manifest.list.v2+json");
}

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
  FILE *f = reg_manifest_open_any_located(name, ref, &size, type, digest, path, sizeof path);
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

// The digest of the body in the algorithm of `ref` when that is a sha512
// digest, else its sha256 digest (the canonical one, also of every tag).
void digest_of(const unsigned char *data, uint64_t len, const char *ref, char *out) {
  static const char hex[] = "0123456789abcdef";
  unsigned char sum[SHA512_DIGEST_SIZE];
  size_t n = 32;
  if (reg_digest_form_of(ref) == REG_DIGEST_SHA512) {
    sha512_ctx ctx;
    sha512_init(&ctx);
    sha512_update(&ctx, data, static_cast<size_t>(len));
    sha512_final(&ctx, sum);
    n = SHA512_DIGEST_SIZE;
    memcpy(out, "sha512:", 7);
  } else {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, data, static_cast<size_t>(len));
    sha256_final(&ctx, sum);
    memcpy(out, "sha256:", 7);
  }
  for (size_t i = 0; i < n; i++) {
    out[7 + 2 * i] = hex[sum[i] >> 4];
    out[8 + 2 * i] = hex[sum[i] & 15];
  }
  out[7 + 2 * n] = '\0';
}

// The media type a PUT stores, from the Content-Type `header` and the
// body's own "mediaType", which must agree: a body that names its type is
// stored under it, and a header that names another type (parameters aside)
// is refused; a body that names none takes the header's type; with neither,
// the type follows the document's shape (an index or an image manifest),
// and a body of neither shape is refused. Frees `body` before a refusal.
const char *agreed_type(const char *header, unsigned char *body, uint64_t len) {
  static char own[REG_TYPE_SIZE];
  reg_doc_kind kind = REG_DOC_UNKNOWN;
  if (reg_manifest_describe(body, len, own, &kind) != 0) {
    free(body);
    oci_send_error(400, "MANIFEST_INVALID", "manifest invalid");
  }
  const char *refusal = nullptr;
  if (own[0] != '\0') {
    if (!type_ok(own)) {
      refusal = "invalid media type";
    } else if (header[0] != '\0' && !type_is(header, own)) {
      refusal = "Content-Type does not match the manifest's mediaType";
    } else if (header[0] == '\0') {
      return own;
    }
  } else if (header[0] == '\0') {
    if (kind == REG_DOC_INDEX) return kOciIndexType;
    if (kind == REG_DOC_MANIFEST) return kOciManifestType;
    refusal = "manifest media type unknown: no Content-Type and no mediaType";
  }
  if (refusal != nullptr) {
    free(body);
    oci_send_error(400, "MANIFEST_INVALID", refusal);
  }
  return header;
}

void put_manifest(const char *name, const char *ref, bool by_digest) {
  const char *type = cgi_env("CONTENT_TYPE", "");
  if (!type_ok(type)) oci_send_error(400, "MANIFEST_INVALID", "invalid media type");
  uint64_t len = 0;
  unsigned char *body = read_body(&len);

  char computed[REG_ANY_DIGEST_SIZE];
  digest_of(body, len, ref, computed);
  if (by_digest && strcmp(ref, computed) != 0) {
    free(body);
    oci_send_error(400, "DIGEST_INVALID", "manifest digest does not match the reference");
  }

  type = agreed_type(type, body, len);

  char missing[REG_ANY_DIGEST_SIZE];
  char message[224];
  const bool index = is_index_type(type);
  int rc = index ? reg_index_check_manifests_any(name, body, len, missing)
                 : reg_manifest_link_blobs(name, body, len, missing);
  if (rc < 0) {
    free(body);
    oci_send_error(400, "MANIFEST_INVALID", "manifest invalid");
  }
  if (rc > 0) {
    free(body);
    tn_snprintf(message, sizeof message, "%s unknown to registry: %s",
                index ? "manifest" : "blob", missing);
    oci_send_error(400, "MANIFEST_BLOB_UNKNOWN", message);
  }
  char digest[REG_ANY_DIGEST_SIZE];
  rc = index ? reg_index_put_any(name, ref, body, len, type, digest)
             : reg_manifest_put_any(name, ref, body, len, type, digest);
  free(body);
  if (rc != 0) oci_send_storage_error(&kStoreFailed);
  // A body with a subject is recorded as its referrer (the subject need not
  // be stored), and the reply names the subject. A manifest a concurrent
  // delete took meanwhile was stored all the same and needs no record.
  // Manifest and subject may each be named by either algorithm.
  char subject[REG_ANY_DIGEST_SIZE];
  const int refers = reg_referrer_add_any(name, digest, subject);
  if (refers < 0 && reg_storage_last_error_class() != REG_ERROR_NOT_FOUND)
    oci_send_storage_error(&kStoreFailed);

  char line[kLineSize];
  oci_head(201, "Created");
  tn_snprintf(line, sizeof line, "Location: /v2/%s/manifests/%s", name, digest);
  cgi_header_extra(line);
  tn_snprintf(line, sizeof line, "Docker-Content-Digest: %s", digest);
  cgi_header_extra(line);
  if (refers == 1) {
    tn_snprintf(line, sizeof line, "OCI-Subject: %s", subject);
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
  oci_reply_empty(202, "Accepted");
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
    put_manifest(name, ref, by_digest);
  } else if (strcmp(method, "DELETE") == 0) {
    delete_manifest(name, ref, by_digest);
  } else {
    oci_send_error(405, "UNSUPPORTED", "Method not allowed for manifest endpoint");
  }
  return 0;
}
