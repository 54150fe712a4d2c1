// Records of administration runs: one small file per job below
// <root>/state, which no listing or count looks at.
#include <stdio.h>
#include <errno.h>
#include <string.h>

#include "platform.h"
#include "storage_internal.h"

namespace regst {

namespace {

constexpr size_t kJobMax = 32;

bool job_valid(const char *job) {
  size_t len = strnlen(job, kJobMax + 1);
  if (len == 0 || len > kJobMax) return false;
  for (size_t i = 0; i < len; i++) {
    if (!((job[i] >= 'a' && job[i] <= 'z') || job[i] == '-')) return false;
  }
  return true;
}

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
  int n = snprintf(line, sizeof line, "time=%lld ok=%d count=%lld\n",
                   static_cast<long long>(rec->time), rec->ok ? 1 : 0,
                   static_cast<long long>(rec->count));
  if (write_file_atomic(path, line, static_cast<size_t>(n)) != 0) {
    set_error_os("cannot write run record: %s", native(path).path);
    return -1;
  }
  return 0;
}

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

}  // extern "C"
