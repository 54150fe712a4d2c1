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
// A Basic login as "token+<name>" is a machine credential (registry-admin
// token create), which the web server leaves to this program: its secret
// is checked against REGISTRY_TOKEN_CREDENTIALS, and its token grants what
// the credential's scopes give, the permissions file not asked.
//
// A GET with "offline_token=true" by a user or machine credential also
// gets a "refresh_token". POST /token takes the OAuth2 form
// (application/x-www-form-urlencoded): grant_type=password with username
// and password, which this program checks itself against the users file
// (crypt(3) of the system's libcrypt, loaded by name; bcrypt lines as
// htpasswd -B writes them) or the credentials file, or
// grant_type=refresh_token with refresh_token; both with service, scope
// (scopes separated by spaces) and client_id. It answers
// {"token","access_token","expires_in","issued_at"} and "refresh_token"
// for a password grant with access_type=offline. A refresh token is a token
// signed with the same key for the audience "<service>/refresh", lasting
// REGISTRY_TOKEN_REFRESH_TTL seconds, carrying the user and a digest of
// the user's password hash (or of the credential's secret): a user removed
// or given a new password, or a credential revoked or expired, gets no new
// token with it. Refusals are OAuth2 errors {"error","error_description"}:
// 401 invalid_grant for a wrong login or refresh token, 400
// unsupported_grant_type and invalid_request.
//
// Settings: REGISTRY_AUTH must be "token" (else 404, as without this
// route); REGISTRY_TOKEN_KEY the PEM private key, REGISTRY_TOKEN_PUBLIC_KEY
// its public half; REGISTRY_TOKEN_TTL the seconds a token lasts (300);
// REGISTRY_TOKEN_REFRESH_TTL those of a refresh token (604800);
// REGISTRY_TOKEN_SERVICE the service name a request may name ("registry");
// REGISTRY_USERS_FILE the users (htpasswd) file. Other methods are 404.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "access.h"
#include "oci_common.h"
#include "platform.h"
#include "reg_storage.h"
#include "sha256.h"
#include "tn_cgi.h"
#include "token.h"

namespace {

constexpr int64_t kDefaultTtl = 300;
constexpr int64_t kDefaultRefreshTtl = 604800;
constexpr char kLoginType[] = "login";
constexpr size_t kScopeSize = 1024;
constexpr size_t kLineSize = 4096;
constexpr char kBasicChallenge[] = "WWW-Authenticate: Basic realm=\"registry\", charset=\"UTF-8\"";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A machine credential's line of the credentials file, split.
struct credential {
  char line[kLineSize];
  const char *scopes[OCI_TOKEN_MAX_ACCESS];
  int scope_count;
};
credential s_cred;
bool s_machine;
// What a refresh token binds the login to: the SHA-256 in hex of the
// user's password hash, or the credential's stored secret digest.
char s_binding[65];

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

// The actions a machine credential gives on (type, name): its scopes
// "repository:<pattern>:<actions>" whose pattern matches, and
// "registry:catalog:*".
int credential_gives(const char *type, const char *name) {
  int bits = 0;
  for (int i = 0; i < s_cred.scope_count; i++) {
    const char *sc = s_cred.scopes[i];
    const char *first = strchr(sc, ':');
    const char *last = strrchr(sc, ':');
    if (first == nullptr || last == first) continue;
    char pattern[REG_NAME_SIZE];
    size_t plen = static_cast<size_t>(last - first - 1);
    if (plen >= sizeof pattern || strncmp(sc, type, static_cast<size_t>(first - sc)) != 0 ||
        strlen(type) != static_cast<size_t>(first - sc))
      continue;
    memcpy(pattern, first + 1, plen);
    pattern[plen] = '\0';
    bool match = strcmp(type, "registry") == 0 ? strcmp(pattern, name) == 0
                                                : oci_access_pattern_matches(pattern, name) == 1;
    if (match) bits |= oci_token_actions(last + 1, strlen(last + 1));
  }
  return bits;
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
  if (s_machine) {
    grant(c, type, name, asked & credential_gives(type, name));
  } else if (strcmp(type, "registry") == 0 && strcmp(name, "catalog") == 0) {
    grant(c, type, name, asked);
  } else if (strcmp(type, "repository") == 0 && oci_valid_repo_name(name)) {
    int given = 0;
    for (int action = OCI_ACCESS_PULL; action <= OCI_ACCESS_DELETE; action++)
      if ((asked & (1 << action)) && oci_access_may(name, action)) given |= 1 << action;
    grant(c, type, name, given);
  }
}

// Every scope parameter of `qs` (a query string or a form), each split at
// spaces.
void grant_params(oci_token_claims *c, const char *qs) {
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

// Standard base64 of `len` bytes into out; false when malformed or too long.
bool b64_decode(const char *in, size_t len, char *out, size_t out_size) {
  size_t o = 0;
  unsigned v = 0;
  int bits = 0;
  for (size_t i = 0; i < len && in[i] != '='; i++) {
    const char *p = strchr(kB64, in[i]);
    if (p == nullptr || in[i] == '\0') return false;
    v = (v << 6) | static_cast<unsigned>(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (o + 1 >= out_size) return false;
      out[o++] = static_cast<char>((v >> bits) & 0xff);
    }
  }
  out[o] = '\0';
  return true;
}

// Answers 401 as a wrong password is answered.
TN_NORETURN void refuse_login() {
  oci_send_error_line(401, "UNAUTHORIZED", "authentication required", kBasicChallenge);
}

// The machine credential `name` of the credentials file
// (REGISTRY_TOKEN_CREDENTIALS, lines "<name> <sha256 of the secret in hex>
// <expiry, seconds since 1970> <scope>..."), unexpired at `now`, whose
// stored digest is `hex` (a secret's SHA-256), or any digest when
// `any_secret`: true with s_cred and s_binding set.
bool machine_check(const char *name, const char *hex, bool any_secret, int64_t now) {
  FILE *f = plat_fopen(cgi_env("REGISTRY_TOKEN_CREDENTIALS", ""), "rb");
  bool found = false;
  s_cred.scope_count = 0;
  while (f != nullptr && !found && fgets(s_cred.line, sizeof s_cred.line, f) != nullptr) {
    char *fields[3 + OCI_TOKEN_MAX_ACCESS];
    int n = 0;
    for (char *tok = strtok(s_cred.line, " \t\r\n"); tok != nullptr && n < 3 + OCI_TOKEN_MAX_ACCESS;
         tok = strtok(nullptr, " \t\r\n"))
      fields[n++] = tok;
    if (n < 4 || fields[0][0] == '#' || strcmp(fields[0], name) != 0) continue;
    // Every digit compared, whatever the first difference.
    unsigned diff = strlen(fields[1]) != 64 ? 1u : 0u;
    for (int i = 0; i < 64 && strlen(fields[1]) == 64 && !any_secret; i++)
      diff |= static_cast<unsigned>(fields[1][i] ^ hex[i]);
    const char *exp_text = fields[2];
    uint64_t exp = 0;
    if (diff != 0 || tn_read_decimal(&exp_text, &exp) != 1 || *exp_text != '\0' ||
        static_cast<int64_t>(exp) <= now)
      break;
    for (int i = 3; i < n; i++) s_cred.scopes[s_cred.scope_count++] = fields[i];
    tn_strlcpy(s_binding, fields[1], sizeof s_binding);
    found = true;
  }
  if (f != nullptr) fclose(f);
  return found;
}

// A Basic login as OCI_ACCESS_MACHINE_PREFIX + name: the web server leaves
// those to this program, which checks the secret against the credentials
// file. Returns with s_cred set for a known, unexpired credential and its
// secret; answers 401 otherwise. Returns false, touching nothing, for any
// other request.
bool machine_login(int64_t now, char *user, size_t user_size) {
  const char *h = cgi_env("HTTP_AUTHORIZATION", "");
  if (strncmp(h, "Basic ", 6) != 0 && strncmp(h, "basic ", 6) != 0) return false;
  h += 6;
  while (*h == ' ') h++;
  char pair[512];
  if (!b64_decode(h, strlen(h), pair, sizeof pair)) return false;
  const size_t plen = sizeof OCI_ACCESS_MACHINE_PREFIX - 1;
  if (strncmp(pair, OCI_ACCESS_MACHINE_PREFIX, plen) != 0) return false;
  char *colon = strchr(pair, ':');
  if (colon == nullptr) refuse_login();
  *colon = '\0';
  const char *name = pair + plen;
  const char *secret = colon + 1;
  char hex[65];
  sha256_hex(secret, strlen(secret), hex);
  if (!machine_check(name, hex, false, now)) refuse_login();
  tn_snprintf(user, user_size, "%s%s", OCI_ACCESS_MACHINE_PREFIX, name);
  return true;
}

// The password hash of `user` in the users file (REGISTRY_USERS_FILE,
// lines "user:hash") into out; false when the user has no line.
bool user_hash(const char *user, char *out, size_t out_size) {
  FILE *f = plat_fopen(cgi_env("REGISTRY_USERS_FILE", ""), "rb");
  if (f == nullptr) return false;
  char line[kLineSize];
  size_t ulen = strlen(user);
  bool found = false;
  while (!found && fgets(line, sizeof line, f) != nullptr) {
    if (ulen == 0 || strncmp(line, user, ulen) != 0 || line[ulen] != ':') continue;
    char *hash = line + ulen + 1;
    hash[strcspn(hash, "\r\n")] = '\0';
    found = strlen(hash) < out_size;
    if (found) tn_strlcpy(out, hash, out_size);
  }
  fclose(f);
  return found;
}

// Whether `password` is the password of `user` in the users file, checked
// with crypt(3) of the system's libcrypt (bcrypt, SHA-crypt); a line of a
// form it does not know ($apr1$, {SHA}) never matches. Sets s_binding.
bool user_password_ok(const char *user, const char *password) {
  char hash[512];
  // An unknown user costs a bcrypt check too, so that the time taken does
  // not tell which users exist.
  bool known = user_hash(user, hash, sizeof hash) && hash[0] != '\0';
  if (!known) tn_strlcpy(hash, "$2y$05$abcdefghijklmnopqrstuu", sizeof hash);
  using crypt_fn = char *(*)(const char *, const char *);
  void *lib = plat_library_open("libcrypt.so.1");
  crypt_fn fn = lib != nullptr ? reinterpret_cast<crypt_fn>(plat_library_symbol(lib, "crypt"))
                               : nullptr;
  if (fn == nullptr) {
    fprintf(stderr, "registry: cannot load crypt from libcrypt.so.1\n");
    return false;
  }
  const char *got = fn(password, hash);
  if (got == nullptr || got[0] == '*') return false;
  size_t n = strlen(hash);
  unsigned diff = strlen(got) != n ? 1u : 0u;
  for (size_t i = 0; i < n && strlen(got) == n; i++) diff |= static_cast<unsigned>(got[i] ^ hash[i]);
  sha256_hex(hash, n, s_binding);
  return known && diff == 0;
}

int64_t ttl_setting(const char *name, int64_t def, uint64_t most) {
  const char *text = cgi_env(name, "");
  uint64_t v = 0;
  if (tn_read_decimal(&text, &v) == 1 && *text == '\0' && v >= 1 && v <= most)
    return static_cast<int64_t>(v);
  return def;
}

// An OAuth2 refusal: {"error","error_description"}.
TN_NORETURN void oauth_error(int status, const char *error, const char *description) {
  oci_head(status, nullptr);
  cgi_header_json();
  cgi_header_extra("Cache-Control: no-store");
  cgi_headers_end();
  printf("{\"error\":\"%s\",\"error_description\":\"%s\"}\n", error, description);
  fflush(stdout);
  exit(0);
}

// The audience of refresh tokens, which no API program takes.
const char *refresh_audience() {
  static char aud[160];
  tn_snprintf(aud, sizeof aud, "%s/refresh", oci_access_token_service());
  return aud;
}

// A refresh token for `user` bound to s_binding into out; false on failure.
bool issue_refresh(const char *user, int64_t now, char *out, size_t out_size) {
  static oci_token_claims rc;
  memset(&rc, 0, sizeof rc);
  tn_strlcpy(rc.sub, user, sizeof rc.sub);
  rc.access_count = 1;
  tn_strlcpy(rc.access[0].type, kLoginType, sizeof rc.access[0].type);
  tn_strlcpy(rc.access[0].name, s_binding, sizeof rc.access[0].name);
  rc.access[0].actions = OCI_TOKEN_PULL;
  return oci_token_issue(cgi_env("REGISTRY_TOKEN_KEY", ""), OCI_ACCESS_TOKEN_ISSUER,
                         refresh_audience(), now,
                         ttl_setting("REGISTRY_TOKEN_REFRESH_TTL", kDefaultRefreshTtl, 999999),
                         &rc, out, out_size) == 0;
}

// The value of `name` in the form `body` ("a=1&b=2"), decoded into out;
// false when absent or too long.
bool form_value(const char *body, const char *name, char *out, size_t out_size) {
  size_t nlen = strlen(name);
  const char *p = body;
  while (*p != '\0') {
    const char *amp = strchr(p, '&');
    size_t len = amp != nullptr ? static_cast<size_t>(amp - p) : strlen(p);
    if (len > nlen && strncmp(p, name, nlen) == 0 && p[nlen] == '=')
      return decode(p + nlen + 1, len - nlen - 1, out, out_size);
    p += len;
    if (*p == '&') p++;
  }
  return false;
}

// The login of a POST form, checked: fills user (the subject of the
// tokens) and s_binding, sets s_machine and s_cred for a machine
// credential; answers an OAuth2 error otherwise.
void form_login(const char *body, int64_t now, char *user, size_t user_size) {
  char grant_type[32];
  if (!form_value(body, "grant_type", grant_type, sizeof grant_type))
    oauth_error(400, "invalid_request", "grant_type is missing");
  const size_t plen = sizeof OCI_ACCESS_MACHINE_PREFIX - 1;
  if (strcmp(grant_type, "password") == 0) {
    char name[256], password[512];
    if (!form_value(body, "username", name, sizeof name) ||
        !form_value(body, "password", password, sizeof password) || name[0] == '\0')
      oauth_error(400, "invalid_request", "username and password are needed");
    bool ok;
    if (strncmp(name, OCI_ACCESS_MACHINE_PREFIX, plen) == 0) {
      char hex[65];
      sha256_hex(password, strlen(password), hex);
      ok = s_machine = machine_check(name + plen, hex, false, now);
    } else {
      ok = strchr(name, ':') == nullptr && user_password_ok(name, password);
    }
    if (!ok) oauth_error(401, "invalid_grant", "wrong user name or password");
    tn_strlcpy(user, name, user_size);
  } else if (strcmp(grant_type, "refresh_token") == 0) {
    static char text[OCI_TOKEN_SIZE];
    if (!form_value(body, "refresh_token", text, sizeof text))
      oauth_error(400, "invalid_request", "refresh_token is missing");
    static oci_token_claims rc;
    if (oci_token_verify(cgi_env("REGISTRY_TOKEN_PUBLIC_KEY", ""), text, OCI_ACCESS_TOKEN_ISSUER,
                         refresh_audience(), now, &rc) != 0 ||
        rc.access_count != 1 || strcmp(rc.access[0].type, kLoginType) != 0 || rc.sub[0] == '\0')
      oauth_error(401, "invalid_grant", "the refresh token is not valid");
    // The login must still stand: the credential unrevoked and unexpired,
    // or the user there with the same password.
    bool ok;
    char hash[512];
    if (strncmp(rc.sub, OCI_ACCESS_MACHINE_PREFIX, plen) == 0) {
      ok = s_machine = machine_check(rc.sub + plen, "", true, now);
    } else {
      ok = user_hash(rc.sub, hash, sizeof hash);
      if (ok) sha256_hex(hash, strlen(hash), s_binding);
    }
    if (!ok || strcmp(s_binding, rc.access[0].name) != 0)
      oauth_error(401, "invalid_grant", "the login of the refresh token no longer stands");
    tn_strlcpy(user, rc.sub, user_size);
  } else {
    oauth_error(400, "unsupported_grant_type", "grant_type is password or refresh_token");
  }
}

}  // namespace

int main() {
  oci_access_use_login();
  const char *method = cgi_method();
  if (strcmp(cgi_env("REGISTRY_AUTH", ""), "token") != 0)
    oci_send_error(404, "NAME_UNKNOWN", "repository name not known");
  bool post = strcmp(method, "POST") == 0;
  if (strcmp(method, "GET") != 0 && !post)
    oci_send_error(404, "UNSUPPORTED", "tokens are given for GET and the OAuth2 POST form");

  int64_t now = plat_time();
  static oci_token_claims claims;
  memset(&claims, 0, sizeof claims);
  bool offline = false;
  const char *params;
  char *body = nullptr;
  if (post) {
    // The form names the login; a Basic header the web server may have
    // checked is not asked.
    const char *type = cgi_env("CONTENT_TYPE", "");
    if (strncmp(type, "application/x-www-form-urlencoded", 33) != 0)
      oauth_error(400, "invalid_request", "the form is application/x-www-form-urlencoded");
    uint64_t len = 0;
    body = cgi_read_post(&len);
    if (body == nullptr || strlen(body) != len) oauth_error(400, "invalid_request", "no form");
    char value[kScopeSize];
    if (form_value(body, "service", value, sizeof value) &&
        strcmp(value, oci_access_token_service()) != 0)
      oauth_error(400, "invalid_request", "no such service");
    form_login(body, now, claims.sub, sizeof claims.sub);
    oci_access_use_checked_login(claims.sub);
    offline = form_value(body, "grant_type", value, sizeof value) &&
              strcmp(value, "password") == 0 &&
              form_value(body, "access_type", value, sizeof value) &&
              strcmp(value, "offline") == 0;
    params = body;
  } else {
    const char *service = cgi_query("service");
    if (service[0] != '\0' && strcmp(service, oci_access_token_service()) != 0)
      oci_send_error(400, "UNSUPPORTED", "no such service");
    tn_strlcpy(claims.sub, cgi_env("REMOTE_USER", ""), sizeof claims.sub);
    if (claims.sub[0] == '\0') {
      s_machine = machine_login(now, claims.sub, sizeof claims.sub);
    } else if (strcmp(cgi_query("offline_token"), "true") == 0) {
      char hash[512];
      if (user_hash(claims.sub, hash, sizeof hash)) sha256_hex(hash, strlen(hash), s_binding);
    }
    offline = claims.sub[0] != '\0' && s_binding[0] != '\0' &&
              strcmp(cgi_query("offline_token"), "true") == 0;
    params = cgi_env("QUERY_STRING", "");
  }
  grant_params(&claims, params);
  free(body);

  int64_t ttl = ttl_setting("REGISTRY_TOKEN_TTL", kDefaultTtl, 86400);
  static char token[OCI_TOKEN_SIZE];
  static char refresh[OCI_TOKEN_SIZE];
  char user[sizeof claims.sub];
  tn_strlcpy(user, claims.sub, sizeof user);
  if (oci_token_issue(cgi_env("REGISTRY_TOKEN_KEY", ""), OCI_ACCESS_TOKEN_ISSUER,
                      oci_access_token_service(), now, ttl, &claims, token, sizeof token) != 0 ||
      (offline && !issue_refresh(user, now, refresh, sizeof refresh))) {
    fprintf(stderr, "registry: no token issued: %s\n", oci_token_error());
    oci_send_error(500, "UNKNOWN", "cannot issue a token");
  }
  char issued[32];
  utc_text(now, issued, sizeof issued);
  oci_head(200, nullptr);
  cgi_header_json();
  cgi_header_extra("Cache-Control: no-store");
  cgi_headers_end();
  printf("{\"token\":\"%s\",\"access_token\":\"%s\",\"expires_in\":%lld,\"issued_at\":\"%s\"",
         token, token, static_cast<long long>(ttl), issued);
  if (offline) printf(",\"refresh_token\":\"%s\"", refresh);
  printf("}\n");
  return 0;
}
