// Records of administration runs: one small file per job below
// <root>/state, which no listing or count looks at.
#include <stdio.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "platform.h"
#include "storage_internal.h"

namespace regst {

namespace {

constexpr size_t kJobMax = 32;

// strnlen stops at kJobMax + 1, so an overlong name is rejected after reading at most 33 bytes.
// Only lowercase letters and '-' pass: "nightly-gc" is valid, while "" and "GC" are not.
bool job_valid(const char *job) {
  size_t len = strnlen(job, kJobMax + 1);
  if (len == 0 || len > kJobMax) return false;
  for (size_t i = 0; i < len; i++) {
    if (!((job[i] >= 'a' && job[i] <= 'z') || job[i] == '-')) return false;
  }
  return true;
}

// The job pointer is checked before require_ready, and the name is checked after it. On success,
// `state` holds the state directory and `path` holds <state>/<job>.last; both buffers need
// kPathSize bytes.
int record_path(const char *job, char *state, char *path) {
  if (job == nullptr) {
    set_error_class(REG_ERROR_INVALID, "job is NULL");
    return -1;
  }
  if (require_ready() != 0) return -1;
  if (!job_valid(job)) {
    set_error_class(REG_ERROR_INVALID, "invalid job name");
    return -1;
  }
  layout_path(REG_AT_STATE, nullptr, nullptr, state, kPathSize);
  char name[kJobMax + 8];
  snprintf(name, sizeof name, "%s.last", job);
  path_join(path, kPathSize, state, name);
  return 0;
}

// A path as the operating system names it, for messages an operator reads.
struct native_text {
  char path[kPathSize];
};
// This returns by value, so the text stays alive until the end of the caller's set_error_os call.
// When conversion fails, the path is shown as the store names it.
native_text native(const char *path) {
  native_text t;
  const int err = errno;  // the failure's own errno stays for the message
  if (plat_native_path(path, t.path, sizeof t.path) != 0) snprintf(t.path, sizeof t.path, "%s", path);
  errno = err;
  return t;
}

}  // namespace

}  // namespace regst

using namespace regst;

extern "C" {

// The job is checked before `rec`, and the state directory is created on every write. Atomic
// replacement means a reader sees either the previous record or the new one.
int reg_run_record_write(const char *job, const reg_run_record *rec) {
  char state[kPathSize], path[kPathSize];
  if (record_path(job, state, path) != 0) return -1;
  if (rec == nullptr) {
    set_error_class(REG_ERROR_INVALID, "record is NULL");
    return -1;
  }
  if (mkdirs(state) != 0) {
    set_error_os("mkdirs failed: %s", native(state).path);
    return -1;
  }
  char line[128];
  // The longest line is 5+20+4+1+7+20+1 = 58 bytes, so n stays below 128 and never counts
  // truncated bytes.
  int n = snprintf(line, sizeof line, "time=%lld ok=%d count=%lld\n",
                   static_cast<long long>(rec->time), rec->ok ? 1 : 0,
                   static_cast<long long>(rec->count));
  if (write_file_atomic(path, line, static_cast<size_t>(n)) != 0) {
    set_error_os("cannot write run record: %s", native(path).path);
    return -1;
  }
  return 0;
}

// A missing record returns 1 with no error set. Success returns 0, and any failure returns -1 with
// the error recorded.
int reg_run_record_read(const char *job, reg_run_record *out) {
  char state[kPathSize], path[kPathSize];
  if (record_path(job, state, path) != 0) return -1;
  if (out == nullptr) {
    set_error_class(REG_ERROR_INVALID, "out is NULL");
    return -1;
  }
  if (!file_exists(path)) return 1;
  char text[128];
  if (read_file(path, text, sizeof text, nullptr) != 0) {
    set_error_os("cannot read run record: %s", native(path).path);
    return -1;
  }
  long long t = 0, count = 0;
  int ok = 0, used = 0;
  // %n stores the offset just past the line, and text[used] must be the end of the text, so
  // anything after the record rejects it. The "\n" in the format matches any run of whitespace, so
  // "time=5 ok=1 count=3" with or without its newline parses as time 5, ok 1, count 3.
  if (sscanf(text, "time=%lld ok=%d count=%lld\n%n", &t, &ok, &count, &used) != 3 ||
      text[used] != '\0' || (ok != 0 && ok != 1)) {
    set_error_class(REG_ERROR_INVALID, "malformed run record: %s", native(path).path);
    return -1;
  }
  out->time = t;
  out->ok = ok;
  out->count = count;
  return 0;
}

// The figures of the last du: state\du.figures, one line "time=<seconds>"
// then one line per namespace "<name> <referenced> <unique> <shared>".
namespace {
// Each line gets room for a name plus three numbers of up to 24 characters each, and every
// snprintf call is bounded by this size.
constexpr size_t kUsageLine = REG_NAME_SIZE + 3 * 24;
constexpr char kUsageFile[] = "du.figures";
}  // namespace

int reg_usage_record_write(int64_t time, const reg_usage_row *rows, size_t count) {
  char state[kPathSize], path[kPathSize];
  if (record_path("du", state, path) != 0) return -1;
  if ((rows == nullptr && count > 0) || count > REG_USAGE_MAX) {
    set_error_class(REG_ERROR_INVALID, "invalid usage rows");
    return -1;
  }
  path_join(path, kPathSize, state, kUsageFile);
  // The buffer holds one line for the time plus one per row, so count 0 writes just the time line.
  char *text = static_cast<char *>(malloc((count + 1) * kUsageLine));
  if (text == nullptr) {
    set_error_class(REG_ERROR_IO, "out of memory");
    return -1;
  }
  size_t len = static_cast<size_t>(snprintf(text, kUsageLine, "time=%lld\n",
                                            static_cast<long long>(time)));
  // Every row name is checked before the directory is made, so a bad row leaves nothing on disk.
  for (size_t i = 0; i < count; i++) {
    if (reg_name_valid(rows[i].name) != 1) {
      free(text);
      set_error_class(REG_ERROR_INVALID, "invalid usage row name");
      return -1;
    }
    len += static_cast<size_t>(snprintf(text + len, kUsageLine, "%s %lld %lld %lld\n",
                                        rows[i].name, static_cast<long long>(rows[i].referenced),
                                        static_cast<long long>(rows[i].unique),
                                        static_cast<long long>(rows[i].shared)));
  }
  int rc = 0;
  if (mkdirs(state) != 0) {
    set_error_os("mkdirs failed: %s", native(state).path);
    rc = -1;
  } else if (write_file_atomic(path, text, len) != 0) {
    set_error_os("cannot write usage record: %s", native(path).path);
    rc = -1;
  }
  free(text);
  return rc;
}

// Returns 1 when no figures file exists. Rows beyond `cap` are still parsed and validated but not
// stored: five rows with cap 3 fill rows 0–2 and set *out_count to 3.
int reg_usage_record_read(int64_t *out_time, reg_usage_row *rows, size_t cap,
                          size_t *out_count) {
  char state[kPathSize], path[kPathSize];
  if (record_path("du", state, path) != 0) return -1;
  if (out_time == nullptr || out_count == nullptr || (rows == nullptr && cap > 0)) {
    set_error_class(REG_ERROR_INVALID, "NULL argument");
    return -1;
  }
  path_join(path, kPathSize, state, kUsageFile);
  if (!file_exists(path)) return 1;
  const size_t size = (REG_USAGE_MAX + 1) * kUsageLine;
  char *text = static_cast<char *>(malloc(size));
  if (text == nullptr) {
    set_error_class(REG_ERROR_IO, "out of memory");
    return -1;
  }
  if (read_file(path, text, size, nullptr) != 0) {
    free(text);
    set_error_os("cannot read usage record: %s", native(path).path);
    return -1;
  }
  long long t = 0;
  int used = 0;
  const char *p = text;
  bool ok = sscanf(p, "time=%lld\n%n", &t, &used) == 1 && used > 0;
  size_t n = 0;
  // Each pass moves p past the line it parsed, and the loop stops at the NUL or at the first bad
  // line.
  for (p += used; ok && *p != '\0'; p += used) {
    char name[REG_NAME_SIZE];
    long long a = 0, b = 0, c = 0;
    used = 0;
    ok = sscanf(p, "%255s %lld %lld %lld\n%n", name, &a, &b, &c, &used) == 4 && used > 0 &&
         reg_name_valid(name) == 1;
    if (ok && n < cap) {
      snprintf(rows[n].name, sizeof rows[n].name, "%s", name);
      rows[n].referenced = a;
      rows[n].unique = b;
      rows[n].shared = c;
    }
    if (ok) n++;
  }
  free(text);
  // One bad line fails the whole read. *out_time and *out_count stay untouched, though earlier
  // rows may already be filled.
  if (!ok) {
    set_error_class(REG_ERROR_INVALID, "malformed usage record: %s", native(path).path);
    return -1;
  }
  *out_time = t;
  *out_count = n < cap ? n : cap;
  return 0;
}

}  // extern "C"
