// health - the liveness check of a load balancer or monitor, one CGI process
// per request.
//
// Serves GET (and HEAD) /health with 200 and the body {"status":"ok"} when
// the storage root can be opened, 503 when it cannot, and 500 DENIED when
// the permissions file is refused (the host then refuses every request, so
// it is not healthy). Needs no login (the
// server's configuration leaves the route open) and walks nothing: its cost
// is a process start and the store's start-up, whatever the store's size.
#include <string.h>

#include "access.h"
#include "oci_common.h"
#include "tn_cgi.h"

int main() {
  const char *method = cgi_method();
  if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0)
    oci_send_error(405, "UNSUPPORTED", "Method not allowed for the health check");
  oci_access_require_usable();
  if (oci_init_storage() != 0) {
    oci_log_storage_failure(503);
    oci_send_error(503, "UNAVAILABLE", "storage not available");
  }
  oci_send_json(200, "{\"status\":\"ok\"}");
  return 0;
}
