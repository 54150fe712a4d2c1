// v2_stats - storage statistics, one CGI process per request.
//
// Serves GET /v2/_stats: the exact counts of repositories (at any depth),
// tags, manifests, blobs and upload sessions, the bytes of blobs and
// sessions and the age of the oldest session, as one JSON document.
#include <string.h>

#include "access.h"
#include "oci_common.h"
#include "reg_storage.h"
#include "tn_cgi.h"

int main() {
  const char *method = oci_begin();
  oci_access_require_usable();
  if (strcmp(method, "GET") != 0)
    oci_send_error(405, "UNSUPPORTED", "Method not allowed for statistics endpoint");
  oci_access_require_figures();
  const char *doc = reg_storage_figures_json();
  if (doc == nullptr) {
    static const oci_storage_replies kFailed = {404, "NAME_UNKNOWN", "repository name not known",
                                                "UNSUPPORTED", "invalid request",
                                                "cannot read statistics"};
    oci_send_storage_error(&kFailed);
  }
  oci_send_json(200, doc);
  return 0;
}
