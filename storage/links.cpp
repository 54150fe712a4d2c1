// What a repository owns: links to the blobs pushed through it, the upload
// sessions opened through it, and the deletes that keep to one repository.
//
// Below repositories\<name>:
//   _layers\<algorithm>\<hex>\link      "<algorithm>:<hex>", no newline; the
//                                       file's mtime is when the repository
//                                       last used the blob (pushed, mounted,
//                                       pulled, named by a manifest put)
//   _uploads\<upload id>\startedat      the session's start, decimal seconds
//
// A blob's lock is an exclusive advisory lock on the stored blob file itself,
// opened read-only. Whoever creates or touches a link for a stored blob holds
// that lock while it checks the blob is there and writes the link, and a
// collector holds it while it checks that no link is left and removes the
// blob: so either the collector sees the link, or the writer sees the blob
// gone and answers as if it never was stored.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "platform.h"
#include "storage_internal.h"

namespace regst {

namespace {

// repositories\<name>\_layers\<algorithm>\<hex>: the directory of the link,
// and that of its algorithm. The digest is checked by the caller.
void link_dirs(const char *repo_name, const char *digest, char *algo_dir, char *hex_dir) {
  layout_path(REG_AT_BLOB_LINK_AREA, repo_name, digest, algo_dir, kPathSize);
  layout_path(REG_AT_BLOB_LINK_DIR, repo_name, digest, hex_dir, kPathSize);
}

void link_path(const char *repo_name, const char *digest, char *out) {
  layout_path(REG_AT_BLOB_LINK, repo_name, digest, out, kPathSize);
}

void record_dir(const char *repo_name, const char *uuid, char *out) {
  layout_path(REG_AT_UPLOAD_OWNER, repo_name, uuid, out, kPathSize);
}

void record_path(const char *repo_name, const char *uuid, char *out) {
  layout_path(REG_AT_UPLOAD_OWNER_RECORD, repo_name, uuid, out, kPathSize);
}

// The checks of every link operation: arguments, a ready store, the
// repository name (the stricter rule when the link may be `created`), a
// supported digest. Records the failure.
int link_args_check(const char *repo_name, const char *digest, bool created = false) {
  const bool given = repo_name != nullptr && digest != nullptr;
  if ((created ? repo_create_check(given, repo_name, false) : repo_check(given, repo_name, false)) !=
      0)
    return -1;
  if (!any_digest_valid(digest)) {
    refuse_digest(digest, "invalid digest");
    return -1;
  }
  return 0;
}

// The checks of every session-owner operation. Records the failure.
int owner_args_check(const char *repo_name, const char *uuid) {
  if (repo_check(repo_name != nullptr && uuid != nullptr, repo_name, false) != 0) return -1;
  if (!uuid_valid(uuid)) {
    set_error_class(REG_ERROR_INVALID, "invalid upload uuid");
    return -1;
  }
  return 0;
}

// Sets the link's mtime to now: 1 when the link exists, 0 when it does not,
// -1 on another failure (recorded).
int touch_link(const char *path, const char *digest) {
  if (plat_touch(path) == 0) return 1;
  if (errno == ENOENT || errno == ENOTDIR) return 0;
  set_error_os("cannot touch link of %s", digest);
  return -1;
}

// The owner record's state: 1 there, 0 not; never fails.
int record_there(const char *repo_name, const char *uuid) {
  char path[kPathSize];
  record_path(repo_name, uuid, path);
  return file_exists(path);
}

// Removes the owner record and its directory, whether or not it exists.
void record_remove(const char *repo_name, const char *uuid) {
  char path[kPathSize], dir[kPathSize];
  record_path(repo_name, uuid, path);
  record_dir(repo_name, uuid, dir);
  remove_file(path);
  plat_rmdir(dir);
}

// Writes the record that makes the repository the owner of the session
// `uuid`. On failure records "cannot record upload owner: <id>" and leaves
// no record directory behind.
int record_write(const char *repo_name, const char *uuid) {
  char dir[kPathSize], path[kPathSize];
  record_dir(repo_name, uuid, dir);
  record_path(repo_name, uuid, path);
  char text[32];
  const int n = snprintf(text, sizeof text, "%lld", static_cast<long long>(plat_time()));
  if (mkdirs(dir) != 0 || write_file_atomic(path, text, static_cast<size_t>(n)) != 0) {
    set_error_os("cannot record upload owner: %s", uuid);
    const int err = errno;
    plat_rmdir(dir);
    errno = err;
    return -1;
  }
  return 0;
}

// The probe of a manifest put: the blob counts as there when, under its
// lock, it is stored and the repository links it; the link is touched.
int linked_probe(const char *digest, void *ctx) {
  const char *repo_name = static_cast<const char *>(ctx);
  FILE *held = nullptr;
  const int locked = blob_lock(digest, &held);
  if (locked < 0) {
    set_error_os("cannot lock blob: %s", digest);
    return -1;
  }
  if (locked == 0) return 0;
  char path[kPathSize];
  link_path(repo_name, digest, path);
  const int rc = touch_link(path, digest);
  fclose(held);
  return rc;
}

}  // namespace

int repo_link_probe(const char *digest, void *ctx) { return linked_probe(digest, ctx); }

int repo_link_touch_or_create(const char *repo_name, const char *digest) {
  char path[kPathSize];
  link_path(repo_name, digest, path);
  const int touched = touch_link(path, digest);
  if (touched != 0) return touched < 0 ? -1 : 0;
  char algo_dir[kPathSize], hex_dir[kPathSize];
  link_dirs(repo_name, digest, algo_dir, hex_dir);
  // The blob's record names the repository before the link is written,
  // both under the record's lock (blob_refs.cpp).
  FILE *refs = nullptr;
  if (blob_refs_lock(digest, true, &refs) != 1 || blob_refs_add(refs, digest, repo_name) != 0) {
    set_error_os("cannot record the link of %s", digest);
    if (refs != nullptr) fclose(refs);
    return -1;
  }
  // A new file's mtime is now: creating it is a touch.
  if (mkdirs(hex_dir) != 0 || write_file_atomic(path, digest, strlen(digest)) != 0) {
    set_error_os("cannot write link of %s", digest);
    fclose(refs);
    return -1;
  }
  fclose(refs);
  return 0;
}

}  // namespace regst

using namespace regst;

extern "C" {

int reg_repo_blob_link(const char *repo_name, const char *digest) {
  if (link_args_check(repo_name, digest, true) != 0) return -1;
  FILE *held = nullptr;
  const int locked = blob_lock(digest, &held);
  if (locked < 0) {
    set_error_os("cannot lock blob: %s", digest);
    return -1;
  }
  if (locked == 0) {
    set_error_class(REG_ERROR_NOT_FOUND, "blob not found: %s", digest);
    return -1;
  }
  const int rc = repo_link_touch_or_create(repo_name, digest);
  fclose(held);
  return rc;
}

int reg_repo_blob_linked(const char *repo_name, const char *digest) {
  if (link_args_check(repo_name, digest) != 0) return -1;
  char path[kPathSize];
  link_path(repo_name, digest, path);
  return file_exists(path);
}

int reg_repo_blob_touch(const char *repo_name, const char *digest) {
  if (link_args_check(repo_name, digest) != 0) return -1;
  char path[kPathSize];
  link_path(repo_name, digest, path);
  return touch_link(path, digest);
}

int reg_repo_blob_unlink(const char *repo_name, const char *digest) {
  if (link_args_check(repo_name, digest) != 0) return -1;
  char path[kPathSize];
  link_path(repo_name, digest, path);
  if (!file_exists(path)) {
    set_error_class(REG_ERROR_NOT_FOUND, "blob not linked: %s@%s", repo_name, digest);
    return -1;
  }
  // The link goes, then its name in the blob's record, under the record's
  // lock: a link made meanwhile waits and names itself again.
  FILE *refs = nullptr;
  if (blob_refs_lock(digest, false, &refs) < 0) {
    set_error_os("cannot lock the links record of %s", digest);
    return -1;
  }
  if (plat_remove(path) != 0) {
    if (refs != nullptr) fclose(refs);
    // Another delete took it first: not found as well.
    if (errno == ENOENT) {
      set_error_class(REG_ERROR_NOT_FOUND, "blob not linked: %s@%s", repo_name, digest);
      return -1;
    }
    set_error_os("cannot remove link of %s", digest);
    return -1;
  }
  // Empty directories go with it; one that still holds something stays.
  char algo_dir[kPathSize], hex_dir[kPathSize];
  link_dirs(repo_name, digest, algo_dir, hex_dir);
  plat_rmdir(hex_dir);
  plat_rmdir(algo_dir);
  // A name left behind (the record cannot be rewritten) is only stale: the
  // link is gone, which is what the delete promised.
  if (refs != nullptr) {
    blob_refs_drop_locked(refs, digest, repo_name);
    fclose(refs);
  }
  return 0;
}

int reg_manifest_link_blobs(const char *repo_name, const void *body, uint64_t body_len,
                            char *out_missing) {
  const bool given = repo_name != nullptr && body != nullptr && out_missing != nullptr;
  if (repo_check(given, repo_name, false) != 0) return -1;
  return manifest_check_blobs_with(body, body_len, out_missing, kAnyDigestSize, linked_probe,
                                   const_cast<char *>(repo_name));
}

int reg_upload_start(const char *repo_name, char *out_upload_uuid) {
  if (repo_create_check(repo_name != nullptr && out_upload_uuid != nullptr, repo_name, false) != 0)
    return -1;
  if (reg_blob_start_upload(out_upload_uuid) != 0) return -1;
  if (record_write(repo_name, out_upload_uuid) != 0) {
    // A session nobody owns could never be used: it goes again.
    const int err = errno;
    reg_blob_cancel_upload(out_upload_uuid);
    errno = err;
    return -1;
  }
  return 0;
}

int reg_upload_claim(const char *repo_name, const char *upload_uuid) {
  const bool given = repo_name != nullptr && upload_uuid != nullptr;
  if (repo_create_check(given, repo_name, false) != 0) return -1;
  if (!uuid_valid(upload_uuid)) {
    set_error_class(REG_ERROR_INVALID, "invalid upload uuid");
    return -1;
  }
  char session[kPathSize];
  upload_path_for_uuid(upload_uuid, session, sizeof session);
  if (record_there(repo_name, upload_uuid) && file_exists(session)) return 0;
  // The session file is made exclusively: of two requests that claim one
  // fresh id at once, only the one that made the file goes on to own it.
  FILE *f = plat_fopen(session, "wbx");
  if (f == nullptr) {
    if (errno == EEXIST) {
      if (record_there(repo_name, upload_uuid)) return 0;
      set_error_class(REG_ERROR_CONFLICT, "upload taken: %s", upload_uuid);
    } else {
      set_error_os("cannot create upload file: %s", session);
    }
    return -1;
  }
  if (plat_fclose(f) != 0) set_error_os("cannot create upload file: %s", session);
  else if (record_write(repo_name, upload_uuid) == 0) return 0;
  // A session nobody owns could never be used: it goes again.
  const int err = errno;
  remove_file(session);
  errno = err;
  return -1;
}

int reg_upload_owned(const char *repo_name, const char *upload_uuid) {
  if (owner_args_check(repo_name, upload_uuid) != 0) return -1;
  return record_there(repo_name, upload_uuid);
}

int reg_upload_finish(const char *repo_name, const char *upload_uuid,
                      const char *expected_digest, char *out_digest) {
  if (expected_digest == nullptr || out_digest == nullptr) {
    set_error_class(REG_ERROR_INVALID, "NULL argument");
    return -1;
  }
  if (owner_args_check(repo_name, upload_uuid) != 0) return -1;
  if (!any_digest_valid(expected_digest)) {
    refuse_digest(expected_digest, "invalid expected digest");
    return -1;
  }
  if (!record_there(repo_name, upload_uuid)) {
    set_error_class(REG_ERROR_NOT_FOUND, "upload not found: %s", upload_uuid);
    return -1;
  }
  char session[kPathSize];
  upload_path_for_uuid(upload_uuid, session, sizeof session);
  const int rc = finish_checked(upload_uuid, session, expected_digest, out_digest,
                                kAnyDigestSize, repo_name);
  // A session that is gone (published, or dropped for a wrong digest) has
  // no owner any more.
  if (!file_exists(session)) record_remove(repo_name, upload_uuid);
  return rc;
}

int reg_upload_cancel(const char *repo_name, const char *upload_uuid) {
  if (owner_args_check(repo_name, upload_uuid) != 0) return -1;
  if (!record_there(repo_name, upload_uuid)) {
    set_error_class(REG_ERROR_NOT_FOUND, "upload not found: %s", upload_uuid);
    return -1;
  }
  if (reg_blob_cancel_upload(upload_uuid) != 0) return -1;
  record_remove(repo_name, upload_uuid);
  return 0;
}

int reg_manifest_untag(const char *repo_name, const char *tag) {
  if (repo_check(repo_name != nullptr && tag != nullptr, repo_name, false) != 0) return -1;
  if (!reg_tag_valid(tag)) {
    set_error_class(REG_ERROR_INVALID, "invalid tag: %s", tag);
    return -1;
  }
  repo_txn txn;
  if (txn.begin(repo_name, false) != 0) return -1;
  char path[kPathSize];
  manifest_tag_path(repo_name, tag, path, sizeof path);
  if (!file_exists(path)) {
    set_error_class(REG_ERROR_NOT_FOUND, "tag not found: %s:%s", repo_name, tag);
    return -1;
  }
  if (tag_change_allowed(repo_name, tag, nullptr) != 0) return -1;
  const bool was_set = tag_link_readable(repo_name, tag);
  if (plat_remove(path) != 0) {
    if (errno == ENOENT) {
      set_error_class(REG_ERROR_NOT_FOUND, "tag not found: %s:%s", repo_name, tag);
      return -1;
    }
    set_error_os("delete tag failed");
    return -1;
  }
  if (was_set) repo_count_note(-1, 0);
  // The removal is flushed before the delete is reported, so that a crash
  // of the machine does not bring the tag back.
  if (sync_parent_dir(path) != 0) {
    set_error_os("delete tag failed");
    return -1;
  }
  tags_index_remove(repo_name, tag);
  // The tag's directories go too when empty, so the name is free again.
  char current[kPathSize], tags[kPathSize], tag_dir[kPathSize];
  manifest_tag_dir(repo_name, tag, current, sizeof current);
  manifest_tags_dir(repo_name, tags, sizeof tags);
  path_join(tag_dir, sizeof tag_dir, tags, tag);
  plat_rmdir(current);
  plat_rmdir(tag_dir);
  return 0;
}

int reg_manifest_delete_unindexed(const char *repo_name, const char *digest, char *out_parent) {
  const bool given = repo_name != nullptr && digest != nullptr && out_parent != nullptr;
  if (repo_check(given, repo_name, false) != 0) return -1;
  if (!any_digest_valid(digest)) {
    refuse_digest(digest, "invalid digest reference");
    return -1;
  }
  out_parent[0] = '\0';
  // The check (no index names it) and the delete are one change.
  repo_txn txn;
  if (txn.begin(repo_name, false) != 0) return -1;
  char body[kPathSize];
  manifest_body_path(repo_name, digest + kAlgoPrefixLen, body, sizeof body);
  if (!file_exists(body)) {
    set_error_class(REG_ERROR_NOT_FOUND, "manifest not found: %s@%s", repo_name, digest);
    return -1;
  }
  const int named = manifest_index_naming(repo_name, digest, out_parent, kAnyDigestSize);
  if (named < 0) return -1;
  if (named > 0) {
    set_error_class(REG_ERROR_CONFLICT, "manifest %s is named by index %s", digest, out_parent);
    return -1;
  }
  return reg_manifest_delete_all(repo_name, digest);
}

}  // extern "C"
