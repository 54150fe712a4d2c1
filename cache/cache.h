/*
 * cache.h - the pull-through cache: upstream registries by path prefix,
 * and requests to them.
 *
 * The upstreams file (REGISTRY_UPSTREAMS_FILE) has one upstream a line:
 *   <prefix> <url> [<option>=<value> ...]
 * blank lines and lines starting with "#" aside. <prefix> is one component
 * of a repository name: /v2/<prefix>/<name>/... pulls <name> from <url>
 * ("https://host[:port]" or "http://host[:port]", no path). Options:
 *   username=, password=   credentials (Basic, or for the token service
 *                          the upstream's challenge names)
 *   ca=<file>              CA bundle (PEM) the upstream's certificate is
 *                          checked against instead of the system's
 *   library=1              a one-component name gets "library/" in front
 *   revalidate=<seconds>   age after which a cached tag is checked with
 *                          the upstream again (default 300, 0: each pull)
 *   timeout=<seconds>      how long the upstream may send nothing (or
 *                          take to connect) before the request fails as
 *                          timed out (default 30, 1 to 3600)
 *
 * Requests go through libcurl: TLS verified (the system's CA bundle, or
 * ca=), through the proxies of REGISTRY_HTTPS_PROXY, REGISTRY_HTTP_PROXY,
 * REGISTRY_ALL_PROXY and REGISTRY_NO_PROXY (run.sh sets them from
 * https_proxy, http_proxy, all_proxy and no_proxy). A 401 with a Bearer challenge is answered by
 * getting a token from its realm (with the credentials, or anonymously)
 * for the scope "repository:<name>:pull", kept in the store for the
 * requests that follow until 10 seconds before it expires (its expires_in,
 * else 60 seconds); one with a Basic challenge by sending the credentials.
 *
 * Results: 0 or -1 with the text in cache_error(). Not thread-safe.
 */
#ifndef CACHE_H
#define CACHE_H
#include <stddef.h>
#include <stdint.h>

#include "reg_storage.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CACHE_MAX_UPSTREAMS 32
#define CACHE_DEFAULT_REVALIDATE 300
#define CACHE_DEFAULT_TIMEOUT 30

typedef struct cache_upstream {
  char prefix[64];
  char url[512];
  char username[128];
  char password[256];
  char ca_file[1024];
  int library;
  int64_t revalidate; /* seconds */
  int64_t timeout;    /* seconds */
} cache_upstream;

/* The text of the last failure; "" when none. */
const char *cache_error(void);

/* Reads the upstreams of `text` (len bytes) into out[0..max), their number
 * into *count. -1 on the first bad line ("line N: ..."), a prefix given
 * twice, or more than `max` upstreams. */
int cache_upstreams_parse(const char *text, size_t len, cache_upstream *out, int max,
                          int *count);
/* cache_upstreams_parse on the file at `path` (at most 64 KiB). */
int cache_upstreams_load(const char *path, cache_upstream *out, int max, int *count);
/* The upstream whose prefix is the first component of the repository name
 * `name`, with the name the upstream knows it by (the rest, "library/"
 * added when the upstream says so) in `remote`; null when the name is under
 * no prefix or has nothing after it. */
const cache_upstream *cache_upstream_of(const cache_upstream *ups, int count, const char *name,
                                        char *remote, size_t remote_size);

/* The figures of the cached repositories: reg_storage_figures_below for
 * the prefixes of the upstreams file at `path` (all zero for a null or
 * empty path: no cache). -1 when the file cannot be read or the store
 * cannot be counted. */
int cache_figures(const char *path, reg_prefix_figures *out);

/* What an upstream answered. */
typedef struct cache_reply {
  long status;      /* HTTP status of the last reply (after the login) */
  int64_t length;   /* its Content-Length, -1 when none */
  char digest[136]; /* Docker-Content-Digest, "" when none */
  char type[128];   /* Content-Type, "" when none (or too long) */
} cache_reply;

/* Gets the body of a 200 reply piece by piece: 0 to go on, -1 to stop the
 * transfer. `reply` holds the head. */
typedef int (*cache_sink)(const void *data, size_t len, const cache_reply *reply, void *arg);

#define CACHE_TRANSPORT -1 /* no reply: unreachable, refused, cut, timed out */
#define CACHE_TIMEOUT -2   /* no reply in time */
#define CACHE_STOPPED -3   /* the sink stopped the transfer */
/* `method` ("GET" or "HEAD") of <url>/v2/<remote>/<kind>/<ref>; kind is
 * "manifests" or "blobs". 0 with *out filled when a reply came (of any
 * status: only a 200's body goes to `sink`, which may be null); otherwise
 * one of the codes above with the text in cache_error(). */
int cache_fetch(const cache_upstream *up, const char *method, const char *remote,
                const char *kind, const char *ref, cache_sink sink, void *arg, cache_reply *out);

#ifdef __cplusplus
}
#endif
#endif
