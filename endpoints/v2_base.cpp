// v2_base - the API version check, one CGI process per request.
//
// Serves GET (and HEAD) /v2/ with 200 and the body {}: every client asks this
// first to learn that the server speaks the registry API. The web server
// also sends here every /v2 path no other program serves; those are answered
// 404 UNSUPPORTED: no resource of the API is behind them. The code must not
// claim a missing repository, since clients branch on it (one that reads
// NAME_UNKNOWN concludes the repository is absent).
#include <string.h>

#include "access.h"
#include "oci_common.h"
#include "tn_cgi.h"

int main() {
  const char *method = cgi_method();
  const char *path = cgi_path_info();
  // A refused permissions file refuses every request, this one too.
  oci_access_require_usable();
  while (*path == '/') path++;
  if (strcmp(path, "v2") != 0 && strcmp(path, "v2/") != 0)
    oci_send_error(404, "UNSUPPORTED", "no such resource in the registry API");
  if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0)
    oci_send_error(405, "UNSUPPORTED", "Method not allowed for the version check");
  // With tokens, the answer that tells a client where to get one.
  oci_access_require_login();
  oci_send_json(200, "{}");
  return 0;
}
