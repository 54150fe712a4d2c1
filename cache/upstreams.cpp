// The upstreams file: one upstream a line (see cache.h).
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cache.h"
#include "cache_internal.h"
#include "platform.h"
#include "reg_storage.h"

namespace {

// Holds the text cache_error() returns; every failure here, and cache_set_error for the fetching
// code, overwrites it, and only cache_upstreams_parse clears it.
char s_error[512];

int fail_line(int line, const char *what, const char *detail) {
  snprintf(s_error, sizeof s_error, "line %d: %s%s%s", line, what, detail[0] ? ": " : "",
           detail);
  return -1;
}

// Copies the word [start, start+len) into out (size bytes); false when it
// does not fit.
bool copy_word(char *out, size_t size, const char *start, size_t len) {
  // The word must leave room for the terminator, so the 64-byte prefix field takes at most 63
  // characters.
  if (len >= size) return false;
  memcpy(out, start, len);
  out[len] = '\0';
  return true;
}

// "http://" or "https://", then a host of letters, digits, ".-" or an IPv6
// address in brackets, then an optional ":port"; nothing after.
bool url_ok(const char *url) {
  const char *p = nullptr;
  if (strncmp(url, "https://", 8) == 0) p = url + 8;
  else if (strncmp(url, "http://", 7) == 0) p = url + 7;
  else return false;
  const char *host = p;
  if (*p == '[') {
    // A bracketed host runs to the first ']' whatever it contains; only the bracket pair is
    // required.
    p = strchr(p, ']');
    if (p == nullptr) return false;
    p++;
  } else {
    while (reg_ascii_alnum(static_cast<unsigned char>(*p)) || *p == '.' || *p == '-') p++;
  }
  if (p == host) return false;
  if (*p == ':') {
    p++;
    const char *digits = p;
    while (*p >= '0' && *p <= '9') p++;
    if (p == digits || p - digits > 5) return false;
  }
  return *p == '\0';
}

int parse_line(const char *line, size_t len, int number, cache_upstream *up) {
  // The whole slot is reset first, so options a line leaves out keep the defaults 300 and 30.
  memset(up, 0, sizeof *up);
  up->revalidate = CACHE_DEFAULT_REVALIDATE;
  up->timeout = CACHE_DEFAULT_TIMEOUT;
  const char *p = line, *end = line + len;
  // Room for the prefix, the url and 14 options; a seventeenth word fails the line.
  const char *words[16];
  size_t lens[16];
  int n = 0;
  while (p < end) {
    while (p < end && (*p == ' ' || *p == '\t')) p++;
    if (p == end) break;
    const char *w = p;
    while (p < end && *p != ' ' && *p != '\t') p++;
    if (n == 16) return fail_line(number, "too many words", "");
    words[n] = w;
    lens[n++] = static_cast<size_t>(p - w);
  }
  if (n < 2) return fail_line(number, "expected <prefix> <url> [option=value ...]", "");
  if (!reg_name_component_valid(words[0], lens[0]) ||
      !copy_word(up->prefix, sizeof up->prefix, words[0], lens[0]))
    return fail_line(number, "invalid prefix (one name component)", "");
  if (!copy_word(up->url, sizeof up->url, words[1], lens[1]) || !url_ok(up->url))
    return fail_line(number, "invalid url (http[s]://host[:port])", "");
  for (int i = 2; i < n; i++) {
    char word[1100];
    // An option is copied whole before it is split at '=', so one over 1099 characters fails here;
    // each value is then bounded by its field's size.
    if (!copy_word(word, sizeof word, words[i], lens[i]))
      return fail_line(number, "option too long", "");
    char *eq = strchr(word, '=');
    if (eq == nullptr) return fail_line(number, "expected option=value", word);
    *eq = '\0';
    const char *v = eq + 1;
    bool ok = true;
    if (strcmp(word, "username") == 0) {
      ok = copy_word(up->username, sizeof up->username, v, strlen(v));
    } else if (strcmp(word, "password") == 0) {
      ok = copy_word(up->password, sizeof up->password, v, strlen(v));
    } else if (strcmp(word, "ca") == 0) {
      // The CA bundle must be an absolute path.
      ok = v[0] == '/' && copy_word(up->ca_file, sizeof up->ca_file, v, strlen(v));
    } else if (strcmp(word, "library") == 0) {
      ok = (strcmp(v, "0") == 0 || strcmp(v, "1") == 0);
      up->library = v[0] == '1';
    } else if (strcmp(word, "revalidate") == 0) {
      char *stop = nullptr;
      const long long s = strtoll(v, &stop, 10);
      // Requiring a digit first rejects an empty value and any sign; 0 is allowed and means
      // checking on each pull, and the cap is 31536000 seconds.
      ok = v[0] >= '0' && v[0] <= '9' && *stop == '\0' && s <= 31536000;
      up->revalidate = s;
    } else if (strcmp(word, "timeout") == 0) {
      char *stop = nullptr;
      const long long s = strtoll(v, &stop, 10);
      // The first digit must be 1 to 9, so "0" and a leading zero such as "030" fail; the range is
      // 1 to 3600 seconds.
      ok = v[0] >= '1' && v[0] <= '9' && *stop == '\0' && s <= 3600;
      up->timeout = s;
    } else {
      return fail_line(number, "unknown option", word);
    }
    if (!ok) return fail_line(number, "invalid value of option", word);
  }
  return 0;
}

}  // namespace

// Shares s_error with the parsing code, so cache_error() reports whichever failure happened last.
void cache_set_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(s_error, sizeof s_error, fmt, ap);
  va_end(ap);
}

extern "C" {

const char *cache_error(void) { return s_error; }

int cache_upstreams_parse(const char *text, size_t len, cache_upstream *out, int max,
                          int *count) {
  *count = 0;
  // Cleared so that a successful parse leaves cache_error() giving "".
  s_error[0] = '\0';
  const char *p = text, *end = text + len;
  int number = 0;
  while (p < end) {
    const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
    const char *stop = nl != nullptr ? nl : end;
    // Every line is counted, blank and comment lines too, so "line N" matches the file.
    number++;
    size_t l = static_cast<size_t>(stop - p);
    if (l > 0 && p[l - 1] == '\r') l--;
    const char *q = p;
    while (q < p + l && (*q == ' ' || *q == '\t')) q++;
    // Lines of blanks only, and lines whose first non-blank is '#', are skipped.
    if (q < p + l && *q != '#') {
      if (*count == max) return fail_line(number, "too many upstreams", "");
      // The line is parsed straight into the next slot; *count is raised only after it passes, so
      // a bad or duplicate line never counts.
      if (parse_line(p, l, number, &out[*count]) != 0) return -1;
      for (int i = 0; i < *count; i++)
        if (strcmp(out[i].prefix, out[*count].prefix) == 0)
          return fail_line(number, "prefix given twice", out[i].prefix);
      (*count)++;
    }
    // A last line without a newline is still parsed, then p reaches end.
    p = stop + (nl != nullptr ? 1 : 0);
  }
  return 0;
}

int cache_upstreams_load(const char *path, cache_upstream *out, int max, int *count) {
  *count = 0;
  // The read asks for one buffer's worth; filling it completely means the file is at least 64 KiB,
  // so a file of exactly 65536 bytes is refused too.
  static char text[64 * 1024];
  FILE *f = plat_fopen(path, "rb");
  if (f == nullptr) {
    snprintf(s_error, sizeof s_error, "cannot read the upstreams file %s", path);
    return -1;
  }
  const size_t n = fread(text, 1, sizeof text, f);
  const bool too_long = n == sizeof text;
  fclose(f);
  if (too_long) {
    snprintf(s_error, sizeof s_error, "upstreams file larger than 64 KiB: %s", path);
    return -1;
  }
  return cache_upstreams_parse(text, n, out, max, count);
}

const cache_upstream *cache_upstream_of(const cache_upstream *ups, int count, const char *name,
                                        char *remote, size_t remote_size) {
  // Only the first component is compared: with prefix "docker", "docker/nginx" gives remote
  // "nginx", or "library/nginx" when library=1, while "docker/a/b" gives "a/b".
  const char *slash = strchr(name, '/');
  if (slash == nullptr || slash[1] == '\0') return nullptr;
  const size_t plen = static_cast<size_t>(slash - name);
  for (int i = 0; i < count; i++) {
    if (strlen(ups[i].prefix) != plen || strncmp(ups[i].prefix, name, plen) != 0) continue;
    const char *rest = slash + 1;
    const bool library = ups[i].library && strchr(rest, '/') == nullptr;
    const int n = snprintf(remote, remote_size, "%s%s", library ? "library/" : "", rest);
    // A remote that does not fit remote_size returns null, as for no match.
    if (n < 0 || static_cast<size_t>(n) >= remote_size) return nullptr;
    return &ups[i];
  }
  return nullptr;
}

int cache_figures(const char *path, reg_prefix_figures *out) {
  memset(out, 0, sizeof *out);
  // Without an upstreams file there is no cache: all-zero figures and success.
  if (path == nullptr || path[0] == '\0') return 0;
  static cache_upstream ups[CACHE_MAX_UPSTREAMS];
  int count = 0;
  if (cache_upstreams_load(path, ups, CACHE_MAX_UPSTREAMS, &count) != 0) return -1;
  const char *prefixes[CACHE_MAX_UPSTREAMS];
  for (int i = 0; i < count; i++) prefixes[i] = ups[i].prefix;
  // The store's error text is copied so cache_error() reports it.
  if (reg_storage_figures_below(prefixes, count, out) != 0) {
    snprintf(s_error, sizeof s_error, "%s", reg_storage_last_error());
    return -1;
  }
  return 0;
}

}  // extern "C"
