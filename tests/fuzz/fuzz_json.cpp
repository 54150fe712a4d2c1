// The JSON writers: the escaper of the replies (json_escape_f), the store's
// escaper (json_escape_append) and its listing page (json_write_name_list).
// What they write must parse with yyjson and give back exactly the input;
// a page cut for room is whole JSON, cut only between entries.
//
// Input: one byte of buffer room, then names separated by "\n" (the first
// one is also the text given to the escapers).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <yyjson.h>

#include "fuzz_check.h"
#include "storage_internal.h"
#include "tn_cgi.h"

namespace {

// Bytes from 0x80 up pass the escapers unchanged, valid UTF-8 or not; the
// reader is told to take them as they are.
constexpr yyjson_read_flag kRead = YYJSON_READ_ALLOW_INVALID_UNICODE;

// Parses `text` as one JSON string; its value, or abort.
std::string parse_string(const std::string &text) {
  yyjson_doc *doc = yyjson_read(text.data(), text.size(), kRead);
  FUZZ_CHECK(doc != nullptr);
  yyjson_val *root = yyjson_doc_get_root(doc);
  FUZZ_CHECK(yyjson_is_str(root));
  std::string v(yyjson_get_str(root), yyjson_get_len(root));
  yyjson_doc_free(doc);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const size_t room = data[0];
  const std::vector<std::string> names = fuzz::split(fuzz::c_text(data + 1, size - 1), '\n');
  const std::string &text = names[0];

  // The reply escaper, through a memory stream.
  char *mem = nullptr;
  size_t mem_len = 0;
  FILE *f = open_memstream(&mem, &mem_len);
  FUZZ_CHECK(f != nullptr);
  json_escape_f(f, text.c_str());
  fclose(f);
  const std::string escaped(mem, mem_len);
  free(mem);
  FUZZ_CHECK(parse_string("\"" + escaped + "\"") == text);

  // The store's escaper: whole when the room suffices, else a shorter text
  // that is still a prefix of the input and never a cut escape.
  std::vector<char> buf(text.size() * 6 + 16);
  size_t n = regst::json_escape_append(buf.data(), buf.size(), text.c_str());
  FUZZ_CHECK(n < buf.size());
  FUZZ_CHECK(parse_string("\"" + std::string(buf.data(), n) + "\"") == text);
  if (room > 0) {
    std::vector<char> small(room);
    n = regst::json_escape_append(small.data(), room, text.c_str());
    FUZZ_CHECK(n < room);
    FUZZ_CHECK(strlen(small.data()) == n);
    const std::string got = parse_string("\"" + std::string(small.data(), n) + "\"");
    FUZZ_CHECK(text.compare(0, got.size(), got) == 0);
  }

  // A listing page in `room` bytes (times 4, so some pages hold several).
  std::vector<char *> items;
  for (const std::string &s : names) items.push_back(const_cast<char *>(s.c_str()));
  const size_t cap = room * 4;
  std::vector<char> page(cap + 1, 'x');
  const char head[] = "{\"name\":\"r\",\"tags\":[";
  const int count = regst::json_write_name_list(page.data(), cap, head, items.data(),
                                                static_cast<int>(items.size()));
  FUZZ_CHECK(page[cap] == 'x');  // nothing past the room
  if (count < 0) {
    FUZZ_CHECK(cap < sizeof head + 2);
    if (cap > 0) FUZZ_CHECK(page[0] == '\0');
    return 0;
  }
  const size_t len = strlen(page.data());
  FUZZ_CHECK(len < cap);
  yyjson_doc *doc = yyjson_read(page.data(), len, kRead);
  FUZZ_CHECK(doc != nullptr);
  yyjson_val *tags = yyjson_obj_get(yyjson_doc_get_root(doc), "tags");
  FUZZ_CHECK(yyjson_is_arr(tags));
  FUZZ_CHECK(yyjson_arr_size(tags) == static_cast<size_t>(count));
  for (int i = 0; i < count; i++) {
    yyjson_val *v = yyjson_arr_get(tags, static_cast<size_t>(i));
    FUZZ_CHECK(yyjson_is_str(v));
    FUZZ_CHECK(std::string(yyjson_get_str(v), yyjson_get_len(v)) == names[static_cast<size_t>(i)]);
  }
  yyjson_doc_free(doc);
  return 0;
}
