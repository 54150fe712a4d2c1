// v2_stats - storage statistics, one CGI process per request.
//
// Serves GET /v2/_stats: the exact counts of repositories (at any depth),
// tags, manifests, blobs and upload sessions, the bytes of blobs and
// sessions and the age of the oldest session, as one JSON document; and,
// under "cache", the repositories below the pull-through cache's prefixes,
// their manifests and the blobs they link with those blobs' bytes.
#include <stdio.h>
#include <string.h>

#include "access.h"
#include "cache.h"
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
  // The document is in the store's shared buffer: copied before the cache
  // is counted.
  static char store[1024];
  tn_strlcpy(store, doc, sizeof store);
  doc = store;
  reg_prefix_figures cache;
  if (cache_figures(cgi_env("REGISTRY_UPSTREAMS_FILE", ""), &cache) != 0) {
    fprintf(stderr, "registry: stats: the cache's figures: %s\n", cache_error());
    oci_send_error(500, "UNKNOWN", "cannot read statistics");
  }
  // The store's document with the cache's figures put before its end.
  static char out[2048];
  const size_t len = strlen(doc);
  if (len == 0 || len + 1 >= sizeof store || doc[len - 1] != '}')
    oci_send_error(500, "UNKNOWN", "cannot read statistics");
  tn_snprintf(out, sizeof out,
              "%.*s,\"cache\":{\"repositories\":%lld,\"manifests\":%lld,\"blobs\":%lld,"
              "\"blob_bytes\":%lld}}",
              static_cast<int>(len - 1), doc, static_cast<long long>(cache.repositories),
              static_cast<long long>(cache.manifests), static_cast<long long>(cache.blobs),
              static_cast<long long>(cache.blob_bytes));
  oci_send_json(200, out);
  return 0;
}
