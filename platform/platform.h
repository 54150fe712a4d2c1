/*
 * platform.h - the operating-system seam of the registry.
 *
 * Everything the storage library, the digest engine and the CGI gateway need
 * from the operating system goes through these calls; no other directory
 * includes an OS header. The storage library builds its paths with
 * backslashes between components; every call here that takes a path treats
 * backslash and forward slash alike as directory separators (the POSIX
 * backend turns each backslash into a slash before the path reaches the OS).
 *
 * Return contract: calls returning int give 0 on success and -1 on failure
 * with errno set (ENOENT, EEXIST, ...); the layer never words an error text,
 * the caller does. Paths longer than PLAT_PATH_MAX - 1 bytes fail with
 * ENAMETOOLONG.
 *
 * One backend per OS: platform_posix.cpp (Linux and other POSIX systems) and
 * platform_win.cpp (Windows); each compiles to nothing on the other.
 */
#ifndef REGISTRY_PLATFORM_H
#define REGISTRY_PLATFORM_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PLAT_PATH_MAX 4096
#define PLAT_NAME_MAX 512

/* Attributes of a path (links followed). 0 with *is_dir (1 or 0) and *size
 * (bytes; a directory's size attribute for directories) stored through the
 * non-null pointers; -1 when the path cannot be queried (absent, ...). */
int plat_attr(const char *path, int *is_dir, int64_t *size);

/* Directory enumeration. plat_dir_open gives null when the path is no
 * directory or cannot be read. plat_dir_next delivers entries in the OS's
 * order, "." and ".." included (callers skip them): 1 with the entry's name
 * (cut to cap - 1 bytes, always terminated) and directory flag (0 for a
 * symbolic link, even to a directory), 0 at the end, -1 on a read error.
 * plat_dir_close accepts null. */
typedef struct plat_dir plat_dir;
plat_dir *plat_dir_open(const char *path);
int plat_dir_next(plat_dir *dir, char *name, size_t cap, int *is_dir);
void plat_dir_close(plat_dir *dir);
/* Attributes of the entry `name` of an open directory (a symbolic link's
 * own, never followed),
 * without walking the directory's path again: *is_dir, *size (bytes) and
 * *mtime_ns (the last modification, in nanoseconds like plat_time_ns) through the non-null pointers. 0 or -1. */
int plat_dir_entry_attr(plat_dir *dir, const char *name, int *is_dir, int64_t *size,
                        int64_t *mtime_ns);

/* Creates one directory; errno EEXIST when something of that name exists. */
int plat_mkdir(const char *path);
/* Removes an empty directory. */
int plat_rmdir(const char *path);
/* Removes a file (never a directory). */
int plat_remove(const char *path);
/* Renames; fails with EEXIST when `to` exists, which stays untouched. */
int plat_rename_noreplace(const char *from, const char *to);
/* Renames, atomically replacing an existing file `to`. */
int plat_rename_replace(const char *from, const char *to);

/* fopen with the C modes ("rb", "wb", "ab", "r+b", "wbx" for exclusive
 * create). A file below the directory plat_nofollow_below named is opened
 * without following a symbolic link that is the file's own name: such a
 * link fails with ELOOP. */
FILE *plat_fopen(const char *path, const char *mode);
/* Names the directory (the storage root) whose files plat_fopen opens
 * without following links, from now on in this process: every path that
 * begins with `root` and a separator. Null or "" ends it. The store never
 * makes a symbolic link; one found there was planted, and following it
 * could read or write outside the store. */
void plat_nofollow_below(const char *root);
/* Puts a stream into binary mode (no line-end translation). */
void plat_binary_mode(FILE *stream);
/* Length of an open file in bytes (64-bit); -1 when it cannot be taken.
 * The file position is left where it was. */
int64_t plat_file_length(FILE *stream);

/* Cuts the open file to `size` bytes, after dropping whatever the stream
 * holds buffered and not yet written (those bytes are lost, as the cut
 * means). 0 or -1. */
int plat_truncate(FILE *stream, int64_t size);

/* Copies `path` into `out` (out_size bytes) as the operating system names
 * it: the store's backslashes become the OS's separator. For handing a
 * stored file's path to another program. 0, or -1 (ENAMETOOLONG when it
 * does not fit, ENOENT for null). */
int plat_native_path(const char *path, char *out, size_t out_size);

/* Copies `count` bytes of `src` from `offset` on to the stream `out` inside
 * the kernel (sendfile), after flushing `out`; `out` may be a pipe. 0 when
 * all were copied; -1 when `src` ended early or a copy failed; 1 when the
 * system cannot copy between these two (nothing was copied: the caller
 * copies with reads and writes). The position of `src` is not used. */
int plat_copy_file_range_to(FILE *src, uint64_t offset, uint64_t count, FILE *out);

/* Identity of an open file: device, file number and last modification (in
 * nanoseconds like plat_time_ns) through the non-null pointers. 0 or -1. A
 * file that was written to since, or another file, gives other values. */
int plat_file_identity(FILE *stream, uint64_t *dev, uint64_t *ino, int64_t *mtime_ns);
/* 1 when the stream is a regular file, with the position of its descriptor
 * (what the next read would take; the stream must not have buffered
 * anything yet) in *pos and the file's length in *size; 0 for anything else
 * (a pipe, a terminal, a socket); -1 when it cannot be queried. */
int plat_regular_source(FILE *stream, int64_t *pos, int64_t *size);
/* Reads up to len bytes at offset `off` of the file, leaving its position
 * alone. The count read (0 at the end), or -1. */
int64_t plat_pread(FILE *stream, void *buf, size_t len, int64_t off);
/* Copies len bytes of the file `in` from offset in_off to the file `out` at
 * offset out_off inside the kernel, sharing blocks where the file system
 * can (buffered bytes of `out` must have been flushed). Neither position
 * moves. The count copied (less than len at the end of `in`, or after a
 * failure that came once some bytes were copied), or -1 with errno: EXDEV, ENOSYS, EINVAL, EOPNOTSUPP mean this pair of files
 * cannot be copied this way, and the caller copies through memory. */
int64_t plat_copy_range(FILE *in, int64_t in_off, FILE *out, int64_t out_off, int64_t len);

/* When the stream reads from a pipe, asks the system for a pipe buffer of
 * about `bytes` (Linux: F_SETPIPE_SZ), so that the writer at the other end
 * hands over larger pieces with fewer wake-ups. Nothing for any other
 * stream, or when the system refuses (the pipe keeps its size). */
void plat_pipe_widen(FILE *stream, size_t bytes);

/* Space of the file system holding `path`: bytes free to an unprivileged
 * writer into *free_bytes and its whole size into *total_bytes. 0 or -1. */
int plat_fs_space(const char *path, uint64_t *free_bytes, uint64_t *total_bytes);

/* Current calendar time in seconds. */
int64_t plat_time(void);
/* Current calendar time in nanoseconds. */
int64_t plat_time_ns(void);
/* For a program whose work outlives its client: writes to a pipe whose
 * reader went away fail (EPIPE) instead of ending the process, and so does
 * not the request to end (SIGTERM) a web server sends a program whose
 * client went away. The program must end on its own. */
void plat_outlive_client(void);
/* Sleeps about `ms` milliseconds (a waiter polling for another process). */
void plat_sleep_ms(int ms);
/* Fills buf with len bytes from the OS's random source; 0 or -1. */
int plat_random(void *buf, size_t len);
/* A shared library loaded at run time (POSIX: dlopen), for what only some
 * settings need, so that a program does not load it at every start: the
 * library's handle, or null when it cannot be loaded. Never unloaded. */
void *plat_library_open(const char *name);
/* The address of `symbol` in a library plat_library_open gave; null when
 * it has none. */
void *plat_library_symbol(void *library, const char *symbol);

/* The calling process's id (distinguishes temporary file names). */
unsigned long plat_pid(void);

/* Writes `len` bytes to the stream; the count written (less than len on a
 * failure, with errno set). */
size_t plat_fwrite(const void *data, size_t len, FILE *stream);
/* Closes the stream (always); 0, or -1 when buffered bytes could not be
 * written or the close failed. */
int plat_fclose(FILE *stream);
/* Flushes the stream's buffer and then the file's data (and the metadata
 * needed to read it back, such as its size) to stable storage, so that it
 * survives a crash of the machine. The stream may be open for reading only.
 * (POSIX: fflush and fdatasync; Windows: FlushFileBuffers.) */
int plat_fsync_file(FILE *stream);
/* Flushes a directory's entries to stable storage, so that names created,
 * renamed or removed in it survive a crash. (POSIX: fsync of the directory;
 * on Windows, where a rename's metadata is journalled, a no-op.) */
int plat_fsync_dir(const char *path);

/* Advisory exclusive lock on the whole open file, waiting until it is
 * granted; held until plat_unlock or until the stream is closed (also when
 * the process dies). Processes that lock the same file exclude one another;
 * processes that do not lock are not held back. The stream may be open for
 * reading only. (POSIX: flock; Windows: LockFileEx.) */
int plat_lock(FILE *stream);
int plat_unlock(FILE *stream);
/* plat_lock without waiting: 1 taken, 0 held by another, -1 failed (errno).
 * Fails where plat_lock would under the test hook (PLAT_FAIL_LOCK). */
int plat_try_lock(FILE *stream);
/* 1 when the open stream is still the file that `path` names (same device
 * and file number, and the file has a name at all), 0 when the path names
 * another file or nothing, -1 when the stream cannot be queried. A locker
 * uses it to learn that the file was renamed or removed while it waited. */
int plat_same_file(FILE *stream, const char *path);

/* Sets the file's modification and access times to now (POSIX: utimensat;
 * the file must exist: -1 with errno ENOENT when it does not, nothing is
 * created). The store uses a link file's mtime as the time it was last
 * used, so touching is how a use is recorded. */
int plat_touch(const char *path);
/* Makes the file readable and writable by its owner only (POSIX: mode
 * 0600). 0, or -1 with errno. */
int plat_make_private(const char *path);
/* What `path` itself is, a symbolic link never followed: PLAT_ENTRY_FILE
 * (a regular file, its size through *size), PLAT_ENTRY_DIR, PLAT_ENTRY_OTHER
 * (a link, a device, ...), or PLAT_ENTRY_ABSENT when nothing can be found
 * there. The last modification time in nanoseconds (plat_time_ns's clock)
 * through *mtime_ns when the entry exists. size and mtime_ns may be null. */
typedef enum plat_entry_kind {
  PLAT_ENTRY_ABSENT = 0,
  PLAT_ENTRY_FILE,
  PLAT_ENTRY_DIR,
  PLAT_ENTRY_OTHER
} plat_entry_kind;
plat_entry_kind plat_entry(const char *path, int64_t *size, int64_t *mtime_ns);
/* Sets the path's modification (and access) time to `mtime_ns`, a link not
 * followed. 0, or -1 with errno. */
int plat_set_mtime(const char *path, int64_t mtime_ns);
/* 1 when standard error is a terminal. */
int plat_stderr_is_terminal(void);
/* 1 when the process runs as root and `path` belongs to another account,
 * whose name (or number) goes into owner (size bytes); 0 otherwise. */
int plat_root_on_foreign_path(const char *path, char *owner, size_t size);
/* The current time in UTC as YYYYMMDDTHHMMSSZ into out (at least 17 bytes). */
void plat_utc_stamp(char *out, size_t size);

/* Test hook: the n-th mutating call from now on (mkdir, rmdir, remove,
 * rename, fopen for writing; n >= 1) fails with errno err, once.
 * n = 0 disarms it. Never used outside tests. */
void plat_test_fail_nth(int n, int err);

/* Test hook by kind of call, each kind counted on its own: the n-th call of
 * `kind` from now on fails with errno err, once (n = 0 disarms that kind).
 * An injected write failure writes half the bytes first; an injected close
 * failure still closes the stream; an injected flush failure (the stdio
 * buffer) or sync failure (file data or directory) writes nothing to stable
 * storage. PLAT_FAIL_MUTATE is the counter of plat_test_fail_nth. */
typedef enum plat_fail_kind {
  PLAT_FAIL_MUTATE = 0, /* mkdir, rmdir, remove, rename, fopen for writing */
  PLAT_FAIL_WRITE,      /* plat_fwrite */
  PLAT_FAIL_FLUSH,      /* the stdio flush of plat_fsync_file */
  PLAT_FAIL_CLOSE,      /* plat_fclose */
  PLAT_FAIL_SYNC,       /* plat_fsync_file's data sync, plat_fsync_dir */
  PLAT_FAIL_LOCK,       /* plat_lock */
  PLAT_FAIL_KINDS
} plat_fail_kind;
void plat_test_fail_kind(plat_fail_kind kind, int n, int err);
/* 1 while an injected failure of any kind is armed and has not fired. */
int plat_test_fail_armed(void);
/* Test hook: while `buf` is non-null, each successful file sync, directory
 * sync and rename appends one line to it (NUL-terminated; lines that do not
 * fit are dropped): "sync <file number>", "dirsync <directory>" and
 * "rename <file number of the source> <target>", paths with slashes. A null
 * buf stops the record. */
void plat_test_record(char *buf, size_t cap);

/* Test hook: the trace of every change the seam makes to files, for a
 * harness that rebuilds what a crash may leave. While `fn` is set, it is
 * called after each successful call below (paths with slashes, as the OS
 * takes them; `stream` is the FILE the call was given):
 *   OPEN     plat_fopen, any mode (a sync may name a stream opened for
 *            reading): path, mode, stream
 *   WRITE    bytes handed to a stream by plat_fwrite: stream, offset (the
 *            stream's position before; meaningless in an append mode),
 *            data, len
 *   COPY     plat_copy_range: stream (the target), offset, len (copied),
 *            source and source_offset
 *   TRUNCATE plat_truncate: stream, offset (the new size)
 *   SYNC     plat_fsync_file: stream       CLOSE  plat_fclose: stream
 *   MKDIR, RMDIR, REMOVE, DIRSYNC: path
 *   RENAME   plat_rename_noreplace and plat_rename_replace: path (from),
 *            path2 (to), replace (1 for plat_rename_replace)
 * A null fn ends the trace. Never used outside tests. */
typedef enum plat_trace_kind {
  PLAT_TRACE_OPEN = 0,
  PLAT_TRACE_WRITE,
  PLAT_TRACE_COPY,
  PLAT_TRACE_TRUNCATE,
  PLAT_TRACE_SYNC,
  PLAT_TRACE_CLOSE,
  PLAT_TRACE_MKDIR,
  PLAT_TRACE_RMDIR,
  PLAT_TRACE_REMOVE,
  PLAT_TRACE_RENAME,
  PLAT_TRACE_DIRSYNC
} plat_trace_kind;
typedef struct plat_trace_event {
  plat_trace_kind kind;
  const char *path;
  const char *path2;
  const char *mode;
  FILE *stream;
  FILE *source;
  const void *data;
  int64_t offset;
  int64_t source_offset;
  uint64_t len;
  int replace;
} plat_trace_event;
typedef void (*plat_trace_fn)(const plat_trace_event *event, void *arg);
void plat_test_trace(plat_trace_fn fn, void *arg);

#ifdef __cplusplus
}
#endif

#endif
