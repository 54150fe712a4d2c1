// Requests to an upstream registry through libcurl, with its login: a
// Bearer token from the realm its challenge names, or Basic credentials.
// A token is kept in the store (reg_upstream_token_save) for the requests
// that follow, until shortly before it expires.
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <yyjson.h>

#include "cache.h"
#include "cache_internal.h"
#include "platform.h"
#include "reg_storage.h"
#include "sha256.h"

namespace {

constexpr char kAccept[] =
    "Accept: application/vnd.oci.image.index.v1+json, "
    "application/vnd.docker.distribution.manifest.list.v2+json, "
    "application/vnd.oci.image.manifest.v1+json, "
    "application/vnd.docker.distribution.manifest.v2+json";
constexpr size_t kTokenMax = 16384;
constexpr int64_t kTokenMarginS = 10;      // a kept token is used until this long before it ends
constexpr int64_t kDefaultTokenLifeS = 60;  // a token without expires_in lasts this long

// The Authorization header that worked last (this process serves one
// request: one repository, one upstream).
char s_auth[kTokenMax + 32];
char s_challenge[2048];

struct transfer {
  cache_reply *reply;
  cache_sink sink;
  void *arg;
  bool stopped;
  // A small body kept whole (the token service's reply).
  char *keep;
  size_t keep_len, keep_cap;
};

// Copies a header's value (after "name:", blanks trimmed) into out.
bool header_value(const char *line, size_t len, const char *name, char *out, size_t size) {
  const size_t nlen = strlen(name);
  if (len <= nlen || strncasecmp(line, name, nlen) != 0 || line[nlen] != ':') return false;
  const char *v = line + nlen + 1;
  const char *end = line + len;
  while (v < end && (*v == ' ' || *v == '\t')) v++;
  while (end > v && (end[-1] == '\r' || end[-1] == '\n' || end[-1] == ' ')) end--;
  const size_t vlen = static_cast<size_t>(end - v);
  if (vlen >= size) {
    out[0] = '\0';
    return true;
  }
  memcpy(out, v, vlen);
  out[vlen] = '\0';
  return true;
}

size_t on_header(char *data, size_t size, size_t n, void *arg) {
  transfer *t = static_cast<transfer *>(arg);
  const size_t len = size * n;
  char value[2048];
  if (len > 5 && strncmp(data, "HTTP/", 5) == 0) {
    // A new reply (after a redirect or an interim one): forget the last.
    t->reply->length = -1;
    t->reply->digest[0] = '\0';
    t->reply->type[0] = '\0';
    const char *sp = static_cast<const char *>(memchr(data, ' ', len));
    t->reply->status = sp != nullptr ? strtol(sp + 1, nullptr, 10) : 0;
  } else if (header_value(data, len, "Content-Length", value, sizeof value)) {
    char *end = nullptr;
    const long long v = strtoll(value, &end, 10);
    t->reply->length = end != value && *end == '\0' && v >= 0 ? v : -1;
  } else if (header_value(data, len, "Docker-Content-Digest", value, sizeof value)) {
    snprintf(t->reply->digest, sizeof t->reply->digest, "%s",
             strlen(value) < sizeof t->reply->digest ? value : "");
  } else if (header_value(data, len, "Content-Type", value, sizeof value)) {
    snprintf(t->reply->type, sizeof t->reply->type, "%s",
             strlen(value) < sizeof t->reply->type ? value : "");
  } else if (header_value(data, len, "WWW-Authenticate", value, sizeof value)) {
    snprintf(s_challenge, sizeof s_challenge, "%s", value);
  }
  return len;
}

size_t on_body(char *data, size_t size, size_t n, void *arg) {
  transfer *t = static_cast<transfer *>(arg);
  const size_t len = size * n;
  if (t->reply->status != 200) return len;  // an error's body: dropped
  if (t->keep != nullptr) {
    if (t->keep_len + len >= t->keep_cap) return 0;
    memcpy(t->keep + t->keep_len, data, len);
    t->keep_len += len;
    t->keep[t->keep_len] = '\0';
    return len;
  }
  if (t->sink != nullptr && t->sink(data, len, t->reply, t->arg) != 0) {
    t->stopped = true;
    return 0;
  }
  return len;
}

// The proxies of the server's environment (https_proxy, http_proxy,
// all_proxy, no_proxy), which run.sh hands the program under names of its
// own: lighttpd passes no http_proxy to a program, and libcurl reads none
// in one (a request header could have set it).
void use_proxies(CURL *c, const char *url) {
  const char *proxy = getenv(strncmp(url, "https:", 6) == 0 ? "REGISTRY_HTTPS_PROXY"
                                                             : "REGISTRY_HTTP_PROXY");
  if (proxy == nullptr || proxy[0] == '\0') proxy = getenv("REGISTRY_ALL_PROXY");
  // "" turns off the proxies of the environment libcurl would read itself.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy != nullptr ? proxy : "");
  const char *no = getenv("REGISTRY_NO_PROXY");
  if (no != nullptr && no[0] != '\0') curl_easy_setopt(c, CURLOPT_NOPROXY, no);
}

// One request; the transfer's outcome code (see cache.h).
int perform(const cache_upstream *up, const char *method, const char *url, const char *accept,
            const char *auth, bool basic, transfer *t) {
  CURL *c = curl_easy_init();
  if (c == nullptr) {
    cache_set_error("cannot start an HTTP client");
    return CACHE_TRANSPORT;
  }
  struct curl_slist *headers = nullptr;
  if (accept != nullptr) headers = curl_slist_append(headers, accept);
  if (auth != nullptr && auth[0] != '\0') headers = curl_slist_append(headers, auth);
  t->reply->status = 0;
  t->reply->length = -1;
  t->stopped = false;
  s_challenge[0] = '\0';
  curl_easy_setopt(c, CURLOPT_URL, url);
  use_proxies(c, url);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Nothing from the upstream for this long: it is gone.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(up->timeout));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(up->timeout));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "registry-cache/1.0");
  if (up->ca_file[0] != '\0') curl_easy_setopt(c, CURLOPT_CAINFO, up->ca_file);
  if (strcmp(method, "HEAD") == 0) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (basic && up->username[0] != '\0') {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, up->username);
    curl_easy_setopt(c, CURLOPT_PASSWORD, up->password);
  }
  if (headers != nullptr) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, t);
  const CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc == CURLE_OK) return 0;
  if (t->stopped) return CACHE_STOPPED;
  cache_set_error("%s: %s", up->url, curl_easy_strerror(rc));
  return rc == CURLE_OPERATION_TIMEDOUT ? CACHE_TIMEOUT : CACHE_TRANSPORT;
}

// The value of `key` in a challenge's list of key="value" pairs.
bool challenge_param(const char *challenge, const char *key, char *out, size_t size) {
  const size_t klen = strlen(key);
  const char *p = challenge;
  while ((p = strstr(p, key)) != nullptr) {
    const bool start = p == challenge || p[-1] == ' ' || p[-1] == ',';
    if (start && p[klen] == '=' && p[klen + 1] == '"') {
      const char *v = p + klen + 2;
      const char *q = strchr(v, '"');
      if (q == nullptr || static_cast<size_t>(q - v) >= size) return false;
      memcpy(out, v, static_cast<size_t>(q - v));
      out[q - v] = '\0';
      return true;
    }
    p += klen;
  }
  return false;
}

// The key a token is kept under: the upstream, its login and the scope.
void token_key(const cache_upstream *up, const char *remote, char *out) {
  char scope[600];
  snprintf(scope, sizeof scope, "repository:%s:pull", remote);
  sha256_ctx c;
  sha256_init(&c);
  const char *parts[] = {up->url, "\n", up->username, "\n", scope};
  for (const char *p : parts) sha256_update(&c, p, strlen(p));
  uint8_t sum[32];
  sha256_final(&c, sum);
  static const char hex[] = "0123456789abcdef";
  memcpy(out, "sha256:", 7);
  for (int i = 0; i < 32; i++) {
    out[7 + 2 * i] = hex[sum[i] >> 4];
    out[8 + 2 * i] = hex[sum[i] & 15];
  }
  out[71] = '\0';
}

// Gets a token from the realm of a Bearer challenge for pulls of `remote`
// and makes it the Authorization header. 0 or a failure code.
int get_token(const cache_upstream *up, const char *challenge, const char *remote) {
  char realm[1024], service[256] = "", scope[600];
  if (!challenge_param(challenge, "realm", realm, sizeof realm) ||
      (strncmp(realm, "https://", 8) != 0 && strncmp(realm, "http://", 7) != 0)) {
    cache_set_error("%s: a Bearer challenge without a usable realm", up->url);
    return CACHE_TRANSPORT;
  }
  challenge_param(challenge, "service", service, sizeof service);
  snprintf(scope, sizeof scope, "repository:%s:pull", remote);
  CURL *c = curl_easy_init();
  char *svc = c != nullptr ? curl_easy_escape(c, service, 0) : nullptr;
  char *scp = c != nullptr ? curl_easy_escape(c, scope, 0) : nullptr;
  char url[2048];
  snprintf(url, sizeof url, "%s%sservice=%s&scope=%s", realm, strchr(realm, '?') ? "&" : "?",
           svc ? svc : "", scp ? scp : "");
  curl_free(svc);
  curl_free(scp);
  if (c != nullptr) curl_easy_cleanup(c);
  static char body[kTokenMax * 2];
  cache_reply reply;
  transfer t = {&reply, nullptr, nullptr, false, body, 0, sizeof body};
  body[0] = '\0';
  const int rc = perform(up, "GET", url, nullptr, nullptr, true, &t);
  if (rc != 0) return rc;
  if (reply.status != 200) {
    cache_set_error("%s: the token service answered %ld", up->url,
             reply.status);
    return CACHE_TRANSPORT;
  }
  yyjson_doc *doc = yyjson_read(body, t.keep_len, 0);
  yyjson_val *root = yyjson_doc_get_root(doc);
  const char *token = yyjson_get_str(yyjson_obj_get(root, "token"));
  if (token == nullptr) token = yyjson_get_str(yyjson_obj_get(root, "access_token"));
  const bool ok = token != nullptr && strlen(token) < kTokenMax;
  if (ok) {
    snprintf(s_auth, sizeof s_auth, "Authorization: Bearer %s", token);
    yyjson_val *life = yyjson_obj_get(root, "expires_in");
    const int64_t seconds = yyjson_is_int(life) && yyjson_get_sint(life) > 0
                                ? yyjson_get_sint(life)
                                : kDefaultTokenLifeS;
    char key[REG_DIGEST_SIZE];
    token_key(up, remote, key);
    // Kept for the next requests; one that cannot be kept is got again then.
    if (reg_upstream_token_save(key, plat_time() + seconds, token) != 0)
      fprintf(stderr, "registry: cache: %s\n", reg_storage_last_error());
  }
  yyjson_doc_free(doc);
  if (!ok) {
    cache_set_error("%s: the token service gave no token", up->url);
    return CACHE_TRANSPORT;
  }
  return 0;
}

}  // namespace

extern "C" {

int cache_fetch(const cache_upstream *up, const char *method, const char *remote,
                const char *kind, const char *ref, cache_sink sink, void *arg, cache_reply *out) {
  static bool started = false;
  if (!started) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    started = true;
  }
  memset(out, 0, sizeof *out);
  char url[2048];
  snprintf(url, sizeof url, "%s/v2/%s/%s/%s", up->url, remote, kind, ref);
  const char *accept = strcmp(kind, "manifests") == 0 ? kAccept : nullptr;
  transfer t = {out, sink, arg, false, nullptr, 0, 0};
  if (s_auth[0] == '\0') {
    char key[REG_DIGEST_SIZE];
    static char token[kTokenMax];
    token_key(up, remote, key);
    if (reg_upstream_token_load(key, plat_time() + kTokenMarginS, token, sizeof token) == 1)
      snprintf(s_auth, sizeof s_auth, "Authorization: Bearer %s", token);
  }
  bool basic = false;
  for (int attempt = 0; attempt < 2; attempt++) {
    const int rc = perform(up, method, url, accept, basic ? nullptr : s_auth, basic, &t);
    if (rc != 0 || out->status != 401 || attempt == 1) return rc;
    if (strncasecmp(s_challenge, "Bearer ", 7) == 0) {
      const int got = get_token(up, s_challenge, remote);
      if (got != 0) return got;
    } else if (strncasecmp(s_challenge, "Basic", 5) == 0 && up->username[0] != '\0') {
      basic = true;
    } else {
      return 0;  // the 401 stands
    }
  }
  return 0;
}

}  // extern "C"
