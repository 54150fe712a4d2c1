// token - the token service of REGISTRY_AUTH=token, one CGI process per
// request.
//
// GET /token?service=<service>&scope=<scope>[&scope=...] answers 200 with
//   {"token":"<jwt>","access_token":"<jwt>","expires_in":<ttl>,
//    "issued_at":"<UTC time, RFC 3339>"}
// The web server checks Basic credentials when the request brings some
// (a wrong password is its 401) and hands the user over in REMOTE_USER; a
// request without credentials gets an anonymous token. A scope is
// "repository:<name>:<actions>" (actions pull, push, delete or "*",
// separated by commas) or "registry:catalog:*"; one parameter may hold
// several separated by spaces. The token grants of each repository exactly
// the actions asked for that the permissions rules (access.h) give the user
// there, and nothing for a scope it cannot read; the catalog scope is
// granted as asked (the catalog shows only what the user may pull).
//
// Settings: REGISTRY_AUTH must be "token" (else 404, as without this
// route); REGISTRY_TOKEN_KEY the PEM private key; REGISTRY_TOKEN_TTL the
// seconds a token lasts (300); REGISTRY_TOKEN_SERVICE the service name a
// request may name ("registry"). Other methods are 404: clients that try a
// form POST first then ask with GET.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "access.h"
#include "oci_common.h"
#include "platform.h"
#include "reg_storage.h"
#include "tn_cgi.h"
#include "token.h"

namespace {

constexpr int64_t kDefaultTtl = 300;
constexpr size_t kScopeSize = 1024;

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes `len` bytes of a query value ("+" a space, %XX a byte) into out;
// false when it does not fit or holds a NUL.
bool decode(const char *in, size_t len, char *out, size_t out_size) {
  size_t o = 0;
  for (size_t i = 0; i < len; i++) {
    char c = in[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%' && i + 2 < len && hexval(in[i + 1]) >= 0 && hexval(in[i + 2]) >= 0) {
      c = static_cast<char>(hexval(in[i + 1]) * 16 + hexval(in[i + 2]));
      i += 2;
    }
    if (c == '\0' || o + 1 >= out_size) return false;
    out[o++] = c;
  }
  out[o] = '\0';
  return true;
}

// Adds `actions` on (type, name) to the claims, joining an entry already
// there; entries past the limit are dropped.
void grant(oci_token_claims *c, const char *type, const char *name, int actions) {
  if (actions == 0) return;
  for (int i = 0; i < c->access_count; i++) {
    oci_token_access &a = c->access[i];
    if (strcmp(a.type, type) == 0 && strcmp(a.name, name) == 0) {
      a.actions |= actions;
      return;
    }
  }
  if (c->access_count == OCI_TOKEN_MAX_ACCESS) return;
  oci_token_access &a = c->access[c->access_count++];
  tn_strlcpy(a.type, type, sizeof a.type);
  tn_strlcpy(a.name, name, sizeof a.name);
  a.actions = actions;
}

// One scope "type:name:actions": what of it the user gets goes into c.
void grant_scope(oci_token_claims *c, const char *scope) {
  const char *first = strchr(scope, ':');
  const char *last = strrchr(scope, ':');
  if (first == nullptr || last == first) return;
  char type[16], name[REG_NAME_SIZE];
  size_t tlen = static_cast<size_t>(first - scope);
  size_t nlen = static_cast<size_t>(last - first - 1);
  if (tlen >= sizeof type || nlen >= sizeof name) return;
  memcpy(type, scope, tlen);
  type[tlen] = '\0';
  memcpy(name, first + 1, nlen);
  name[nlen] = '\0';
  int asked = oci_token_actions(last + 1, strlen(last + 1));
  if (strcmp(type, "registry") == 0 && strcmp(name, "catalog") == 0) {
    grant(c, type, name, asked);
  } else if (strcmp(type, "repository") == 0 && oci_valid_repo_name(name)) {
    int given = 0;
    for (int action = OCI_ACCESS_PULL; action <= OCI_ACCESS_DELETE; action++)
      if ((asked & (1 << action)) && oci_access_may(name, action)) given |= 1 << action;
    grant(c, type, name, given);
  }
}

// Every scope parameter of the query string, each split at spaces.
void grant_query(oci_token_claims *c) {
  const char *qs = cgi_env("QUERY_STRING", "");
  while (*qs != '\0') {
    const char *amp = strchr(qs, '&');
    size_t len = amp != nullptr ? static_cast<size_t>(amp - qs) : strlen(qs);
    char value[kScopeSize];
    if (len > 6 && strncmp(qs, "scope=", 6) == 0 && decode(qs + 6, len - 6, value, sizeof value)) {
      char *save = value;
      while (*save != '\0') {
        char *end = strchr(save, ' ');
        if (end != nullptr) *end = '\0';
        if (*save != '\0') grant_scope(c, save);
        if (end == nullptr) break;
        save = end + 1;
      }
    }
    qs += len;
    if (*qs == '&') qs++;
  }
}

// Seconds since 1970 as "YYYY-MM-DDTHH:MM:SSZ" (civil date from days).
void utc_text(int64_t t, char *out, size_t size) {
  int64_t days = t / 86400, secs = t % 86400;
  int64_t z = days + 719468;
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  tn_snprintf(out, size, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
              static_cast<long long>(m), static_cast<long long>(d),
              static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
              static_cast<long long>(secs % 60));
}

int64_t ttl_setting() {
  const char *text = cgi_env("REGISTRY_TOKEN_TTL", "");
  uint64_t v = 0;
  if (tn_read_decimal(&text, &v) == 1 && *text == '\0' && v >= 1 && v <= 86400)
    return static_cast<int64_t>(v);
  return kDefaultTtl;
}

}  // namespace

int main() {
  oci_access_use_login();
  const char *method = cgi_method();
  if (strcmp(cgi_env("REGISTRY_AUTH", ""), "token") != 0)
    oci_send_error(404, "NAME_UNKNOWN", "repository name not known");
  if (strcmp(method, "GET") != 0)
    oci_send_error(404, "UNSUPPORTED", "tokens are given for GET with Basic credentials");
  const char *service = cgi_query("service");
  if (service[0] != '\0' && strcmp(service, oci_access_token_service()) != 0)
    oci_send_error(400, "UNSUPPORTED", "no such service");

  static oci_token_claims claims;
  memset(&claims, 0, sizeof claims);
  tn_strlcpy(claims.sub, cgi_env("REMOTE_USER", ""), sizeof claims.sub);
  grant_query(&claims);

  int64_t now = plat_time();
  int64_t ttl = ttl_setting();
  static char token[OCI_TOKEN_SIZE];
  if (oci_token_issue(cgi_env("REGISTRY_TOKEN_KEY", ""), OCI_ACCESS_TOKEN_ISSUER,
                      oci_access_token_service(), now, ttl, &claims, token, sizeof token) != 0) {
    fprintf(stderr, "registry: no token issued: %s\n", oci_token_error());
    oci_send_error(500, "UNKNOWN", "cannot issue a token");
  }
  char issued[32];
  utc_text(now, issued, sizeof issued);
  oci_head(200, nullptr);
  cgi_header_json();
  cgi_header_extra("Cache-Control: no-store");
  cgi_headers_end();
  printf("{\"token\":\"%s\",\"access_token\":\"%s\",\"expires_in\":%lld,\"issued_at\":\"%s\"}\n",
         token, token, static_cast<long long>(ttl), issued);
  return 0;
}
