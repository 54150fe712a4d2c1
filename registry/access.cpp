// Per-repository permissions: the permissions file's parser, the decision
// for one user, action and repository, and the request-level check that
// answers 401 or 403 itself.
#include "access.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "oci_common.h"
#include "platform.h"
#include "reg_storage.h"
#include "tn_cgi.h"
#include "token.h"

namespace {

constexpr size_t kErrorSize = 1280;
constexpr size_t kNameSize = 256;
constexpr char kUserToken[] = "$user";
constexpr size_t kUserTokenLen = sizeof kUserToken - 1;
constexpr char kAnonymous[] = OCI_ACCESS_ANONYMOUS;
constexpr size_t kAnonymousLen = sizeof kAnonymous - 1;
constexpr char kChallenge[] = "WWW-Authenticate: Basic realm=\"registry\", charset=\"UTF-8\"";

// One grant line, its fields kept NUL-separated in `text`.
struct rule {
  char text[OCI_ACCESS_LINE_MAX];
  const char *pattern;
  const char *who[3];  // indexed by action
  int has_user;        // the pattern holds "$user"
};

rule s_rules[OCI_ACCESS_MAX_RULES];
int s_rule_count;
// Set only by a successful parse; a failed one clears it, so every decision
// after it denies.
int s_rules_ok;
char s_error[kErrorSize];

// Where the request-level check keeps the permissions file's state: not
// read yet, read and usable, refused.
enum class file_state { unread, usable, refused };
file_state s_file = file_state::unread;

// Room for a catalog page of REG_PAGE_MAX names of 255 characters, each
// quoted with a comma, and the object around them.
char s_page[REG_PAGE_MAX * (kNameSize + 3) + 64];

bool is_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Characters of a user name in a list; "$user" can stand for a name made of
// the same characters except "@" and "+", which no repository name holds.
bool is_user_char(unsigned char c) {
  return is_alnum(c) || c == '.' || c == '_' || c == '-' || c == '@' || c == '+';
}
bool is_owner_name(const char *user) {
  if (user[0] == '\0' || strlen(user) >= kNameSize) return false;
  for (const char *p = user; *p != '\0'; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!is_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool starts_with_token(const char *p) { return strncmp(p, kUserToken, kUserTokenLen) == 0; }

// Checks a pattern: name characters, "*" and "$user". Sets *has_user.
const char *check_pattern(const char *p, int *has_user) {
  *has_user = 0;
  if (strlen(p) >= kNameSize) return "pattern longer than 255 characters";
  for (; *p != '\0'; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '$') {
      if (!starts_with_token(p)) return "\"$\" in a pattern must begin \"$user\"";
      *has_user = 1;
      p += kUserTokenLen - 1;
    } else if (!is_alnum(c) && c != '*' && c != '/' && c != '.' && c != '_' && c != '-') {
      return "pattern holds a character no repository name has";
    }
  }
  return nullptr;
}

bool is_anonymous_token(const char *p, size_t len) {
  return len == kAnonymousLen && strncmp(p, kAnonymous, len) == 0;
}

// Checks the list of `action`: "-", "*", or comma-separated names, "$user"
// and, for pulls, ":anonymous".
const char *check_list(const char *list, int has_user, int action) {
  if (strcmp(list, "-") == 0 || strcmp(list, "*") == 0) return nullptr;
  const char *p = list;
  for (;;) {
    const char *end = strchr(p, ',');
    size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
    if (len == 0) return "empty name in a list";
    if (len == kUserTokenLen && starts_with_token(p)) {
      if (!has_user) return "\"$user\" in a list needs \"$user\" in the pattern";
    } else if (is_anonymous_token(p, len)) {
      if (action != OCI_ACCESS_PULL) return "\":anonymous\" may only pull";
      if (has_user) return "\":anonymous\" cannot be given a \"$user\" pattern";
    } else if (len == 1 && p[0] == '-') {
      return "a list is \"-\", \"*\" or user names separated by commas";
    } else {
      for (size_t i = 0; i < len; i++)
        if (!is_user_char(static_cast<unsigned char>(p[i])))
          return "a list is \"-\", \"*\" or user names separated by commas";
    }
    if (end == nullptr) return nullptr;
    p = end + 1;
  }
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Parses one line (terminated, no line end) into *r. Returns null when it
// is a rule, "" for a blank or comment line, else the reason it is refused.
const char *parse_line(const char *line, rule *r) {
  while (is_blank(*line)) line++;
  if (*line == '\0' || *line == '#') return "";
  tn_strlcpy(r->text, line, sizeof r->text);
  const char *fields[4];
  int count = 0;
  char *p = r->text;
  while (*p != '\0') {
    if (count == 4) return "more than 4 fields (pattern, pull, push, delete)";
    fields[count++] = p;
    while (*p != '\0' && !is_blank(*p)) p++;
    if (*p == '\0') break;
    *p++ = '\0';
    while (is_blank(*p)) p++;
  }
  if (count != 4) return "fewer than 4 fields (pattern, pull, push, delete)";
  const char *why = check_pattern(fields[0], &r->has_user);
  for (int i = 0; why == nullptr && i < 3; i++) why = check_list(fields[i + 1], r->has_user, i);
  if (why != nullptr) return why;
  r->pattern = fields[0];
  for (int i = 0; i < 3; i++) r->who[i] = fields[i + 1];
  return nullptr;
}

// Glob match of `name` against the pattern with "$user" replaced by
// `user`: "*" matches any run of characters, "/" included. Only "*"s of the
// pattern itself are wildcards; the user's name is compared as it is.
bool pattern_matches(const char *pattern, const char *user, const char *name) {
  // Expand into the pattern's characters, marking the wildcards.
  char text[kNameSize * 2];
  bool wild[kNameSize * 2];
  size_t len = 0;
  for (const char *p = pattern; *p != '\0'; p++) {
    if (*p == '$' && starts_with_token(p)) {
      size_t ulen = strlen(user);
      if (len + ulen >= sizeof text) return false;
      memcpy(text + len, user, ulen);
      memset(wild + len, 0, ulen);
      len += ulen;
      p += kUserTokenLen - 1;
    } else {
      if (len + 1 >= sizeof text) return false;
      text[len] = *p;
      wild[len] = *p == '*';
      len++;
    }
  }
  // Greedy match with one back-track point, the last "*" seen.
  size_t pi = 0, ni = 0, star = len, mark = 0;
  size_t nlen = strlen(name);
  while (ni < nlen) {
    if (pi < len && wild[pi]) {
      star = pi++;
      mark = ni;
    } else if (pi < len && text[pi] == name[ni]) {
      pi++;
      ni++;
    } else if (star != len) {
      pi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < len && wild[pi]) pi++;
  return pi == len;
}

// Whether `list` grants to `user` ("" for a request without one). What
// ":anonymous" grants every user gets too, unless `anonymous` is false.
bool list_grants(const char *list, const rule &r, const char *user, bool anonymous) {
  if (strcmp(list, "-") == 0) return false;
  size_t ulen = strlen(user);
  if (strcmp(list, "*") == 0) return ulen > 0;
  const char *p = list;
  for (;;) {
    const char *end = strchr(p, ',');
    size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
    if (is_anonymous_token(p, len)) {
      if (anonymous) return true;
    } else if (ulen == 0) {
      // Nothing else names a request without a user.
    } else if (len == kUserTokenLen && starts_with_token(p)) {
      if (r.has_user) return true;  // the pattern matched with this user's name
    } else if (len == ulen && strncmp(p, user, len) == 0) {
      return true;
    }
    if (end == nullptr) return false;
    p = end + 1;
  }
}

bool env_is_one(const char *name) {
  const char *v = getenv(name);
  return v != nullptr && strcmp(v, "1") == 0;
}

const char *env_text(const char *name) {
  const char *v = getenv(name);
  return v != nullptr ? v : "";
}

// ---- tokens (REGISTRY_AUTH=token) ----

bool token_mode() { return strcmp(env_text("REGISTRY_AUTH"), "token") == 0; }

// Whether the request's user is the web server's login (REMOTE_USER) even
// in token mode: the token program and the figures.
bool s_use_login;
// A login the token program checked itself (its OAuth2 form), which then
// stands for REMOTE_USER.
char s_login[256];
bool s_login_set;

enum class token_state { unchecked, none, valid };
token_state s_token = token_state::unchecked;
oci_token_claims s_claims;
// The scope a refusal's challenge names, and a second repository the
// request reads (the source of a mount).
char s_scope[2 * kNameSize + 64];
char s_source[kNameSize];

bool have_token() {
  if (s_token == token_state::unchecked) {
    s_token = token_state::none;
    const char *h = env_text("HTTP_AUTHORIZATION");
    if ((h[0] == 'B' || h[0] == 'b') && strncmp(h + 1, "earer ", 6) == 0) {
      h += 7;
      while (*h == ' ') h++;
      if (oci_token_verify_cached(env_text("REGISTRY_TOKEN_PUBLIC_KEY"),
                                  env_text("REGISTRY_TOKEN_CACHE"), h, OCI_ACCESS_TOKEN_ISSUER,
                                  oci_access_token_service(), plat_time(), &s_claims) == 0)
        s_token = token_state::valid;
    }
  }
  return s_token == token_state::valid;
}

bool tokens_decide() { return token_mode() && !s_use_login; }

// A token of a machine credential: it alone decides.
bool machine_token() {
  return tokens_decide() && have_token() &&
         strncmp(s_claims.sub, OCI_ACCESS_MACHINE_PREFIX, sizeof OCI_ACCESS_MACHINE_PREFIX - 1) == 0;
}

// The user the rules are asked about: the login, or the token's subject.
const char *request_user() {
  if (s_login_set) return s_login;
  if (!tokens_decide()) return env_text("REMOTE_USER");
  return have_token() ? s_claims.sub : "";
}

// Characters of a host name (and port) that may go into the realm.
bool is_host_char(unsigned char c) {
  return is_alnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
}

// Answers 401 with a Bearer challenge naming s_scope (none when empty).
TN_NORETURN void challenge() {
  char realm[512];
  const char *set = env_text("REGISTRY_TOKEN_REALM");
  if (set[0] != '\0') {
    tn_strlcpy(realm, set, sizeof realm);
  } else {
    const char *https = env_text("HTTPS");
    size_t len = static_cast<size_t>(
        tn_snprintf(realm, sizeof realm, "%s://", strcmp(https, "on") == 0 ? "https" : "http"));
    for (const char *h = env_text("HTTP_HOST"); *h != '\0' && len + 8 < sizeof realm; h++)
      if (is_host_char(static_cast<unsigned char>(*h))) realm[len++] = *h;
    tn_strlcpy(realm + len, "/token", sizeof realm - len);
  }
  char line[1280];
  size_t len = static_cast<size_t>(tn_snprintf(
      line, sizeof line, "WWW-Authenticate: Bearer realm=\"%s\",service=\"%s\"", realm,
      oci_access_token_service()));
  if (s_scope[0] != '\0')
    len += static_cast<size_t>(
        tn_snprintf(line + len, sizeof line - len, ",scope=\"%s\"", s_scope));
  if (s_token == token_state::valid && s_scope[0] != '\0')
    tn_snprintf(line + len, sizeof line - len, ",error=\"insufficient_scope\"");
  oci_send_error_line(401, "UNAUTHORIZED", "authentication required", line);
}

// Sets s_scope for `action` on repository `name`, with the noted source.
void set_scope(const char *name, int action) {
  static const char *const words[] = {"pull", "pull,push", "delete"};
  size_t len = static_cast<size_t>(
      tn_snprintf(s_scope, sizeof s_scope, "repository:%s:%s", name, words[action]));
  if (s_source[0] != '\0' && len < sizeof s_scope)
    tn_snprintf(s_scope + len, sizeof s_scope - len, " repository:%s:pull", s_source);
}

// What the request-level settings decide before any rule is looked at.
enum class verdict { allow, need_user, deny, refused, rules };

// Reads the permissions file `perms` once a process; whether it is usable.
bool file_usable(const char *perms) {
  if (s_file == file_state::unread) {
    if (oci_access_load(perms) == 0) {
      s_file = file_state::usable;
    } else {
      s_file = file_state::refused;
      // For the operator: the web server writes this to its error log.
      fprintf(stderr, "registry: permissions file %s refused, every request denied: %s\n", perms,
              oci_access_error());
    }
  }
  return s_file == file_state::usable;
}

// A request without a user that the rules may still let pull (anonymous
// pulls by repository) is settled as verdict::rules too.
verdict settle(int action) {
  bool users = env_is_one("REGISTRY_USERS");
  const char *perms = env_text("REGISTRY_PERMISSIONS_FILE");
  const char *user = request_user();
  if (!users && perms[0] == '\0') return verdict::allow;
  // A refused file refuses every request, an anonymous pull too.
  if (perms[0] != '\0' && !file_usable(perms)) return verdict::refused;
  // What a request without a user may do, a user may do as well.
  if (action == OCI_ACCESS_PULL && env_is_one("REGISTRY_ANONYMOUS_PULL")) return verdict::allow;
  if (user[0] == '\0') {
    if (!users) return verdict::deny;
    if (action != OCI_ACCESS_PULL || perms[0] == '\0') return verdict::need_user;
  } else if (perms[0] == '\0') {
    return verdict::allow;
  }
  return verdict::rules;
}

// Answers the request for a verdict that refuses it.
void refuse(verdict v) {
  if (v == verdict::need_user && tokens_decide()) challenge();
  if (v == verdict::need_user)
    oci_send_error_line(401, "UNAUTHORIZED", "authentication required", kChallenge);
  if (v == verdict::refused) {
    char msg[kErrorSize + 64];
    tn_snprintf(msg, sizeof msg, "permissions file refused: %s", oci_access_error());
    oci_send_error(500, "DENIED", msg);
  }
  oci_send_error(403, "DENIED", "requested access to the resource is denied");
}

// The verdict for a request the rules did not let through: a request
// without a user is asked for one.
verdict denied(verdict v) {
  if (v != verdict::rules) return v;
  return request_user()[0] == '\0' ? verdict::need_user : verdict::deny;
}

// Whether any rule lets requests without a user pull somewhere.
bool anonymous_pulls_somewhere() {
  for (int i = 0; i < s_rule_count; i++)
    if (list_grants(s_rules[i].who[OCI_ACCESS_PULL], s_rules[i], "", true)) return true;
  return false;
}

// Whether a user is named in the comma-separated `list`.
bool named_in(const char *list, const char *user) {
  size_t ulen = strlen(user);
  for (const char *p = list; ulen > 0 && *p != '\0';) {
    const char *end = strchr(p, ',');
    size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
    if (len == ulen && strncmp(p, user, len) == 0) return true;
    if (end == nullptr) break;
    p = end + 1;
  }
  return false;
}

// Appends `s` to s_page at *len; false when it does not fit.
bool page_append(size_t *len, const char *s) {
  size_t n = strlen(s);
  if (*len + n >= sizeof s_page) return false;
  memcpy(s_page + *len, s, n + 1);
  *len += n;
  return true;
}

}  // namespace

int oci_access_action(const char *method) {
  if (method == nullptr) return OCI_ACCESS_PUSH;
  if (strcmp(method, "GET") == 0 || strcmp(method, "HEAD") == 0) return OCI_ACCESS_PULL;
  if (strcmp(method, "DELETE") == 0) return OCI_ACCESS_DELETE;
  return OCI_ACCESS_PUSH;
}

int oci_access_parse(const char *text, size_t len) {
  s_rule_count = 0;
  s_rules_ok = 0;
  s_error[0] = '\0';
  if (text == nullptr) len = 0;
  size_t pos = 0;
  int line_no = 0;
  while (pos < len) {
    line_no++;
    const char *start = text + pos;
    const char *nl = static_cast<const char *>(memchr(start, '\n', len - pos));
    size_t line_len = nl != nullptr ? static_cast<size_t>(nl - start) : len - pos;
    pos += line_len + (nl != nullptr ? 1 : 0);
    if (line_len > 0 && start[line_len - 1] == '\r') line_len--;

    const char *why = nullptr;
    char line[OCI_ACCESS_LINE_MAX];
    if (line_len >= sizeof line) {
      why = "line longer than 1023 bytes";
    } else if (memchr(start, '\0', line_len) != nullptr) {
      why = "line holds a NUL byte";
    } else {
      memcpy(line, start, line_len);
      line[line_len] = '\0';
      if (s_rule_count == OCI_ACCESS_MAX_RULES) {
        rule scratch;
        why = parse_line(line, &scratch);
        if (why == nullptr) why = "more than 256 rules";
      } else {
        why = parse_line(line, &s_rules[s_rule_count]);
        if (why == nullptr) s_rule_count++;
      }
    }
    if (why != nullptr && why[0] != '\0') {
      tn_snprintf(s_error, sizeof s_error, "line %d: %s", line_no, why);
      s_rule_count = 0;
      return -1;
    }
  }
  s_rules_ok = 1;
  return 0;
}

int oci_access_load(const char *path) {
  s_rule_count = 0;
  s_rules_ok = 0;
  FILE *f = path != nullptr ? plat_fopen(path, "rb") : nullptr;
  if (f == nullptr) {
    tn_snprintf(s_error, sizeof s_error, "cannot open %s", path != nullptr ? path : "(none)");
    return -1;
  }
  // The file is small: its rules fit a fixed table, so a buffer of that many
  // longest lines holds any file that can be accepted.
  static char text[OCI_ACCESS_MAX_RULES * OCI_ACCESS_LINE_MAX * 2];
  size_t n = fread(text, 1, sizeof text, f);
  bool failed = ferror(f) != 0;
  bool more = !failed && n == sizeof text && fgetc(f) != EOF;
  fclose(f);
  if (failed) {
    tn_snprintf(s_error, sizeof s_error, "cannot read %s", path);
    return -1;
  }
  if (more) {
    tn_snprintf(s_error, sizeof s_error, "%s is larger than %zu bytes", path, sizeof text);
    return -1;
  }
  return oci_access_parse(text, n);
}

const char *oci_access_error(void) { return s_error; }

int oci_access_allowed(const char *user, int action, const char *name, int scope) {
  if (!s_rules_ok || user == nullptr || name == nullptr) return 0;
  if (action < OCI_ACCESS_PULL || action > OCI_ACCESS_DELETE) return 0;
  bool owner_ok = is_owner_name(user);
  for (int i = 0; i < s_rule_count; i++) {
    const rule &r = s_rules[i];
    if (scope == OCI_ACCESS_SHARED) {
      if (strcmp(r.pattern, "*") != 0) continue;
    } else {
      if (r.has_user && (user[0] == '\0' || !owner_ok)) continue;
      if (!pattern_matches(r.pattern, user, name)) continue;
    }
    if (list_grants(r.who[action], r, user, true)) return 1;
  }
  return 0;
}

int oci_access_pulls_everything(const char *user) {
  if (!s_rules_ok || user == nullptr || user[0] == '\0') return 0;
  for (int i = 0; i < s_rule_count; i++) {
    const rule &r = s_rules[i];
    if (strcmp(r.pattern, "*") == 0 && list_grants(r.who[OCI_ACCESS_PULL], r, user, false))
      return 1;
  }
  return 0;
}

void oci_access_require(const char *name, int scope) {
  int action = oci_access_action(cgi_method());
  if (tokens_decide()) {
    // The token must grant the action here; the rules, asked about its
    // subject below, still apply (they may have changed since it was given).
    set_scope(name != nullptr ? name : "", action);
    if (!have_token() ||
        !oci_token_grants(&s_claims, "repository", name != nullptr ? name : "", 1 << action))
      challenge();
    if (machine_token()) return;
  }
  verdict v = settle(action);
  if (v == verdict::allow) return;
  if (v == verdict::rules &&
      oci_access_allowed(request_user(), action, name != nullptr ? name : "", scope))
    return;
  refuse(denied(v));
}

void oci_access_require_figures(void) {
  s_use_login = true;
  bool users = env_is_one("REGISTRY_USERS");
  const char *perms = env_text("REGISTRY_PERMISSIONS_FILE");
  const char *user = env_text("REMOTE_USER");
  if (!users && perms[0] == '\0') return;
  if (user[0] == '\0') refuse(users ? verdict::need_user : verdict::deny);
  if (named_in(env_text("REGISTRY_METRICS_USERS"), user)) return;
  verdict v = settle(OCI_ACCESS_PUSH);  // never allows for a pull setting
  if (v == verdict::allow) return;
  if (v == verdict::rules && oci_access_pulls_everything(user)) return;
  refuse(denied(v));
}

int oci_access_may_figures(void) {
  s_use_login = true;
  bool users = env_is_one("REGISTRY_USERS");
  const char *perms = env_text("REGISTRY_PERMISSIONS_FILE");
  const char *user = env_text("REMOTE_USER");
  if (!users && perms[0] == '\0') return 1;
  if (user[0] == '\0') return 0;
  if (named_in(env_text("REGISTRY_METRICS_USERS"), user)) return 1;
  verdict v = settle(OCI_ACCESS_PUSH);
  if (v == verdict::allow) return 1;
  return v == verdict::rules && oci_access_pulls_everything(user) ? 1 : 0;
}

void oci_access_require_usable(void) {
  const char *perms = env_text("REGISTRY_PERMISSIONS_FILE");
  if (perms[0] != '\0' && !file_usable(perms)) refuse(verdict::refused);
}

int oci_access_may(const char *name, int action) {
  if (name == nullptr) return 0;
  if (tokens_decide() &&
      (!have_token() || !oci_token_grants(&s_claims, "repository", name, 1 << action)))
    return 0;
  if (machine_token()) return 1;
  verdict v = settle(action);
  if (v == verdict::allow) return 1;
  if (v != verdict::rules) return 0;
  return oci_access_allowed(s_login_set ? s_login : env_text("REMOTE_USER"), action, name,
                           OCI_ACCESS_REPO);
}

namespace {

// The literal start of each rule's pattern that grants `user` pulls, with
// "$user" written out, up to its first "*" (cut to kNameSize - 1), sorted,
// and without any that starts with another: every repository the user may
// pull starts with exactly one of them. The number of them; one "" when a
// rule may match any name.
int pull_prefixes(const char *user, char (*out)[kNameSize]) {
  int count = 0;
  const bool owner_ok = is_owner_name(user);
  for (int i = 0; i < s_rule_count; i++) {
    const rule &r = s_rules[i];
    if (r.has_user && (user[0] == '\0' || !owner_ok)) continue;
    if (!list_grants(r.who[OCI_ACCESS_PULL], r, user, true)) continue;
    size_t len = 0;
    char *p = out[count];
    for (const char *c = r.pattern; *c != '\0' && *c != '*' && len + 1 < kNameSize; c++) {
      if (*c == '$' && starts_with_token(c)) {
        for (const char *u = user; *u != '\0' && len + 1 < kNameSize; u++) p[len++] = *u;
        c += kUserTokenLen - 1;
      } else {
        p[len++] = *c;
      }
    }
    p[len] = '\0';
    // Sorted insertion: a few hundred rules at most.
    int at = count++;
    while (at > 0 && strcmp(out[at - 1], p) > 0) at--;
    char keep[kNameSize];
    memcpy(keep, p, len + 1);
    memmove(out[at + 1], out[at], static_cast<size_t>(count - 1 - at) * kNameSize);
    memcpy(out[at], keep, len + 1);
  }
  int kept = 0;
  for (int i = 0; i < count; i++) {
    if (kept > 0 && strncmp(out[i], out[kept - 1], strlen(out[kept - 1])) == 0) continue;
    if (kept != i) memcpy(out[kept], out[i], kNameSize);
    kept++;
  }
  return kept;
}

// A permission-filtered catalog page being written into s_page.
struct catalog_pick {
  const char *user;
  const char *cursor;  // names up to it were on earlier pages
  const char *prefix;  // the prefix being listed
  int n;
  int count;
  size_t *len;
  char *out_next;
  size_t next_size;
  char sent[kNameSize];
  bool done;
};

int pick_visit(const char *name, void *arg) {
  catalog_pick *p = static_cast<catalog_pick *>(arg);
  if (strncmp(name, p->prefix, strlen(p->prefix)) != 0) return 1;  // past the prefix
  if (strcmp(name, p->cursor) <= 0) return 0;
  if (!oci_access_allowed(p->user, OCI_ACCESS_PULL, name, OCI_ACCESS_REPO)) return 0;
  if (p->count == p->n) {
    // One more visible name follows the full page: point past it.
    tn_strlcpy(p->out_next, p->sent, p->next_size);
    p->done = true;
    return 1;
  }
  if (p->count > 0) page_append(p->len, ",");
  page_append(p->len, "\"");
  page_append(p->len, name);
  page_append(p->len, "\"");
  tn_strlcpy(p->sent, name, sizeof p->sent);
  p->count++;
  return 0;
}

}  // namespace

const char *oci_access_catalog_page(int n, const char *last, char *out_next, size_t next_size) {
  if (tokens_decide()) {
    tn_strlcpy(s_scope, "registry:catalog:*", sizeof s_scope);
    if (!have_token() || !oci_token_grants(&s_claims, "registry", "catalog", OCI_TOKEN_PULL))
      challenge();
  }
  verdict v = settle(OCI_ACCESS_PULL);
  if (v == verdict::allow) return reg_catalog_page_json(n, last, out_next, next_size);
  if (v == verdict::need_user || v == verdict::refused) refuse(v);
  // Without a user, a list only when some repositories are open to pulls.
  if (request_user()[0] == '\0' && !anonymous_pulls_somewhere())
    refuse(verdict::need_user);
  if (out_next == nullptr || next_size == 0) return nullptr;
  out_next[0] = '\0';
  if (n < 0) return reg_catalog_page_json(n, last, out_next, next_size);
  if (n > REG_PAGE_MAX) n = REG_PAGE_MAX;

  const char *user = request_user();
  size_t len = 0;
  page_append(&len, "{\"repositories\":[");
  catalog_pick pick = {};
  pick.user = user;
  pick.cursor = last != nullptr ? last : "";
  pick.n = n;
  pick.len = &len;
  pick.out_next = out_next;
  pick.next_size = next_size;
  if (v != verdict::deny && n > 0) {
    // Only the names that some rule granting this user pulls can match are
    // looked at: the catalog is entered at each such rule's literal prefix.
    static char prefixes[OCI_ACCESS_MAX_RULES][kNameSize];
    const int count = pull_prefixes(user, prefixes);
    for (int i = 0; i < count && !pick.done; i++) {
      pick.prefix = prefixes[i];
      const char *from = strcmp(pick.cursor, prefixes[i]) > 0 ? pick.cursor : prefixes[i];
      if (reg_catalog_walk_from(from, pick_visit, &pick) < 0) return nullptr;
    }
  }
  page_append(&len, "]}");
  return s_page;
}

const char *oci_access_token_service(void) {
  const char *v = env_text("REGISTRY_TOKEN_SERVICE");
  return v[0] != '\0' ? v : OCI_ACCESS_TOKEN_SERVICE;
}

void oci_access_use_login(void) { s_use_login = true; }

void oci_access_use_checked_login(const char *user) {
  tn_strlcpy(s_login, user != nullptr && strlen(user) < sizeof s_login ? user : "",
             sizeof s_login);
  s_login_set = true;
}

void oci_access_note_source(const char *name) {
  tn_strlcpy(s_source, name != nullptr && strlen(name) < sizeof s_source ? name : "",
             sizeof s_source);
}

void oci_access_require_login(void) {
  if (!tokens_decide()) return;
  s_scope[0] = '\0';
  if (!have_token()) challenge();
}

int oci_access_pattern_matches(const char *pattern, const char *name) {
  if (pattern == nullptr || name == nullptr || strstr(pattern, kUserToken) != nullptr) return 0;
  return pattern_matches(pattern, "", name) ? 1 : 0;
}
