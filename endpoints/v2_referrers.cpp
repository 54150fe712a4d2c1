// v2_referrers - the manifests that refer to a manifest, one CGI process
// per request.
//
// Serves GET (and HEAD) /v2/<name>/referrers/<digest>[?artifactType=T&n=N&last=D]:
// 200 with an OCI image index whose "manifests" holds one descriptor per
// manifest stored in the repository whose "subject" is <digest> (mediaType,
// digest, size, and artifactType and annotations when it has them), in the
// order of their digests. The subject itself need not be stored, and a
// repository that does not exist, or a subject nothing refers to, gives the
// same empty list: clients read a 404 here as "no referrers API".
// With artifactType=T only descriptors of that artifact type are listed and
// the reply says so with "OCI-Filters-Applied: artifactType". At most N
// descriptors a page (absent: 1000; above 1000: 1000); when more follow, a
//   Link: </v2/<name>/referrers/<digest>?n=N&last=<last digest sent>[&artifactType=T]>; rel="next"
// header points at the next page. The subject and the referrers listed may be
// named by sha256 or sha512 digests. A malformed digest, or one of another
// algorithm, is 400 DIGEST_INVALID.
#include <stdio.h>
#include <string.h>

#include "access.h"
#include "oci_common.h"
#include "reg_storage.h"
#include "tn_cgi.h"

namespace {

constexpr char kIndexType[] = "application/vnd.oci.image.index.v1+json";
// The decoded artifactType query value is at most 511 bytes, 1533 encoded.
constexpr size_t kLinkSize = 2560;

bool unreserved(unsigned char c) {
  return reg_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// `s` percent-encoded for a query value into out (cap at least 3 * strlen + 1).
void query_encode(const char *s, char *out, size_t cap) {
  static const char hex[] = "0123456789ABCDEF";
  size_t n = 0;
  for (; *s != '\0' && n + 4 <= cap; s++) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (unreserved(c)) {
      out[n++] = static_cast<char>(c);
    } else {
      out[n++] = '%';
      out[n++] = hex[c >> 4];
      out[n++] = hex[c & 15];
    }
  }
  out[n] = '\0';
}

}  // namespace

int main() {
  const char *method = oci_begin();
  char name[REG_NAME_SIZE];
  char subject[OCI_REST_SIZE];
  oci_resource("/referrers/", name, sizeof name, subject, sizeof subject);
  oci_access_require(name, OCI_ACCESS_REPO);
  if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0)
    oci_send_error(405, "UNSUPPORTED", "Method not allowed for referrers endpoint");
  oci_require_digest(subject);

  int n = 0;
  if (oci_page_size("n", &n) != 0) oci_send_error(400, "UNSUPPORTED", "invalid page size n");
  static const oci_storage_replies kFailed = {404, "NAME_UNKNOWN",
                                              "repository name not known to registry",
                                              "DIGEST_INVALID", "invalid digest",
                                              "cannot list referrers"};
  // cgi_query's results rotate through 8 buffers: both stay valid here.
  const char *filter = cgi_query("artifactType");
  char next[REG_NEXT_SIZE];
  const char *doc =
      reg_referrers_page_json(name, subject, filter, n, cgi_query("last"), next, sizeof next);
  if (doc == nullptr) oci_send_storage_error(&kFailed);

  oci_head(200, "OK");
  cgi_header_ct(kIndexType);
  if (filter[0] != '\0') cgi_header_extra("OCI-Filters-Applied: artifactType");
  if (next[0] != '\0') {
    char encoded[3 * 512 + 1];
    char link[kLinkSize];
    if (filter[0] != '\0') {
      char part[sizeof encoded + 16];
      query_encode(filter, encoded, sizeof encoded);
      tn_snprintf(part, sizeof part, "&artifactType=%s", encoded);
      tn_snprintf(link, sizeof link, "Link: </v2/%s/referrers/%s?n=%d&last=%s%s>; rel=\"next\"",
                  name, subject, n, next, part);
    } else {
      tn_snprintf(link, sizeof link, "Link: </v2/%s/referrers/%s?n=%d&last=%s>; rel=\"next\"",
                  name, subject, n, next);
    }
    cgi_header_extra(link);
  }
  cgi_headers_end();
  if (strcmp(method, "GET") == 0) {
    fputs(doc, stdout);
    fputc('\n', stdout);
    fflush(stdout);
  }
  return 0;
}
