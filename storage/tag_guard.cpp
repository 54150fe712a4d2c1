// Protected tags: the guard an operator's rules install, asked under the
// repository's lock before a change would move or remove an existing tag.
#include <string.h>

#include "storage_internal.h"

namespace regst {

namespace {

reg_tag_guard s_guard = nullptr;
void *s_guard_arg = nullptr;

// Why a guard refused, as long as a message may carry it.
constexpr size_t kWhySize = 256;

}  // namespace

int tag_change_allowed(const char *repo_name, const char *tag, const char *new_digest) {
  if (s_guard == nullptr) return 0;
  char path[kPathSize];
  manifest_tag_path(repo_name, tag, path, sizeof path);
  char link[kAnyDigestSize + 8];
  size_t len = 0;
  if (read_file(path, link, sizeof link, &len) != 0) return 0;  // not set yet
  // Set again to what it names: no move.
  if (new_digest != nullptr && len == strlen(new_digest) && memcmp(link, new_digest, len) == 0)
    return 0;
  char why[kWhySize] = "";
  if (s_guard(repo_name, tag, why, sizeof why, s_guard_arg) == 0) return 0;
  set_error_class(REG_ERROR_DENIED, "tag is protected: %s:%s (%s)", repo_name, tag, why);
  return -1;
}

}  // namespace regst

extern "C" void reg_storage_set_tag_guard(reg_tag_guard guard, void *arg) {
  regst::s_guard = guard;
  regst::s_guard_arg = arg;
}
