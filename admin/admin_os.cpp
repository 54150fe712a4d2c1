// The calls registry-admin makes to the operating system that the platform
// layer does not offer: telling a regular file from a symbolic link or a
// device (a blob or session must be a regular file inside the root, and a
// link must not be followed out of it), whether standard error is a
// terminal (for progress), the UTC time of day (quarantine names), and
// whether root runs it on a store another account owns.
#include <stdio.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "admin_internal.h"

namespace adm {

entry_kind os_entry_kind(const char *path, int64_t *size) {
  struct stat st;
  if (lstat(path, &st) != 0) return KIND_ABSENT;
  if (S_ISDIR(st.st_mode)) return KIND_DIR;
  if (!S_ISREG(st.st_mode)) return KIND_OTHER;
  if (size != nullptr) *size = static_cast<int64_t>(st.st_size);
  return KIND_FILE;
}

entry_kind os_entry_stat(const char *path, int64_t *size, int64_t *mtime_ns) {
  struct stat st;
  if (lstat(path, &st) != 0) return KIND_ABSENT;
  if (mtime_ns != nullptr)
    *mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (S_ISDIR(st.st_mode)) return KIND_DIR;
  if (!S_ISREG(st.st_mode)) return KIND_OTHER;
  if (size != nullptr) *size = static_cast<int64_t>(st.st_size);
  return KIND_FILE;
}

int os_set_mtime(const char *path, int64_t mtime_ns) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(mtime_ns / 1000000000);
  times[0].tv_nsec = static_cast<long>(mtime_ns % 1000000000);
  times[1] = times[0];
  return utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW);
}

int os_try_lock(FILE *stream) {
  if (flock(fileno(stream), LOCK_EX | LOCK_NB) == 0) return 1;
  return errno == EWOULDBLOCK ? 0 : -1;
}

int os_root_on_foreign_store(const char *path, char *owner, size_t size) {
  if (geteuid() != 0) return 0;
  struct stat st;
  if (stat(path, &st) != 0 || st.st_uid == 0) return 0;
  struct passwd pw, *found = nullptr;
  char buf[1024];
  if (getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
    snprintf(owner, size, "%s", found->pw_name);
  else
    snprintf(owner, size, "%lu", static_cast<unsigned long>(st.st_uid));
  return 1;
}

int os_stderr_is_terminal() { return isatty(STDERR_FILENO) ? 1 : 0; }

void os_utc_stamp(char *out, size_t size) {
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  strftime(out, size, "%Y%m%dT%H%M%SZ", &tm);
}

}  // namespace adm
