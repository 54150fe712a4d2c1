// The storage root scan of config.json (oci_config_storage_root): the text
// is searched, not parsed, and the value must be exactly the text between
// the two quotation marks after the key, never longer than its buffer.
//
// Input: the file's text (the program reads at most its first 2047 bytes).
#include <stdint.h>
#include <string.h>

#include <string>

#include "fuzz_check.h"
#include "oci_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text = fuzz::c_text(data, size < 2047 ? size : 2047);
  char root[OCI_CONFIG_ROOT_SIZE + 1];
  memset(root, 'x', sizeof root);
  const int r = oci_config_storage_root(text.c_str(), root);
  FUZZ_CHECK(root[OCI_CONFIG_ROOT_SIZE] == 'x');  // nothing past the buffer

  // The model: the first "storage_root": (else "registry_storage_root":),
  // then the text between the next two quotation marks.
  size_t key = text.find("\"storage_root\":");
  if (key == std::string::npos) key = text.find("\"registry_storage_root\":");
  size_t open = key == std::string::npos ? key : text.find('"', text.find(':', key) + 1);
  size_t close = open == std::string::npos ? open : text.find('"', open + 1);
  const bool found = close != std::string::npos && close - open - 1 < OCI_CONFIG_ROOT_SIZE;
  FUZZ_CHECK(r == (found ? 1 : 0));
  if (found) {
    FUZZ_CHECK(std::string(root) == text.substr(open + 1, close - open - 1));
    FUZZ_CHECK(strchr(root, '"') == nullptr);
  } else {
    FUZZ_CHECK(root[0] == 'x');
  }
  return 0;
}
