/*
 * rules.h - the operator's rules of the store: which tags are protected and
 * which tags go when `registry-admin retain` runs.
 *
 * The rules file (REGISTRY_RULES_FILE) holds lines
 *
 *   <repository pattern> <directive> <argument>
 *
 * separated by spaces or tabs; blank lines and lines whose first non-blank
 * character is "#" are skipped. A repository pattern is a repository name
 * in which "*" stands for any run of characters ("/" included); "*" alone
 * is every repository. A tag pattern is a tag in which "*" stands for any
 * run of characters; "!" before it means every tag it does not match. The
 * directives:
 *
 *   protect      <tag pattern>  once set, such a tag is never moved to another
 *                               manifest nor deleted (setting it the first
 *                               time, or again to the manifest it names, is
 *                               allowed)
 *   keep-last    <N>            retain keeps the N tags set most recently
 *   keep-within  <DURATION>     retain keeps tags set within the duration
 *                               ("90s", "10m", "24h", "7d")
 *   keep         <tag pattern>  retain keeps the matching tags
 *   never-keep   <tag pattern>  retain removes the matching tags, whatever
 *                               keep-last, keep-within and keep say
 *
 * Every line whose repository pattern matches applies. A repository with
 * no keep-last, keep-within or keep line keeps every tag but those
 * never-keep names; one with such lines keeps the tags one of them keeps
 * (keep-last counts the tags never-keep does not name). A protected tag is
 * always kept. When a tag was last set is the time its tag link was last
 * written (reg_tag_rows).
 *
 * The parser is strict: a file with any malformed line is refused whole,
 * the message naming the line ("line 3: unknown directive: keep-first").
 * Needs no store and no file: oci_rules_parse takes the text.
 */
#ifndef OCI_RULES_H
#define OCI_RULES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OCI_RULES_MAX 256        /* lines that are rules, at most */
#define OCI_RULES_LINE_MAX 1024  /* bytes of one line, its end left out */
#define OCI_RULES_ERROR_SIZE 256 /* a message buffer that always suffices */
#define OCI_RULES_PATTERN_SIZE 256
#define OCI_RULES_KEEP_LAST_MAX 1000000

typedef enum oci_rule_kind {
  OCI_RULE_PROTECT = 1,
  OCI_RULE_KEEP_LAST,
  OCI_RULE_KEEP_WITHIN,
  OCI_RULE_KEEP,
  OCI_RULE_NEVER_KEEP
} oci_rule_kind;

typedef struct oci_rule {
  int line;                             /* its line in the file, from 1 */
  oci_rule_kind kind;
  char repo[OCI_RULES_PATTERN_SIZE];    /* the repository pattern */
  char tags[OCI_RULES_PATTERN_SIZE];    /* the tag pattern, "!" left out */
  int negate;                           /* the tag pattern began with "!" */
  int64_t number;                       /* keep-last: N; keep-within: seconds */
} oci_rule;

typedef struct oci_rules {
  size_t count;
  oci_rule rules[OCI_RULES_MAX];
} oci_rules;

/* Parses `len` bytes of `text` (NUL bytes are refused) into *out. 0; -1
 * with the reason in err (err_size bytes, OCI_RULES_ERROR_SIZE suffice):
 * "line N: ..." for a malformed line, and *out then holds no rule. */
int oci_rules_parse(const char *text, size_t len, oci_rules *out, char *err, size_t err_size);
/* Reads the file at `path` (at most 1 MiB) and parses it. -1 with "cannot
 * read <path>" when it cannot be read, else as oci_rules_parse. */
int oci_rules_load(const char *path, oci_rules *out, char *err, size_t err_size);
/* 1 when `pattern` ("*" any run of characters) matches all of `s`. */
int oci_rules_match(const char *pattern, const char *s);
/* 1 when a protect line for `repo` matches `tag`, with that rule written
 * into why (why_size bytes): "rule line N: <repo pattern> protect
 * <pattern>"; else 0. */
int oci_rules_protected(const oci_rules *rules, const char *repo, const char *tag, char *why,
                        size_t why_size);
/* 1 when a keep-last, keep-within, keep or never-keep line applies to
 * `repo` (retain may remove its tags), else 0. */
int oci_rules_retention_applies(const oci_rules *rules, const char *repo);
/* The retention verdict for the `count` tags of `repo`: tags[i] was last
 * set at set_ns[i] (nanoseconds of the calendar clock, so that tags set
 * within one second keep their order); keep[i] gets 1 for a tag retain
 * keeps, 0 for one it removes. `now_ns` is the time of the run, on the
 * same clock. */
void oci_rules_retain(const oci_rules *rules, const char *repo, const char *const *tags,
                      const int64_t *set_ns, size_t count, int64_t now_ns, unsigned char *keep);

#ifdef __cplusplus
}
#endif

#endif
