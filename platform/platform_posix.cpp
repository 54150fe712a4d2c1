// POSIX backend of the platform layer (see platform.h).
#ifndef _WIN32

#include "platform.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <pthread.h>
#include <pwd.h>
#include <stdarg.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

// Test hooks: per kind of call, the calls left before the injected failure
// and its errno; and the record of syncs and renames.
int s_fail_countdown[PLAT_FAIL_KINDS];
int s_fail_errno[PLAT_FAIL_KINDS];
char *s_record = nullptr;
size_t s_record_cap = 0;

// True when the armed test hook says this call of `kind` must fail.
bool injected(plat_fail_kind kind) {
  // A countdown of 0 means the hook is off. Armed with n, the nth call fails: with n = 3, the
  // first two calls bring it to 2 and then 1 and pass, the third brings it to 0, sets errno and
  // fails, and later calls pass because the count stays at 0.
  if (s_fail_countdown[kind] <= 0) return false;
  if (--s_fail_countdown[kind] > 0) return false;
  errno = s_fail_errno[kind];
  return true;
}

// One hook is shared by mkdir, rmdir, remove, both renames and plat_fopen in writing modes.
bool injected_failure() { return injected(PLAT_FAIL_MUTATE); }

// The test trace (plat_test_trace): the observer and its argument.
plat_trace_fn s_trace = nullptr;
void *s_trace_arg = nullptr;

// Reports one change to the trace's observer, when one is set.
void trace(plat_trace_kind kind, const char *path, const char *path2 = nullptr,
           FILE *stream = nullptr, const char *mode = nullptr, int replace = 0) {
  if (s_trace == nullptr) return;
  // Zeroing the event leaves every field that this kind does not use at null or zero.
  plat_trace_event ev;
  memset(&ev, 0, sizeof ev);
  ev.kind = kind;
  ev.path = path;
  ev.path2 = path2;
  ev.stream = stream;
  ev.mode = mode;
  ev.replace = replace;
  s_trace(&ev, s_trace_arg);
}

// Reports a change to a stream's bytes at `offset`. For a copy, `data` is null and `source` and
// `source_offset` say where the bytes came from.
void trace_data(plat_trace_kind kind, FILE *stream, int64_t offset, const void *data,
                uint64_t len, FILE *source = nullptr, int64_t source_offset = 0) {
  if (s_trace == nullptr) return;
  plat_trace_event ev;
  memset(&ev, 0, sizeof ev);
  ev.kind = kind;
  ev.stream = stream;
  ev.offset = offset;
  ev.data = data;
  ev.len = len;
  ev.source = source;
  ev.source_offset = source_offset;
  s_trace(&ev, s_trace_arg);
}

// While a test watches the changes (the trace or the record), each change
// and its report are made one at a time, so that the observer sees them in
// the order the file system did, whichever threads make them.
pthread_mutex_t s_watch_mutex = PTHREAD_MUTEX_INITIALIZER;
// The lock is taken only when a trace or a record is on, so ordinary runs never lock. `held` makes
// the destructor unlock only what it locked, and copying is deleted so the mutex is never unlocked
// twice.
struct watch_turn {
  bool held = false;
  watch_turn() {
    if (s_trace != nullptr || s_record != nullptr) held = pthread_mutex_lock(&s_watch_mutex) == 0;
  }
  ~watch_turn() {
    if (held) pthread_mutex_unlock(&s_watch_mutex);
  }
  watch_turn(const watch_turn &) = delete;
  watch_turn &operator=(const watch_turn &) = delete;
};

// Appends one line to the test record when it is on.
void record(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void record(const char *fmt, ...) {
  if (s_record == nullptr) return;
  // The record is one growing string, and each new line goes after its current end.
  size_t used = strlen(s_record);
  char line[2 * PLAT_PATH_MAX + 64];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  // A line that does not fit together with its newline and terminator (the +2) is dropped whole,
  // so every line in the record is complete.
  if (n < 0 || used + static_cast<size_t>(n) + 2 > s_record_cap) return;
  memcpy(s_record + used, line, static_cast<size_t>(n));
  s_record[used + n] = '\n';
  s_record[used + n + 1] = '\0';
}

// The file number of `p` (not following a last symbolic link), for the record.
unsigned long long ino_of(const char *p) {
  struct stat st;
  // When lstat fails the result is 0, so the record then shows file number 0.
  return lstat(p, &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

// Copies `path` into `out` with every backslash turned into a slash.
// False (errno ENAMETOOLONG) when it does not fit, ENOENT for null.
bool to_native(const char *path, char (&out)[PLAT_PATH_MAX + 8]) {
  if (path == nullptr) {
    errno = ENOENT;
    return false;
  }
  size_t n = strlen(path);
  // Paths of PLAT_PATH_MAX characters or more are refused, so out[n] always lies inside the
  // buffer.
  if (n >= PLAT_PATH_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  // Either separator may be passed: "a\\b" becomes "a/b".
  for (size_t i = 0; i < n; i++) out[i] = path[i] == '\\' ? '/' : path[i];
  out[n] = '\0';
  return true;
}

// The directory below which plat_fopen follows no link (plat_nofollow_below),
// without a trailing slash; length 0 when none.
char s_nofollow_root[PLAT_PATH_MAX + 8];
size_t s_nofollow_len = 0;

// The prefix must end at a separator. With root "/srv/reg", "/srv/reg/x" is below it but
// "/srv/registry" and "/srv/reg" itself are not. The second test covers the root "/", the only
// root kept with its trailing slash.
bool below_nofollow_root(const char *p) {
  return s_nofollow_len > 0 && strncmp(p, s_nofollow_root, s_nofollow_len) == 0 &&
         (p[s_nofollow_len] == '/' || s_nofollow_root[s_nofollow_len - 1] == '/');
}

// A mode holding w, a or + may create, truncate or change the file, and only such opens use the
// failure hook.
bool writes(const char *mode) {
  return strchr(mode, 'w') != nullptr || strchr(mode, 'a') != nullptr ||
         strchr(mode, '+') != nullptr;
}

}  // namespace

// The descriptor is kept beside the stream so that entries can be examined with fstatat relative
// to the directory.
struct plat_dir {
  DIR *dir;
  int fd;
};

extern "C" {

// Uses stat, so links are followed, unlike plat_entry and plat_dir_entry_attr. Both out pointers
// may be null.
int plat_attr(const char *path, int *is_dir, int64_t *size) {
  char p[PLAT_PATH_MAX + 8];
  if (!to_native(path, p)) return -1;
  struct stat st;
  if (stat(p, &st) != 0) return -1;
  if (is_dir) *is_dir = S_ISDIR(st.st_mode) ? 1 : 0;
  if (size) *size = static_cast<int64_t>(st.st_size);
  return 0;
}

plat_dir *plat_dir_open(const char *path) {
  char p[PLAT_PATH_MAX + 8];
  if (!to_native(path, p)) return nullptr;
  DIR *d = opendir(p);
  if (d == nullptr) return nullptr;
  // malloc rather than new: the endpoint programs then need nothing from the
  // C++ runtime library, which would otherwise be loaded at every request.
  plat_dir *pd = static_cast<plat_dir *>(malloc(sizeof(plat_dir)));
  if (pd == nullptr) {
    closedir(d);
    errno = ENOMEM;
    return nullptr;
  }
  pd->dir = d;
  // The descriptor belongs to `d`, and closedir in plat_dir_close closes it.
  pd->fd = dirfd(d);
  return pd;
}

int plat_dir_next(plat_dir *dir, char *name, size_t cap, int *is_dir) {
  if (dir == nullptr || name == nullptr || cap == 0) return -1;
  // readdir returns null both at the end and on an error. Clearing errno first tells them apart: 0
  // for the end, -1 for an error.
  errno = 0;
  struct dirent *e = readdir(dir->dir);
  if (e == nullptr) return errno == 0 ? 0 : -1;
  size_t n = strlen(e->d_name);
  // A name longer than cap - 1 is cut short rather than refused.
  if (n > cap - 1) n = cap - 1;
  memcpy(name, e->d_name, n);
  name[n] = '\0';
  // A symbolic link is never taken for a directory: a walk does not leave
  // the tree through one.
  int d = 0;
  if (e->d_type == DT_DIR) {
    d = 1;
  } else if (e->d_type == DT_UNKNOWN) {
    struct stat st;
    if (fstatat(dir->fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) d = 1;
  }
  if (is_dir) *is_dir = d;
  return 1;
}

int plat_dir_entry_attr(plat_dir *dir, const char *name, int *is_dir, int64_t *size,
                        int64_t *mtime_ns) {
  // A name holding a slash is refused, so fstatat only looks at direct entries of this directory.
  if (dir == nullptr || name == nullptr || strchr(name, '/') != nullptr) {
    errno = EINVAL;
    return -1;
  }
  struct stat st;
  if (fstatat(dir->fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (is_dir) *is_dir = S_ISDIR(st.st_mode) ? 1 : 0;
  if (size) *size = static_cast<int64_t>(st.st_size);
  if (mtime_ns)
    *mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return 0;
}

void plat_dir_close(plat_dir *dir) {
  if (dir == nullptr) return;
  closedir(dir->dir);
  free(dir);
}

int plat_mkdir(const char *path) {
  // The turn is held across the hook, the call and the trace, so each change and its report come
  // out in file system order.
  watch_turn turn;
  char p[PLAT_PATH_MAX + 8];
  if (!to_native(path, p)) return -1;
  // The path is checked first, so a bad path never uses up a step of the countdown.
  if (injected_failure()) return -1;
  // The process umask narrows the 0777.
  if (mkdir(p, 0777) != 0) return -1;
  trace(PLAT_TRACE_MKDIR, p);
  return 0;
}

int plat_rmdir(const char *path) {
  watch_turn turn;
  char p[PLAT_PATH_MAX + 8];
  if (!to_native(path, p)) return -1;
  if (injected_failure()) return -1;
  if (rmdir(p) != 0) return -1;
  trace(PLAT_TRACE_RMDIR, p);
  return 0;
}

int plat_remove(const char *path) {
  watch_turn turn;
  char p[PLAT_PATH_MAX + 8];
  if (!to_native(path, p)) return -1;
  if (injected_failure()) return -1;
  if (unlink(p) != 0) return -1;
  trace(PLAT_TRACE_REMOVE, p);
  return 0;
}

int plat_rename_noreplace(const char *from, const char *to) {
  watch_turn turn;
  char f[PLAT_PATH_MAX + 8], t[PLAT_PATH_MAX + 8];
  if (!to_native(from, f) || !to_native(to, t)) return -1;
  if (injected_failure()) return -1;
  // The file number is read before the rename, while `f` still names the file, and only when a
  // record is on.
  const unsigned long long ino = s_record != nullptr ? ino_of(f) : 0;
#ifdef SYS_renameat2
  // With this flag the call fails with EEXIST when `t` exists, leaving both names as they were.
  if (syscall(SYS_renameat2, AT_FDCWD, f, AT_FDCWD, t, 1 /* RENAME_NOREPLACE */) == 0) {
    record("rename %llu %s", ino, t);
    trace(PLAT_TRACE_RENAME, f, t);
    return 0;
  }
  // Only EINVAL (a file system without the flag) and ENOSYS (a kernel without the call) fall back
  // to linking. Any other error, EEXIST included, is final.
  if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
  // File systems without renameat2: a hard link never replaces its target.
  if (link(f, t) != 0) return -1;
  // If the old name cannot be dropped, the new link is removed again, so the file keeps only its
  // old name and the caller gets the unlink's errno.
  if (unlink(f) != 0) {
    int e = errno;
    unlink(t);
    errno = e;
    return -1;
  }
  record("rename %llu %s", ino, t);
  trace(PLAT_TRACE_RENAME, f, t);
  return 0;
}

int plat_rename_replace(const char *from, const char *to) {
  watch_turn turn;
  char f[PLAT_PATH_MAX + 8], t[PLAT_PATH_MAX + 8];
  if (!to_native(from, f) || !to_native(to, t)) return -1;
  if (injected_failure()) return -1;
  const unsigned long long ino = s_record != nullptr ? ino_of(f) : 0;
  // rename replaces an existing `t` in one step, and the trace's last argument marks that it
  // replaced.
  if (rename(f, t) != 0) return -1;
  record("rename %llu %s", ino, t);
  trace(PLAT_TRACE_RENAME, f, t, nullptr, nullptr, 1);
  return 0;
}

void plat_nofollow_below(const char *root) {
  // The length is cleared first, so a null, empty or too-long root switches the rule off instead
  // of keeping the previous root.
  s_nofollow_len = 0;
  if (root == nullptr || root[0] == '\0' || !to_native(root, s_nofollow_root)) return;
  size_t n = strlen(s_nofollow_root);
  while (n > 1 && s_nofollow_root[n - 1] == '/') n--;
  s_nofollow_root[n] = '\0';
  s_nofollow_len = n;
}

namespace {
FILE *open_native(const char *p, const char *mode);
}

FILE *plat_fopen(const char *path, const char *mode) {
  watch_turn turn;
  char p[PLAT_PATH_MAX + 8];
  if (mode == nullptr || !to_native(path, p)) return nullptr;
  // Only writing modes use the failure hook, so reads are never failed by it.
  if (writes(mode) && injected_failure()) return nullptr;
  FILE *f = open_native(p, mode);
  if (f != nullptr) trace(PLAT_TRACE_OPEN, p, nullptr, f, mode);
  return f;
}

namespace {
FILE *open_native(const char *p, const char *mode) {
  // Outside the root the ordinary fopen is used, and links are followed.
  if (!below_nofollow_root(p)) return fopen(p, mode);
  // The flags fopen would use for the mode, with O_NOFOLLOW added.
  int flags = 0;
  // Only the first letter picks the base flags: "rb+" gives O_RDWR without creating anything.
  switch (mode[0]) {
    case 'r': flags = 0; break;
    case 'w': flags = O_CREAT | O_TRUNC; break;
    case 'a': flags = O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return nullptr;
  }
  const bool both = strchr(mode, '+') != nullptr;
  flags |= both ? O_RDWR : mode[0] == 'r' ? O_RDONLY : O_WRONLY;
  if (strchr(mode, 'x') != nullptr) flags |= O_EXCL;
  // O_NOFOLLOW makes open fail when the last component is a symbolic link. The umask narrows 0666.
  const int fd = open(p, flags | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  // fdopen takes the mode without "x", which only open needed.
  char fmode[8];
  size_t n = 0;
  // The loop stops one byte short of fmode's size, so a long mode is cut, never overrun: "wx+"
  // becomes "w+".
  for (const char *m = mode; *m != '\0' && n + 1 < sizeof fmode; m++) {
    if (*m != 'x') fmode[n++] = *m;
  }
  fmode[n] = '\0';
  FILE *f = fdopen(fd, fmode);
  // When fdopen fails, no stream owns the descriptor, so it is closed here and fdopen's errno is
  // kept.
  if (f == nullptr) {
    const int err = errno;
    close(fd);
    errno = err;
  }
  return f;
}
}  // namespace

void plat_binary_mode(FILE *) {
  // POSIX streams never translate line ends.
}

int64_t plat_file_length(FILE *stream) {
  if (stream == nullptr) return -1;
  struct stat st;
  if (fstat(fileno(stream), &st) != 0) return -1;
  // Pipes and other files that are not regular have no length to report, so the result is -1.
  if (!S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

int plat_truncate(FILE *stream, int64_t size) {
  watch_turn turn;
  if (stream == nullptr || size < 0) {
    errno = EINVAL;
    return -1;
  }
  // A later flush must not write the dropped bytes back past the cut.
  __fpurge(stream);
  if (ftruncate(fileno(stream), static_cast<off_t>(size)) != 0) return -1;
  // The trace carries the new size as its offset, with no data.
  trace_data(PLAT_TRACE_TRUNCATE, stream, size, nullptr, 0);
  return 0;
}

int plat_native_path(const char *path, char *out, size_t out_size) {
  char native[PLAT_PATH_MAX + 8];
  if (!to_native(path, native)) return -1;
  size_t n = strlen(native);
  // The test leaves room for the terminator: an out_size of 5 fits paths of up to 4 characters.
  if (out == nullptr || n >= out_size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(out, native, n + 1);
  return 0;
}

int plat_fs_space(const char *path, uint64_t *free_bytes, uint64_t *total_bytes) {
  char native[PLAT_PATH_MAX + 8];
  if (!to_native(path, native)) return -1;
  struct statvfs st;
  if (statvfs(native, &st) != 0) return -1;
  // Block counts are in units of f_frsize, with f_bsize used when a system reports f_frsize as 0.
  // f_bavail counts only the blocks open to unprivileged users.
  const uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  if (free_bytes != nullptr) *free_bytes = static_cast<uint64_t>(st.f_bavail) * unit;
  if (total_bytes != nullptr) *total_bytes = static_cast<uint64_t>(st.f_blocks) * unit;
  return 0;
}

// Returns 0 when all `count` bytes went out, 1 when the caller should copy the ordinary way
// (nothing sent), and -1 on a failure.
int plat_copy_file_range_to(FILE *src, uint64_t offset, uint64_t count, FILE *out) {
  if (src == nullptr || out == nullptr) return -1;
  // sendfile writes straight to the descriptor, so `out`'s buffered bytes are flushed first to
  // land before the copied ones.
  if (fflush(out) != 0) return -1;
  const int in_fd = fileno(src), out_fd = fileno(out);
  // An offset above INT64_MAX would turn negative as an off_t, so it is left to the ordinary copy
  // (1).
  if (in_fd < 0 || out_fd < 0 || offset > static_cast<uint64_t>(INT64_MAX)) return 1;
  off_t at = static_cast<off_t>(offset);
  bool copied = false;
  while (count > 0) {
    // Each call asks for at most 1 GiB, so a count of 3 GiB takes at least three calls. sendfile
    // advances `at` itself.
    const size_t want = count < (size_t{1} << 30) ? static_cast<size_t>(count) : size_t{1} << 30;
    ssize_t n = sendfile(out_fd, in_fd, &at, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Not between these two kinds of file: nothing went out yet, so the
      // caller may copy the ordinary way.
      if (!copied && (errno == EINVAL || errno == ENOSYS)) return 1;
      return -1;
    }
    if (n == 0) return -1;  // the file ended early
    copied = true;
    count -= static_cast<uint64_t>(n);
  }
  return 0;
}

void plat_pipe_widen(FILE *stream, size_t bytes) {
  if (stream == nullptr) return;
  struct stat st;
  const int fd = fileno(stream);
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
#ifdef F_SETPIPE_SZ
  // fcntl takes an int, so the size is clamped to INT_MAX. Its result is ignored, so a refused
  // size leaves the pipe as it was.
  if (bytes > static_cast<size_t>(INT_MAX)) bytes = static_cast<size_t>(INT_MAX);
  (void)fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes));
#endif
}

int plat_file_identity(FILE *stream, uint64_t *dev, uint64_t *ino, int64_t *mtime_ns) {
  if (stream == nullptr) {
    errno = EBADF;
    return -1;
  }
  struct stat st;
  if (fstat(fileno(stream), &st) != 0) return -1;
  if (dev != nullptr) *dev = static_cast<uint64_t>(st.st_dev);
  if (ino != nullptr) *ino = static_cast<uint64_t>(st.st_ino);
  if (mtime_ns != nullptr)
    *mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return 0;
}

int plat_regular_source(FILE *stream, int64_t *pos, int64_t *size) {
  if (stream == nullptr) {
    errno = EBADF;
    return -1;
  }
  struct stat st;
  if (fstat(fileno(stream), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) return 0;
  const off_t at = lseek(fileno(stream), 0, SEEK_CUR);
  if (at < 0) return -1;
  *pos = static_cast<int64_t>(at);
  *size = static_cast<int64_t>(st.st_size);
  return 1;
}

int64_t plat_pread(FILE *stream, void *buf, size_t len, int64_t off) {
  for (;;) {
    // pread moves neither the descriptor offset nor the stream. A short count is returned as it
    // is, and 0 means end of file.
    const ssize_t n = pread(fileno(stream), buf, len, static_cast<off_t>(off));
    if (n >= 0) return static_cast<int64_t>(n);
    if (errno != EINTR) return -1;
  }
}

int64_t plat_copy_range(FILE *in, int64_t in_off, FILE *out, int64_t out_off, int64_t len) {
  watch_turn turn;
  // The injected failure comes before any byte is copied.
  if (injected(PLAT_FAIL_WRITE)) return -1;
  off_t from = static_cast<off_t>(in_off);
  off_t to = static_cast<off_t>(out_off);
  int64_t done = 0;
  while (done < len) {
    // copy_file_range advances `from` and `to` itself, and its flags must be 0.
    const ssize_t n = copy_file_range(fileno(in), &from, fileno(out), &to,
                                      static_cast<size_t>(len - done), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // What was copied before the failure is reported as a short count.
      if (done > 0) return done;
      return -1;
    }
    // 0 means the input ended, so `done` can come back below `len`.
    if (n == 0) break;
    // Both offsets have already moved past this piece. With out_off 100 and n 40, `to` is 140 and
    // the traced offset is 140 - 40 = 100.
    trace_data(PLAT_TRACE_COPY, out, static_cast<int64_t>(to) - n, nullptr,
               static_cast<uint64_t>(n), in, static_cast<int64_t>(from) - n);
    done += n;
  }
  return done;
}

int64_t plat_time(void) { return static_cast<int64_t>(time(nullptr)); }

int64_t plat_time_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void plat_outlive_client(void) {
  // With SIGPIPE ignored, a write to a closed client fails with EPIPE instead of ending the
  // process. With SIGTERM ignored, that signal no longer ends it either.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
}

void plat_sleep_ms(int ms) {
  struct timespec ts;
  // With ms 2500 this gives 2 s and 500000000 ns. nanosleep writes the time left back into ts, so
  // after a signal only the rest is slept.
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void *plat_library_open(const char *name) {
  // RTLD_NOW resolves every symbol at load, so a missing one fails here. RTLD_LOCAL keeps the
  // library's symbols out of lookups made for other libraries.
  return name != nullptr ? dlopen(name, RTLD_NOW | RTLD_LOCAL) : nullptr;
}

void *plat_library_symbol(void *library, const char *symbol) {
  return library != nullptr && symbol != nullptr ? dlsym(library, symbol) : nullptr;
}

int plat_random(void *buf, size_t len) {
  unsigned char *p = static_cast<unsigned char *>(buf);
  while (len > 0) {
    // getrandom may return fewer bytes than asked, so the loop moves on by n until len reaches 0.
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

unsigned long plat_pid(void) { return static_cast<unsigned long>(getpid()); }

size_t plat_fwrite(const void *data, size_t len, FILE *stream) {
  watch_turn turn;
  if (len == 0) return 0;
  // The position is asked for only when a trace is on, and only serves as the offset of the write
  // event.
  const int64_t at = s_trace != nullptr ? static_cast<int64_t>(ftello(stream)) : 0;
  if (injected(PLAT_FAIL_WRITE)) {
    const int err = errno;
    // What a full disk does: part of the bytes reach the file.
    size_t half = fwrite(data, 1, len / 2, stream);
    // The half is flushed so it reaches the file before the error is reported. errno is restored
    // because fwrite and fflush may change it.
    fflush(stream);
    trace_data(PLAT_TRACE_WRITE, stream, at, data, half);
    errno = err;
    return half;
  }
  const size_t n = fwrite(data, 1, len, stream);
  // A write that put out no bytes is not traced.
  if (n > 0) trace_data(PLAT_TRACE_WRITE, stream, at, data, n);
  return n;
}

int plat_fclose(FILE *stream) {
  watch_turn turn;
  if (stream == nullptr) return -1;
  // The close is traced before fclose, while the stream pointer is still valid.
  trace(PLAT_TRACE_CLOSE, nullptr, nullptr, stream);
  // Even an injected failure closes the stream, so the caller must not use it after -1.
  if (injected(PLAT_FAIL_CLOSE)) {
    const int err = errno;
    fclose(stream);
    errno = err;
    return -1;
  }
  return fclose(stream) == 0 ? 0 : -1;
}

int plat_fsync_file(FILE *stream) {
  watch_turn turn;
  if (stream == nullptr) {
    errno = EBADF;
    return -1;
  }
  // The flush and the sync have separate hooks so a test can fail either one. The flush comes
  // first because fdatasync only sees bytes already handed to the kernel.
  if (injected(PLAT_FAIL_FLUSH) || fflush(stream) != 0) return -1;
  if (injected(PLAT_FAIL_SYNC)) return -1;
  const int fd = fileno(stream);
  // fdatasync may skip metadata that reading the data back does not need, such as the modification
  // time.
  if (fdatasync(fd) != 0) return -1;
  trace(PLAT_TRACE_SYNC, nullptr, nullptr, stream);
  if (s_record != nullptr) {
    struct stat st;
    // The file is named by its number, the same number the rename lines carry.
    if (fstat(fd, &st) == 0) record("sync %llu", static_cast<unsigned long long>(st.st_ino));
  }
  return 0;
}

int plat_fsync_dir(const char *path) {
  watch_turn turn;
  char p[PLAT_PATH_MAX + 8];
  if (!to_native(path, p)) return -1;
  if (injected(PLAT_FAIL_SYNC)) return -1;
  // O_DIRECTORY makes the open fail when the path is not a directory.
  int fd = open(p, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = fsync(fd);
  // errno is saved before close, which may change it.
  const int err = errno;
  close(fd);
  if (rc != 0) {
    errno = err;
    return -1;
  }
  record("dirsync %s", p);
  trace(PLAT_TRACE_DIRSYNC, p);
  return 0;
}

int plat_lock(FILE *stream) {
  if (stream == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (injected(PLAT_FAIL_LOCK)) return -1;
  const int fd = fileno(stream);
  for (;;) {
    // flock waits for the exclusive lock and is retried when a signal cuts the wait short. The
    // lock belongs to the open file, so it lasts until plat_unlock or the close.
    if (flock(fd, LOCK_EX) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

int plat_try_lock(FILE *stream) {
  if (stream == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (injected(PLAT_FAIL_LOCK)) return -1;
  const int fd = fileno(stream);
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 1;
    // Another open file holds the lock, and 0 says so without waiting.
    if (errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) return -1;
  }
}

int plat_unlock(FILE *stream) {
  if (stream == nullptr) {
    errno = EBADF;
    return -1;
  }
  return flock(fileno(stream), LOCK_UN) == 0 ? 0 : -1;
}

int plat_same_file(FILE *stream, const char *path) {
  if (stream == nullptr) {
    errno = EBADF;
    return -1;
  }
  struct stat a;
  if (fstat(fileno(stream), &a) != 0) return -1;
  // A stream whose file has no name left (link count 0) matches no path.
  if (a.st_nlink == 0) return 0;
  char p[PLAT_PATH_MAX + 8];
  if (!to_native(path, p)) return -1;
  struct stat b;
  // A missing path, or a missing directory on the way to it, is an answer (0) rather than an
  // error.
  if (stat(p, &b) != 0) return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino ? 1 : 0;
}

int plat_touch(const char *path) {
  char p[PLAT_PATH_MAX + 8];
  if (!to_native(path, p)) return -1;
  // A null times argument sets both times to now.
  return utimensat(AT_FDCWD, p, nullptr, 0) == 0 ? 0 : -1;
}

int plat_make_private(const char *path) {
  char p[PLAT_PATH_MAX + 8];
  if (!to_native(path, p)) return -1;
  return chmod(p, 0600) == 0 ? 0 : -1;
}

plat_entry_kind plat_entry(const char *path, int64_t *size, int64_t *mtime_ns) {
  char p[PLAT_PATH_MAX + 8];
  if (!to_native(path, p)) return PLAT_ENTRY_ABSENT;
  struct stat st;
  // lstat reports a symbolic link as PLAT_ENTRY_OTHER, never as what it points to. The time is
  // written for every kind, the size only for regular files.
  if (lstat(p, &st) != 0) return PLAT_ENTRY_ABSENT;
  if (mtime_ns != nullptr)
    *mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (S_ISDIR(st.st_mode)) return PLAT_ENTRY_DIR;
  if (!S_ISREG(st.st_mode)) return PLAT_ENTRY_OTHER;
  if (size != nullptr) *size = static_cast<int64_t>(st.st_size);
  return PLAT_ENTRY_FILE;
}

int plat_set_mtime(const char *path, int64_t mtime_ns) {
  char p[PLAT_PATH_MAX + 8];
  if (!to_native(path, p)) return -1;
  struct timespec times[2];
  // With 1500000000 ns this gives 1 s and 500000000 ns. Access and modification time both get the
  // value, and AT_SYMLINK_NOFOLLOW sets a link's own times.
  times[0].tv_sec = static_cast<time_t>(mtime_ns / 1000000000);
  times[0].tv_nsec = static_cast<long>(mtime_ns % 1000000000);
  times[1] = times[0];
  return utimensat(AT_FDCWD, p, times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -1;
}

int plat_stderr_is_terminal(void) { return isatty(STDERR_FILENO) ? 1 : 0; }

int plat_root_on_foreign_path(const char *path, char *owner, size_t size) {
  // Only a process running as root goes on. It returns 1 when `path` belongs to another user,
  // whose name goes into `owner`, or the number when no name is found.
  if (geteuid() != 0) return 0;
  struct stat st;
  if (stat(path, &st) != 0 || st.st_uid == 0) return 0;
  struct passwd pw, *found = nullptr;
  char buf[1024];
  // getpwuid_r fills the local buffer, so the name is copied out before the buffer goes away.
  if (getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
    snprintf(owner, size, "%s", found->pw_name);
  else
    snprintf(owner, size, "%lu", static_cast<unsigned long>(st.st_uid));
  return 1;
}

void plat_utc_stamp(char *out, size_t size) {
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  // The stamp is year, month, day, "T", hour, minute, second and "Z" with no separators: 16
  // characters plus the terminator.
  strftime(out, size, "%Y%m%dT%H%M%SZ", &tm);
}

void plat_test_fail_nth(int n, int err) { plat_test_fail_kind(PLAT_FAIL_MUTATE, n, err); }

void plat_test_fail_kind(plat_fail_kind kind, int n, int err) {
  if (kind < 0 || kind >= PLAT_FAIL_KINDS) return;
  // An n of 0 or less switches the kind off, and n = 1 fails the very next call.
  s_fail_countdown[kind] = n > 0 ? n : 0;
  s_fail_errno[kind] = err;
}

int plat_test_fail_armed(void) {
  for (int k = 0; k < PLAT_FAIL_KINDS; k++)
    if (s_fail_countdown[k] > 0) return 1;
  return 0;
}

void plat_test_trace(plat_trace_fn fn, void *arg) {
  s_trace = fn;
  s_trace_arg = arg;
}

void plat_test_record(char *buf, size_t cap) {
  // A null buffer or a zero capacity turns the record off. Otherwise the record starts empty.
  s_record = buf != nullptr && cap > 0 ? buf : nullptr;
  s_record_cap = s_record != nullptr ? cap : 0;
  if (s_record != nullptr) s_record[0] = '\0';
}

}  // extern "C"

#endif  // _WIN32
