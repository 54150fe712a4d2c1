// The built v2_upload program run as a CGI process with a clean environment:
// one table of requests, each checked by its exact reply bytes, its exit
// status and the storage tree it leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "support.h"

using eptest::blob_file;
using eptest::blob_file512;
using eptest::digest512_of;
using eptest::digest_of;
using eptest::error_reply;
using eptest::link_file;
using eptest::owner_file;
using eptest::printable;
using eptest::reply;
using testsupport::ChildResult;
using testsupport::TempDir;

namespace {

// The program path is the REGISTRY_BIN_DIR macro joined to a string literal, so the macro must
// expand to a string literal for this to compile.
const std::string kProgram = REGISTRY_BIN_DIR "/v2_upload";

// Sessions that a case may find already in the upload area.
const std::string kSid = "91e3a35b-f173-0dfb-938b-ee4b3dc38bf5";
// mark_new_ids leaves both fixture ids as they are, so any other 36-character lowercase hex id in
// the reply or in a stored path is counted as a session the request started.
const std::string kOther = "12105cf4-1d0d-a12b-5247-bc73a8ea5f1b";  // well-formed, no session

// With kStdin the body goes to the child's standard input and CONTENT_LENGTH is set from its size.
// With kFile standard input is empty, the body is written to a file named by POST_BODY_FILE, and
// CONTENT_LENGTH comes only from an override.
enum class Feed { kStdin, kFile };

// Each row of the request table. The rows are built with designated initializers, which must name
// fields in declaration order; that is why `.repo`, `.files` and `.removed` always come last in
// the rows.
struct Case {
  std::string name{};
  std::optional<std::string> method{};          // nullopt: REQUEST_METHOD unset
  std::optional<std::string> path{};            // nullopt: PATH_INFO unset
  std::string query{};                          // QUERY_STRING, unset when empty
  std::string body{};                           // request body, CONTENT_LENGTH its size
  Feed feed = Feed::kStdin;                     // kFile: the body in POST_BODY_FILE
  // This is applied after the body is placed, so it also applies under Feed::kFile. It may
  // disagree with the body: "10" over a 4-byte body models a short body, and "3" over a 6-byte
  // body models a longer one.
  std::optional<std::string> content_length{};  // overrides the announced length
  std::optional<std::string> content_range{};   // HTTP_CONTENT_RANGE
  // Each entry seeds uploads/<id>.part with the content, plus an owner record under `repo` holding
  // the digits "1700000000".
  std::vector<std::pair<std::string, std::string>> sessions{};  // id, content
  // Only the owner record is seeded for these. After seeding, the session path is created as a
  // directory so that appending to it fails.
  std::vector<std::string> session_dirs{};  // ids whose session path is a directory
  // (Both are owned by `repo`: their owner records are seeded, and the
  // record of each such session the tree keeps, and of a session the
  // request started, is expected beside it.)
  std::vector<std::string> blobs{};         // contents already in the blob store
  // These are seeded as plain files at blob_file512 paths, not through Seed::blobs.
  std::vector<std::string> blobs512{};      // the same, stored under their sha512 digest
  // When set, the root becomes tmp/file/store while tmp/file is a regular file. Making the root
  // then fails, and the test only checks that tmp still holds that one unchanged file.
  bool root_under_file = false;             // storage root below a regular file
  // Exact standard output; "{NEW}" stands for the id of a session this
  // request started.
  std::string want_out{};
  // Every file of the storage tree afterwards (config.json aside) with its
  // content; "{NEW}" as above.
  std::vector<std::pair<std::string, std::string>> want_tree{};
  // Owner records, both seeded and expected, are placed under this name. A case whose path names
  // another repository (such as the 255-character name) must set it to match.
  std::string repo = "library/app";  // the repository of the request's path
  // Further files seeded below the root (links, sessions of other owners).
  // They stay as they are unless want_tree lists them or `removed` names
  // them.
  std::vector<std::pair<std::string, std::string>> files{};
  // These are seeded paths that the case expects to be gone afterwards. Without this, the test
  // would expect them unchanged.
  std::vector<std::string> removed{};
};

// What an owner record holds once its start time is read: a time is
// decimal seconds.
const std::string kStartTime = "<start time>";

// The path is relative to the storage root. Called with "{NEW}", it yields the form that
// mark_new_ids gives a fresh session's path.
std::string session_file(const std::string &id) { return "uploads/" + id + ".part"; }

// `range`: the Range line that ends the reply, "" for none.
std::string session_reply(const std::string &status, const std::string &name, const std::string &id,
                          const std::string &range = "") {
  // Reply lines in order: Location, then Docker-Upload-UUID, then the optional Range line. For
  // example, session_reply("202 Accepted", name, kSid, held(6)) ends in "Range: 0-5".
  std::vector<std::string> lines = {"Location: /v2/" + name + "/blobs/uploads/" + id,
                                    "Docker-Upload-UUID: " + id};
  if (!range.empty()) lines.push_back(range);
  return reply(status, lines);
}

// The Range line of a session holding `size` bytes.
std::string held(size_t size) {
  // For example, held(6) gives "Range: 0-5". held(0) and held(1) both give "Range: 0-0", so an
  // empty session prints the same line as a one-byte one. A fresh POST session is instead expected
  // with the literal "Range: bytes=0-0".
  return "Range: 0-" + std::to_string(size > 0 ? size - 1 : 0);
}

// The sha256 digest of the content is used twice: in the Location path and in
// Docker-Content-Digest.
std::string created_reply(const std::string &name, const std::string &content) {
  std::string d = digest_of(content);
  return reply("201 Created",
               {"Location: /v2/" + name + "/blobs/" + d, "Docker-Content-Digest: " + d});
}

// Same as created_reply, but the digest is sha512, matching blobs stored under their sha512
// digest.
std::string created512_reply(const std::string &name, const std::string &content) {
  std::string d = digest512_of(content);
  return reply("201 Created",
               {"Location: /v2/" + name + "/blobs/" + d, "Docker-Content-Digest: " + d});
}

// Fixed error replies shared by many rows. Output is compared byte for byte, so these must match
// the program exactly.
const std::string kNameUnknown = error_reply(404, "NAME_UNKNOWN", "repository name not known");
const std::string kMissingUuid = error_reply(400, "BLOB_UPLOAD_UNKNOWN", "missing upload uuid");
const std::string kUnsupported =
    error_reply(405, "UNSUPPORTED", "Method not allowed for upload endpoint");
const std::string kDigestInvalid =
    error_reply(400, "DIGEST_INVALID", "provided digest did not match uploaded content");
const std::string kDigestMissing =
    error_reply(400, "DIGEST_INVALID", "missing digest query parameter");
const std::string kAlgorithmUnsupported =
    error_reply(400, "DIGEST_INVALID", "unsupported digest algorithm");
// Expected whenever a PATCH chunk cannot be added: a malformed id, a session nobody owns, an
// unwritable session path, or a session owned by another repository.
const std::string kAppendFailed = error_reply(400, "BLOB_UPLOAD_INVALID", "failed to append chunk");

// Builds every row once, at suite instantiation. The values below are shared across rows so that
// expected replies and trees derive from the same bytes as the request.
std::vector<Case> cases() {
  const std::string up = "/v2/library/app/blobs/uploads/";
  const std::string name = "library/app";
  const std::string hello = "hello, registry\n";
  // 5u << 19 is 2621440 bytes. With 3 more this gives 2621443, which is more than two whole 1 MiB
  // pieces with a short tail.
  const std::string big = testsupport::varied_bytes((5u << 19) + 3);  // 2.5 MiB and 3 bytes
  const std::string two_mib = testsupport::varied_bytes(2u << 20);    // exactly two pieces
  const std::string long_id(200, 'x');
  // "n/" plus 253 letters is 255 characters, the length expected to be accepted. name256 is one
  // longer and is expected to be unknown.
  const std::string name255 = "n/" + std::string(253, 'a');
  const std::string name256 = "n/" + std::string(254, 'a');
  const std::string empty_digest = digest_of("");

  std::vector<Case> t;
  // clang-format off

  // POST: start a session, or take a whole blob.
  t.push_back({.name = "post_without_digest_opens_an_empty_session_and_leaves_the_body_unread",
               .method = "POST", .path = up, .body = "ignored",
               .want_out = session_reply("202 Accepted", name, "{NEW}", "Range: bytes=0-0"),
               .want_tree = {{session_file("{NEW}"), ""}}});
  // No session file appears in want_tree, so the session used to receive the body must not survive
  // a successful single-request upload.
  t.push_back({.name = "post_with_matching_digest_stores_the_blob",
               .method = "POST", .path = up, .query = "digest=" + digest_of(hello), .body = hello,
               .want_out = created_reply(name, hello),
               .want_tree = {{blob_file(hello), hello}, link_file(name, hello)}});
  // "%3A" must decode to ':', and substr(7) drops the 7-character "sha256:". CONTENT_LENGTH is
  // "0", yet the blob is stored, so with a body file the announced length must not limit what is
  // read.
  t.push_back({.name = "post_digest_is_percent_decoded_and_body_may_come_from_a_file",
               .method = "POST", .path = up,
               .query = "digest=sha256%3A" + digest_of(hello).substr(7), .body = hello,
               .feed = Feed::kFile, .content_length = "0",
               .want_out = created_reply(name, hello),
               .want_tree = {{blob_file(hello), hello}, link_file(name, hello)}});
  // The body is empty, so CONTENT_LENGTH is left unset; the empty blob is still stored and linked.
  t.push_back({.name = "post_with_digest_of_empty_content_and_no_body_stores_an_empty_blob",
               .method = "POST", .path = up, .query = "digest=" + empty_digest,
               .want_out = created_reply(name, ""),
               .want_tree = {{blob_file(""), ""}, link_file(name, "")}});
  // want_tree is empty: neither the session file nor its owner record may remain after a digest
  // mismatch.
  t.push_back({.name = "post_with_mismatching_digest_removes_the_session_and_names_no_id",
               .method = "POST", .path = up, .query = "digest=" + digest_of("other"),
               .body = hello, .want_out = kDigestInvalid});
  // "sha256:ABC" is not a valid digest, yet the body is still appended. The filled session and its
  // owner record (added by the test) must remain.
  t.push_back({.name = "post_with_malformed_digest_keeps_the_filled_session",
               .method = "POST", .path = up, .query = "digest=sha256:ABC", .body = hello,
               .want_out = kDigestInvalid, .want_tree = {{session_file("{NEW}"), hello}}});
  // The seeded kSid session stays "abc" and a separate new session appears, so POST must not act
  // on the id in the path.
  t.push_back({.name = "post_ignores_an_id_in_the_path",
               .method = "POST", .path = up + kSid, .sessions = {{kSid, "abc"}},
               .want_out = session_reply("202 Accepted", name, "{NEW}", "Range: bytes=0-0"),
               .want_tree = {{session_file(kSid), "abc"}, {session_file("{NEW}"), ""}}});
  // The blob is pre-seeded with identical bytes, so the tree must still hold exactly one copy and
  // the new link.
  t.push_back({.name = "post_of_content_already_stored_keeps_the_stored_blob",
               .method = "POST", .path = up, .query = "digest=" + digest_of(hello), .body = hello,
               .blobs = {hello}, .want_out = created_reply(name, hello),
               .want_tree = {{blob_file(hello), hello}, link_file(name, hello)}});
  // `repo` is set to name255 so the expected owner record of the new session sits under the long
  // name.
  t.push_back({.name = "post_accepts_a_name_of_255_characters",
               .method = "POST", .path = "/v2/" + name255 + "/blobs/uploads",
               .want_out = session_reply("202 Accepted", name255, "{NEW}", "Range: bytes=0-0"),
               .want_tree = {{session_file("{NEW}"), ""}}, .repo = name255});

  // PATCH: append a chunk.
  t.push_back({.name = "patch_appends_the_body_to_the_session",
               .method = "PATCH", .path = up + kSid, .body = "def", .sessions = {{kSid, "abc"}},
               .want_out = session_reply("202 Accepted", name, kSid, held(6)),
               .want_tree = {{session_file(kSid), "abcdef"}}});
  // The reply's Range is held(3 + 2621443), that is "Range: 0-2621445": every byte of the
  // multi-piece body must reach the session after "abc".
  t.push_back({.name = "patch_streams_a_stdin_body_of_several_pieces_whole",
               .method = "PATCH", .path = up + kSid, .body = big, .sessions = {{kSid, "abc"}},
               .want_out = session_reply("202 Accepted", name, kSid, held(3 + big.size())),
               .want_tree = {{session_file(kSid), "abc" + big}}});
  // 2 << 20 is 2097152 bytes, so the expected line is "Range: 0-2097151".
  t.push_back({.name = "patch_streams_a_body_file_of_exactly_two_pieces",
               .method = "PATCH", .path = up + kSid, .body = two_mib, .feed = Feed::kFile,
               .sessions = {{kSid, ""}},
               .want_out = session_reply("202 Accepted", name, kSid, held(two_mib.size())),
               .want_tree = {{session_file(kSid), two_mib}}});
  // 10 bytes are announced but only "wxyz" arrives: 3 + 4 = 7 bytes held, giving "Range: 0-6".
  t.push_back({.name = "patch_with_a_short_body_appends_what_arrived",
               .method = "PATCH", .path = up + kSid, .body = "wxyz", .content_length = "10",
               .sessions = {{kSid, "abc"}},
               .want_out = session_reply("202 Accepted", name, kSid, held(7)),
               .want_tree = {{session_file(kSid), "abcwxyz"}}});
  // Only "def" of "defghi" may be read: 3 + 3 = 6 bytes, giving "Range: 0-5".
  t.push_back({.name = "patch_reads_no_more_than_content_length",
               .method = "PATCH", .path = up + kSid, .body = "defghi", .content_length = "3",
               .sessions = {{kSid, "abc"}},
               .want_out = session_reply("202 Accepted", name, kSid, held(6)),
               .want_tree = {{session_file(kSid), "abcdef"}}});
  // Nothing is appended, so no session comes into being, and none is
  // reported as holding a byte.
  t.push_back({.name = "patch_with_empty_body_to_unknown_session_creates_none_and_reports_no_range",
               .method = "PATCH", .path = up + kOther,
               .want_out = session_reply("202 Accepted", name, kOther)});
  // Appending to a well-formed id without a session starts that session,
  // owned by the repository of the path.
  t.push_back({.name = "patch_to_a_well_formed_id_without_session_starts_it_here",
               .method = "PATCH", .path = up + kOther, .body = "abc",
               .want_out = session_reply("202 Accepted", name, kOther, held(3)),
               .want_tree = {{session_file(kOther), "abc"}, {owner_file(name, kOther), kStartTime}}});
  // A session nobody owns is not started again.
  t.push_back({.name = "patch_to_a_session_nobody_owns_fails_to_append",
               .method = "PATCH", .path = up + kOther, .body = "abc",
               .want_out = kAppendFailed, .files = {{session_file(kOther), "x"}}});
  // An id not in the 36-character form is never turned into a session, and no file is created.
  t.push_back({.name = "patch_to_a_malformed_id_fails_to_append",
               .method = "PATCH", .path = up + "not-an-upload-id", .body = "abc",
               .want_out = kAppendFailed});
  // The owner record exists but the session path is a directory, so the append fails and both stay
  // as seeded.
  t.push_back({.name = "patch_fails_when_the_session_cannot_be_written",
               .method = "PATCH", .path = up + kSid, .body = "abc", .session_dirs = {kSid},
               .want_out = kAppendFailed});

  // PATCH with Content-Range: a chunk must continue the session.
  auto refused = [](const std::string &range) {
    return error_reply(416, "BLOB_UPLOAD_INVALID", "content range does not continue the upload",
                       {range});
  };
  // The seeded session holds "abc", so a 3-byte chunk "def" continues it only as bytes 3 to 5.
  // `appended` selects both the expected reply and the expected session content.
  struct RangeCase {
    const char *name;
    const char *content_range;
    bool appended;
  };
  // "2-4" overlaps, "4-6" leaves a gap, "0-2" starts over, "3" has no end and "3-1" runs
  // backwards. Each of these is refused with "Range: 0-2", and the session stays "abc".
  for (const RangeCase &rc : std::vector<RangeCase>{
           {"patch_with_content_range_continuing_the_session_appends", "3-5", true},
           {"patch_with_content_range_in_bytes_form_appends", "bytes 3-5/6", true},
           {"patch_with_content_range_overlapping_the_session_is_refused", "2-4", false},
           {"patch_with_content_range_leaving_a_gap_is_refused", "4-6", false},
           {"patch_with_content_range_starting_over_is_refused", "0-2", false},
           {"patch_with_malformed_content_range_is_refused", "3", false},
           {"patch_with_reversed_content_range_is_refused", "3-1", false},
       }) {
    t.push_back({.name = rc.name, .method = "PATCH", .path = up + kSid, .body = "def",
                 .content_range = rc.content_range, .sessions = {{kSid, "abc"}},
                 .want_out = rc.appended ? session_reply("202 Accepted", name, kSid, held(6))
                                         : refused(held(3)),
                 .want_tree = {{session_file(kSid), rc.appended ? "abcdef" : "abc"}}});
  }
  // A session with no bytes can only be continued from 0, so "0-2" over the 3-byte body starts it;
  // its owner record under the path's repository is expected.
  t.push_back({.name = "patch_with_content_range_from_0_to_an_unknown_session_starts_it",
               .method = "PATCH", .path = up + kOther, .body = "abc", .content_range = "0-2",
               .want_out = session_reply("202 Accepted", name, kOther, held(3)),
               .want_tree = {{session_file(kOther), "abc"}, {owner_file(name, kOther), kStartTime}}});
  // Nothing is held, so the refusal reports held(0), "Range: 0-0", and no session or owner record
  // is left.
  t.push_back({.name = "patch_with_content_range_past_0_to_an_unknown_session_is_refused",
               .method = "PATCH", .path = up + kOther, .body = "abc", .content_range = "5-7",
               .want_out = refused(held(0))});

  // POST with mount: a blob the source repository links is linked here too,
  // without a session. Anything short of that starts a session.
  t.push_back({.name = "post_mounting_a_blob_the_source_links_answers_201_without_a_session",
               .method = "POST", .path = up,
               .query = "mount=" + digest_of(hello) + "&from=other/repo", .blobs = {hello},
               .want_out = created_reply(name, hello),
               .want_tree = {{blob_file(hello), hello}, link_file(name, hello)},
               .files = {link_file("other/repo", hello)}});
  // A link exists, but in third/repo rather than the named source, so the mount falls back to a
  // new session and creates no link here.
  t.push_back({.name = "post_mounting_a_blob_the_source_does_not_link_starts_a_session",
               .method = "POST", .path = up,
               .query = "mount=" + digest_of(hello) + "&from=other/repo", .blobs = {hello},
               .want_out = session_reply("202 Accepted", name, "{NEW}", "Range: bytes=0-0"),
               .want_tree = {{blob_file(hello), hello}, {session_file("{NEW}"), ""}},
               .files = {link_file("third/repo", hello)}});
  // Without `from`, no source is checked even though other/repo links the blob.
  t.push_back({.name = "post_mounting_without_from_starts_a_session",
               .method = "POST", .path = up, .query = "mount=" + digest_of(hello),
               .blobs = {hello},
               .want_out = session_reply("202 Accepted", name, "{NEW}", "Range: bytes=0-0"),
               .want_tree = {{blob_file(hello), hello}, {session_file("{NEW}"), ""}},
               .files = {link_file("other/repo", hello)}});
  // other/repo links the digest but no blob file is seeded, so the mount is not taken.
  t.push_back({.name = "post_mounting_a_linked_blob_whose_file_is_gone_starts_a_session",
               .method = "POST", .path = up,
               .query = "mount=" + digest_of(hello) + "&from=other/repo",
               .want_out = session_reply("202 Accepted", name, "{NEW}", "Range: bytes=0-0"),
               .want_tree = {{session_file("{NEW}"), ""}},
               .files = {link_file("other/repo", hello)}});
  // The source "x" has no links and the store has no blob.
  t.push_back({.name = "post_mounting_an_unstored_blob_starts_a_session",
               .method = "POST", .path = up, .query = "mount=" + digest_of(hello) + "&from=x",
               .want_out = session_reply("202 Accepted", name, "{NEW}", "Range: bytes=0-0"),
               .want_tree = {{session_file("{NEW}"), ""}}});
  // The digest is not valid hex, so the mount is skipped and a plain session is opened.
  t.push_back({.name = "post_mounting_a_malformed_digest_starts_a_session",
               .method = "POST", .path = up, .query = "mount=sha256:XYZ&from=x",
               .want_out = session_reply("202 Accepted", name, "{NEW}", "Range: bytes=0-0"),
               .want_tree = {{session_file("{NEW}"), ""}}});

  // PUT: finish, with an optional final chunk.
  t.push_back({.name = "put_appends_the_final_chunk_before_checking_the_digest",
               .method = "PUT", .path = up + kSid, .query = "digest=" + digest_of("abcdef"),
               .body = "def", .sessions = {{kSid, "abc"}},
               .want_out = created_reply(name, "abcdef"),
               .want_tree = {{blob_file("abcdef"), "abcdef"}, link_file(name, "abcdef")}});
  // The trailing slash after the id and the parameter before `digest` must both be tolerated; with
  // no body the session's bytes "abc" are the blob.
  t.push_back({.name = "put_without_body_finishes_the_session",
               .method = "PUT", .path = up + kSid + "/", .query = "x=1&digest=" + digest_of("abc"),
               .sessions = {{kSid, "abc"}}, .want_out = created_reply(name, "abc"),
               .want_tree = {{blob_file("abc"), "abc"}, link_file(name, "abc")}});
  // The digest check comes before reading: "def" is not appended and the session stays "abc".
  t.push_back({.name = "put_without_digest_leaves_the_body_unread",
               .method = "PUT", .path = up + kSid, .body = "def", .sessions = {{kSid, "abc"}},
               .want_out = kDigestMissing, .want_tree = {{session_file(kSid), "abc"}}});
  // An empty `digest` value counts as missing, with the same untouched session.
  t.push_back({.name = "put_with_empty_digest_leaves_the_body_unread",
               .method = "PUT", .path = up + kSid, .query = "digest=", .body = "def",
               .sessions = {{kSid, "abc"}},
               .want_out = kDigestMissing, .want_tree = {{session_file(kSid), "abc"}}});
  // The chunk makes "abcdef", which does not match the digest of "abc". want_tree is empty, so the
  // session and its owner record must both go.
  t.push_back({.name = "put_with_mismatching_digest_removes_the_session",
               .method = "PUT", .path = up + kSid, .query = "digest=" + digest_of("abc"),
               .body = "def", .sessions = {{kSid, "abc"}}, .want_out = kDigestInvalid});
  // A final chunk with a Content-Range must continue the session: out of
  // order it is refused with the session's Range, and the session stays as
  // it was for the client to resume.
  t.push_back({.name = "put_with_content_range_continuing_the_session_finishes",
               .method = "PUT", .path = up + kSid, .query = "digest=" + digest_of("abcdef"),
               .body = "def", .content_range = "3-5", .sessions = {{kSid, "abc"}},
               .want_out = created_reply(name, "abcdef"),
               .want_tree = {{blob_file("abcdef"), "abcdef"}, link_file(name, "abcdef")}});
  // Each row expects "Range: 0-2" for the 3-byte session and leaves "abc" in place for a resume.
  for (const auto &[case_name, content_range] : std::vector<std::pair<std::string, std::string>>{
           {"put_with_content_range_leaving_a_gap_keeps_the_session", "5-7"},
           {"put_with_content_range_overlapping_the_session_keeps_the_session", "2-4"},
           {"put_with_malformed_content_range_keeps_the_session", "3"},
       }) {
    t.push_back({.name = case_name, .method = "PUT", .path = up + kSid,
                 .query = "digest=" + digest_of("abcdef"), .body = "def",
                 .content_range = content_range, .sessions = {{kSid, "abc"}},
                 .want_out = refused(held(3)), .want_tree = {{session_file(kSid), "abc"}}});
  }
  // kOther has no session file and no owner record. Finishing fails even with the digest of empty
  // content.
  t.push_back({.name = "put_to_unknown_session_fails",
               .method = "PUT", .path = up + kOther, .query = "digest=" + empty_digest,
               .want_out = kDigestInvalid});
  // A final chunk to a well-formed id without a session starts it here and
  // finishes it; a wrong digest leaves nothing behind.
  t.push_back({.name = "put_with_final_chunk_to_an_id_without_session_stores_the_blob_here",
               .method = "PUT", .path = up + kOther, .query = "digest=" + digest_of(hello),
               .body = hello, .want_out = created_reply(name, hello),
               .want_tree = {{blob_file(hello), hello}, link_file(name, hello)}});
  // The session started for the chunk must not survive the mismatch, since want_tree is empty.
  t.push_back({.name = "put_with_final_chunk_to_an_id_without_session_and_a_wrong_digest_fails",
               .method = "PUT", .path = up + kOther, .query = "digest=" + digest_of("other"),
               .body = hello, .want_out = kDigestInvalid});
  // A malformed id cannot start a session, so the finish fails with nothing stored.
  t.push_back({.name = "put_with_final_chunk_to_a_malformed_id_fails",
               .method = "PUT", .path = up + "not-an-upload-id", .query = "digest=" + digest_of(hello),
               .body = hello, .want_out = kDigestInvalid});
  // The blob already exists with the same bytes. The session file and its owner record must go,
  // leaving the one blob and a new link.
  t.push_back({.name = "put_of_content_already_stored_drops_the_session_and_links_the_blob",
               .method = "PUT", .path = up + kSid, .query = "digest=" + digest_of(hello),
               .sessions = {{kSid, hello}}, .blobs = {hello},
               .want_out = created_reply(name, hello),
               .want_tree = {{blob_file(hello), hello}, link_file(name, hello)}});
  // An owner record whose session file is gone: the finish fails as for a
  // missing session, and the record goes.
  t.push_back({.name = "put_of_an_owned_id_whose_session_is_gone_fails",
               .method = "PUT", .path = up + kOther, .query = "digest=" + empty_digest,
               .want_out = kDigestInvalid, .files = {{owner_file(name, kOther), "1700000000"}},
               .removed = {owner_file(name, kOther)}});

  // sha512 digests: the same flows, the blob stored below blobs/sha512.
  t.push_back({.name = "sha512_post_with_digest_stores_the_blob",
               .method = "POST", .path = up, .query = "digest=" + digest512_of(big), .body = big,
               .want_out = created512_reply(name, big),
               .want_tree = {{blob_file512(big), big}, link_file(name, big, true)}});
  // The sha512 of the whole 2.5 MiB body is checked on a body that spans several pieces.
  t.push_back({.name = "sha512_put_appends_the_final_chunk_and_finishes",
               .method = "PUT", .path = up + kSid, .query = "digest=" + digest512_of("abcdef"),
               .body = "def", .sessions = {{kSid, "abc"}},
               .want_out = created512_reply(name, "abcdef"),
               .want_tree = {{blob_file512("abcdef"), "abcdef"}, link_file(name, "abcdef", true)}});
  // "%3A" must decode, and substr(7) drops the 7-character "sha512:". The seeded session already
  // holds all 2097152 bytes.
  t.push_back({.name = "sha512_put_without_body_finishes_the_chunked_session",
               .method = "PUT", .path = up + kSid,
               .query = "digest=sha512%3A" + digest512_of(two_mib).substr(7),
               .sessions = {{kSid, two_mib}}, .want_out = created512_reply(name, two_mib),
               .want_tree = {{blob_file512(two_mib), two_mib}, link_file(name, two_mib, true)}});
  // As with sha256, a mismatch removes the session and its owner record.
  t.push_back({.name = "sha512_put_with_mismatching_digest_removes_the_session",
               .method = "PUT", .path = up + kSid, .query = "digest=" + digest512_of("abc"),
               .body = "def", .sessions = {{kSid, "abc"}}, .want_out = kDigestInvalid});
  // Two sha256 hex strings joined give 128 hex characters, the length of a sha512 hex digest. The
  // digest is therefore well formed but wrong for "abc", and must be refused.
  t.push_back({.name = "sha512_digest_of_the_content_is_not_its_sha256",
               .method = "PUT", .path = up + kSid,
               .query = "digest=sha512:" + digest_of("abc").substr(7) + digest_of("abc").substr(7),
               .sessions = {{kSid, "abc"}}, .want_out = kDigestInvalid});
  // Both the sha256 and the sha512 copies are seeded and both are expected to stay, while only a
  // sha512 link is added.
  t.push_back({.name = "sha512_put_of_content_already_stored_drops_the_session",
               .method = "PUT", .path = up + kSid, .query = "digest=" + digest512_of(hello),
               .sessions = {{kSid, hello}}, .blobs = {hello}, .blobs512 = {hello},
               .want_out = created512_reply(name, hello),
               .want_tree = {{blob_file(hello), hello}, {blob_file512(hello), hello},
                             link_file(name, hello, true)}});
  // "sha512:abc" is malformed, yet the chunk is appended first, so the session must hold "abcdef".
  t.push_back({.name = "sha512_put_with_malformed_digest_keeps_the_filled_session",
               .method = "PUT", .path = up + kSid, .query = "digest=sha512:abc", .body = "def",
               .sessions = {{kSid, "abc"}},
               .want_out = kDigestInvalid, .want_tree = {{session_file(kSid), "abcdef"}}});
  // The source's sha512 link and the sha512 blob are both needed for the mount to be answered with
  // 201.
  t.push_back({.name = "sha512_mount_of_a_blob_the_source_links_answers_201_without_a_session",
               .method = "POST", .path = up,
               .query = "mount=" + digest512_of(hello) + "&from=other/repo", .blobs512 = {hello},
               .want_out = created512_reply(name, hello),
               .want_tree = {{blob_file512(hello), hello}, link_file(name, hello, true)},
               .files = {link_file("other/repo", hello, true)}});
  // The sha256-stored copy and the sha256 link do not satisfy a sha512 mount, so a session is
  // opened instead.
  t.push_back({.name = "sha512_mount_of_a_blob_stored_only_under_sha256_starts_a_session",
               .method = "POST", .path = up,
               .query = "mount=" + digest512_of(hello) + "&from=other/repo", .blobs = {hello},
               .want_out = session_reply("202 Accepted", name, "{NEW}", "Range: bytes=0-0"),
               .want_tree = {{blob_file(hello), hello}, {session_file("{NEW}"), ""}},
               .files = {link_file("other/repo", hello)}});

  // Another algorithm: refused by name before anything is read or stored.
  t.push_back({.name = "post_with_an_unsupported_algorithm_stores_nothing",
               .method = "POST", .path = up, .query = "digest=md5:" + std::string(32, 'a'),
               .body = hello, .want_out = kAlgorithmUnsupported});
  // 96 hex characters is the length of a sha384 digest. It is refused by algorithm name, and the
  // chunk "def" is not appended.
  t.push_back({.name = "put_with_an_unsupported_algorithm_leaves_the_session_and_body",
               .method = "PUT", .path = up + kSid, .query = "digest=sha384:" + std::string(96, 'b'),
               .body = "def", .sessions = {{kSid, "abc"}},
               .want_out = kAlgorithmUnsupported, .want_tree = {{session_file(kSid), "abc"}}});

  // DELETE and GET.
  t.push_back({.name = "delete_cancels_the_session",
               .method = "DELETE", .path = up + kSid, .sessions = {{kSid, "abc"}, {kOther, "x"}},
               .want_out = reply("202 Accepted"), .want_tree = {{session_file(kOther), "x"}}});
  // No session file exists for this id and no error is expected; the tree stays empty.
  t.push_back({.name = "delete_of_unknown_or_malformed_id_still_answers_202",
               .method = "DELETE", .path = up + "no-such-id", .want_out = reply("202 Accepted")});
  // kOther has no owner record, and the reply is still 202.
  t.push_back({.name = "delete_of_an_id_no_repository_owns_answers_202",
               .method = "DELETE", .path = up + kOther, .want_out = reply("202 Accepted")});
  // A 3-byte session gives "Range: 0-2" under 204.
  t.push_back({.name = "get_echoes_an_existing_session",
               .method = "GET", .path = up + kSid, .sessions = {{kSid, "abc"}},
               .want_out = session_reply("204 No Content", name, kSid, held(3)),
               .want_tree = {{session_file(kSid), "abc"}}});
  // held(0) is "Range: 0-0", the same line a one-byte session would give.
  t.push_back({.name = "get_of_an_empty_session_reports_range_0_0",
               .method = "GET", .path = up + kSid, .sessions = {{kSid, ""}},
               .want_out = session_reply("204 No Content", name, kSid, held(0)),
               .want_tree = {{session_file(kSid), ""}}});
  // No session exists, so the reply must carry no Range line.
  t.push_back({.name = "get_echoes_any_id_without_checking_it",
               .method = "GET", .path = up + "any-id",
               .want_out = session_reply("204 No Content", name, "any-id")});
  // `method` is left unset, so REQUEST_METHOD is absent from the child's environment.
  t.push_back({.name = "unset_method_is_taken_as_get",
               .path = up + kSid, .sessions = {{kSid, "abc"}},
               .want_out = session_reply("204 No Content", name, kSid, held(3)),
               .want_tree = {{session_file(kSid), "abc"}}});
  // From the 200-character id, 127 characters are expected in Location and 107 in the UUID line.
  t.push_back({.name = "long_id_is_cut_in_location_and_in_uuid_line",
               .method = "GET", .path = up + long_id,
               .want_out = reply("204 No Content", {
                   "Location: /v2/" + name + "/blobs/uploads/" + long_id.substr(0, 127),
                   "Docker-Upload-UUID: " + long_id.substr(0, 107)})});
  // Only "abc" may appear in either header, so the bytes from the carriage return on must not
  // reach the output.
  t.push_back({.name = "control_bytes_in_the_id_cannot_add_header_lines",
               .method = "GET", .path = up + "abc\r\nSet-Cookie: a=b",
               .want_out = session_reply("204 No Content", name, "abc")});

  // A session belongs to the repository that started it: through any other
  // name it is answered as an id without a session, nothing of it is shown,
  // and nothing changes.
  const std::vector<std::pair<std::string, std::string>> elsewhere = {
      {session_file(kOther), "abc"}, {owner_file("library/other", kOther), "1700000000"}};
  // Each row is sent through library/app to kOther, while `elsewhere` seeds that session as "abc"
  // owned by library/other.
  struct Foreign {
    const char *name;
    const char *method;
    std::string query;
    std::string body;
    std::optional<std::string> content_range;
    std::string want_out;
  };
  // `elsewhere` is not listed in want_tree or `removed`, so both of its files must stay unchanged.
  // A "3-5" chunk is refused with "Range: 0-0" because the session is treated as empty.
  for (const Foreign &f : std::vector<Foreign>{
           {"patch_of_a_session_another_repository_owns_fails_to_append", "PATCH", "", "def",
            std::nullopt, kAppendFailed},
           {"patch_at_its_end_of_a_session_another_repository_owns_finds_it_at_0", "PATCH", "",
            "def", "3-5", refused(held(0))},
           {"empty_patch_of_a_session_another_repository_owns_shows_no_range", "PATCH", "", "",
            std::nullopt, session_reply("202 Accepted", name, kOther)},
           {"put_of_a_session_another_repository_owns_fails_to_finish", "PUT",
            "digest=" + digest_of("abc"), "", std::nullopt, kDigestInvalid},
           {"put_with_a_chunk_of_a_session_another_repository_owns_appends_nothing", "PUT",
            "digest=" + digest_of("abcdef"), "def", std::nullopt, kDigestInvalid},
           {"get_of_a_session_another_repository_owns_shows_no_range", "GET", "", "",
            std::nullopt, session_reply("204 No Content", name, kOther)},
           {"delete_of_a_session_another_repository_owns_cancels_nothing", "DELETE", "", "",
            std::nullopt, reply("202 Accepted")},
       }) {
    // want_tree is left empty, so the tree check expects only the seeded `elsewhere` files
    // afterwards.
    t.push_back({.name = f.name, .method = f.method, .path = up + kOther, .query = f.query,
                 .body = f.body, .content_range = f.content_range, .want_out = f.want_out,
                 .files = elsewhere});
  }
  // Through its owner the same session finishes. `removed` lists both the session file and the
  // record, and the only new link is under library/other.
  t.push_back({.name = "put_through_the_owner_finishes_and_links_there_only",
               .method = "PUT", .path = "/v2/library/other/blobs/uploads/" + kOther,
               .query = "digest=" + digest_of("abc"),
               .want_out = created_reply("library/other", "abc"),
               .want_tree = {{blob_file("abc"), "abc"}, link_file("library/other", "abc")},
               .files = elsewhere,
               .removed = {session_file(kOther), owner_file("library/other", kOther)}});

  // Methods other than the five.
  t.push_back({.name = "head_with_id_is_not_allowed", .method = "HEAD", .path = up + kSid,
               .want_out = kUnsupported});
  // HEAD with an id is answered 405, but without one it is answered 400, so the missing id is
  // reported before the method.
  t.push_back({.name = "head_without_id_is_missing_the_uuid", .method = "HEAD", .path = up,
               .want_out = kMissingUuid});
  // Method names are matched case-sensitively, so "post" is not POST, and the seeded session must
  // stay.
  t.push_back({.name = "lowercase_post_with_id_is_not_allowed", .method = "post",
               .path = up + kSid, .sessions = {{kSid, "abc"}}, .want_out = kUnsupported,
               .want_tree = {{session_file(kSid), "abc"}}});
  // As with HEAD, an unknown method without an id reports the missing id.
  t.push_back({.name = "lowercase_post_without_id_is_missing_the_uuid", .method = "post",
               .path = up, .want_out = kMissingUuid});
  // A PATCH without an id must not start a session or store the body.
  t.push_back({.name = "patch_without_id_is_missing_the_uuid", .method = "PATCH", .path = up,
               .body = "abc", .want_out = kMissingUuid});

  // Paths and storage.
  t.push_back({.name = "unset_path_info_has_no_marker", .method = "POST",
               .want_out = kNameUnknown});
  // The path has no uploads marker, so the name cannot be found.
  t.push_back({.name = "path_without_marker_is_unknown", .method = "GET",
               .path = "/v2/library/app/manifests/latest", .want_out = kNameUnknown});
  // At 256 characters the name exceeds the length accepted for name255.
  t.push_back({.name = "name_of_256_characters_is_unknown", .method = "POST",
               .path = "/v2/" + name256 + "/blobs/uploads/", .want_out = kNameUnknown});
  // An empty component between the slashes makes the name invalid.
  t.push_back({.name = "invalid_name_is_unknown", .method = "POST",
               .path = "/v2/library//app/blobs/uploads/", .want_out = kNameUnknown});
  // The path's rule lets ".." inside a component through; the store holds
  // no such repository, so nothing starts (found by the end-to-end fuzz
  // target: the failed start was a 500).
  t.push_back({.name = "name_the_store_cannot_hold_is_unknown_and_starts_nothing",
               .method = "POST", .path = "/v2/libra..ry/app/blobs/uploads/",
               .want_out = kNameUnknown});
  // Even with a matching digest and a body, the name is refused and nothing is stored.
  t.push_back({.name = "single_request_upload_to_a_name_the_store_cannot_hold_stores_nothing",
               .method = "POST", .path = "/v2/libra..ry/app/blobs/uploads/",
               .query = "digest=" + digest_of("hello"), .body = "hello",
               .want_out = kNameUnknown});
  // The storage error is expected before the path is examined at all. The tree check for this row
  // only looks at tmp.
  t.push_back({.name = "storage_root_that_cannot_be_made_fails_first", .method = "POST",
               .path = "/v2/a/blobs/uploads/", .root_under_file = true,
               .want_out = error_reply(500, "STORAGE_ERROR",
                                       "Failed to initialize registry storage")});
  // clang-format on
  return t;
}

// True when the 36 bytes at `i` have hyphens at offsets 8, 13, 18 and 23 and lowercase hex digits
// elsewhere. Uppercase hex does not match. The function returns false when fewer than 36 bytes
// remain.
bool upload_id_at(const std::string &s, size_t i) {
  if (i + 36 > s.size()) return false;
  for (size_t k = 0; k < 36; k++) {
    char c = s[i + k];
    bool hyphen = k == 8 || k == 13 || k == 18 || k == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Replaces every upload id in `s` that is not a fixture id with "{NEW}",
// collecting the ids replaced.
std::string mark_new_ids(const std::string &s, std::set<std::string> &seen) {
  // The output is built up with each byte that does not begin an id copied through as it is.
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (!upload_id_at(s, i)) {
      out += s[i++];
      continue;
    }
    // Ids are matched at the earliest position and then skipped whole, so ids never overlap. For
    // example, "uploads/<fresh id>.part" becomes "uploads/{NEW}.part", which equals
    // session_file("{NEW}").
    std::string id = s.substr(i, 36);
    // Fixture ids stay literal so that rows can expect them by name.
    if (id == kSid || id == kOther) {
      out += id;
    } else {
      out += "{NEW}";
      seen.insert(id);
    }
    i += 36;
  }
  return out;
}

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// A parameterized fixture with no setup of its own; each row builds its own temporary directory.
class V2UploadProgram : public ::testing::TestWithParam<Case> {};

// Steps in order: seed the store, build the environment, run the child, compare its output, then
// compare every file left under the root.
TEST_P(V2UploadProgram, RepliesAndLeavesTheStore) {
  const Case &c = GetParam();
  TempDir tmp;
  std::string root = tmp.sub(c.root_under_file ? "file/store" : "store");
  if (c.root_under_file) testsupport::write_all(tmp.sub("file"), "not a directory");

  // Sha256 blobs are seeded through Seed::blobs. Everything else, including sha512 blobs, sessions
  // and owner records, goes in as explicit files.
  eptest::Seed seed{.blobs = c.blobs};
  for (const auto &b : c.blobs512) seed.files.emplace_back(blob_file512(b), b);
  for (const auto &[id, content] : c.sessions) {
    seed.files.emplace_back(session_file(id), content);
    // The digits "1700000000" are read back as kStartTime by the tree check, so seeded and fresh
    // owner records compare the same.
    seed.files.emplace_back(owner_file(c.repo, id), "1700000000");
  }
  for (const auto &id : c.session_dirs) seed.files.emplace_back(owner_file(c.repo, id), "1700000000");
  for (const auto &f : c.files) seed.files.push_back(f);
  eptest::seed_store(root, seed);
  // This runs after seed_store, so the owner record exists while the session path itself is a
  // directory.
  for (const auto &id : c.session_dirs) testsupport::make_dirs(root + "/" + session_file(id));

  // The child gets only these variables. Each other CGI variable is absent unless a row sets it.
  std::map<std::string, std::string> env = {{"REGISTRY_STORAGE_ROOT", root}};
  if (c.method) env["REQUEST_METHOD"] = *c.method;
  if (c.path) env["PATH_INFO"] = *c.path;
  if (!c.query.empty()) env["QUERY_STRING"] = c.query;
  std::string stdin_data;
  // With a body file, standard input stays empty and CONTENT_LENGTH is not derived from the body.
  if (c.feed == Feed::kFile) {
    testsupport::write_all(tmp.sub("body"), c.body);
    env["POST_BODY_FILE"] = tmp.sub("body");
  } else {
    stdin_data = c.body;
    // An empty body leaves CONTENT_LENGTH unset rather than "0".
    if (!c.body.empty()) env["CONTENT_LENGTH"] = std::to_string(c.body.size());
  }
  // Applied last, so an override replaces the length set from the body.
  if (c.content_length) env["CONTENT_LENGTH"] = *c.content_length;
  if (c.content_range) env["HTTP_CONTENT_RANGE"] = *c.content_range;

  // The working directory holds nothing the program could mistake for
  // configuration.
  ChildResult r = testsupport::run_program(kProgram, {}, env, stdin_data, tmp.sub(""));

  // Exit status 0 and empty standard error are expected for every row, including error replies.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.err, "");
  std::set<std::string> new_ids;
  // The output is compared after fresh ids become "{NEW}", and `new_ids` starts collecting them
  // here. printable makes control bytes visible in failure messages.
  EXPECT_EQ(printable(mark_new_ids(r.out, new_ids)), printable(c.want_out));

  // The store could not be made, so the test only checks that tmp holds the unchanged "file" and
  // nothing else.
  if (c.root_under_file) {
    EXPECT_EQ(testsupport::list_tree(tmp.path()), std::vector<std::string>({"file"}));
    EXPECT_EQ(testsupport::read_all(tmp.sub("file")), "not a directory");
    return;
  }
  std::vector<std::pair<std::string, std::string>> got;
  std::vector<std::string> states;
  // Paths come relative to the root. The expected tree includes every file, so an unexpected
  // leftover fails the size check.
  for (const auto &f : testsupport::list_tree(root)) {
    if (f == "config.json") continue;
    // Running digests are a cache whose bytes name the session file; they
    // are checked apart: each belongs to a session that is still there.
    if (f.rfind("upload-state/", 0) == 0) {
      states.push_back(f);
      continue;
    }
    std::string content = testsupport::read_all(root + "/" + f);
    // A record counts as a time only when it is non-empty and made only of decimal digits.
    const bool is_time = !content.empty() && content.find_first_not_of("0123456789") == std::string::npos;
    // "/startedat" is 10 characters long. Owner records holding digits become kStartTime so the
    // comparison does not depend on the clock. The paths also pass through mark_new_ids, adding
    // any fresh ids found in the tree.
    if (f.size() > 10 && f.substr(f.size() - 10) == "/startedat" && is_time) content = kStartTime;
    got.emplace_back(mark_new_ids(f, new_ids), content);
  }
  // Each state file's id is the part of its name before the first '.', and the matching
  // uploads/<id>.part must still exist.
  for (const auto &st : states) {
    // sizeof a string literal counts its terminating NUL; minus 1 this gives 13, the length of the
    // "upload-state/" prefix.
    const std::string name = st.substr(sizeof "upload-state/" - 1);
    const std::string id = name.substr(0, name.find('.'));
    EXPECT_TRUE(testsupport::exists(root + "/uploads/" + id + ".part"))
        << st << " outlived its session";
  }
  // config.json is left out of the comparison but must exist.
  EXPECT_TRUE(testsupport::exists(root + "/config.json"));
  // Ids from the reply and from tree paths are gathered together; a request may start at most one
  // session.
  EXPECT_LE(new_ids.size(), 1u) << "more than one fresh upload id";
  // want_tree lists only files a row states. The owner records implied by its sessions are added
  // below.
  auto want = c.want_tree;
  // Every seeded session the tree keeps, and a new one, keeps its owner.
  for (const auto &[file, content] : c.want_tree) {
    // A seeded session whose file the row expects to remain also keeps its owner record, expected
    // as kStartTime.
    for (const auto &[id, seeded] : c.sessions)
      if (file == session_file(id)) want.emplace_back(owner_file(c.repo, id), kStartTime);
    // A fresh session's record is expected under `repo` with the "{NEW}" id, matching the marked
    // path.
    if (file == session_file("{NEW}")) want.emplace_back(owner_file(c.repo, "{NEW}"), kStartTime);
  }
  // A session_dirs record is always expected, because the failed append leaves it in place.
  for (const auto &id : c.session_dirs) want.emplace_back(owner_file(c.repo, id), kStartTime);
  // Rows do not repeat `files`. Those not listed in want_tree or `removed` are expected unchanged,
  // except that startedat records compare as kStartTime.
  for (const auto &f : c.files) {
    // Seeded files stay unless the case lists what becomes of them.
    bool listed = false;
    for (const auto &w : c.want_tree) listed = listed || w.first == f.first;
    for (const auto &r : c.removed) listed = listed || r == f.first;
    const bool record = f.first.size() > 10 && f.first.substr(f.first.size() - 10) == "/startedat";
    if (!listed) want.emplace_back(f.first, record ? kStartTime : f.second);
  }
  // Both lists are sorted by path, then content, so the order list_tree returns does not matter.
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  // ASSERT stops the test here so the loop below never indexes past the shorter list.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].first, want[i].first);
    // The failure message gives the path, both sizes and the content found, rather than both
    // contents, since a blob may be megabytes long.
    EXPECT_TRUE(got[i].second == want[i].second)
        << got[i].first << ": " << got[i].second.size() << " bytes, want " << want[i].second.size()
        << ": " << printable(got[i].second);
  }
}

// Test names come from Case::name. Under gtest's naming rules each must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Requests, V2UploadProgram, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &i) { return i.param.name; });

}  // namespace
