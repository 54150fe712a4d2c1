// Blob upload sessions. A session is nothing but its file in the upload area
// (<root>\uploads\<id>.part); finishing hashes that file and moves it into
// the blob store under its digest, or drops it when that content is stored.
//
// Requests for one session are separate processes. Every operation that
// writes, publishes or removes a session file holds an advisory lock on the
// file itself while it does: an append across its size check and write, a
// finish from the first byte hashed until the file is published, a cancel
// across the removal. A locker that waited re-checks that the path still
// names the file it opened; when it does not (the session was published or
// cancelled meanwhile) it lets go of that file, which may now be a stored
// blob, and starts over on whatever the path names now.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "platform.h"
#include "storage_internal.h"

namespace regst {

namespace {

// How many fresh identifiers a start tries when the name it made is taken.
constexpr int kStartAttempts = 8;
// How often a locker opens the session path again after it found, once it
// held the lock, that the path names another file. Each retry means that
// another request finished or cancelled the session in between.
constexpr int kLockAttempts = 8;
// How often a finish moves its file into a shard directory that a
// concurrent delete of the shard's last blob removed in the meantime.
constexpr int kPublishAttempts = 4;
// Finishing reads the session in pieces of this size.
constexpr size_t kHashPiece = 65536;

// Opens the session file at `path` with `mode` and locks it. 0 with the
// locked stream in *out; -1 with errno set when the file cannot be opened
// (ENOENT: there is no session) or locked.
int open_locked(const char *path, const char *mode, FILE **out) {
  for (int attempt = 0; attempt < kLockAttempts; attempt++) {
    const int r = lock_path_once(path, mode, out);
    if (r != 0) return r > 0 ? 0 : -1;
  }
  errno = EAGAIN;
  return -1;
}

}  // namespace

// The shared body of both appends: with `expected` >= 0 the session must
// hold exactly that many bytes first. Records the failure.
int append_locked(const char *upload_uuid, int64_t expected, const void *data, size_t len) {
  char path[kPathSize];
  if (session_path_checked(upload_uuid, path) != 0) return -1;
  // Only an append that may start the session creates its file: one at an
  // offset past 0 into a session that is not there makes nothing.
  FILE *f = nullptr;
  if (open_locked(path, expected > 0 ? "r+b" : "ab", &f) != 0) {
    if (errno == ENOENT && expected > 0) {
      set_error_class(REG_ERROR_CONFLICT, "upload offset mismatch: expected %lld, held %lld",
                      static_cast<long long>(expected), 0LL);
    } else if (errno == EAGAIN) {
      set_error_class(REG_ERROR_CONFLICT, "upload busy: %s", upload_uuid);
    } else {
      set_error_os("upload not found: %s", upload_uuid);
    }
    return -1;
  }
  if (expected >= 0) {
    const int64_t held = plat_file_length(f);
    if (held != expected) {
      fclose(f);
      set_error_class(REG_ERROR_CONFLICT, "upload offset mismatch: expected %lld, held %lld",
                      static_cast<long long>(expected), static_cast<long long>(held));
      return -1;
    }
    // "r+b" starts at the beginning; "ab" writes at the end anyway.
    if (fseek(f, 0, SEEK_END) != 0) {
      fclose(f);
      set_error_os("write error appending chunk");
      return -1;
    }
  }
  size_t written = plat_fwrite(data, len, f);
  int err = ferror(f);
  // Buffered bytes reach the file only when the stream is flushed; a close
  // that fails has lost them, so it fails the append too. Closing lets go
  // of the lock.
  if (plat_fclose(f) != 0) err = 1;
  if (err || written != len) {
    set_error_os("write error appending chunk");
    return -1;
  }
  return 0;
}

namespace {

// Hashes the locked session from its start with the algorithm of `form`.
// 0 with the whole digest string in `actual` (kAnyDigestSize bytes) and the
// byte count in *size; -1 on a read error.
int hash_stream(FILE *f, reg_digest_form form, char *actual, int64_t *size) {
  digest_ctx ctx;
  digest_begin(&ctx, form);
  unsigned char buf[kHashPiece];
  int64_t total = 0;
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    digest_add(&ctx, buf, n);
    total += static_cast<int64_t>(n);
  }
  if (ferror(f)) return -1;
  digest_end(&ctx, actual);
  *size = total;
  return 0;
}

// Moves the verified, locked session file at `session` (`size` bytes, its
// data flushed) to `blob` under the shard directory `shard`. A blob stored
// there with the same size holds these bytes (its name is their digest) and
// is kept, the session dropped; one of another size is damaged and is
// replaced. A shard removed by a concurrent delete is made again. Records
// the failure.
int publish(const char *session, const char *blob, const char *shard, int64_t size,
            blob_tally *added) {
  added->count = 0;
  added->bytes = 0;
  for (int attempt = 0; attempt < kPublishAttempts; attempt++) {
    if (file_exists(blob)) {
      const int64_t stored = file_size(blob);
      if (stored == size) {
        // Already stored: the blob is left as it is and the session goes.
        remove_file(session);
        return 0;
      }
      if (plat_rename_replace(session, blob) == 0) {
        added->bytes = size - (stored > 0 ? stored : 0);
        if (sync_dir(shard) != 0) {
          set_error_os("flush blob dir failed");
          return -1;
        }
        return 0;
      }
      if (errno == ENOENT && attempt + 1 < kPublishAttempts) continue;
      set_error_os("rename to CAS failed: %s", blob);
      return -1;
    }
    if (mkdirs(shard) != 0) {
      set_error_os("mkdirs blob dir failed");
      return -1;
    }
    // Never replaces a stored blob here: one that another session stored
    // since the test above is looked at again by the next round.
    if (plat_rename_noreplace(session, blob) == 0) {
      added->count = 1;
      added->bytes = size;
      if (sync_dir(shard) != 0) {
        set_error_os("flush blob dir failed");
        return -1;
      }
      return 0;
    }
    const int err = errno;
    if (err == EEXIST && file_exists(blob)) continue;
    if (err == ENOENT && attempt + 1 < kPublishAttempts) continue;  // shard removed meanwhile
    errno = err;
    set_error_os("rename to CAS failed: %s", blob);
    return -1;
  }
  set_error_class(REG_ERROR_CONFLICT, "rename to CAS failed: %s", blob);
  return -1;
}

// Request bodies pass through this buffer on their way into a session.
constexpr size_t kStreamPiece = 1u << 20;
unsigned char s_stream_piece[kStreamPiece];

// Whether a failed kernel copy means only that this pair of files cannot be
// copied that way (then the bytes are written from memory instead).
bool copy_unsupported(int err) {
  return err == EXDEV || err == ENOSYS || err == EINVAL || err == EOPNOTSUPP || err == EBADF;
}

// Opens the session for an append that writes at explicit offsets (never in
// append mode, which the kernel copy refuses), locked. An absent session is
// made first when the append may start it (`may_start`). Records the failure.
int open_for_stream(const char *upload_uuid, const char *path, int64_t expected, bool may_start,
                    FILE **out) {
  for (int round = 0; round < 2; round++) {
    if (open_locked(path, "r+b", out) == 0) return 0;
    if (errno == ENOENT && may_start && round == 0) {
      FILE *made = plat_fopen(path, "ab");
      if (made != nullptr) {
        fclose(made);
        continue;
      }
    }
    if (errno == ENOENT && expected > 0) {
      set_error_class(REG_ERROR_CONFLICT, "upload offset mismatch: expected %lld, held %lld",
                      static_cast<long long>(expected), 0LL);
    } else if (errno == EAGAIN) {
      set_error_class(REG_ERROR_CONFLICT, "upload busy: %s", upload_uuid);
    } else {
      set_error_os("upload not found: %s", upload_uuid);
    }
    return -1;
  }
  set_error_os("upload not found: %s", upload_uuid);
  return -1;
}

// Copies up to `len` bytes of `src` to the end (`at`) of the locked session
// `f`, adding them to `ctx` when `hashing`. *copied gets the bytes that went
// in. A source that ends early or cannot be read further ends the body; -1
// only when writing failed.
int stream_into(FILE *src, uint64_t len, FILE *f, int64_t at, digest_ctx *ctx, bool hashing,
                int64_t *copied) {
  *copied = 0;
  int64_t src_pos = 0, src_size = 0;
  const bool regular = plat_regular_source(src, &src_pos, &src_size) == 1;
  // A pipe (a body streamed by the web server while it arrives) is widened
  // to one piece, so the server hands over a piece per wake-up instead of
  // 64 KiB.
  if (!regular) plat_pipe_widen(src, kStreamPiece);
  // A file source is read where its descriptor stands and copied by the
  // kernel; the bytes are still read once, for the digest.
  bool kernel_copy = regular;
  bool positioned = false;
  while (len > 0) {
    const size_t want = len < kStreamPiece ? static_cast<size_t>(len) : kStreamPiece;
    size_t n = 0;
    if (regular) {
      const int64_t r = plat_pread(src, s_stream_piece, want, src_pos);
      n = r > 0 ? static_cast<size_t>(r) : 0;
    } else {
      n = fread(s_stream_piece, 1, want, src);
    }
    if (n == 0) break;
    if (hashing) digest_add(ctx, s_stream_piece, n);
    if (kernel_copy) {
      const int64_t c = plat_copy_range(src, src_pos, f, at, static_cast<int64_t>(n));
      if (c < 0 && copy_unsupported(errno)) {
        kernel_copy = false;
      } else if (c != static_cast<int64_t>(n)) {
        return -1;
      }
    }
    if (!kernel_copy) {
      if (!positioned) {
        if (fseek(f, static_cast<long>(at), SEEK_SET) != 0) return -1;
        positioned = true;
      }
      if (plat_fwrite(s_stream_piece, n, f) != n) return -1;
    }
    at += static_cast<int64_t>(n);
    *copied += static_cast<int64_t>(n);
    if (regular) src_pos += static_cast<int64_t>(n);
    len -= n;
  }
  return 0;
}

}  // namespace

int finish_checked(const char *upload_uuid, const char *session, const char *expected_digest,
                   char *out_digest, size_t out_size, const char *link_repo) {
  if (!file_exists(session)) {
    set_error_class(REG_ERROR_NOT_FOUND, "upload not found: %s", upload_uuid);
    return -1;
  }

  // Held from the first byte hashed until the file is published or
  // removed: no append can slip in between.
  FILE *f = nullptr;
  if (open_locked(session, "rb", &f) != 0) {
    if (errno == ENOENT)
      set_error_class(REG_ERROR_NOT_FOUND, "upload not found: %s", upload_uuid);
    else
      set_error_os("hashing upload failed");
    return -1;
  }
  char actual[kAnyDigestSize];
  int64_t size = 0;
  // A running digest kept for exactly this file and size saves reading the
  // session back.
  const reg_digest_form form = reg_digest_form_of(expected_digest);
  digest_ctx saved;
  if (upload_state_load(upload_uuid, f, form, &saved, &size) == 0) {
    digest_end(&saved, actual);
  } else if (hash_stream(f, form, actual, &size) != 0) {
    set_error_os("hashing upload failed");
    fclose(f);
    return -1;
  }
  if (strcmp(actual, expected_digest) != 0) {
    set_error_class(REG_ERROR_MISMATCH, "digest mismatch: expected %s, got %s", expected_digest, actual);
    remove_file(session);
    upload_state_drop(upload_uuid);
    fclose(f);
    return -1;
  }
  // The bytes reach stable storage before their name is the digest.
  if (sync_file(f) != 0) {
    set_error_os("flush upload failed");
    fclose(f);
    return -1;
  }

  // The repository's link comes before the blob's name: a published blob
  // always has a fresh link, so a collector never finds it unowned. When
  // the blob is already stored its lock is held from the link until the
  // session is dropped against it, so a collector that locks the blob
  // either sees the link or has removed the blob first (then this finish
  // publishes its own file).
  FILE *held = nullptr;
  if (link_repo != nullptr) {
    if (blob_lock(expected_digest, &held) < 0) {
      set_error_os("cannot lock blob: %s", expected_digest);
      fclose(f);
      return -1;
    }
    if (repo_link_touch_or_create(link_repo, expected_digest) != 0) {
      if (held != nullptr) fclose(held);
      fclose(f);
      return -1;
    }
  }

  char blob[kPathSize];
  blob_path_any(expected_digest, blob, sizeof blob);
  char shard[kPathSize];
  blob_shard_any(expected_digest, shard, sizeof shard);
  // The blob's counter shard is held around the publish (counters.cpp).
  blob_tally added;
  FILE *count = blob_count_begin(expected_digest);
  const int rc = publish(session, blob, shard, size, &added);
  blob_count_end(expected_digest, count, added.count, added.bytes);
  if (held != nullptr) fclose(held);
  fclose(f);
  if (rc != 0) return -1;
  upload_state_drop(upload_uuid);

  snprintf(out_digest, out_size, "%s", expected_digest);
  return 0;
}

// A finish of a session no repository owns; `any_algorithm` takes sha512
// digests as well as sha256 ones.
int finish_unowned(const char *upload_uuid, const char *expected_digest, char *out_digest,
                   bool any_algorithm) {
  if (upload_uuid == nullptr || expected_digest == nullptr || out_digest == nullptr) {
    set_error_class(REG_ERROR_INVALID, "NULL argument");
    return -1;
  }
  char session[kPathSize];
  if (session_path_checked(upload_uuid, session) != 0) return -1;
  if (any_algorithm && !any_digest_valid(expected_digest)) {
    refuse_digest(expected_digest, "invalid expected digest");
    return -1;
  }
  if (!any_algorithm && !digest_valid(expected_digest)) {
    set_error_class(REG_ERROR_INVALID, "invalid expected digest");
    return -1;
  }
  return finish_checked(upload_uuid, session, expected_digest, out_digest,
                        any_algorithm ? kAnyDigestSize : kDigestSize);
}

int session_path_checked(const char *upload_uuid, char *path) {
  if (require_ready() != 0) return -1;
  if (!uuid_valid(upload_uuid)) {
    set_error_class(REG_ERROR_INVALID, "invalid upload uuid");
    return -1;
  }
  upload_path_for_uuid(upload_uuid, path, kPathSize);
  return 0;
}

}  // namespace regst

using namespace regst;

extern "C" {

int reg_blob_start_upload(char *out_upload_uuid) {
  if (out_upload_uuid == nullptr) {
    set_error_class(REG_ERROR_INVALID, "out_upload_uuid is NULL");
    return -1;
  }
  if (require_ready() != 0) return -1;

  // Exclusive create: an existing session of the same name is never
  // emptied; the start takes the next identifier instead.
  char path[kPathSize];
  for (int attempt = 1;; attempt++) {
    uuid_make(out_upload_uuid);
    upload_path_for_uuid(out_upload_uuid, path, sizeof path);
    FILE *f = plat_fopen(path, "wbx");
    if (f != nullptr) {
      fclose(f);
      // The new name is flushed as well: a session whose start was
      // reported survives a crash of the machine.
      if (sync_parent_dir(path) == 0) return 0;
      const int err = errno;
      plat_remove(path);
      errno = err;
      break;
    }
    if (errno != EEXIST || attempt == kStartAttempts) break;
  }
  set_error_os("cannot create upload file: %s", path);
  return -1;
}

int reg_blob_append_chunk_at(const char *upload_uuid, int64_t expected_offset, const void *data,
                             size_t len) {
  if (upload_uuid == nullptr || data == nullptr) {
    set_error_class(REG_ERROR_INVALID, "upload_uuid/data is NULL");
    return -1;
  }
  if (expected_offset < 0) {
    if (require_ready() != 0) return -1;
    set_error_class(REG_ERROR_INVALID, "invalid upload offset");
    return -1;
  }
  return append_locked(upload_uuid, expected_offset, data, len);
}

int reg_blob_append_stream(const char *upload_uuid, int64_t expected_offset, FILE *src,
                           uint64_t len, const char *digest_hint, int64_t *out_appended) {
  if (out_appended != nullptr) *out_appended = 0;
  if (upload_uuid == nullptr || src == nullptr) {
    set_error_class(REG_ERROR_INVALID, "upload_uuid/src is NULL");
    return -1;
  }
  if (expected_offset < -1) {
    if (require_ready() != 0) return -1;
    set_error_class(REG_ERROR_INVALID, "invalid upload offset");
    return -1;
  }
  char path[kPathSize];
  if (session_path_checked(upload_uuid, path) != 0) return -1;
  FILE *f = nullptr;
  if (open_for_stream(upload_uuid, path, expected_offset, expected_offset <= 0, &f) != 0)
    return -1;
  const int64_t held = plat_file_length(f);
  if (held < 0) {
    fclose(f);
    set_error_os("write error appending chunk");
    return -1;
  }
  if (expected_offset >= 0 && held != expected_offset) {
    fclose(f);
    set_error_class(REG_ERROR_CONFLICT, "upload offset mismatch: expected %lld, held %lld",
                    static_cast<long long>(expected_offset), static_cast<long long>(held));
    return -1;
  }

  // The digest goes on from the state kept for what the session holds; an
  // empty session starts one in the hinted algorithm. Without either the
  // bytes are not hashed here and the finish reads the file.
  const reg_digest_form hinted =
      reg_digest_form_of(digest_hint) == REG_DIGEST_SHA512 ? REG_DIGEST_SHA512 : REG_DIGEST_SHA256;
  const reg_digest_form other = hinted == REG_DIGEST_SHA512 ? REG_DIGEST_SHA256 : REG_DIGEST_SHA512;
  digest_ctx ctx;
  int64_t hashed = 0;
  bool hashing = true;
  if (held == 0) {
    digest_begin(&ctx, hinted);
  } else if (upload_state_load(upload_uuid, f, hinted, &ctx, &hashed) != 0 &&
             upload_state_load(upload_uuid, f, other, &ctx, &hashed) != 0) {
    hashing = false;
  }

  int64_t copied = 0;
  int rc = stream_into(src, len, f, held, &ctx, hashing, &copied);
  // The bytes are flushed before a state that describes them is kept, so a
  // state never stands for bytes a crash could still take away.
  if (rc == 0 && fflush(f) != 0) rc = -1;
  if (rc == 0 && sync_file(f) != 0) rc = -1;
  if (rc == 0 && hashing && copied > 0) upload_state_save(upload_uuid, f, &ctx, held + copied);
  // Out of room: the part of this append that got in is cut off again, so
  // the session holds what it held before (and frees that room); the same
  // bytes can be appended again once there is space.
  if (rc != 0 && error_class_of_errno(errno) == REG_ERROR_NO_SPACE) {
    const int err = errno;
    if (plat_truncate(f, held) == 0) copied = 0;
    errno = err;
  }
  if (plat_fclose(f) != 0 && rc == 0) {
    rc = -1;
    upload_state_drop(upload_uuid);
  }
  if (out_appended != nullptr) *out_appended = copied;
  if (rc != 0) {
    set_error_os("write error appending chunk");
    return -1;
  }
  return 0;
}

int reg_blob_finish_upload_any(const char *upload_uuid, const char *expected_digest,
                               char *out_digest) {
  return finish_unowned(upload_uuid, expected_digest, out_digest, true);
}

int reg_blob_cancel_upload(const char *upload_uuid) {
  if (upload_uuid == nullptr) {
    set_error_class(REG_ERROR_INVALID, "upload_uuid is NULL");
    return -1;
  }
  char path[kPathSize];
  if (session_path_checked(upload_uuid, path) != 0) return -1;
  // Under the lock, so that a finish never publishes a file that replaced
  // the one it hashed. No session file: nothing to cancel.
  FILE *f = nullptr;
  if (!file_exists(path)) return 0;
  if (open_locked(path, "rb", &f) != 0) {
    if (errno == ENOENT) return 0;
    set_error_os("cancel failed");
    return -1;
  }
  const int rc = remove_file(path);
  fclose(f);
  if (rc != 0) {
    set_error_os("cancel failed");
    return -1;
  }
  upload_state_drop(upload_uuid);
  return 0;
}

int64_t reg_upload_get_size(const char *upload_uuid) {
  if (upload_uuid == nullptr) {
    set_error_class(REG_ERROR_INVALID, "upload_uuid is NULL");
    return -1;
  }
  char path[kPathSize];
  if (session_path_checked(upload_uuid, path) != 0) return -1;
  // One attribute query; a directory of that name is no session.
  int is_dir = 0;
  int64_t size = 0;
  if (plat_attr(path, &is_dir, &size) != 0 || is_dir) {
    set_error_class(REG_ERROR_NOT_FOUND, "upload not found: %s", upload_uuid);
    return -1;
  }
  return size;
}

int reg_upload_sync(const char *upload_uuid) {
  if (upload_uuid == nullptr) {
    set_error_class(REG_ERROR_INVALID, "upload_uuid is NULL");
    return -1;
  }
  char path[kPathSize];
  if (session_path_checked(upload_uuid, path) != 0) return -1;
  if (!s_durable) return 0;
  FILE *f = plat_fopen(path, "rb");
  if (f == nullptr) {
    set_error_os("upload not found: %s", upload_uuid);
    return -1;
  }
  int rc = sync_file(f);
  fclose(f);
  if (rc != 0 || sync_parent_dir(path) != 0) {
    set_error_os("cannot flush upload: %s", upload_uuid);
    return -1;
  }
  return 0;
}

}  // extern "C"
