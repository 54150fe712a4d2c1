// v2_error - the reply body of errors the web server answers itself.
//
// The web server runs this program (its error handler) when it refuses a
// request before any endpoint program sees it: 401 when a request needs a
// user and brings none or a wrong password, 404 for paths no route serves,
// 411, 413 and 400 for requests it cannot take. The status comes in
// REDIRECT_STATUS and is kept; the server keeps its own header lines, such
// as the WWW-Authenticate challenge of a 401, and this program gives the
// reply the registry's API version line and JSON error body, so that a
// client reads every refusal the same way.
#include <stdint.h>

#include "oci_common.h"
#include "tn_cgi.h"

int main() {
  const char *text = cgi_env("REDIRECT_STATUS", "");
  uint64_t value = 0;
  long status = 500;
  if (tn_read_decimal(&text, &value) == 1 && *text == '\0' && value >= 400 && value <= 599)
    status = static_cast<long>(value);
  switch (status) {
    case 401:
      oci_send_error(401, "UNAUTHORIZED", "authentication required");
    case 403:
      oci_send_error(403, "DENIED", "requested access to the resource is denied");
    case 404:
      // A path no route serves (or a stored file gone before the server
      // opened it): never a code that claims a missing repository, as
      // v2_base answers for /v2 paths outside the API.
      oci_send_error(404, "UNSUPPORTED", "no such resource in the registry API");
    case 405:
      oci_send_error(405, "UNSUPPORTED", "method not allowed");
    case 413:
      oci_send_error(413, "SIZE_INVALID", "request body larger than this route takes");
    default:
      break;
  }
  if (status < 500) oci_send_error(static_cast<int>(status), "UNSUPPORTED", "request refused by the web server");
  oci_send_error(static_cast<int>(status), "UNKNOWN", "the web server could not serve the request");
}
