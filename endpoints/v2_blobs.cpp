// v2_blobs - stored blobs, one CGI process per request.
//
// Serves /v2/<name>/blobs/<digest>, a sha256 or a sha512 digest:
//   GET     the blob's bytes (200), or one range of them (206) when the
//           request carries "Range: bytes=a-b", "bytes=a-" or "bytes=-n"
//   HEAD    the same head, no body
//   DELETE  remove the repository's link to the blob (202)
//
// A repository sees only the blobs it links (pushed or mounted into it, or
// named by a manifest put there): any other digest is 404 BLOB_UNKNOWN, even
// when another repository holds it. A GET or HEAD records the use by
// touching the link. A delete removes this repository's link only; the file
// stays for the repositories that still link it, and the collector removes
// it once none does. The file is sent in 64 KiB pieces, so a blob of any
// size costs constant memory; behind a web server that sends files itself
// (REGISTRY_X_SENDFILE) a whole GET names the stored file instead, and the
// server sends it; a range is written by the program, or cut by the server
// where it can (REGISTRY_SERVER_RANGES).
#include <stdio.h>
#include <string.h>

#include "access.h"
#include "oci_common.h"
#include "reg_storage.h"
#include "tn_cgi.h"

namespace {

constexpr char kMarker[] = "/blobs/";
constexpr char kBlobUnknown[] = "BLOB_UNKNOWN";
constexpr char kBlobUnknownText[] = "blob unknown to registry";
constexpr oci_storage_replies kFailed = {404, kBlobUnknown, kBlobUnknownText, "DIGEST_INVALID",
                                         "invalid digest", "cannot read stored blob"};
constexpr oci_storage_replies kDeleteFailed = {404, kBlobUnknown, kBlobUnknownText,
                                               "DIGEST_INVALID", "invalid digest",
                                               "failed to delete blob"};

void send_blob(const char *name, const char *digest, bool with_body) {
  const int linked = reg_repo_blob_touch(name, digest);
  if (linked < 0) oci_send_storage_error(&kFailed);
  if (linked == 0) oci_send_error(404, kBlobUnknown, kBlobUnknownText);
  // The length of the file as opened: a blob is never rewritten, so it is
  // the length of what will be read.
  int64_t length = 0;
  char path[REG_PATH_SIZE];
  FILE *f = reg_blob_open(digest, &length, path, sizeof path);
  if (f == nullptr) oci_send_storage_error(&kFailed);
  oci_send_blob(f, path, static_cast<uint64_t>(length), digest, with_body);
}

void delete_blob(const char *name, const char *digest) {
  // A blob the repository does not link, also one another delete unlinked
  // first, is not found.
  if (reg_repo_blob_unlink(name, digest) != 0) oci_send_storage_error(&kDeleteFailed);
  oci_reply_empty(202, "Accepted");
}

}  // namespace

int main() {
  const char *method = oci_begin();
  char name[REG_NAME_SIZE];
  char digest[OCI_REST_SIZE];
  oci_resource(kMarker, name, sizeof name, digest, sizeof digest);
  // A delete removes this repository's link only: the repository's own
  // delete permission suffices.
  oci_access_require(name, OCI_ACCESS_REPO);
  oci_require_digest(digest);

  if (strcmp(method, "GET") == 0 || strcmp(method, "HEAD") == 0) {
    send_blob(name, digest, strcmp(method, "GET") == 0);
  } else if (strcmp(method, "DELETE") == 0) {
    delete_blob(name, digest);
  } else {
    oci_send_error(405, "UNSUPPORTED", "Method not allowed for blob endpoint");
  }
  return 0;
}
