// The built v2_blobs program run as a CGI process: one table of requests,
// each checked by its exact reply bytes and the blob files afterwards.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

using eptest::blob_file;
using eptest::blob_file512;
using eptest::digest512_of;
using eptest::Case;
using eptest::digest_of;
using eptest::error_reply;
using eptest::FileCheck;
using eptest::link_file;
using eptest::link_files;
using eptest::reply;
using eptest::Request;
using eptest::Seed;

// A blob that is not a repetition of a short pattern and spans several
// 64 KiB pieces, so a piece sent twice, dropped or out of order shows.
std::string pattern_bytes(size_t n) {
  // The string is made at full length, and each byte is then overwritten in place.
  std::string s(n, '\0');
  // A fixed nonzero start makes the bytes, and so their digests, the same on every run. Xorshift
  // never leaves zero, so a zero start would give all-zero bytes.
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; i++) {
    // These three xor-shift steps (13, 17, 5) advance a 32-bit xorshift state, so no short cycle
    // repeats across the 64 KiB boundaries.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Only the state's low 8 bits are kept as the byte.
    s[i] = static_cast<char>(x);
  }
  return s;
}

// `digest` names the blob as requested; its sha256 digest when empty.
std::string whole(const std::string &content, const std::string &body,
                  const std::string &digest = "") {
  // A HEAD passes an empty body, yet Content-Length still gives the blob's size. For example,
  // whole(big, "") announces 196613 bytes and writes none.
  return reply("200 OK",
               {"Content-Length: " + std::to_string(content.size()),
                "Docker-Content-Digest: " + (digest.empty() ? digest_of(content) : digest),
                "Content-Type: application/octet-stream", "Accept-Ranges: bytes"},
               body);
}

// For example, part(hello, 2, 5) gives "Content-Range: bytes 2-5/16", a Content-Length of 4 and
// the body "llo,". with_body false gives the same head with no body, which is what a HEAD with a
// range expects.
std::string part(const std::string &content, size_t first, size_t last, bool with_body = true,
                 const std::string &digest = "") {
  return reply("206 Partial Content",
               {"Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                    std::to_string(content.size()),
                "Content-Length: " + std::to_string(last - first + 1),
                "Docker-Content-Digest: " + (digest.empty() ? digest_of(content) : digest),
                "Content-Type: application/octet-stream", "Accept-Ranges: bytes"},
               with_body ? content.substr(first, last - first + 1) : "");
}

// The head of `whole` naming the stored file `file` (below the root) for
// the web server to send, and no body.
std::string by_server(const std::string &content, const std::string &file,
                      const std::string &digest = "") {
  // The X-Sendfile line carries kRootMark, which run_case replaces with the run's absolute storage
  // root before comparing.
  return reply("200 OK",
               {"Content-Length: " + std::to_string(content.size()),
                "Docker-Content-Digest: " + (digest.empty() ? digest_of(content) : digest),
                "Content-Type: application/octet-stream", "Accept-Ranges: bytes",
                "X-Sendfile: " + std::string(eptest::kRootMark) + "/" + file});
}

std::string unsatisfiable(size_t size) {
  return error_reply(416, "SIZE_INVALID", "requested range not satisfiable",
                     {"Content-Range: bytes */" + std::to_string(size), "Content-Length: 81"});
}

std::vector<Case> cases() {
  // This blob is 16 bytes, so "bytes=7-" covers bytes 7 to 15, "bytes=-4" covers 12 to 15, and
  // "bytes=16-" starts past the end.
  const std::string hello = "hello, registry\n";
  // That is 196613 bytes, with the last byte at 196612. The range 65530-131080 crosses both the
  // 65536 and 131072 piece boundaries.
  const std::string big = pattern_bytes((3u << 16) + 5);  // three pieces and 5 bytes
  const std::string p = "/v2/team/app/blobs/";
  const std::string ph = p + digest_of(hello);
  const std::string pb = p + digest_of(big);
  // A digest of content no seed stores, so no blob or link matches it.
  const std::string absent = digest_of("absent");
  const std::string unknown = error_reply(404, "BLOB_UNKNOWN", "blob unknown to registry");
  auto range = [](const std::string &r) { return std::map<std::string, std::string>{{"HTTP_RANGE", r}}; };
  // Adds REGISTRY_X_SENDFILE=1 to any variables passed in and keeps them, so a range or
  // server-ranges setting travels along with it.
  auto sendfile = [](std::map<std::string, std::string> env = {}) {
    env["REGISTRY_X_SENDFILE"] = "1";
    return env;
  };
  // Both blobs stored and linked in team/app.
  const Seed both{.blobs = {hello, big}, .files = link_files("team/app", {hello, big})};
  // The big blob stored under its sha512 digest only, beside hello.
  const std::string d512 = digest512_of(big);
  // The big blob is stored and linked only under its sha512 digest, so its sha256 digest must find
  // nothing. Hello stays under sha256 so the deletes can show it untouched.
  const Seed wide{.blobs = {hello},
                  .files = {{blob_file512(big), big}, link_file("team/app", hello),
                            link_file("team/app", big, true)}};
  // The zero-length blob stored and linked, for a Content-Length of 0 and for a range that cannot
  // be satisfied on size 0.
  const Seed empty_blob{.blobs = {""}, .files = {link_file("team/app", "")}};
  // hello stored, linked only by other repositories.
  const Seed elsewhere{.blobs = {hello},
                       .files = {link_file("keep/b", hello), link_file("other/z", hello)}};
  // Hello is linked by both team/app and keep/b, so a delete through team/app must leave the blob
  // and keep/b's link in place.
  const Seed shared{.blobs = {hello},
                    .files = {link_file("team/app", hello), link_file("keep/b", hello)}};
  const std::string hello_link = link_file("team/app", hello).first;
  // The directory holding team/app's hello link, which the delete checks expect to be removed
  // along with the link.
  const std::string hello_link_dir = hello_link.substr(0, hello_link.rfind('/'));

  // clang-format off
  return {
    {"get_sends_the_whole_blob", both, {.path = ph}, whole(hello, hello)},
    {"get_streams_a_blob_of_several_pieces", both, {.path = pb}, whole(big, big)},
    {"head_sends_the_head_only", both, {.method = "HEAD", .path = pb}, whole(big, "")},
    {"get_of_an_empty_blob", empty_blob, {.path = p + digest_of("")}, whole("", "")},
    {"name_may_hold_a_blobs_component", {.blobs = {hello}, .files = {link_file("a/blobs/b", hello)}},
     {.path = "/v2/a/blobs/b/blobs/" + digest_of(hello)}, whole(hello, hello)},

    // Ranges.
    {"range_first_to_last", both, {.path = ph, .env = range("bytes=2-5")}, part(hello, 2, 5)},
    {"range_open_end", both, {.path = ph, .env = range("bytes=7-")}, part(hello, 7, 15)},
    {"range_suffix", both, {.path = ph, .env = range("bytes=-4")}, part(hello, 12, 15)},
    {"range_suffix_longer_than_the_blob", both, {.path = ph, .env = range("bytes=-100")},
     part(hello, 0, 15)},
    {"range_end_past_the_blob_is_cut", both, {.path = ph, .env = range("bytes=10-999")},
     part(hello, 10, 15)},
    {"range_across_pieces_of_a_large_blob", both,
     {.path = pb, .env = range("bytes=65530-131080")}, part(big, 65530, 131080)},
    {"range_of_the_last_byte", both, {.path = pb, .env = range("bytes=196612-196612")},
     part(big, 196612, 196612)},
    {"head_with_range", both, {.method = "HEAD", .path = ph, .env = range("bytes=0-0")},
     part(hello, 0, 0, false)},
    {"range_starting_at_the_end_is_unsatisfiable", both,
     {.path = ph, .env = range("bytes=16-")}, unsatisfiable(16)},
    {"range_of_an_empty_blob_is_unsatisfiable", empty_blob,
     {.path = p + digest_of(""), .env = range("bytes=0-")}, unsatisfiable(0)},
    {"empty_suffix_is_unsatisfiable", both, {.path = ph, .env = range("bytes=-0")},
     unsatisfiable(16)},
    {"reversed_range_is_ignored", both, {.path = ph, .env = range("bytes=5-2")},
     whole(hello, hello)},
    {"several_ranges_are_ignored", both, {.path = ph, .env = range("bytes=0-1,4-5")},
     whole(hello, hello)},
    {"other_units_are_ignored", both, {.path = ph, .env = range("items=0-1")},
     whole(hello, hello)},
    {"overflowing_numbers_are_ignored", both,
     {.path = ph, .env = range("bytes=99999999999999999999-")}, whole(hello, hello)},

    // Behind a server that sends files itself (REGISTRY_X_SENDFILE=1) a
    // whole GET names the file and writes no body; a range, a HEAD and every
    // refusal are written as without it. Any other value sends the bytes.
    {"sendfile_get_names_the_file", both, {.path = pb, .env = sendfile()},
     by_server(big, blob_file(big))},
    {"sendfile_get_of_an_empty_blob", empty_blob, {.path = p + digest_of(""), .env = sendfile()},
     by_server("", blob_file(""))},
    {"sendfile_get_with_ignored_ranges_names_the_file", both,
     {.path = ph, .env = sendfile({{"HTTP_RANGE", "bytes=0-1,4-5"}})},
     by_server(hello, blob_file(hello))},
    {"sendfile_range_is_written_by_the_program", both,
     {.path = pb, .env = sendfile({{"HTTP_RANGE", "bytes=65530-131080"}})},
     part(big, 65530, 131080)},
    {"sendfile_range_of_the_last_byte", both,
     {.path = pb, .env = sendfile({{"HTTP_RANGE", "bytes=-1"}})}, part(big, 196612, 196612)},
    {"sendfile_unsatisfiable_range", both,
     {.path = ph, .env = sendfile({{"HTTP_RANGE", "bytes=16-"}})}, unsatisfiable(16)},
    {"sendfile_head_sends_the_head_only", both, {.method = "HEAD", .path = pb, .env = sendfile()},
     whole(big, "")},
    {"sendfile_absent_blob_is_unknown", both, {.path = p + absent, .env = sendfile()}, unknown},
    {"sendfile_sha512_names_its_file", wide, {.path = p + d512, .env = sendfile()},
     by_server(big, blob_file512(big), d512)},
    {"sendfile_other_values_send_the_bytes", both,
     {.path = pb, .env = {{"REGISTRY_X_SENDFILE", "true"}}}, whole(big, big)},

    // Behind a server that also cuts ranges (REGISTRY_SERVER_RANGES=1:
    // Apache, nginx) one range is answered by naming the whole file; the
    // program answers every other range request itself, never naming the
    // file the server would cut.
    {"server_ranges_one_range_names_the_file", both,
     {.path = pb, .env = sendfile({{"HTTP_RANGE", "bytes=65530-131080"},
                                   {"REGISTRY_SERVER_RANGES", "1"}})},
     by_server(big, blob_file(big))},
    {"server_ranges_several_ranges_are_sent_whole_by_the_program", both,
     {.path = ph, .env = sendfile({{"HTTP_RANGE", "bytes=0-1,4-5"},
                                   {"REGISTRY_SERVER_RANGES", "1"}})},
     whole(hello, hello)},
    {"server_ranges_if_range_is_answered_by_the_program", both,
     {.path = pb, .env = sendfile({{"HTTP_RANGE", "bytes=-1"}, {"HTTP_IF_RANGE", "\"x\""},
                                   {"REGISTRY_SERVER_RANGES", "1"}})},
     part(big, 196612, 196612)},
    {"server_ranges_unsatisfiable_range", both,
     {.path = ph, .env = sendfile({{"HTTP_RANGE", "bytes=16-"}, {"REGISTRY_SERVER_RANGES", "1"}})},
     unsatisfiable(16)},
    // nginx: the file is named as a URI below /_store/, and nginx says
    // Accept-Ranges itself.
    {"accel_names_the_file_below_the_store", both,
     {.path = pb, .env = {{"REGISTRY_X_SENDFILE", "accel"}}},
     reply("200 OK", {"Content-Length: " + std::to_string(big.size()),
                      "Docker-Content-Digest: " + digest_of(big),
                      "Content-Type: application/octet-stream",
                      "X-Accel-Redirect: /_store/" + blob_file(big)})},

    // Absent and malformed.
    {"absent_blob_is_unknown", both, {.path = p + absent}, unknown},
    {"head_of_absent_blob_is_unknown", both, {.method = "HEAD", .path = p + absent}, unknown},
    {"directory_at_the_blob_path_is_unknown",
     {.files = {{blob_file("dir") + "/x", "x"}, link_file("team/app", "dir")}},
     {.path = p + digest_of("dir")}, unknown},
    {"link_whose_blob_is_gone_is_unknown", {.files = {link_file("team/app", hello)}},
     {.path = ph}, unknown},

    // A repository sees only the blobs it links, whoever else holds them.
    {"get_of_a_blob_only_other_repositories_link_is_unknown", elsewhere, {.path = ph}, unknown,
     {{blob_file(hello), hello}, {hello_link, std::nullopt}}},
    {"head_of_a_blob_only_other_repositories_link_is_unknown", elsewhere,
     {.method = "HEAD", .path = ph}, unknown},
    {"head_through_a_repository_never_seen_is_unknown", {.blobs = {hello}},
     {.method = "HEAD", .path = "/v2/never/seen/blobs/" + digest_of(hello)}, unknown},
    {"delete_through_a_repository_without_link_keeps_blob_and_links", elsewhere,
     {.method = "DELETE", .path = ph}, unknown,
     {{blob_file(hello), hello}, link_file("keep/b", hello), link_file("other/z", hello)}},
    {"delete_removes_only_this_repositorys_link", shared, {.method = "DELETE", .path = ph},
     reply("202 Accepted", {"Content-Length: 0"}),
     {{blob_file(hello), hello}, {hello_link, std::nullopt}, {hello_link_dir, std::nullopt},
      link_file("keep/b", hello)}},
    {"get_after_another_repository_deleted_its_link_still_serves",
     {.blobs = {hello}, .files = {link_file("team/app", hello)}}, {.path = ph},
     whole(hello, hello)},
    {"uppercase_digest_is_invalid", both,
     {.path = p + "sha256:" + std::string(64, 'A')},
     error_reply(400, "DIGEST_INVALID", "invalid digest")},
    {"sha512_of_the_wrong_length_is_invalid", both, {.path = p + "sha512:" + std::string(64, 'a')},
     error_reply(400, "DIGEST_INVALID", "invalid digest")},
    {"unsupported_algorithms_are_named", both, {.path = p + "md5:" + std::string(32, 'a')},
     error_reply(400, "DIGEST_INVALID", "unsupported digest algorithm")},
    {"sha384_is_unsupported", both, {.method = "DELETE", .path = p + "sha384:" + std::string(96, 'a')},
     error_reply(400, "DIGEST_INVALID", "unsupported digest algorithm"), {{blob_file(hello), hello}}},
    {"malformed_algorithm_is_invalid", both, {.path = p + "SHA256:" + digest_of(hello).substr(7)},
     error_reply(400, "DIGEST_INVALID", "invalid digest")},

    // Blobs stored under their sha512 digest.
    {"sha512_get_sends_the_whole_blob", wide, {.path = p + d512}, whole(big, big, d512)},
    {"sha512_head", wide, {.method = "HEAD", .path = p + d512}, whole(big, "", d512)},
    {"sha512_range", wide, {.path = p + d512, .env = range("bytes=65530-131080")},
     part(big, 65530, 131080, true, d512)},
    {"sha512_absent_blob_is_unknown", wide, {.path = p + digest512_of(hello)}, unknown},
    {"sha256_digest_does_not_reach_a_sha512_blob", wide, {.path = p + digest_of(big)}, unknown},
    {"sha512_delete_removes_the_link_and_keeps_the_blob", wide,
     {.method = "DELETE", .path = p + d512}, reply("202 Accepted", {"Content-Length: 0"}),
     {{blob_file512(big), big}, {link_file("team/app", big, true).first, std::nullopt},
      {"repositories/team/app/_layers/sha512", std::nullopt}, link_file("team/app", hello),
      {blob_file(hello), hello}}},
    {"sha512_delete_of_absent_blob_is_unknown", wide,
     {.method = "DELETE", .path = p + digest512_of(hello)}, unknown,
     {{blob_file512(big), big}, {blob_file(hello), hello}}},
    {"empty_digest_is_invalid", both, {.path = p},
     error_reply(400, "DIGEST_INVALID", "invalid digest")},
    {"invalid_name", both, {.path = "/v2/team/_manifests/blobs/" + digest_of(hello)},
     error_reply(400, "NAME_INVALID", "invalid repository name")},
    {"dot_dot_name", both, {.path = "/v2/a..b/blobs/" + digest_of(hello)},
     error_reply(400, "NAME_INVALID", "invalid repository name")},
    {"path_without_marker", both, {.path = "/v2/team/app/manifests/latest"},
     error_reply(404, "NAME_UNKNOWN", "repository name not known")},

    // Delete.
    {"delete_removes_the_link_and_keeps_the_blob", both, {.method = "DELETE", .path = ph},
     reply("202 Accepted", {"Content-Length: 0"}),
     {{blob_file(hello), hello}, {hello_link, std::nullopt}, {hello_link_dir, std::nullopt},
      link_file("team/app", big), {blob_file(big), big}}},
    {"delete_of_absent_blob_is_unknown", both, {.method = "DELETE", .path = p + absent}, unknown,
     {{blob_file(hello), hello}}},
    {"other_methods_are_not_allowed", both, {.method = "PUT", .path = ph, .body = "x"},
     error_reply(405, "UNSUPPORTED", "Method not allowed for blob endpoint"),
     {{blob_file(hello), hello}}},
  };
  // clang-format on
}

// Each row of cases() runs as its own test, named by case_name.
class V2BlobsProgram : public eptest::ProgramTest {};

// Seeds the row's store, runs the built v2_blobs program and compares its whole output and file
// checks.
TEST_P(V2BlobsProgram, Replies) { run("v2_blobs"); }

INSTANTIATE_TEST_SUITE_P(Requests, V2BlobsProgram, ::testing::ValuesIn(cases()), eptest::case_name);

// A pull records its use of the blob: the link's mtime moves to now, so a
// collector running meanwhile keeps the link. A refused pull touches nothing.
TEST(V2BlobsLinkTouch, PullsTouchTheLinkAndRefusalsDoNot) {
  // The same 16-byte blob as the table, stored once and linked by team/app and keep/b.
  const std::string hello = "hello, registry\n";
  const auto own = link_file("team/app", hello);
  const auto other = link_file("keep/b", hello);
  // touched says whether team/app's link must have a fresh mtime after the row's request.
  struct Row {
    const char *method;
    const char *repo;
    bool touched;
  };
  // GET and HEAD through team/app are pulls of a linked blob. GET through other/z, which holds no
  // link, is refused as unknown and must touch nothing.
  for (const Row &row : {Row{"GET", "team/app", true}, Row{"HEAD", "team/app", true},
                         Row{"GET", "other/z", false}}) {
    SCOPED_TRACE(std::string(row.method) + " " + row.repo);
    testsupport::TempDir tmp;
    const std::string root = tmp.sub("store");
    // The root is made before seeding and the empty working directory beside it, as run expects
    // both to exist.
    testsupport::make_dirs(root);
    testsupport::make_dirs(tmp.sub("cwd"));
    eptest::seed_store(root, {.blobs = {hello}, .files = {own, other}});
    // An hour old.
    const time_t old = time(nullptr) - 3600;
    // Both links get their access and modification times set an hour back, so a touch shows as a
    // jump to now.
    for (const auto &f : {own.first, other.first}) {
      const struct timespec times[2] = {{old, 0}, {old, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, (root + "/" + f).c_str(), times, 0), 0);
    }
    // The reply is not checked here; only the links' modification times afterwards are compared.
    eptest::run("v2_blobs", root,
                {.method = row.method,
                 .path = std::string("/v2/") + row.repo + "/blobs/" + digest_of(hello)},
                tmp.sub("cwd"));
    struct stat own_st {}, other_st {};
    ASSERT_EQ(stat((root + "/" + own.first).c_str(), &own_st), 0);
    ASSERT_EQ(stat((root + "/" + other.first).c_str(), &other_st), 0);
    // An mtime within the last 60 seconds counts as touched. The hour-old value stays far outside
    // that window, so the comparison cannot flip by chance.
    EXPECT_EQ(own_st.st_mtime >= time(nullptr) - 60, row.touched);
    // In every row keep/b's link keeps exactly the old time: a pull through one repository moves
    // only that repository's own link.
    EXPECT_EQ(other_st.st_mtime, old);
  }
}

}  // namespace
