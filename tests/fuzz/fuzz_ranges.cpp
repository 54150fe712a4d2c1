// The byte ranges a client asks for: Range on a blob read (oci_byte_range)
// and Content-Range on an upload chunk (oci_content_range_start).
//
// Input: 8 bytes of blob size (little-endian; when the first byte is odd
// only its low 6 bits of the second byte count, so that small blobs, where
// the cuts happen, come up often), then the header text.
#include <stdint.h>
#include <string.h>

#include <string>

#include "fuzz_check.h"
#include "oci_common.h"

namespace {

// Reads the decimal number at s[*i]: false when there is no digit or it
// does not fit 64 bits.
bool number(const std::string &s, size_t *i, uint64_t *out) {
  size_t start = *i;
  unsigned __int128 v = 0;
  while (*i < s.size() && s[*i] >= '0' && s[*i] <= '9') {
    v = v * 10 + static_cast<unsigned>(s[*i] - '0');
    if (v > UINT64_MAX) v = static_cast<unsigned __int128>(UINT64_MAX) + 1;
    (*i)++;
  }
  if (*i == start || v > UINT64_MAX) return false;
  *out = static_cast<uint64_t>(v);
  return true;
}

// The documented Content-Range rule.
bool model_content_range(const std::string &h, uint64_t *start) {
  size_t i = h.rfind("bytes ", 0) == 0 || h.rfind("bytes=", 0) == 0 ? 6 : 0;
  uint64_t a = 0, b = 0;
  if (!number(h, &i, &a) || i >= h.size() || h[i] != '-') return false;
  i++;
  if (!number(h, &i, &b)) return false;
  if (i < h.size() && h[i] != '/') return false;
  if (b < a) return false;
  *start = a;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 8) return 0;
  uint64_t blob = 0;
  memcpy(&blob, data, 8);
  if (data[0] & 1) blob = data[1] & 63;
  const std::string h = fuzz::c_text(data + 8, size - 8);

  uint64_t first = 0xdead, last = 0xbeef;
  const int kind = oci_byte_range(h.c_str(), blob, &first, &last);
  FUZZ_CHECK(kind == OCI_RANGE_WHOLE || kind == OCI_RANGE_PART ||
             kind == OCI_RANGE_UNSATISFIABLE);
  if (kind == OCI_RANGE_PART) {
    // Inside the blob, at least one byte, and its length does not wrap.
    FUZZ_CHECK(blob > 0);
    FUZZ_CHECK(first <= last);
    FUZZ_CHECK(last < blob);
    FUZZ_CHECK(last - first + 1 <= blob);
    FUZZ_CHECK(h.rfind("bytes=", 0) == 0);
    size_t i = 6;
    uint64_t a = 0;
    if (h.size() > 6 && h[6] == '-') {
      // A suffix of n bytes is the last min(n, size) bytes.
      i = 7;
      FUZZ_CHECK(number(h, &i, &a) && i == h.size());
      FUZZ_CHECK(last == blob - 1);
      FUZZ_CHECK(last - first + 1 == (a < blob ? a : blob));
    } else {
      FUZZ_CHECK(number(h, &i, &a));
      FUZZ_CHECK(first == a);
    }
  } else {
    FUZZ_CHECK(first == 0xdead && last == 0xbeef);
    if (kind == OCI_RANGE_UNSATISFIABLE) FUZZ_CHECK(h.rfind("bytes=", 0) == 0);
  }

  uint64_t start = 0x5eed, want = 0x5eed;
  const int ok = oci_content_range_start(h.c_str(), &start);
  const bool model = model_content_range(h, &want);
  FUZZ_CHECK(ok == (model ? 1 : 0));
  FUZZ_CHECK(start == (model ? want : 0x5eed));
  return 0;
}
