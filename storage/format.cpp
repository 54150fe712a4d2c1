// The store's format: which kinds of file it holds, recorded as one decimal
// number in <root>/format ("2\n"), replaced atomically.
//   1  blobs, upload sessions, manifests, tags, referrer and owner records
//   2  and every repository's links to the blobs its manifests name
// A store without the record is of format 1, or 2 when it carries the
// marker links-version that link-blobs wrote before formats were recorded.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform.h"
#include "storage_internal.h"

namespace regst {

namespace {

void root_place(const char *root, reg_place place, char *out, size_t size) {
  char rel[kPathSize];
  layout_build(place, nullptr, nullptr, '\\', false, rel, sizeof rel);
  path_join(out, size, root, rel);
}

void format_path(const char *root, char *out, size_t size) {
  root_place(root, REG_AT_FORMAT, out, size);
}

}  // namespace

int format_read(const char *root, int *out) {
  char path[kPathSize];
  format_path(root, path, sizeof path);
  FILE *f = plat_fopen(path, "rb");
  if (f == nullptr) {
    if (errno != ENOENT) {
      set_error_os("cannot read the store format in %s", path);
      return -1;
    }
    char marker[kPathSize];
    root_place(root, REG_AT_LINKS_MARKER, marker, sizeof marker);
    *out = file_exists(marker) ? 2 : 1;
    return 0;
  }
  char text[16] = {0};
  const size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  char *end = nullptr;
  const long v = strtol(text, &end, 10);
  if (n == 0 || end == text || (*end != '\n' && *end != '\0') || v < 1 || v > 1000000) {
    set_error_class(REG_ERROR_INVALID, "unreadable store format in %s", path);
    return -1;
  }
  *out = static_cast<int>(v);
  return 0;
}

}  // namespace regst

using namespace regst;

extern "C" {

int reg_storage_format(int *out) {
  if (out == nullptr) {
    set_error_class(REG_ERROR_INVALID, "out is NULL");
    return -1;
  }
  if (require_ready() != 0) return -1;
  return format_read(s_root, out);
}

int reg_storage_set_format(int format) {
  if (require_ready() != 0) return -1;
  if (format < 1 || format > REG_FORMAT_CURRENT) {
    set_error_class(REG_ERROR_INVALID, "unknown store format: %d", format);
    return -1;
  }
  char path[kPathSize], text[16];
  format_path(s_root, path, sizeof path);
  const int n = snprintf(text, sizeof text, "%d\n", format);
  if (write_file_atomic(path, text, static_cast<size_t>(n)) != 0) {
    set_error_os("cannot record the store format");
    return -1;
  }
  return 0;
}

}  // extern "C"
