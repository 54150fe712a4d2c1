// Registry front: how every endpoint program enters (method and storage
// start-up, the path split of its resource, the name, tag and digest
// rules), the registry's reply heads and JSON replies, and the one rule that
// answers a storage failure by its class.
#include "oci_common.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform.h"
#include "reg_storage.h"
#include "tn_cgi.h"

namespace {

// Set after the storage library came up; later calls return at once.
int s_storage_ready;
// Whether storage failures are logged when REGISTRY_STORAGE_ERROR_LOG is unset.
bool s_log_default = true;

constexpr size_t kRootSize = OCI_CONFIG_ROOT_SIZE;
constexpr size_t kConfigSize = 2048;
constexpr char kDefaultRoot[] = "./registry_storage";
constexpr char kConfigFile[] = "config.json";
constexpr char kKeyStorageRoot[] = "\"storage_root\":";
constexpr char kKeyRegistryRoot[] = "\"registry_storage_root\":";
static_assert(sizeof kDefaultRoot <= kRootSize, "default root fits the root buffer");

constexpr char kApiVersion[] = "Docker-Distribution-API-Version: registry/2.0";
constexpr char kErrHead[] = "{\"errors\":[{\"code\":\"";
constexpr char kErrMid[] = "\",\"message\":\"";
constexpr char kErrTail[] = "\"}]}\n";
static_assert(sizeof kErrHead - 1 == 20, "error body head is 20 bytes");
static_assert(sizeof kErrMid - 1 == 13, "error body middle is 13 bytes");
static_assert(sizeof kErrTail - 1 == 5, "error body tail is 5 bytes");

constexpr size_t kMaxRepoName = REG_NAME_MAX;
constexpr size_t kPiece = 64 * 1024;
unsigned char s_piece[kPiece];

// Copies the storage root named in ./config.json into root (kRootSize
// bytes, zeroed by the caller); the text is searched as
// oci_config_storage_root says. A missing file copies nothing.
void root_from_config(char *root) {
  FILE *f = plat_fopen(kConfigFile, "rb");
  if (f == nullptr) return;
  char text[kConfigSize];
  memset(text, 0, sizeof text);
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = '\0';
  oci_config_storage_root(text, root);
}

// The head every registry JSON reply starts with; `extra` (a header line,
// or null) goes right after the API version line.
void json_head(int status, const char *extra = nullptr) {
  oci_head(status, nullptr);
  if (extra != nullptr) cgi_header_extra(extra);
  cgi_header_json();
  cgi_headers_end();
}

// The rest of a request path after its leading slashes and one "v2/"
// prefix (or a whole "v2"): where both splits look for their marker.
const char *after_v2(const char *path) {
  while (*path == '/') path++;
  if (strncmp(path, "v2/", 3) == 0) return path + 3;
  if (strcmp(path, "v2") == 0) return path + 2;
  return path;
}

// Finds the last occurrence of `needle` in `hay`.
const char *find_last(const char *hay, const char *needle) {
  const char *found = nullptr;
  for (const char *p = strstr(hay, needle); p != nullptr; p = strstr(p + 1, needle)) found = p;
  return found;
}

constexpr bool is_separator(unsigned char c) {
  return c == '-' || c == '_' || c == '.' || c == '/';
}

// Names `path` to the web server in the header it reads (X-Sendfile, or
// nginx's X-Accel-Redirect), as REGISTRY_X_SENDFILE says it sends files;
// with `write` false only says whether it would. 1 when it does.
int send_by_server(const char *path, bool write) {
  if (path == nullptr || path[0] != '/') return 0;
  const char *mode = cgi_env("REGISTRY_X_SENDFILE", "");
  const char *name = path;
  const char *header = "X-Sendfile: ";
  if (strcmp(mode, "accel") == 0) {
    // nginx: a path below the store's root, as a URI of the internal
    // location /_store/ that maps onto the root. nginx answers the
    // conditional request headers of a file it sends itself (a 304 for
    // "If-None-Match: *"); the program answers every request whole, so such
    // a request gets the bytes from the program.
    if (cgi_env("HTTP_IF_NONE_MATCH", nullptr)[0] != '\0' ||
        cgi_env("HTTP_IF_MODIFIED_SINCE", nullptr)[0] != '\0')
      return 0;
    const char *root = cgi_env("REGISTRY_STORAGE_ROOT", "");
    size_t n = strlen(root);
    while (n > 1 && root[n - 1] == '/') n--;
    if (n == 0 || strncmp(path, root, n) != 0 || path[n] != '/') return 0;
    name = path + n + 1;
    header = "X-Accel-Redirect: /_store/";
  } else if (strcmp(mode, "1") != 0) {
    return 0;
  }
  if (!write) return 1;
  // The server decodes %XX before it opens the file; encoding every other
  // byte keeps line ends and the server's own escapes out of the header.
  static const char kHex[] = "0123456789ABCDEF";
  tn_stdout_bin();
  fputs(header, stdout);
  for (const char *p = name; *p != '\0'; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      fputc(c, stdout);
    } else {
      fputc('%', stdout);
      fputc(kHex[c >> 4], stdout);
      fputc(kHex[c & 15], stdout);
    }
  }
  fputs("\r\n", stdout);
  return 1;
}

}  // namespace

extern "C" {

int oci_config_storage_root(const char *text, char *root) {
  if (text == nullptr || root == nullptr) return 0;
  const char *key = strstr(text, kKeyStorageRoot);
  if (key == nullptr) key = strstr(text, kKeyRegistryRoot);
  if (key == nullptr) return 0;
  const char *colon = strchr(key, ':');
  if (colon == nullptr) return 0;
  const char *open = strchr(colon + 1, '"');
  if (open == nullptr) return 0;
  const char *close = strchr(open + 1, '"');
  if (close == nullptr) return 0;
  size_t len = static_cast<size_t>(close - (open + 1));
  if (len > kRootSize - 1) return 0;
  memcpy(root, open + 1, len);
  root[len] = '\0';
  return 1;
}

int oci_init_storage(void) {
  if (s_storage_ready) return 0;

  char root[kRootSize];
  memset(root, 0, sizeof root);
  const char *env = getenv("REGISTRY_STORAGE_ROOT");
  if (env != nullptr && env[0] != '\0')
    tn_strlcpy(root, env, sizeof root);
  else
    root_from_config(root);
  if (root[0] == '\0') tn_strlcpy(root, kDefaultRoot, sizeof root);

  const char *fsync_env = getenv("REGISTRY_FSYNC");  // "0": no flushes (see README)
  reg_storage_set_durable(fsync_env == nullptr || strcmp(fsync_env, "0") != 0);
  int r = reg_storage_init(root);
  if (r == 0) s_storage_ready = 1;
  return r;
}

int oci_storage_space(uint64_t *free_bytes, uint64_t *total_bytes) {
  if (!s_storage_ready) return -1;
  return plat_fs_space(reg_storage_root(), free_bytes, total_bytes);
}

void oci_send_error(int status, const char *code, const char *message) {
  oci_send_error_line(status, code, message, nullptr);
}

void oci_send_error_line(int status, const char *code, const char *message, const char *line) {
  json_head(status, line);
  fputs(kErrHead, stdout);
  fputs(code != nullptr ? code : "UNKNOWN", stdout);
  fputs(kErrMid, stdout);
  json_escape_f(stdout, message != nullptr ? message : "Unknown error");
  fputs(kErrTail, stdout);
  fflush(stdout);
  exit(0);
}

void oci_send_error_sized(int status, const char *code, const char *message, const char *line) {
  if (code == nullptr) code = "UNKNOWN";
  if (message == nullptr) message = "Unknown error";
  // Plain text is written as it is, so the body's length is known ahead.
  bool plain = true;
  const char *texts[] = {code, message};
  for (const char *t : texts) {
    for (const char *p = t; *p != '\0'; p++) {
      unsigned char c = static_cast<unsigned char>(*p);
      if (c < 0x20 || c == '"' || c == '\\') plain = false;
    }
  }
  if (!plain) oci_send_error_line(status, code, message, line);
  oci_head(status, nullptr);
  if (line != nullptr) cgi_header_extra(line);
  const size_t length = sizeof kErrHead - 1 + strlen(code) + sizeof kErrMid - 1 +
                        strlen(message) + sizeof kErrTail - 1;
  char text[64];
  tn_snprintf(text, sizeof text, "Content-Length: %zu", length);
  cgi_header_extra(text);
  cgi_header_json();
  cgi_headers_end();
  fputs(kErrHead, stdout);
  fputs(code, stdout);
  fputs(kErrMid, stdout);
  fputs(message, stdout);
  fputs(kErrTail, stdout);
  fflush(stdout);
  exit(0);
}

void oci_send_json(int status, const char *json) {
  json_head(status);
  if (json != nullptr && json[0] != '\0') {
    fputs(json, stdout);
    fputc('\n', stdout);
  } else {
    fputs("{}\n", stdout);
  }
  fflush(stdout);
}

int oci_valid_repo_name(const char *name) {
  if (name == nullptr || name[0] == '\0') return 0;
  size_t len = strnlen(name, kMaxRepoName + 1);
  if (len > kMaxRepoName) return 0;
  for (size_t i = 0; i < len; i++) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (reg_ascii_alnum(c)) continue;
    if (!is_separator(c)) return 0;
    if (i == 0 || i == len - 1) return 0;
    if (c == '/' && name[i - 1] == '/') return 0;
  }
  return 1;
}

int oci_parse_repo_marker(const char *path, const char *marker, char *name, size_t name_size,
                          char *id, size_t id_size) {
  if (path == nullptr || marker == nullptr || name == nullptr || name_size == 0) return 0;
  name[0] = '\0';
  const bool want_id = id != nullptr && id_size != 0;
  if (want_id) id[0] = '\0';

  const char *rest = after_v2(path);

  const char *at = strstr(rest, marker);
  if (at == nullptr) return 0;
  size_t name_len = static_cast<size_t>(at - rest);
  if (name_len == 0 || name_len >= name_size) return 0;
  memcpy(name, rest, name_len);
  name[name_len] = '\0';
  if (!oci_valid_repo_name(name)) return 0;
  if (!want_id) return 1;

  const char *after = at + strlen(marker);
  while (*after == '/') after++;
  tn_strlcpy(id, after, id_size);
  size_t id_len = strlen(id);
  if (id_len > 0 && id[id_len - 1] == '/') id[id_len - 1] = '\0';
  return 1;
}

const char *oci_begin(void) {
  const char *method = cgi_method();
  if (oci_init_storage() != 0) {
    oci_log_storage_failure(500);
    oci_send_error(500, "STORAGE_ERROR", "Failed to initialize registry storage");
  }
  return method;
}

int oci_split_resource(const char *path, const char *marker, char *name, size_t name_size,
                       char *rest, size_t rest_size) {
  if (path == nullptr || marker == nullptr || marker[0] == '\0' || name == nullptr ||
      rest == nullptr || name_size == 0 || rest_size == 0)
    return -1;
  path = after_v2(path);
  const char *at = find_last(path, marker);
  if (at == nullptr || at == path) return -1;
  const char *after = at + strlen(marker);
  size_t rest_len = strlen(after);
  if (rest_len >= rest_size || strchr(after, '/') != nullptr) return -1;
  size_t name_len = static_cast<size_t>(at - path);
  if (name_len > kMaxRepoName || name_len >= name_size) return 0;
  char tmp[REG_NAME_SIZE];
  memcpy(tmp, path, name_len);
  tmp[name_len] = '\0';
  if (!reg_name_valid(tmp)) return 0;
  memcpy(name, tmp, name_len + 1);
  memcpy(rest, after, rest_len + 1);
  return 1;
}

void oci_resource(const char *marker, char *name, size_t name_size, char *rest,
                  size_t rest_size) {
  int split = oci_split_resource(cgi_path_info(), marker, name, name_size, rest, rest_size);
  if (split < 0) oci_send_error(404, "NAME_UNKNOWN", "repository name not known");
  if (split == 0) oci_send_error(400, "NAME_INVALID", "invalid repository name");
}

void oci_require_digest(const char *digest) {
  switch (reg_digest_form_of(digest)) {
    case REG_DIGEST_SHA256:
    case REG_DIGEST_SHA512:
      return;
    case REG_DIGEST_UNSUPPORTED:
      oci_send_error(400, "DIGEST_INVALID", "unsupported digest algorithm");
    default:
      oci_send_error(400, "DIGEST_INVALID", "invalid digest");
  }
}

int oci_reference(const char *reference) {
  if (strchr(reference, ':') != nullptr) {
    oci_require_digest(reference);
    return 1;
  }
  if (!reg_tag_valid(reference)) oci_send_error(400, "TAG_INVALID", "invalid tag");
  return 0;
}

// The standard reason phrase of a status the registry answers with, "" for
// any other.
static const char *reason_phrase(int status) {
  struct Reason {
    int status;
    const char *text;
  };
  static constexpr Reason kReasons[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {206, "Partial Content"},
      {307, "Temporary Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {409, "Conflict"},
      {411, "Length Required"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {416, "Range Not Satisfiable"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {507, "Insufficient Storage"},
  };
  for (const Reason &r : kReasons)
    if (r.status == status) return r.text;
  return "";
}

void oci_head(int status, const char *reason) {
  // nginx copies a program's status line as it is and would send
  // "HTTP/1.1 200" without the space a status line needs; its configuration
  // asks for the standard phrase (lighttpd and Apache put their own in).
  if ((reason == nullptr || reason[0] == '\0') &&
      strcmp(cgi_env("REGISTRY_REASON_PHRASES", ""), "1") == 0)
    reason = reason_phrase(status);
  cgi_header_status(status, reason);
  cgi_header_extra(kApiVersion);
}

void oci_reply_empty(int status, const char *reason) {
  oci_head(status, reason);
  cgi_header_extra("Content-Length: 0");
  cgi_headers_end();
}

void oci_log_default(int on) { s_log_default = on != 0; }

void oci_log_storage_failure(int status) {
  const char *setting = cgi_env("REGISTRY_STORAGE_ERROR_LOG", "");
  const bool on = strcmp(setting, "1") == 0 || (strcmp(setting, "0") != 0 && s_log_default);
  // No storage failure, no cause to name: the request failed for the
  // client's reason alone.
  if (!on || reg_storage_last_error_class() == REG_ERROR_NONE) return;
  char path[512];
  tn_strlcpy(path, cgi_path_info(), sizeof path);
  for (char *p = path; *p != '\0'; p++) {
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) *p = '?';
  }
  const reg_error_class cls = reg_storage_last_error_class();
  const char *os = reg_storage_last_os_error();
  fprintf(stderr, "registry: %s %s -> %d: %s (%s%s%s)\n", cgi_method(), path, status,
          reg_storage_last_error(), reg_error_class_name(cls), os[0] != '\0' ? ": " : "", os);
  fflush(stderr);
}

void oci_send_storage_error(const oci_storage_replies *r) {
  const reg_error_class cls = reg_storage_last_error_class();
  if (cls != REG_ERROR_NOT_FOUND && cls != REG_ERROR_INVALID && cls != REG_ERROR_DENIED)
    oci_log_storage_failure(cls == REG_ERROR_NO_SPACE ? 507 : cls == REG_ERROR_MISMATCH ? 400 : 500);
  switch (cls) {
    case REG_ERROR_NOT_FOUND:
      oci_send_error(r->unknown_status, r->unknown_code, r->unknown_message);
    case REG_ERROR_INVALID:
    case REG_ERROR_MISMATCH:
      oci_send_error(400, r->invalid_code, r->invalid_message);
    case REG_ERROR_NO_SPACE:
      oci_send_no_space(r->failed_message, nullptr);
    case REG_ERROR_DENIED:
      // An operator's rule: the message names it.
      oci_send_error(403, "DENIED", reg_storage_last_error());
    default:
      oci_send_error(500, "STORAGE_ERROR", r->failed_message);
  }
}

int oci_storage_full(void) { return reg_storage_last_error_class() == REG_ERROR_NO_SPACE; }

void oci_send_no_space(const char *failed_message, const char *line) {
  char message[256];
  tn_snprintf(message, sizeof message, "%s: no space left in storage", failed_message);
  oci_send_error_line(507, "STORAGE_ERROR", message, line);
}

int oci_page_size(const char *name, int *out) {
  const char *v = cgi_query(name);
  if (v == nullptr || v[0] == '\0') {
    *out = REG_PAGE_MAX;
    return 0;
  }
  uint64_t n = 0;
  const char *p = v;
  const int r = tn_read_decimal(&p, &n);
  if (r == 0 || *p != '\0') return -1;
  // A number past 64 bits is past the cap too.
  *out = r < 0 || n > REG_PAGE_MAX ? REG_PAGE_MAX : static_cast<int>(n);
  return 0;
}

int oci_content_range_start(const char *h, uint64_t *start) {
  if (h == nullptr || start == nullptr) return 0;
  if (strncmp(h, "bytes ", 6) == 0 || strncmp(h, "bytes=", 6) == 0) h += 6;
  uint64_t a = 0, b = 0;
  const char *p = h;
  for (int which = 0; which < 2; which++) {
    uint64_t v = 0;
    if (tn_read_decimal(&p, &v) != 1) return 0;
    if (which == 0) {
      a = v;
      if (*p++ != '-') return 0;
    } else {
      b = v;
    }
  }
  if ((*p != '\0' && *p != '/') || b < a) return 0;
  *start = a;
  return 1;
}

int oci_byte_range(const char *h, uint64_t size, uint64_t *first, uint64_t *last) {
  if (h == nullptr || strncmp(h, "bytes=", 6) != 0) return OCI_RANGE_WHOLE;
  const char *p = h + 6;
  uint64_t a = 0, b = 0;
  if (*p == '-') {
    p++;
    if (tn_read_decimal(&p, &b) != 1 || *p != '\0') return OCI_RANGE_WHOLE;
    if (b == 0 || size == 0) return OCI_RANGE_UNSATISFIABLE;
    *first = b >= size ? 0 : size - b;
    *last = size - 1;
    return OCI_RANGE_PART;
  }
  if (tn_read_decimal(&p, &a) != 1 || *p != '-') return OCI_RANGE_WHOLE;
  p++;
  const bool open_end = *p == '\0';
  if (!open_end && (tn_read_decimal(&p, &b) != 1 || *p != '\0' || b < a)) return OCI_RANGE_WHOLE;
  if (a >= size) return OCI_RANGE_UNSATISFIABLE;
  *first = a;
  *last = open_end || b >= size ? size - 1 : b;
  return OCI_RANGE_PART;
}

void oci_send_page(const char *base, int n, const char *next, const char *doc, int with_body) {
  oci_head(200, "OK");
  cgi_header_json();
  if (next[0] != '\0') {
    char link[1024];
    tn_snprintf(link, sizeof link, "Link: <%s?n=%d&last=%s>; rel=\"next\"", base, n, next);
    cgi_header_extra(link);
  }
  cgi_headers_end();
  if (with_body) {
    fputs(doc, stdout);
    fputc('\n', stdout);
    fflush(stdout);
  }
}

int oci_send_file(FILE *f, uint64_t offset, uint64_t count) {
  // Inside the kernel where it can: no copy through this process.
  const int rc = plat_copy_file_range_to(f, offset, count, stdout);
  if (rc <= 0) return rc;
  if (offset > 0) {
    if (offset <= static_cast<uint64_t>(LONG_MAX)) {
      if (fseek(f, static_cast<long>(offset), SEEK_SET) != 0) return -1;
    } else {
      // Beyond what fseek takes on this platform: read up to the offset.
      uint64_t skip = offset;
      while (skip > 0) {
        size_t want = skip < kPiece ? static_cast<size_t>(skip) : kPiece;
        size_t n = fread(s_piece, 1, want, f);
        if (n == 0) return -1;
        skip -= n;
      }
    }
  }
  while (count > 0) {
    size_t want = count < kPiece ? static_cast<size_t>(count) : kPiece;
    size_t n = fread(s_piece, 1, want, f);
    if (n == 0) return -1;
    if (fwrite(s_piece, 1, n, stdout) != n) return -1;
    count -= n;
  }
  return fflush(stdout) == 0 ? 0 : -1;
}

int oci_server_cuts_ranges(void) { return strcmp(cgi_env("REGISTRY_SERVER_RANGES", ""), "1") == 0; }

void oci_send_blob(FILE *f, const char *path, uint64_t size, const char *digest, int with_body) {
  uint64_t first = 0, last = 0;
  int kind = oci_byte_range(cgi_env("HTTP_RANGE", ""), size, &first, &last);
  char line[160];
  if (kind == OCI_RANGE_UNSATISFIABLE) {
    fclose(f);
    tn_snprintf(line, sizeof line, "Content-Range: bytes */%llu",
                static_cast<unsigned long long>(size));
    // Sized: behind a web server a range request's reply is streamed through.
    oci_send_error_sized(416, "SIZE_INVALID", "requested range not satisfiable", line);
  }
  // Behind Apache or nginx one range is cut by the server out of the whole
  // file it sends (the reply it makes is the one written below); any other
  // request that names a range (several, or malformed), and one with an
  // If-Range the server would judge by validators of its own, is answered
  // by the program itself, so that the server cuts nothing else.
  const bool can_send = with_body != 0 && oci_server_can_send(path);
  const bool server_cuts =
      can_send && cgi_env("HTTP_RANGE", nullptr)[0] != '\0' && oci_server_cuts_ranges();
  const bool server_range = server_cuts && kind == OCI_RANGE_PART &&
                            cgi_env("HTTP_IF_RANGE", nullptr)[0] == '\0';
  if (server_range) kind = OCI_RANGE_WHOLE;
  uint64_t count = size;
  if (kind == OCI_RANGE_PART) {
    count = last - first + 1;
    oci_head(206, "Partial Content");
    tn_snprintf(line, sizeof line, "Content-Range: bytes %llu-%llu/%llu",
                static_cast<unsigned long long>(first), static_cast<unsigned long long>(last),
                static_cast<unsigned long long>(size));
    cgi_header_extra(line);
  } else {
    oci_head(200, "OK");
  }
  tn_snprintf(line, sizeof line, "Content-Length: %llu", static_cast<unsigned long long>(count));
  cgi_header_extra(line);
  tn_snprintf(line, sizeof line, "Docker-Content-Digest: %s", digest);
  cgi_header_extra(line);
  cgi_header_ct("application/octet-stream");
  const bool to_server = can_send && kind != OCI_RANGE_PART && (server_range || !server_cuts);
  // nginx says Accept-Ranges itself for a file it sends (a second line
  // would repeat it).
  if (!to_server || !oci_server_says_ranges()) cgi_header_extra("Accept-Ranges: bytes");
  const bool by_server = to_server && oci_server_sends_file(path);
  cgi_headers_end();
  if (with_body && !by_server) oci_send_file(f, kind == OCI_RANGE_PART ? first : 0, count);
  fclose(f);
}

int oci_server_says_ranges(void) { return strcmp(cgi_env("REGISTRY_X_SENDFILE", ""), "accel") == 0; }

int oci_server_sends_file(const char *path) { return send_by_server(path, true); }

int oci_server_can_send(const char *path) { return send_by_server(path, false); }

}  // extern "C"
