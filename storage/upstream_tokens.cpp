// Tokens of the pull-through cache's upstreams, kept between requests:
//   upstream-tokens\<hex>   "<expiry> <token>", mode 0600, one a key
// A token lets anyone who reads it pull from the upstream with the cache's
// login until it expires, so the file is private to the store's owner from
// before the token is written into it, and replaced by a rename.
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform.h"
#include "storage_internal.h"

namespace regst {
namespace {

int token_args(const char *key_digest) {
  if (key_digest == nullptr) {
    set_error_class(REG_ERROR_INVALID, "NULL argument");
    return -1;
  }
  if (require_ready() != 0) return -1;
  if (reg_digest_form_of(key_digest) != REG_DIGEST_SHA256) {
    refuse_digest(key_digest, "invalid digest");
    return -1;
  }
  return 0;
}

bool token_text_ok(const char *token) {
  if (token[0] == '\0') return false;
  for (const char *p = token; *p != '\0'; p++)
    if (*p <= 0x20 || *p > 0x7e) return false;
  return true;
}

}  // namespace
}  // namespace regst

using namespace regst;

extern "C" {

int reg_upstream_token_save(const char *key_digest, int64_t expires, const char *token) {
  if (token_args(key_digest) != 0) return -1;
  if (token == nullptr || !token_text_ok(token) || strlen(token) > 65536) {
    set_error_class(REG_ERROR_INVALID, "invalid token");
    return -1;
  }
  char dir[kPathSize], path[kPathSize], tmp[kPathSize];
  layout_path(REG_AT_UPSTREAM_TOKENS, nullptr, nullptr, dir, sizeof dir);
  layout_path(REG_AT_UPSTREAM_TOKEN, nullptr, key_digest, path, sizeof path);
  if (mkdirs(dir) != 0) {
    set_error_os("cannot make %s", dir);
    return -1;
  }
  uint32_t r = 0;
  plat_random(&r, sizeof r);
  snprintf(tmp, sizeof tmp, "%s.tmp-%lu-%08x", path, plat_pid(), static_cast<unsigned>(r));
  FILE *f = plat_fopen(tmp, "wbx");
  if (f == nullptr) {
    set_error_os("cannot write token %s", key_digest);
    return -1;
  }
  int err = plat_make_private(tmp) != 0 ? errno : 0;
  if (err == 0 && fprintf(f, "%" PRId64 " %s\n", expires, token) < 0) err = errno ? errno : EIO;
  if (plat_fclose(f) != 0 && err == 0) err = errno ? errno : EIO;
  if (err == 0 && plat_rename_replace(tmp, path) != 0) err = errno;
  if (err != 0) {
    plat_remove(tmp);
    errno = err;
    set_error_os("cannot write token %s", key_digest);
    return -1;
  }
  return 0;
}

int reg_upstream_token_load(const char *key_digest, int64_t valid_until, char *out,
                            size_t size) {
  if (token_args(key_digest) != 0) return -1;
  if (out == nullptr || size == 0) {
    set_error_class(REG_ERROR_INVALID, "NULL argument");
    return -1;
  }
  out[0] = '\0';
  char path[kPathSize];
  layout_path(REG_AT_UPSTREAM_TOKEN, nullptr, key_digest, path, sizeof path);
  FILE *f = plat_fopen(path, "rb");
  if (f == nullptr) return 0;
  static char text[65536 + 32];
  const size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = '\0';
  char *end = nullptr;
  const long long expires = strtoll(text, &end, 10);
  if (end == text || *end != ' ' || expires <= valid_until) return 0;
  char *token = end + 1;
  const size_t len = strcspn(token, "\n");
  token[len] = '\0';
  if (!token_text_ok(token) || len >= size) return 0;
  memcpy(out, token, len + 1);
  return 1;
}

}  // extern "C"
