// v2_upload - the blob upload endpoint, one CGI process per request.
//
// Serves /v2/<name>/blobs/uploads[/<id>]:
//   POST              start a session (202), or with ?digest= take a whole
//                     blob in one request (201)
//                     with ?mount=<digest>&from=<repo>, answer 201 at once
//                     when <repo> links that blob and the caller may pull
//                     <repo> (the blob is then linked here too), else start
//                     a session as usual; a mount without from is never
//                     granted (naming a digest proves no right to its
//                     content) and starts a session
//   PATCH  .../<id>   append the body to the session (202, with the Range
//                     now held when the session exists); a Content-Range that
//                     does not start at the session's size is answered 416
//                     and appends nothing
//   PUT    .../<id>   append a final chunk if any, then finish against
//                     ?digest= (201); a final chunk whose Content-Range does
//                     not start at the session's size is answered 416 and
//                     leaves the session as it was
//   DELETE .../<id>   cancel the session (202)
//   GET    .../<id>   report the session (204, with its Range when it
//                     exists)
//
// A session belongs to the repository it was started in. Through any other
// name nothing of it is shown or changed: a PATCH with a body fails to
// append (400), a PUT fails to finish (400 DIGEST_INVALID), a
// DELETE answers 202 and a GET 204 with the id and no Range, and a
// Content-Range past 0 finds it at 0 (416). Nothing of it is read, appended,
// finished, cancelled or reported. A PATCH with a body, or a PUT with a
// final chunk, to a well-formed id without any session starts that session,
// owned by the repository of the request (reg_upload_claim: of two
// repositories that race for one fresh id, one owns it and the other is
// refused as above). A finished blob is linked in the session's repository
// before it is published.
//
// The repository name must pass the registry's name rule (reg_name_valid),
// as in every other program; any other name is answered 404 NAME_UNKNOWN
// "repository name not known" whatever the method, and nothing is written.
//
// A digest is a sha256 or a sha512 digest; a well-formed digest of another
// algorithm is answered 400 DIGEST_INVALID "unsupported digest algorithm"
// before the body is read, and nothing is stored.
//
// Success replies are a head only: status line with reason phrase, the API
// version line and the resource's own lines, no body. Every failure goes
// through oci_send_error, which writes the JSON error reply and exits with
// status 0, so the exit status is 0 in every case and the outcome is carried
// by the Status header alone.
//
// A full store (no space left, or the quota used up) is never the client's
// fault: every method answers it 507 STORAGE_ERROR "<what failed>: no space
// left in storage" instead of the reply its other failures get. An append
// that runs out of room keeps none of its bytes, so the session stands where
// its last 202 left it (the reply's Range says where) and the same chunk can
// be sent again once there is room; a PUT whose final chunk or finish runs
// out of room keeps the session too. A whole blob sent with POST ?digest=
// has no session the client knows of: it is cancelled.
//
// Request bodies are streamed into the session by the store in pieces of
// 1 MiB through one static buffer (a body the web server spooled to a file is
// copied by the kernel): a layer of several GiB sent in one PATCH is appended
// whole in constant memory, and hashed once on the way.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "access.h"
#include "oci_common.h"
#include "reg_storage.h"
#include "tn_cgi.h"

int handle_v2_upload(const char *repo_arg, const char *id_arg);

namespace {

constexpr char kMarker[] = "/blobs/uploads";

constexpr size_t kNameSize = REG_NAME_SIZE;   // repository name, at most 255 characters
constexpr size_t kIdSize = 128;               // upload id of the request, at most 127
constexpr size_t kNewIdSize = REG_UUID_SIZE;  // a fresh upload id and its terminator
constexpr size_t kDigestSize = REG_ANY_DIGEST_SIZE;  // "sha512:" + 128 digits and terminator
constexpr size_t kLocationSize = 512;   // the Location header line
constexpr size_t kLineSize = 160;       // the second resource header line
constexpr size_t kUuidLineBound = 128;  // Docker-Upload-UUID line is cut here
constexpr size_t kRangeSize = 64;       // "Range: 0-" and a 64-bit offset

// Cuts a formatted header line at its first control byte. The request's
// upload id is echoed unchecked (GET, and PATCH with an empty body), and a
// CR or LF in it would otherwise end the line early and let the client add
// header lines of its own to our reply.
void keep_one_line(char *line) {
  for (char *p = line; *p != '\0'; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f) {
      *p = '\0';
      return;
    }
  }
}

// Writes a success reply: status line, API version line, then the given
// header lines that are non-null, the blank line, and no body.
void send_head(int status, const char *reason, const char *line1 = nullptr,
               const char *line2 = nullptr, const char *line3 = nullptr) {
  oci_head(status, reason);
  if (line1 != nullptr) cgi_header_extra(line1);
  if (line2 != nullptr) cgi_header_extra(line2);
  if (line3 != nullptr) cgi_header_extra(line3);
  cgi_headers_end();
  fflush(stdout);
}

// Reply naming a session: its Location and Docker-Upload-UUID, and
// `range` after them when non-null.
void send_session_head(int status, const char *reason, const char *name, const char *id,
                       const char *range) {
  char location[kLocationSize];
  char uuid_line[kLineSize];
  tn_snprintf(location, sizeof location, "Location: /v2/%s/blobs/uploads/%s", name, id);
  tn_snprintf(uuid_line, kUuidLineBound, "Docker-Upload-UUID: %s", id);
  keep_one_line(location);
  keep_one_line(uuid_line);
  send_head(status, reason, location, uuid_line, range);
}

// Reply for a stored blob: its Location and Docker-Content-Digest.
void send_blob_head(const char *name, const char *digest) {
  char location[kLocationSize];
  char digest_line[kLineSize];
  tn_snprintf(location, sizeof location, "Location: /v2/%s/blobs/%s", name, digest);
  tn_snprintf(digest_line, sizeof digest_line, "Docker-Content-Digest: %s", digest);
  keep_one_line(location);
  send_head(201, "Created", location, digest_line);
}

// "Range: 0-<offset of the last byte held>", "Range: 0-0" when the session
// is empty or unknown.
void range_line(int64_t size, char *out, size_t cap) {
  tn_snprintf(out, cap, "Range: 0-%lld", static_cast<long long>(size > 0 ? size - 1 : 0));
}

// Appends the request body to session `id`. An empty or absent body makes
// no storage call. The body goes in as one append under the session's lock,
// hashed on the way with the algorithm of `hint` (the digest the session is
// to be finished against, when the request names one), so that the finish
// need not read the session again. A body shorter than announced appends
// what arrived. With `at` >= 0 the body goes in only where the session
// stands at `at`: the check and the append are one step under the lock, so
// two requests that both passed the Content-Range test cannot both append.
// 0 when the body was appended, -1 after a failed append, -2 when the
// session was found at another offset (nothing appended). *out_flushed
// (when given) says whether an append ran and so flushed what the session
// holds (the store flushes each append it makes).
int append_body(const char *id, int64_t at = -1, const char *hint = nullptr,
                bool *out_flushed = nullptr) {
  cgi_body body;
  uint64_t announced = 0;
  cgi_body_open(&body, &announced);
  int rc = 0;
  if (body.src != nullptr && body.remaining > 0) {
    int64_t appended = 0;
    if (reg_blob_append_stream(id, at, body.src, body.remaining, hint, &appended) != 0)
      rc = appended == 0 && reg_storage_last_error_class() == REG_ERROR_CONFLICT ? -2 : -1;
    else if (out_flushed != nullptr)
      *out_flushed = true;
  }
  cgi_body_close(&body);
  return rc;
}

// A digest of an algorithm the registry does not hash with is answered
// before anything is read or stored: no content could ever match it.
void refuse_unsupported(const char *expected) {
  if (reg_digest_form_of(expected) == REG_DIGEST_UNSUPPORTED)
    oci_send_error(400, "DIGEST_INVALID", "unsupported digest algorithm");
}

// The 507 reply when the last failure is a full store, logged first; with
// `drop` the session `id` (one no client knows of) is cancelled before the
// reply, so that it holds no room. Returns for any other failure.
void fail_if_full(const char *failed, const char *name, const char *id, bool drop) {
  if (!oci_storage_full()) return;
  oci_log_storage_failure(507);
  if (drop) reg_upload_cancel(name, id);
  oci_send_no_space(failed, nullptr);
}

// Finishes session `id` against `expected` (a sha256 or a sha512 digest)
// and answers 201, or 400; 507 when the store is full (the session is kept
// unless `drop`).
void finish_and_reply(const char *name, const char *id, const char *expected, bool drop) {
  char digest[kDigestSize];
  memset(digest, 0, sizeof digest);
  if (reg_upload_finish(name, id, expected, digest) != 0) {
    fail_if_full("failed to store blob", name, id, drop);
    oci_log_storage_failure(400);
    oci_send_error(400, "DIGEST_INVALID", "provided digest did not match uploaded content");
  }
  send_blob_head(name, digest);
}

[[noreturn]] void fail_start() {
  if (oci_storage_full()) {
    oci_log_storage_failure(507);
    oci_send_no_space("failed to initiate upload session", nullptr);
  }
  oci_log_storage_failure(500);
  oci_send_error(500, "BLOB_UPLOAD_INVALID", "failed to initiate upload session");
}

// Whether what the session holds is on stable storage before a 202 says it
// was taken. A session whose file is gone (an empty PATCH of an owned id
// whose session was finished meanwhile) has nothing to flush.
bool synced(const char *id) {
  if (reg_upload_sync(id) == 0) return true;
  const reg_error_class cls = reg_storage_last_error_class();
  return cls == REG_ERROR_NOT_FOUND || cls == REG_ERROR_INVALID;
}

// POST: a new session, or with `digest` a whole blob in one request. An id
// in the request path is ignored.
void handle_post(const char *name) {
  // A mount from a repository that links the blob, and that the caller may
  // pull, links it here and needs no session. Any other mount (no `from`,
  // a source without the blob, a blob gone, a malformed digest) falls back
  // to an ordinary session start.
  const char *mount = cgi_query("mount");
  const char *from = cgi_query("from");
  if (mount[0] != '\0' && from[0] != '\0' && reg_digest_form_of(mount) != REG_DIGEST_UNSUPPORTED &&
      reg_repo_blob_linked(from, mount) == 1 && oci_access_may(from, OCI_ACCESS_PULL) &&
      reg_repo_blob_link(name, mount) == 0) {
    char digest[kDigestSize];
    tn_strlcpy(digest, mount, sizeof digest);
    send_blob_head(name, digest);
    return;
  }

  const char *expected = cgi_query("digest");
  const bool whole = expected != nullptr && expected[0] != '\0';
  if (whole) refuse_unsupported(expected);

  char new_id[kNewIdSize];
  memset(new_id, 0, sizeof new_id);
  // A whole blob's session is finished in this request before anything is
  // answered: its start and its bytes are flushed by the finish, before the
  // blob is published, so they are not flushed on their own first (five
  // flushes fewer per push). A crash before the finish leaves an abandoned
  // session no reply named, or nothing.
  const int durable = reg_storage_durable();
  if (whole) reg_storage_set_durable(0);
  if (reg_upload_start(name, new_id) != 0) {
    // A name given as an argument is not checked above: one the store
    // refuses to create anything under is answered as any other name the
    // registry does not know.
    if (reg_storage_last_error_class() == REG_ERROR_INVALID)
      oci_send_error(404, "NAME_UNKNOWN", "repository name not known");
    fail_start();
  }

  if (!whole) {
    if (!synced(new_id)) {
      fail_if_full("failed to initiate upload session", name, new_id, true);
      fail_start();
    }
    send_session_head(202, "Accepted", name, new_id, "Range: bytes=0-0");
    return;
  }
  // Apart from a full store, the finish alone decides the reply: a failed
  // append leaves content that cannot match the digest.
  const int appended = append_body(new_id, -1, expected);
  reg_storage_set_durable(durable);
  if (appended == -1) fail_if_full("failed to store blob", name, new_id, true);
  finish_and_reply(name, new_id, expected, true);
}

// Whether the request's repository owns the session it names; set by each
// handler that takes an id before it looks at the session.
bool s_owned = false;

// The size the session holds, -1 when there is none, also when the
// repository does not own it: another repository's session is not shown.
int64_t held_size(const char *id) { return s_owned ? reg_upload_get_size(id) : -1; }

// Whether the request announces a body, without reading it: a body meant
// for a session the repository does not own is refused unread.
bool body_has_bytes() {
  cgi_body body;
  cgi_body_open(&body, nullptr);
  const bool any = body.src != nullptr && body.remaining > 0;
  cgi_body_close(&body);
  return any;
}

// Reply naming a session, with the Range it holds when the session exists.
void send_session_state(int status, const char *reason, const char *name, const char *id) {
  char range[kRangeSize];
  const int64_t held = held_size(id);
  if (held >= 0) range_line(held, range, sizeof range);
  send_session_head(status, reason, name, id, held >= 0 ? range : nullptr);
}

// The 416 reply to a chunk that does not continue the session, with the
// Range it holds. An unknown session stands at 0.
[[noreturn]] void send_range_mismatch(const char *id) {
  int64_t held = held_size(id);
  if (held < 0) held = 0;
  char range[kRangeSize];
  range_line(held, range, sizeof range);
  oci_send_error_line(416, "BLOB_UPLOAD_INVALID", "content range does not continue the upload",
                      range);
}

// The offset at which a chunk sent with `content_range` must go in: where
// the session stands now. A chunk sent out of order or twice would corrupt
// the blob, so one that does not start there (or a malformed range) is
// answered 416 with the session's Range, and nothing is appended. The
// appends check the offset again under the session's lock, where it cannot
// change meanwhile.
int64_t continuing_offset(const char *id, const char *content_range) {
  uint64_t start = 0;
  if (!oci_content_range_start(content_range, &start) || start > static_cast<uint64_t>(INT64_MAX))
    send_range_mismatch(id);
  int64_t held = held_size(id);
  if (held < 0) held = 0;
  if (start != static_cast<uint64_t>(held)) send_range_mismatch(id);
  return held;
}

// The 507 reply to a chunk the full store could not take, logged, with
// the Range the session still holds, from where the client resumes.
[[noreturn]] void send_full_with_range(const char *id, const char *failed) {
  oci_log_storage_failure(507);
  int64_t held = held_size(id);
  if (held < 0) held = 0;
  char range[kRangeSize];
  range_line(held, range, sizeof range);
  oci_send_no_space(failed, range);
}

// Starts the session `id` owned by the request's repository when no
// session of that id exists and the request brings bytes for it: appending
// to a well-formed id without a session starts that session. A session of
// another repository stays refused.
// True when the session was started here.
bool claim_with_body(const char *name, const char *id) {
  if (!s_owned && body_has_bytes() && reg_upload_claim(name, id) == 0) {
    s_owned = true;
    return true;
  }
  return false;
}

void handle_patch(const char *name, const char *id) {
  s_owned = reg_upload_owned(name, id) == 1;
  const char *content_range = cgi_env("HTTP_CONTENT_RANGE", "");
  const int64_t at = content_range[0] != '\0' ? continuing_offset(id, content_range) : -1;
  const bool claimed = claim_with_body(name, id);
  // The append flushes the bytes it wrote: the session is flushed again
  // only when no append ran, or when it was started here and its entry in
  // the upload area is new.
  bool flushed = false;
  const int rc = s_owned ? append_body(id, at, nullptr, &flushed) : (body_has_bytes() ? -1 : 0);
  if (rc == -2) send_range_mismatch(id);
  if (rc != 0 || (s_owned && (!flushed || claimed) && !synced(id))) {
    if (oci_storage_full()) send_full_with_range(id, "failed to append chunk");
    oci_log_storage_failure(400);
    oci_send_error(400, "BLOB_UPLOAD_INVALID", "failed to append chunk");
  }
  send_session_state(202, "Accepted", name, id);
}

// GET: a session the repository owns is reported with the Range it holds;
// any other id is echoed as given, without a Range.
void handle_get(const char *name, const char *id) {
  s_owned = reg_upload_owned(name, id) == 1;
  send_session_state(204, "No Content", name, id);
}

// PUT: the digest is required before anything is read; an optional final
// chunk is appended, then the session is finished. A final chunk sent with
// a Content-Range must continue the session like a PATCH's: one out of
// order is answered 416 with the session's Range, appends nothing and keeps
// the session, so the client can resume from where it stands.
void handle_put(const char *name, const char *id) {
  s_owned = reg_upload_owned(name, id) == 1;
  const char *expected = cgi_query("digest");
  if (expected == nullptr || expected[0] == '\0')
    oci_send_error(400, "DIGEST_INVALID", "missing digest query parameter");
  refuse_unsupported(expected);
  const char *content_range = cgi_env("HTTP_CONTENT_RANGE", "");
  const int64_t at = content_range[0] != '\0' ? continuing_offset(id, content_range) : -1;
  claim_with_body(name, id);
  // No session of this repository to finish: the finish fails as for an
  // unknown session, and the body is left unread.
  if (!s_owned)
    oci_send_error(400, "DIGEST_INVALID", "provided digest did not match uploaded content");
  const int appended = append_body(id, at, expected);
  if (appended == -2) send_range_mismatch(id);
  if (appended == -1 && oci_storage_full()) send_full_with_range(id, "failed to append chunk");
  finish_and_reply(name, id, expected, false);
}

// DELETE: cancels a session the repository owns, and forgets its owner.
// Cancelling any other id, well formed or not, changes nothing and still
// answers 202.
void handle_delete(const char *name, const char *id) {
  if (reg_upload_owned(name, id) == 1 && reg_upload_cancel(name, id) != 0 &&
      reg_storage_last_error_class() != REG_ERROR_NOT_FOUND) {
    if (oci_storage_full()) {
      oci_log_storage_failure(507);
      oci_send_no_space("failed to cancel upload", nullptr);
    }
    oci_log_storage_failure(500);
    oci_send_error(500, "STORAGE_ERROR", "failed to cancel upload");
  }
  send_head(202, "Accepted");
}

}  // namespace

// Serves one request. With a non-empty `repo_arg` the name (cut to 255
// characters, unchecked) and the id (`id_arg`, cut to 127 characters) come
// from the arguments; otherwise both come from PATH_INFO. Returns 0 after a
// success reply; error replies end the process instead.
int handle_v2_upload(const char *repo_arg, const char *id_arg) {
  const char *method = oci_begin();

  char name[kNameSize];
  char id[kIdSize];
  memset(name, 0, sizeof name);
  memset(id, 0, sizeof id);
  if (repo_arg != nullptr && repo_arg[0] != '\0') {
    tn_strlcpy(name, repo_arg, sizeof name);
    if (id_arg != nullptr && id_arg[0] != '\0') tn_strlcpy(id, id_arg, sizeof id);
  } else if (!oci_parse_repo_marker(cgi_path_info(), kMarker, name, sizeof name, id, sizeof id) ||
             !reg_name_valid(name)) {
    // A name the other programs refuse (a component such as "_manifests",
    // "_hidden", ".dot" or "-dash", which could be taken for a repository's
    // own areas) is no repository: nothing is written under it.
    oci_send_error(404, "NAME_UNKNOWN", "repository name not known");
  }
  // A mount reads its source too: a token challenge asks for both.
  if (strcmp(method, "POST") == 0 && cgi_query("mount")[0] != '\0' &&
      oci_valid_repo_name(cgi_query("from")))
    oci_access_note_source(cgi_query("from"));
  oci_access_require(name, OCI_ACCESS_REPO);

  if (strcmp(method, "POST") == 0) {
    handle_post(name);
    return 0;
  }
  // Every other method works on an existing session; this comes before the
  // method is recognised, so an unknown method without an id gets 400.
  if (id[0] == '\0') oci_send_error(400, "BLOB_UPLOAD_UNKNOWN", "missing upload uuid");

  if (strcmp(method, "PATCH") == 0) {
    handle_patch(name, id);
  } else if (strcmp(method, "PUT") == 0) {
    handle_put(name, id);
  } else if (strcmp(method, "DELETE") == 0) {
    handle_delete(name, id);
  } else if (strcmp(method, "GET") == 0) {
    handle_get(name, id);
  } else {
    oci_send_error(405, "UNSUPPORTED", "Method not allowed for upload endpoint");
  }
  return 0;
}

int main() {
  // The upload endpoint logs nothing unless REGISTRY_STORAGE_ERROR_LOG=1.
  oci_log_default(0);
  return handle_v2_upload(nullptr, nullptr);
}
