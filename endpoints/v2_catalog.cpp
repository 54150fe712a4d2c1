// v2_catalog - the repository catalog, one CGI process per request.
//
// Serves GET /v2/_catalog[?n=N&last=R]: {"repositories":[...]} with every
// repository by its full name (team/app) sorted by byte value, at most N of
// them (absent: 1000; above 1000: 1000), after repository R when given. When
// more follow, a
//   Link: </v2/_catalog?n=N&last=<last name sent>>; rel="next"
// header points at the next page.
#include <string.h>

#include "access.h"
#include "oci_common.h"
#include "reg_storage.h"
#include "tn_cgi.h"

int main() {
  const char *method = oci_begin();
  if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0)
    oci_send_error(405, "UNSUPPORTED", "Method not allowed for catalog endpoint");

  int n = 0;
  if (oci_page_size("n", &n) != 0) oci_send_error(400, "UNSUPPORTED", "invalid page size n");
  char next[REG_NEXT_SIZE];
  const char *doc = oci_access_catalog_page(n, cgi_query("last"), next, sizeof next);
  if (doc == nullptr) {
    static const oci_storage_replies kFailed = {404, "NAME_UNKNOWN", "repository name not known",
                                                "UNSUPPORTED", "invalid page size n",
                                                "cannot list repositories"};
    oci_send_storage_error(&kFailed);
  }

  oci_send_page("/v2/_catalog", n, next, doc, strcmp(method, "GET") == 0);
  return 0;
}
