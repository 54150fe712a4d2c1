// The rules file's parser (oci_rules_parse): any bytes are taken or refused
// whole, a refusal names a line of the text and leaves no rule, and every
// rule taken holds patterns the verdicts can use: a repository pattern and,
// for the tag directives, a tag pattern of the characters a tag may hold.
//
// Input: the file's text, NUL bytes and all.
#include <stdint.h>
#include <string.h>

#include "fuzz_check.h"
#include "rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static oci_rules rules;
  char err[OCI_RULES_ERROR_SIZE];
  memset(err, 'x', sizeof err);
  const char *text = reinterpret_cast<const char *>(data);
  const int rc = oci_rules_parse(text, size, &rules, err, sizeof err);
  FUZZ_CHECK(rc == 0 || rc == -1);
  FUZZ_CHECK(memchr(err, '\0', sizeof err) != nullptr);
  if (rc != 0) {
    FUZZ_CHECK(rules.count == 0);
    FUZZ_CHECK(strncmp(err, "line ", 5) == 0);
    return 0;
  }
  FUZZ_CHECK(rules.count <= OCI_RULES_MAX);
  for (size_t i = 0; i < rules.count; i++) {
    const oci_rule &r = rules.rules[i];
    FUZZ_CHECK(r.repo[0] != '\0' && strlen(r.repo) < sizeof r.repo);
    if (r.kind == OCI_RULE_KEEP_LAST) FUZZ_CHECK(r.number >= 1 && r.number <= OCI_RULES_KEEP_LAST_MAX);
    if (r.kind == OCI_RULE_KEEP_WITHIN) FUZZ_CHECK(r.number >= 0);
    if (r.kind == OCI_RULE_PROTECT || r.kind == OCI_RULE_KEEP || r.kind == OCI_RULE_NEVER_KEEP)
      FUZZ_CHECK(r.tags[0] != '\0' && strspn(r.tags, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-*") == strlen(r.tags));
    // The verdicts run on what was taken.
    char why[64];
    oci_rules_protected(&rules, "team/app", "v1", why, sizeof why);
  }
  const char *tags[] = {"v1", "latest"};
  const int64_t times[] = {10, 20};  // nanoseconds
  unsigned char keep[2];
  oci_rules_retain(&rules, "team/app", tags, times, 2, 100, keep);
  FUZZ_CHECK(keep[0] <= 1 && keep[1] <= 1);
  return 0;
}
