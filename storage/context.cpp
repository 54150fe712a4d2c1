// Storage context: process-wide state, bring-up, last-error text, and the
// file helpers every other part of the store is built on.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cctype>

#include "platform.h"
#include "storage_internal.h"

namespace regst {

char s_root[kRootSize];
int s_ready;
char s_result[kResultSize];
uint32_t s_seed;
int s_durable = 1;

namespace {

// The last failure: written by record_error only, read through the
// reg_storage_last_* calls and kept across a step by error_kept.
char s_error[kErrorSize];
reg_error_class s_error_class;
int s_error_errno;  // errno of the last failure the OS reported, else 0


// The storage's own config.json, written once when absent and never read.
constexpr char kConfigText[] =
    "{\n"
    "  \"schemaVersion\": 2,\n"
    "  \"title\": \"tolvaren-registry-storage\",\n"
    "  \"version\": \"1.0.0\",\n"
    "  \"maxUploadSize\": -1\n"
    "}\n";
static_assert(sizeof kConfigText - 1 == 110, "config.json is 110 bytes");

// Creates one directory prefix; done when made now, already there, or a
// directory of that name exists. A directory made now has its name flushed
// into its parent when the store is durable.
// On failure errno is the mkdir's (or the flush's) own, for the caller's
// message.
bool make_one(const char *path) {
  if (plat_mkdir(path) == 0) return sync_parent_dir(path) == 0;
  const int err = errno;
  if (err == EEXIST) return true;
  if (dir_exists(path) != 0) return true;
  errno = err;
  return false;
}

// Makes one of the tree's fixed directories; records the failure.
int make_area(reg_place place, const char *key) {
  char p[kPathSize];
  layout_path(place, nullptr, key, p, sizeof p);
  if (mkdirs(p) != 0) {
    set_error_os("mkdirs failed: %s", p);
    return -1;
  }
  return 0;
}

}  // namespace

namespace {

void format_error(reg_error_class cls, int err, const char *fmt, va_list ap) {
  vsnprintf(s_error, sizeof s_error, fmt, ap);
  s_error_class = cls;
  s_error_errno = err;
}

}  // namespace

error_kept::error_kept() : cls_(s_error_class), err_(s_error_errno) {
  memcpy(text_, s_error, sizeof text_);
}

error_kept::~error_kept() {
  memcpy(s_error, text_, sizeof text_);
  s_error_class = cls_;
  s_error_errno = err_;
}

void set_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  format_error(REG_ERROR_IO, 0, fmt, ap);
  va_end(ap);
}

void set_error_class(reg_error_class cls, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  format_error(cls, 0, fmt, ap);
  va_end(ap);
}

reg_error_class error_class_of_errno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return REG_ERROR_NOT_FOUND;
    case EEXIST:
      return REG_ERROR_EXISTS;
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
      return REG_ERROR_NO_SPACE;
    default:
      return REG_ERROR_IO;
  }
}

void set_error_os(const char *fmt, ...) {
  const int err = errno;
  va_list ap;
  va_start(ap, fmt);
  format_error(error_class_of_errno(err), err, fmt, ap);
  va_end(ap);
}

int require_ready() {
  if (s_ready) return 0;
  set_error_class(REG_ERROR_NOT_READY, "not initialized - call reg_storage_init first");
  return -1;
}

int path_join(char *out, size_t size, const char *a, const char *b) {
  return snprintf(out, size, "%s%s%s", a ? a : "", "\\", b ? b : "");
}

char *xstrdup(const char *s) {
  if (s == nullptr) return nullptr;
  size_t n = strlen(s) + 1;
  char *p = static_cast<char *>(malloc(n));
  if (p != nullptr) memcpy(p, s, n);
  return p;
}

int mkdirs(const char *path) {
  if (path == nullptr) return -1;
  size_t len = strlen(path);
  if (len == 0 || len >= kPathSize) return -1;
  // Nearly always the whole path is there already, or only its last level
  // is missing: one call then, not one per level. Only a missing parent
  // (ENOENT) sends the walk below from the first level down; any other
  // failure is the last level's own, as the walk would meet it there too.
  if (make_one(path)) return 0;
  if (errno != ENOENT) return -1;

  char buf[kPathSize];
  memcpy(buf, path, len + 1);

  // Never create an empty component for a leading separator, nor a bare
  // drive such as "C:".
  size_t start = 1;
  if (isalpha(static_cast<unsigned char>(buf[0])) && buf[1] == ':') {
    start = (len >= 4 && (buf[2] == '\\' || buf[2] == '/')) ? 3 : 2;
  }
  for (size_t i = start; i < len; i++) {
    if (buf[i] != '\\' && buf[i] != '/') continue;
    char sep = buf[i];
    buf[i] = '\0';
    bool ok = make_one(buf);
    buf[i] = sep;
    if (!ok) return -1;
  }
  return make_one(buf) ? 0 : -1;
}

int sync_file(FILE *f) { return s_durable ? plat_fsync_file(f) : 0; }

int sync_dir(const char *path) { return s_durable ? plat_fsync_dir(path) : 0; }

int sync_parent_dir(const char *path) {
  if (!s_durable) return 0;
  char dir[kPathSize];
  size_t len = strlen(path);
  if (len >= sizeof dir) return -1;
  memcpy(dir, path, len + 1);
  size_t cut = len;
  while (cut > 0 && dir[cut - 1] != '\\' && dir[cut - 1] != '/') cut--;
  if (cut == 0) {
    // A name without a directory lies in the working directory.
    return plat_fsync_dir(".");
  }
  // Keep the separator of a root ("/" or "C:\"), drop any other.
  const bool root = cut == 1 || (cut == 3 && dir[1] == ':');
  dir[root ? cut : cut - 1] = '\0';
  return plat_fsync_dir(dir);
}

int file_exists(const char *path) {
  int is_dir = 0;
  return plat_attr(path, &is_dir, nullptr) == 0 && !is_dir ? 1 : 0;
}

int dir_exists(const char *path) {
  int is_dir = 0;
  return plat_attr(path, &is_dir, nullptr) == 0 && is_dir ? 1 : 0;
}

int64_t file_size(const char *path) {
  int64_t size = 0;
  if (plat_attr(path, nullptr, &size) != 0) return -1;
  return size;
}

int read_file(const char *path, char *buf, size_t cap, size_t *out_len) {
  if (buf == nullptr || cap == 0) return -1;
  FILE *f = plat_fopen(path, "rb");
  if (f == nullptr) return -1;
  size_t n = fread(buf, 1, cap - 1, f);
  int err = ferror(f);
  const int read_errno = errno;
  fclose(f);
  if (err) {
    errno = read_errno;
    return -1;
  }
  buf[n] = '\0';
  if (out_len != nullptr) *out_len = n;
  return 0;
}

int write_file(const char *path, const void *data, size_t len) {
  FILE *f = plat_fopen(path, "wb");
  if (f == nullptr) return -1;
  size_t n = len ? fwrite(data, 1, len, f) : 0;
  int err = ferror(f);
  fclose(f);
  return !err && n == len ? 0 : -1;
}

int write_file_atomic(const char *path, const void *data, size_t len) {
  // The temporary name carries the final name, so it lies in the same
  // directory (the rename never crosses directories) and never looks like a
  // body, a link or a tag directory to any listing.
  for (int attempt = 0; attempt < 8; attempt++) {
    uint32_t r = 0;
    plat_random(&r, sizeof r);
    char tmp[kPathSize];
    int n = snprintf(tmp, sizeof tmp, "%s.tmp-%lu-%08x", path, plat_pid(),
                     static_cast<unsigned>(r));
    if (n < 0 || static_cast<size_t>(n) >= sizeof tmp) {
      errno = ENAMETOOLONG;
      return -1;
    }
    FILE *f = plat_fopen(tmp, "wbx");
    if (f == nullptr) {
      if (errno == EEXIST) continue;
      return -1;
    }
    // Durable: the bytes reach stable storage before the name points at
    // them, and the directory holding the new name is flushed after, so a
    // crash leaves the old content or the new one, never an empty file. The
    // caller words the failure from errno: keep the write's, the close's or
    // the rename's, not the clean-up's.
    errno = 0;
    size_t w = plat_fwrite(data, len, f);
    int err = 0;
    if (ferror(f) || w != len) err = errno != 0 ? errno : EIO;
    if (sync_file(f) != 0 && err == 0) err = errno != 0 ? errno : EIO;
    if (plat_fclose(f) != 0 && err == 0) err = errno != 0 ? errno : EIO;
    if (err == 0 && plat_rename_replace(tmp, path) != 0) err = errno;
    if (err != 0) {
      plat_remove(tmp);
      errno = err;
      return -1;
    }
    return sync_parent_dir(path);
  }
  return -1;
}

int remove_file(const char *path) {
  if (!file_exists(path)) return 0;
  return plat_remove(path) == 0 ? 0 : -1;
}

int list_dir(const char *path, dir_listing *out) {
  out->count = 0;
  out->truncated = 0;
  if (!dir_exists(path)) return -1;
  plat_dir *d = plat_dir_open(path);
  if (d == nullptr) return -1;
  char name[kNameSize];
  int is_dir = 0;
  while (plat_dir_next(d, name, sizeof name, &is_dir) == 1) {
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    if (out->count == kListMax) {
      out->truncated = 1;
      break;
    }
    dir_entry &e = out->entries[out->count++];
    memcpy(e.name, name, sizeof e.name);
    e.is_dir = is_dir;
  }
  plat_dir_close(d);
  return 0;
}

}  // namespace regst

using namespace regst;

extern "C" {

int reg_storage_init(const char *root) {
  if (root == nullptr || root[0] == '\0') {
    set_error_class(REG_ERROR_INVALID, "storage root dir is empty");
    return -1;
  }
  if (s_ready) reg_storage_cleanup();
  size_t len = strlen(root);
  if (len >= kRootSize) {
    set_error_class(REG_ERROR_INVALID, "storage root dir too long (max 3499 chars)");
    return -1;
  }
  memcpy(s_root, root, len + 1);
  if (s_root[len - 1] == '\\') s_root[len - 1] = '\0';
  // The store's files are never symbolic links: none is followed.
  plat_nofollow_below(s_root);

  if (mkdirs(s_root) != 0) {
    set_error_os("mkdirs failed: %s", s_root);
    return -1;
  }
  // A store written by a later version may hold kinds of file this one
  // does not know; changing it could lose them, so it is not opened.
  int format = 0;
  if (format_read(s_root, &format) != 0) return -1;
  if (format > REG_FORMAT_CURRENT) {
    set_error_class(REG_ERROR_INVALID,
                    "store format %d is newer than this program knows (%d): run a newer version",
                    format, REG_FORMAT_CURRENT);
    return -1;
  }
  if (make_area(REG_AT_BLOB_AREA, "sha256") != 0) return -1;
  if (make_area(REG_AT_REPOSITORIES, nullptr) != 0) return -1;
  if (make_area(REG_AT_UPLOADS, nullptr) != 0) return -1;

  char cfg[kPathSize];
  layout_path(REG_AT_CONFIG, nullptr, nullptr, cfg, sizeof cfg);
  // Written whole or not at all: an existing file is never rewritten, so a
  // cut one would stay cut.
  if (!file_exists(cfg) && write_file_atomic(cfg, kConfigText, sizeof kConfigText - 1) != 0) {
    set_error_os("write config.json failed");
    return -1;
  }

  // The time, the address of the state, and 32 bits from the OS's random
  // source: processes started in the same second then make different
  // identifiers, and other clients cannot guess them.
  uint32_t seed = static_cast<uint32_t>(plat_time()) ^
                  static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&s_seed));
  uint32_t extra = 0;
  if (plat_random(&extra, sizeof extra) == 0) seed ^= extra;
  s_seed = seed != 0 ? seed : 0x9e3779b9u;

  s_ready = 1;
  s_error[0] = '\0';
  s_error_class = REG_ERROR_NONE;
  s_error_errno = 0;
  return 0;
}

void reg_storage_set_durable(int on) { s_durable = on != 0 ? 1 : 0; }

int reg_storage_durable(void) { return s_durable; }

void reg_storage_cleanup(void) {
  s_ready = 0;
  s_root[0] = '\0';
}

const char *reg_storage_last_error(void) { return s_error; }

reg_error_class reg_storage_last_error_class(void) { return s_error_class; }

const char *reg_storage_last_os_error(void) { return s_error_errno != 0 ? strerror(s_error_errno) : ""; }

const char *reg_error_class_name(reg_error_class cls) {
  switch (cls) {
    case REG_ERROR_NONE: return "none";
    case REG_ERROR_INVALID: return "invalid argument";
    case REG_ERROR_NOT_READY: return "not initialized";
    case REG_ERROR_NOT_FOUND: return "not found";
    case REG_ERROR_EXISTS: return "already exists";
    case REG_ERROR_MISMATCH: return "digest mismatch";
    case REG_ERROR_CONFLICT: return "conflict";
    case REG_ERROR_NO_SPACE: return "no space";
    case REG_ERROR_IO: return "i/o error";
    case REG_ERROR_DENIED: return "denied";
  }
  return "unknown";
}

}  // extern "C"
