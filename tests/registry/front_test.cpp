// The registry front as every endpoint program enters it: the split of a
// resource path at its last marker, the one name rule the programs share,
// and the one rule that answers a storage failure by its class.
#include <errno.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oci_common.h"
#include "platform.h"
#include "reg_storage.h"
#include "support.h"

namespace {

std::string error_body(int status, const std::string &code, const std::string &message) {
  // The full expected refusal: status, API version and JSON content type headers, a blank line,
  // then a one-error JSON body ending in a newline. The storage-error rows compare the child's
  // output with it byte for byte.
  return "Status: " + std::to_string(status) +
         "\r\nDocker-Distribution-API-Version: registry/2.0\r\n"
         "Content-Type: application/json; charset=utf-8\r\n\r\n"
         "{\"errors\":[{\"code\":\"" + code + "\",\"message\":\"" + message + "\"}]}\n";
}

// want is 1 when the path splits and the name is valid. It is -1 when there is no usable split: no
// marker, nothing before it, or a rest holding "/". It is 0 when a split is found but the name is
// refused. For -1 and 0 both buffers must read as empty.
TEST(OciSplitResource, SplitsAtTheLastMarkerAndAppliesTheRegistryNameRule) {
  struct Case {
    std::string path;
    const char *marker;
    int want;
    const char *name;
    const char *rest;
  };
  // Splitting at the last marker lets a name contain the marker text, as in a/manifests/b. Leading
  // slashes and "v2" before the name are dropped, and the rest may be empty. A name one byte over
  // REG_NAME_MAX is refused with 0.
  const std::vector<Case> cases = {
      {"/v2/team/app/manifests/v1", "/manifests/", 1, "team/app", "v1"},
      {"/v2/a/manifests/b/manifests/v1", "/manifests/", 1, "a/manifests/b", "v1"},
      {"//v2/app/blobs/", "/blobs/", 1, "app", ""},
      {"/v2/app/manifests/a/b", "/manifests/", -1, "", ""},  // a rest holding "/"
      {"/v2/manifests/v1", "/manifests/", -1, "", ""},       // no name before it
      {"/v2/app/tags/list", "/manifests/", -1, "", ""},      // no marker
      {"/v2/a..b/manifests/v1", "/manifests/", 0, "", ""},   // the store refuses ".."
      {"/v2/team/_manifests/manifests/v1", "/manifests/", 0, "", ""},
      {"/v2/team/./app/manifests/v1", "/manifests/", 0, "", ""},
      {"/v2/-a/manifests/v1", "/manifests/", 0, "", ""},
      {"/v2/" + std::string(REG_NAME_MAX + 1, 'a') + "/blobs/x", "/blobs/", 0, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    // Both buffers take the library's own sizes, so any name the split accepts fits.
    char name[REG_NAME_SIZE] = "", rest[OCI_REST_SIZE] = "";
    EXPECT_EQ(oci_split_resource(c.path.c_str(), c.marker, name, sizeof name, rest, sizeof rest),
              c.want);
    EXPECT_STREQ(name, c.name);
    EXPECT_STREQ(rest, c.rest);
  }
}

TEST(RegNameValid, EveryNameTheProgramsServePassesBothSpecifiedRules) {
  const std::vector<std::pair<std::string, int>> names = {
      {"library/ubuntu", 1}, {"a", 1}, {"A1", 1}, {"my-org/my_app.v2", 1},
      {"a/../b", 0}, {"a..b", 0}, {"a/.b", 0}, {"a_/b", 0}, {"a//b", 0}, {"/a", 0},
      {"a/", 0}, {"a\\b", 0}, {"", 0}, {std::string(255, 'a'), 1}, {std::string(256, 'a'), 0},
  };
  // Any name reg_name_valid accepts must also pass oci_valid_repo_name; names it refuses are not
  // checked against the other rule. Lengths 255 and 256 mark the edge.
  for (const auto &[n, want] : names) {
    SCOPED_TRACE(n);
    EXPECT_EQ(reg_name_valid(n.c_str()), want);
    if (want == 1) {
      EXPECT_EQ(oci_valid_repo_name(n.c_str()), 1);
    }
  }
  // A null pointer is answered with 0.
  EXPECT_EQ(reg_name_valid(nullptr), 0);
}

// One rule maps a failure's class to the reply, whichever program asks.
TEST(OciSendStorageError, AnswersByTheClassOfTheFailure) {
  // The fields are listed in the order the expected replies use them: 404 with its code and
  // message for a blob that is not stored, then the code and message for a bad digest, then the
  // message used for other storage failures.
  const oci_storage_replies r = {404, "BLOB_UNKNOWN", "blob unknown to registry",
                                 "DIGEST_INVALID", "invalid digest", "cannot read stored blob"};
  testsupport::TempDir tmp;
  struct Case {
    const char *what;
    int fail_errno;  // 0: a blob that is not stored; -1: a malformed digest
    std::string want;
  };
  // The bad-digest reply uses status 400, which the struct does not supply. No space uses 507 and
  // adds ": no space left in storage" to the message. Every other errno gives 500. Both failure
  // replies use the code STORAGE_ERROR.
  const std::vector<Case> cases = {
      {"not found", 0, error_body(404, "BLOB_UNKNOWN", "blob unknown to registry")},
      {"invalid", -1, error_body(400, "DIGEST_INVALID", "invalid digest")},
      {"no space", ENOSPC,
       error_body(507, "STORAGE_ERROR", "cannot read stored blob: no space left in storage")},
      {"other I/O", EACCES, error_body(500, "STORAGE_ERROR", "cannot read stored blob")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each row runs in its own child, so the storage root, the injected failure and the printed
    // reply cannot leak into another row.
    testsupport::ChildResult out = testsupport::run_in_child([&] {
      // If the store cannot be set up, the child prints nothing, and the output comparison fails.
      if (reg_storage_init(tmp.sub("reg").c_str()) != 0) return;
      char id[REG_UUID_SIZE];
      if (c.fail_errno > 0) {
        reg_blob_start_upload(id);
        // Arms the next mutating platform call to fail with the row's errno, so the chunk append
        // below fails with that class of error.
        plat_test_fail_nth(1, c.fail_errno);
        reg_blob_append_chunk(id, "x", 1);
      } else {
        int64_t size = 0;
        reg_blob_open(c.fail_errno == 0
                          ? "sha256:"
                            "0000000000000000000000000000000000000000000000000000000000000000"
                          : "sha256:abc",
                      &size, nullptr, 0);
      }
      // The reply is chosen from whatever failure the storage call just before it left behind.
      oci_send_storage_error(&r);
    });
    EXPECT_EQ(out.out, c.want);
    // The child must also end with status 0.
    EXPECT_EQ(out.exit_code, 0);
  }
}

// 1 means digits were read and the pointer moved past them. 0 means no digit was there, and both
// the value and the pointer are left alone. -1 means overflow: one past UINT64_MAX leaves the
// value at UINT64_MAX and the pointer after all 20 digits.
TEST(TnReadDecimal, ReadsDigitsAndTellsOverflow) {
  struct Case {
    const char *text;
    int want;
    uint64_t value;
    size_t used;
  };
  const std::vector<Case> cases = {
      {"0", 1, 0, 1}, {"123-4", 1, 123, 3}, {"18446744073709551615", 1, UINT64_MAX, 20},
      {"18446744073709551616x", -1, UINT64_MAX, 20}, {"x1", 0, 7, 0}, {"", 0, 7, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    const char *p = c.text;
    // Starting at 7 makes an untouched value visible in the 0 rows.
    uint64_t v = 7;
    EXPECT_EQ(tn_read_decimal(&p, &v), c.want);
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(static_cast<size_t>(p - c.text), c.used);
  }
}

// The Range of a blob read, against the blob's size: a part lies inside the
// blob, an impossible start is unsatisfiable, anything else is the whole.
TEST(OciByteRange, GivesAPartInsideTheBlobOrTheWholeOrUnsatisfiable) {
  struct Case {
    const char *header;
    uint64_t size;
    int want;
    uint64_t first, last;  // for a part
  };
  const uint64_t max = UINT64_MAX;
  // first and last are inclusive. An end beyond the blob is clamped to size - 1, so 10-999 of 16
  // gives 10 to 15. A suffix "-4" of 16 gives 12 to 15, and a suffix longer than the blob gives
  // the whole blob as a part. A start at or past the size, an empty blob, or "-0" is
  // unsatisfiable. A reversed range, a list, stray text, a missing number, a space, another unit,
  // an overflowing number or an empty header all give the whole blob.
  const std::vector<Case> cases = {
      {"bytes=2-5", 16, OCI_RANGE_PART, 2, 5},
      {"bytes=7-", 16, OCI_RANGE_PART, 7, 15},
      {"bytes=10-999", 16, OCI_RANGE_PART, 10, 15},
      {"bytes=15-15", 16, OCI_RANGE_PART, 15, 15},
      {"bytes=-4", 16, OCI_RANGE_PART, 12, 15},
      {"bytes=-100", 16, OCI_RANGE_PART, 0, 15},
      {"bytes=-18446744073709551615", max, OCI_RANGE_PART, 0, max - 1},
      {"bytes=0-18446744073709551615", max, OCI_RANGE_PART, 0, max - 1},
      {"bytes=16-", 16, OCI_RANGE_UNSATISFIABLE, 0, 0},
      {"bytes=0-", 0, OCI_RANGE_UNSATISFIABLE, 0, 0},
      {"bytes=-5", 0, OCI_RANGE_UNSATISFIABLE, 0, 0},
      {"bytes=-0", 16, OCI_RANGE_UNSATISFIABLE, 0, 0},
      {"bytes=5-2", 16, OCI_RANGE_WHOLE, 0, 0},
      {"bytes=0-1,4-5", 16, OCI_RANGE_WHOLE, 0, 0},
      {"bytes=1-2x", 16, OCI_RANGE_WHOLE, 0, 0},
      {"bytes=-", 16, OCI_RANGE_WHOLE, 0, 0},
      {"bytes=", 16, OCI_RANGE_WHOLE, 0, 0},
      {"bytes= 1-2", 16, OCI_RANGE_WHOLE, 0, 0},
      {"items=0-1", 16, OCI_RANGE_WHOLE, 0, 0},
      {"bytes=99999999999999999999-", 16, OCI_RANGE_WHOLE, 0, 0},
      {"", 16, OCI_RANGE_WHOLE, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.header) + " of " + std::to_string(c.size));
    // The 77 sentinels show that first and last are written only for a part.
    uint64_t first = 77, last = 77;
    EXPECT_EQ(oci_byte_range(c.header, c.size, &first, &last), c.want);
    EXPECT_EQ(first, c.want == OCI_RANGE_PART ? c.first : 77);
    EXPECT_EQ(last, c.want == OCI_RANGE_PART ? c.last : 77);
  }
}

// The start of an upload chunk's Content-Range.
TEST(OciContentRangeStart, ReadsTheStartOfAWellFormedRange) {
  struct Case {
    const char *header;
    int want;
    uint64_t start;
  };
  const std::vector<Case> cases = {
      {"0-1023", 1, 0},
      {"bytes 1024-2047/4096", 1, 1024},
      {"bytes=1024-2047/*", 1, 1024},
      {"5-5", 1, 5},
      {"18446744073709551615-18446744073709551615", 1, UINT64_MAX},
      {"6-5", 0, 0},
      {"5-", 0, 0},
      {"-5", 0, 0},
      {"5", 0, 0},
      {"1-2x", 0, 0},
      {"1-2 /3", 0, 0},
      {"bytes  1-2", 0, 0},
      {"18446744073709551616-18446744073709551617", 0, 0},
      {"", 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.header);
    uint64_t start = 77;
    EXPECT_EQ(oci_content_range_start(c.header, &start), c.want);
    // start is written only when the result is 1; otherwise it keeps the sentinel 77.
    EXPECT_EQ(start, c.want == 1 ? c.start : 77);
  }
}

}  // namespace
