// The request parameters a client writes: the query decoder (cgi_query),
// the page size parameters built on it (oci_page_size) and the body length
// (CONTENT_LENGTH through cgi_body_open).
//
// Input: "<parameter name>\n<query string>". The query string is also
// given as CONTENT_LENGTH. Each result is compared with a model written
// here from the documented rules.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz_check.h"
#include "oci_common.h"
#include "tn_cgi.h"

namespace {

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the first parameter called `name`, decoded and cut at 511
// bytes; "" when absent or without "=".
std::string model_query(const std::string &qs, const std::string &name) {
  for (const std::string &seg : fuzz::split(qs, '&')) {
    size_t eq = seg.find('=');
    if (seg.substr(0, eq) != name) continue;
    if (eq == std::string::npos) return "";
    std::string out;
    const std::string v = seg.substr(eq + 1);
    for (size_t i = 0; i < v.size() && out.size() < 511;) {
      if (v[i] == '+') {
        out += ' ';
        i++;
      } else if (v[i] == '%' && i + 2 < v.size() && hexval(v[i + 1]) >= 0 &&
                 hexval(v[i + 2]) >= 0) {
        out += static_cast<char>(hexval(v[i + 1]) * 16 + hexval(v[i + 2]));
        i += 3;
      } else {
        out += v[i++];
      }
    }
    return out;
  }
  return "";
}

// CONTENT_LENGTH as strtoull would read it with saturation: leading white
// space, an optional "+", digits; a "-" or no digit gives 0.
uint64_t model_length(const std::string &s) {
  size_t i = 0;
  while (i < s.size() && strchr(" \t\n\r\f\v", s[i]) != nullptr) i++;
  if (i < s.size() && s[i] == '-') return 0;
  if (i < s.size() && s[i] == '+') i++;
  unsigned __int128 v = 0;
  bool any = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    any = true;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
    if (v > UINT64_MAX) v = static_cast<unsigned __int128>(UINT64_MAX) + 1;
  }
  if (!any) return 0;
  return v > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(v);
}

// The C library keeps every value setenv replaces, so millions of runs would
// fill the memory; putenv of these fixed buffers replaces nothing.
constexpr size_t kMaxText = 1 << 16;
char s_query[sizeof "QUERY_STRING=" + kMaxText];
char s_length[sizeof "CONTENT_LENGTH=" + kMaxText];

void put(char *buf, size_t cap, const char *name, const std::string &value) {
  snprintf(buf, cap, "%s=%s", name, value.c_str());
  putenv(buf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string in = fuzz::c_text(data, size);
  const size_t nl = in.find('\n');
  if (nl == std::string::npos || nl == 0) return 0;
  const std::string name = in.substr(0, nl);
  const std::string qs = in.substr(nl + 1);
  // With no query string the decoder reads a variable of the parameter's
  // own name instead: not a request byte.
  if (qs.empty() || qs.size() > kMaxText) return 0;
  put(s_query, sizeof s_query, "QUERY_STRING", qs);

  const char *got = cgi_query(name.c_str());
  FUZZ_CHECK(got != nullptr);
  FUZZ_CHECK(strlen(got) <= 511);
  const std::string want = model_query(qs, name);
  // A decoded %00 ends the C string early; compare up to it.
  FUZZ_CHECK(std::string(got) == want.substr(0, want.find('\0')));

  int n = -7;
  const int r = oci_page_size(name.c_str(), &n);
  const std::string v = want.substr(0, want.find('\0'));
  if (v.empty()) {
    FUZZ_CHECK(r == 0 && n == REG_PAGE_MAX);
  } else if (v.find_first_not_of("0123456789") != std::string::npos) {
    FUZZ_CHECK(r == -1);
  } else {
    FUZZ_CHECK(r == 0);
    FUZZ_CHECK(n >= 0 && n <= REG_PAGE_MAX);
    const std::string digits = v.substr(std::min(v.find_first_not_of('0'), v.size()));
    if (digits.size() <= 4 && (digits.empty() ? 0 : atoi(digits.c_str())) <= REG_PAGE_MAX)
      FUZZ_CHECK(n == (digits.empty() ? 0 : atoi(digits.c_str())));
    else
      FUZZ_CHECK(n == REG_PAGE_MAX);
  }

  unsetenv("POST_BODY_FILE");
  put(s_length, sizeof s_length, "CONTENT_LENGTH", qs);
  cgi_body body;
  uint64_t announced = 1;
  cgi_body_open(&body, &announced);
  FUZZ_CHECK(announced == model_length(qs));
  cgi_body_close(&body);
  return 0;
}
