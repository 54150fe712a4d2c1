// v2_ui - what the browsing page needs in one request, read-only, one CGI
// process per request. Beside the API under /v2/_ui/ (no repository name
// starts with "_"), with the API's permissions:
//
//   GET /v2/_ui/me
//     {"user":"alice","users":true,"figures":true,"auth":"basic"}: the
//     request's user ("" without one), whether the server has users at all,
//     whether the user may see the store's figures (/v2/_stats), and how the
//     API takes logins: "basic", or "token" with the "service" to ask the
//     token service (/token) for. Never refuses a request the web server let
//     through, so the page can tell who it is.
// Every route takes the web server's login (HTTP Basic), also when the API
// itself takes tokens.
//   GET /v2/_ui/repositories?ns=<prefix>&q=<text>&n=N&offset=K
//     The repositories the user may pull. Without q: those directly below
//     namespace ns ("" or "team/") and the namespaces below it, each with
//     the number of repositories it holds; with q: every repository below ns
//     whose name contains q. Sorted by name, namespaces first, rows K to
//     K+N-1 (N at most 200, 100 when absent) of "total", each repository
//     with its number of tags (helper tags, as below, not counted):
//     {"namespace":"team/","total":T,"offset":K,
//      "namespaces":[{"name":"team/x/","repositories":3}],
//      "repositories":[{"name":"team/app","tags":12}]}
//   GET /v2/_ui/tags?repo=<name>&sort=name|pushed&q=<text>&all=1&n=N&offset=K
//     A repository's tags (pull needed), sorted by name or newest first by
//     the time each tag was last set, filtered by q (contained in the tag);
//     the helper tags signing tools make ("sha256-<hex>.sig" and the like)
//     only with all=1. Rows K to K+N-1 (N at most 200, 50 when absent):
//     {"name":..., "total":T, "offset":K, "may":{"push":b,"delete":b},
//      "tags":[{"tag":"v1","pushed":<unix seconds>,"digest":...,
//               "mediaType":...,"size":<bytes>,"platforms":["linux/amd64"],
//               "referrers":[{"digest":...,"artifactType":...}]}]}
//     "size" is what a pull of the image moves: config and layers of a
//     manifest, of every child for an index. Only the manifests of the rows
//     sent are read (and an index's children); the order by time comes from
//     the tag links alone.
//   OPTIONS (any path the web server routes here): 204, no body; the web
//     server sends the pre-flights of allowed origins here (run.sh,
//     REGISTRY_CORS_ORIGINS) and adds the CORS headers itself.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <yyjson.h>

#include "access.h"
#include "oci_common.h"
#include "reg_storage.h"
#include "tn_cgi.h"

namespace {

constexpr int kMaxRows = 200;
constexpr size_t kBodyMax = 4u << 20;   // a manifest's largest body
constexpr size_t kConfigMax = 1u << 20; // a config read for its platform
constexpr int kMaxChildren = 64;        // children of an index looked at
constexpr int kMaxPlatforms = 16;
constexpr size_t kPlatformSize = 96;

// ---- the reply, written to a growing buffer -------------------------------

struct out_buf {
  char *data = nullptr;
  size_t len = 0;
  size_t cap = 0;
  ~out_buf() { free(data); }
};

void out_add(out_buf *o, const char *s, size_t n) {
  if (o->len + n + 1 > o->cap) {
    size_t cap = o->cap == 0 ? 65536 : o->cap;
    while (o->len + n + 1 > cap) cap *= 2;
    void *grown = realloc(o->data, cap);
    if (grown == nullptr) oci_send_error(500, "UNKNOWN", "out of memory");
    o->data = static_cast<char *>(grown);
    o->cap = cap;
  }
  memcpy(o->data + o->len, s, n);
  o->len += n;
  o->data[o->len] = '\0';
}

void out_str(out_buf *o, const char *s) { out_add(o, s, strlen(s)); }

void out_fmt(out_buf *o, const char *fmt, long long v) {
  char num[64];
  tn_snprintf(num, sizeof num, fmt, v);
  out_str(o, num);
}

// A JSON string: quotes, escapes, and every control character as \u00XX.
void out_json(out_buf *o, const char *s) {
  static const char hex[] = "0123456789abcdef";
  out_add(o, "\"", 1);
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p != '\0'; p++) {
    if (*p == '"' || *p == '\\') {
      char esc[2] = {'\\', static_cast<char>(*p)};
      out_add(o, esc, 2);
    } else if (*p < 0x20 || *p == 0x7f) {
      char esc[6] = {'\\', 'u', '0', '0', hex[*p >> 4], hex[*p & 15]};
      out_add(o, esc, 6);
    } else {
      out_add(o, reinterpret_cast<const char *>(p), 1);
    }
  }
  out_add(o, "\"", 1);
}

void send_doc(const out_buf &o) {
  oci_head(200, "OK");
  cgi_header_json();
  cgi_header_extra("Cache-Control: no-store");
  cgi_headers_end();
  if (strcmp(cgi_method(), "GET") == 0 && o.data != nullptr) fputs(o.data, stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

// ---- query parameters -------------------------------------------------------

int query_int(const char *key, int def, int max) {
  const char *v = cgi_query(key);
  if (v[0] == '\0') return def;
  long n = 0;
  for (const char *p = v; *p != '\0'; p++) {
    if (*p < '0' || *p > '9' || n > 100000000) oci_send_error(400, "UNSUPPORTED", "invalid number");
    n = n * 10 + (*p - '0');
  }
  return n > max ? max : static_cast<int>(n);
}

// ---- /me ------------------------------------------------------------------------

void serve_me() {
  out_buf o;
  const char *user = cgi_env("REMOTE_USER", "");
  out_str(&o, "{\"user\":");
  out_json(&o, user);
  out_str(&o, ",\"users\":");
  out_str(&o, strcmp(cgi_env("REGISTRY_USERS", ""), "1") == 0 ? "true" : "false");
  out_str(&o, ",\"figures\":");
  out_str(&o, oci_access_may_figures() ? "true" : "false");
  const bool tokens = strcmp(cgi_env("REGISTRY_AUTH", ""), "token") == 0;
  out_str(&o, ",\"auth\":");
  out_str(&o, tokens ? "\"token\"" : "\"basic\"");
  if (tokens) {
    out_str(&o, ",\"service\":");
    out_json(&o, oci_access_token_service());
  }
  out_str(&o, "}");
  send_doc(o);
}

// ---- /repositories --------------------------------------------------------------

int tag_count(const char *repo);

struct name_set {
  char (*names)[REG_NAME_SIZE] = nullptr;
  int count = 0;
  int cap = 0;
  const char *ns = "";
  const char *q = "";
  ~name_set() { free(names); }
};

int keep_repo(const char *name, void *arg) {
  name_set *set = static_cast<name_set *>(arg);
  if (strncmp(name, set->ns, strlen(set->ns)) != 0) return 0;
  if (set->q[0] != '\0' && strstr(name, set->q) == nullptr) return 0;
  if (!oci_access_may(name, OCI_ACCESS_PULL)) return 0;
  if (set->count == set->cap) {
    int cap = set->cap == 0 ? 1024 : set->cap * 2;
    void *grown = realloc(set->names, static_cast<size_t>(cap) * REG_NAME_SIZE);
    if (grown == nullptr) return 1;
    set->names = static_cast<char (*)[REG_NAME_SIZE]>(grown);
    set->cap = cap;
  }
  tn_strlcpy(set->names[set->count++], name, REG_NAME_SIZE);
  return 0;
}

int by_bytes(const void *a, const void *b) {
  return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}


// One row of the namespace view: a namespace (with how many repositories it
// holds) or a repository.
struct ns_row {
  int first;  // index into the sorted names
  int repos;  // 0 for a repository row
  size_t len; // length of the namespace's name with its "/"
};

void serve_repositories() {
  name_set set;
  set.ns = cgi_query("ns");
  set.q = cgi_query("q");
  if (set.ns[0] != '\0' && (set.ns[strlen(set.ns) - 1] != '/' || strlen(set.ns) > REG_NAME_MAX))
    oci_send_error(400, "NAME_INVALID", "invalid namespace");
  const int n = query_int("n", 100, kMaxRows);
  const int offset = query_int("offset", 0, 100000000);
  // Requests without a user see only what the rules open to them; when
  // nothing is, they are asked to log in, as the catalog asks.
  if (reg_repo_walk(REG_WALK_MANIFESTS, keep_repo, &set) < 0) {
    static const oci_storage_replies kFailed = {404, "NAME_UNKNOWN", "repository name not known",
                                                "NAME_INVALID", "invalid repository name",
                                                "cannot list repositories"};
    oci_send_storage_error(&kFailed);
  }
  if (set.count > 1) qsort(set.names, static_cast<size_t>(set.count), REG_NAME_SIZE, by_bytes);

  // Group below ns: with a filter every match is a row of its own.
  ns_row *rows = static_cast<ns_row *>(calloc(static_cast<size_t>(set.count) + 1, sizeof(ns_row)));
  if (rows == nullptr) oci_send_error(500, "UNKNOWN", "out of memory");
  int nrows = 0;
  const size_t nslen = strlen(set.ns);
  for (int i = 0; i < set.count; i++) {
    const char *rest = set.names[i] + nslen;
    const char *slash = set.q[0] == '\0' ? strchr(rest, '/') : nullptr;
    if (slash == nullptr) {
      rows[nrows++] = {i, 0, 0};
      continue;
    }
    size_t len = static_cast<size_t>(slash - set.names[i]) + 1;
    if (nrows > 0 && rows[nrows - 1].repos > 0 && rows[nrows - 1].len == len &&
        strncmp(set.names[rows[nrows - 1].first], set.names[i], len) == 0) {
      rows[nrows - 1].repos++;
    } else {
      rows[nrows++] = {i, 1, len};
    }
  }
  // Namespaces first, then repositories, each by name.
  ns_row *sorted = static_cast<ns_row *>(calloc(static_cast<size_t>(nrows) + 1, sizeof(ns_row)));
  if (sorted == nullptr) oci_send_error(500, "UNKNOWN", "out of memory");
  int k = 0;
  for (int i = 0; i < nrows; i++)
    if (rows[i].repos > 0) sorted[k++] = rows[i];
  for (int i = 0; i < nrows; i++)
    if (rows[i].repos == 0) sorted[k++] = rows[i];

  out_buf o;
  out_str(&o, "{\"namespace\":");
  out_json(&o, set.ns);
  out_fmt(&o, ",\"total\":%lld", nrows);
  out_fmt(&o, ",\"offset\":%lld", offset);
  out_str(&o, ",\"namespaces\":[");
  bool first = true;
  for (int i = offset; i < nrows && i < offset + n; i++) {
    if (sorted[i].repos == 0) continue;
    char name[REG_NAME_SIZE];
    tn_strlcpy(name, set.names[sorted[i].first], sorted[i].len + 1);
    out_str(&o, first ? "{\"name\":" : ",{\"name\":");
    out_json(&o, name);
    out_fmt(&o, ",\"repositories\":%lld}", sorted[i].repos);
    first = false;
  }
  out_str(&o, "],\"repositories\":[");
  first = true;
  for (int i = offset; i < nrows && i < offset + n; i++) {
    if (sorted[i].repos != 0) continue;
    const char *name = set.names[sorted[i].first];
    out_str(&o, first ? "{\"name\":" : ",{\"name\":");
    out_json(&o, name);
    out_fmt(&o, ",\"tags\":%lld}", tag_count(name));
    first = false;
  }
  out_str(&o, "]}");
  free(rows);
  free(sorted);
  send_doc(o);
}

// ---- /tags ----------------------------------------------------------------------------

// The helper tags signing tools keep beside an image: "sha256-" and 64 hex
// digits, optionally followed by "." and a lowercase word (".sig", ".att").
bool helper_tag(const char *tag) {
  if (strncmp(tag, "sha256-", 7) != 0) return false;
  const char *p = tag + 7;
  for (int i = 0; i < 64; i++, p++)
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
  if (*p == '\0') return true;
  if (*p++ != '.') return false;
  for (; *p != '\0'; p++)
    if (*p < 'a' || *p > 'z') return false;
  return true;
}

struct tag_filter {
  const char *q;
  bool all;
};

int keep_tag(const char *tag, void *arg) {
  const tag_filter *f = static_cast<const tag_filter *>(arg);
  if (!f->all && helper_tag(tag)) return 0;
  return f->q[0] == '\0' || strstr(tag, f->q) != nullptr;
}

// The whole body of a manifest or blob stream into buf (cap bytes); its
// length, -1 when it does not fit or cannot be read (or f is null). Closes
// the stream.
long read_all(FILE *f, int64_t size, char *buf, size_t cap) {
  if (f == nullptr) return -1;
  long got = -1;
  if (size >= 0 && static_cast<uint64_t>(size) <= cap &&
      fread(buf, 1, static_cast<size_t>(size), f) == static_cast<size_t>(size))
    got = static_cast<long>(size);
  fclose(f);
  return got;
}

const char *str_of(yyjson_val *obj, const char *key) {
  const char *s = yyjson_get_str(yyjson_obj_get(obj, key));
  return s != nullptr ? s : "";
}

int64_t size_of(yyjson_val *obj) {
  yyjson_val *v = yyjson_obj_get(obj, "size");
  return yyjson_is_int(v) ? yyjson_get_sint(v) : 0;
}

// "os/architecture[/variant]" of a platform object or config document.
void platform_text(yyjson_val *p, char *out, size_t cap) {
  const char *variant = str_of(p, "variant");
  tn_snprintf(out, cap, "%s/%s%s%s", str_of(p, "os"), str_of(p, "architecture"),
              variant[0] != '\0' ? "/" : "", variant);
}

struct row_facts {
  int64_t size = 0;
  char platforms[kMaxPlatforms][kPlatformSize];
  int nplatforms = 0;
};

void add_platform(row_facts *r, const char *text) {
  if (strcmp(text, "/") == 0 || strcmp(text, "unknown/unknown") == 0) return;
  for (int i = 0; i < r->nplatforms; i++)
    if (strcmp(r->platforms[i], text) == 0) return;
  if (r->nplatforms < kMaxPlatforms) tn_strlcpy(r->platforms[r->nplatforms++], text, kPlatformSize);
}

// Config and layer sizes of an image manifest body, and its platform from
// the config blob when `with_platform`.
void manifest_facts(yyjson_val *root, bool with_platform, row_facts *r, char *scratch) {
  yyjson_val *config = yyjson_obj_get(root, "config");
  r->size += size_of(config);
  yyjson_val *layers = yyjson_obj_get(root, "layers");
  size_t i, max;
  yyjson_val *layer;
  yyjson_arr_foreach(layers, i, max, layer) r->size += size_of(layer);
  if (!with_platform) return;
  int64_t size = 0;
  FILE *f = reg_blob_open(str_of(config, "digest"), &size, nullptr, 0);
  long len = read_all(f, size, scratch, kConfigMax);
  if (len < 0) return;
  yyjson_doc *doc = yyjson_read(scratch, static_cast<size_t>(len), 0);
  if (doc == nullptr) return;
  char text[kPlatformSize];
  platform_text(yyjson_doc_get_root(doc), text, sizeof text);
  add_platform(r, text);
  yyjson_doc_free(doc);
}

// Sizes and platforms of an index: each child's own, read from the store.
void index_facts(const char *repo, yyjson_val *root, row_facts *r, char *body, char *scratch) {
  yyjson_val *children = yyjson_obj_get(root, "manifests");
  size_t i, max;
  yyjson_val *child;
  yyjson_arr_foreach(children, i, max, child) {
    if (i >= kMaxChildren) break;
    yyjson_val *platform = yyjson_obj_get(child, "platform");
    char text[kPlatformSize] = "";
    if (platform != nullptr) platform_text(platform, text, sizeof text);
    if (strcmp(text, "unknown/unknown") == 0) continue;  // attestations
    add_platform(r, text);
    int64_t size = 0;
    char type[REG_TYPE_SIZE], digest[REG_ANY_DIGEST_SIZE];
    FILE *f = reg_manifest_open(repo, str_of(child, "digest"), &size, type, digest, nullptr, 0);
    long len = read_all(f, size, body, kBodyMax);
    if (len < 0) continue;
    yyjson_doc *doc = yyjson_read(body, static_cast<size_t>(len), 0);
    if (doc == nullptr) continue;
    manifest_facts(yyjson_doc_get_root(doc), platform == nullptr, r, scratch);
    yyjson_doc_free(doc);
  }
}

// A repository's tags as its tag view counts them (helper tags left out);
// -1 when they cannot be read.
int tag_count(const char *repo) {
  tag_filter filter = {"", false};
  int count = 0, total = 0;
  if (reg_tag_rows(repo, REG_TAG_ORDER_NAME, keep_tag, &filter, 0, nullptr, 0, &count, &total) != 0)
    return -1;
  return total;
}

void out_referrers(out_buf *o, const char *repo, const char *digest) {
  char next[REG_NEXT_SIZE];
  const char *doc = reg_referrers_page_json(repo, digest, "", 20, "", next, sizeof next);
  out_str(o, ",\"referrers\":[");
  yyjson_doc *d = doc != nullptr ? yyjson_read(doc, strlen(doc), 0) : nullptr;
  if (d != nullptr) {
    yyjson_val *list = yyjson_obj_get(yyjson_doc_get_root(d), "manifests");
    size_t i, max;
    yyjson_val *ref;
    yyjson_arr_foreach(list, i, max, ref) {
      out_str(o, i == 0 ? "{\"digest\":" : ",{\"digest\":");
      out_json(o, str_of(ref, "digest"));
      out_str(o, ",\"artifactType\":");
      out_json(o, str_of(ref, "artifactType"));
      out_str(o, "}");
    }
    yyjson_doc_free(d);
  }
  out_str(o, "]");
}

// One tag's row: what its manifest says, read now.
void out_tag(out_buf *o, const char *repo, const reg_tag_row &row, char *body, char *body2,
             char *scratch) {
  out_str(o, "{\"tag\":");
  out_json(o, row.tag);
  out_fmt(o, ",\"pushed\":%lld", static_cast<long long>(row.pushed_ns / 1000000000));
  int64_t size = 0;
  char type[REG_TYPE_SIZE], digest[REG_ANY_DIGEST_SIZE];
  FILE *f = reg_manifest_open(repo, row.tag, &size, type, digest, nullptr, 0);
  long len = read_all(f, size, body, kBodyMax);
  if (len < 0) {
    out_str(o, ",\"error\":\"manifest cannot be read\"}");
    return;
  }
  out_str(o, ",\"digest\":");
  out_json(o, digest);
  out_str(o, ",\"mediaType\":");
  out_json(o, type);
  row_facts facts;
  yyjson_doc *doc = yyjson_read(body, static_cast<size_t>(len), 0);
  if (doc != nullptr) {
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (yyjson_is_arr(yyjson_obj_get(root, "manifests")))
      index_facts(repo, root, &facts, body2, scratch);
    else
      manifest_facts(root, true, &facts, scratch);
    yyjson_doc_free(doc);
  }
  out_fmt(o, ",\"size\":%lld", static_cast<long long>(facts.size));
  out_str(o, ",\"platforms\":[");
  for (int i = 0; i < facts.nplatforms; i++) {
    if (i > 0) out_str(o, ",");
    out_json(o, facts.platforms[i]);
  }
  out_str(o, "]");
  out_referrers(o, repo, digest);
  out_str(o, "}");
}

void serve_tags() {
  char repo[REG_NAME_SIZE];
  const char *given = cgi_query("repo");
  if (strlen(given) > REG_NAME_MAX || !reg_name_valid(given))
    oci_send_error(400, "NAME_INVALID", "invalid repository name");
  tn_strlcpy(repo, given, sizeof repo);
  oci_access_require(repo, OCI_ACCESS_REPO);
  const int exists = reg_repository_exists(repo);
  if (exists == 0) oci_send_error(404, "NAME_UNKNOWN", "repository name not known to registry");
  const char *sort = cgi_query("sort");
  int order = REG_TAG_ORDER_NAME;
  if (strcmp(sort, "pushed") == 0)
    order = REG_TAG_ORDER_PUSHED;
  else if (sort[0] != '\0' && strcmp(sort, "name") != 0)
    oci_send_error(400, "UNSUPPORTED", "sort is name or pushed");
  tag_filter filter = {cgi_query("q"), strcmp(cgi_query("all"), "1") == 0};
  const int n = query_int("n", 50, kMaxRows);
  const int offset = query_int("offset", 0, 100000000);

  static reg_tag_row rows[kMaxRows];
  int count = 0, total = 0;
  if (reg_tag_rows(repo, order, keep_tag, &filter, offset, rows, n, &count, &total) != 0) {
    static const oci_storage_replies kFailed = {404, "NAME_UNKNOWN",
                                                "repository name not known to registry",
                                                "NAME_INVALID", "invalid repository name",
                                                "cannot list tags"};
    oci_send_storage_error(&kFailed);
  }
  char *body = static_cast<char *>(malloc(kBodyMax));
  char *body2 = static_cast<char *>(malloc(kBodyMax));
  char *scratch = static_cast<char *>(malloc(kConfigMax));
  if (body == nullptr || body2 == nullptr || scratch == nullptr)
    oci_send_error(500, "UNKNOWN", "out of memory");

  out_buf o;
  out_str(&o, "{\"name\":");
  out_json(&o, repo);
  out_fmt(&o, ",\"total\":%lld", total);
  out_fmt(&o, ",\"offset\":%lld", offset);
  out_str(&o, ",\"may\":{\"push\":");
  out_str(&o, oci_access_may(repo, OCI_ACCESS_PUSH) ? "true" : "false");
  out_str(&o, ",\"delete\":");
  out_str(&o, oci_access_may(repo, OCI_ACCESS_DELETE) ? "true" : "false");
  out_str(&o, "},\"tags\":[");
  for (int i = 0; i < count; i++) {
    if (i > 0) out_str(&o, ",");
    out_tag(&o, repo, rows[i], body, body2, scratch);
  }
  out_str(&o, "]}");
  free(body);
  free(body2);
  free(scratch);
  send_doc(o);
}

}  // namespace

int main() {
  const char *method = oci_begin();
  // A browser's pre-flight of a call from a page served elsewhere: the web
  // server routes it here without a login when its origin is allowed, and
  // adds the headers that allow it.
  if (strcmp(method, "OPTIONS") == 0) {
    oci_reply_empty(204, "No Content");
    return 0;
  }
  // The page logs in with the web server's login also when the API takes
  // tokens (REGISTRY_AUTH=token): the route is the page's own.
  oci_access_use_login();
  oci_access_require_usable();
  if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0)
    oci_send_error(405, "UNSUPPORTED", "the page's routes are read-only");
  const char *path = cgi_path_info();
  if (strcmp(path, "/v2/_ui/me") == 0) {
    serve_me();
  } else if (strcmp(path, "/v2/_ui/repositories") == 0) {
    serve_repositories();
  } else if (strcmp(path, "/v2/_ui/tags") == 0) {
    serve_tags();
  } else {
    oci_send_error(404, "NAME_UNKNOWN", "no such page route");
  }
  return 0;
}
