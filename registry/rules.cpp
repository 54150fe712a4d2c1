// The operator's rules: the strict parser of the rules file, the match of
// its patterns, the protection and retention verdicts (see rules.h).
#include "rules.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "platform.h"
#include "reg_storage.h"
#include "tn_cgi.h"

namespace {

// The largest rules file oci_rules_load accepts, 1 MiB. It reads one byte more than this so that a
// larger file can be told apart from one of exactly this size.
constexpr size_t kFileMax = 1 << 20;
// 100 years of 366 days, which is 3,162,240,000 seconds. It is the longest keep-within accepted.
// It also keeps within * 1e9 in oci_rules_retain near 3.16e18, below the int64 limit of about
// 9.22e18.
constexpr int64_t kMaxSeconds = int64_t{100} * 366 * 24 * 3600;

// Maps a directive word of the rules file to its kind.
struct directive_name {
  const char *word;
  oci_rule_kind kind;
};
// Each word is compared by exact length, so "keep" does not match "keep-last" and the order of
// entries does not matter.
constexpr directive_name kDirectives[] = {{"protect", OCI_RULE_PROTECT},
                                          {"keep-last", OCI_RULE_KEEP_LAST},
                                          {"keep-within", OCI_RULE_KEEP_WITHIN},
                                          {"keep", OCI_RULE_KEEP},
                                          {"never-keep", OCI_RULE_NEVER_KEEP}};

// Only space and tab separate fields. Any other byte, such as a stray carriage return inside a
// line, stays part of a field and later fails the pattern checks.
bool blank(char c) { return c == ' ' || c == '\t'; }

// Splits the line [p, end) into at most 4 fields; their count.
int split(const char *p, const char *end, const char *starts[4], size_t lens[4]) {
  int n = 0;
  while (p < end) {
    while (p < end && blank(*p)) p++;
    if (p == end) break;
    const char *s = p;
    while (p < end && !blank(*p)) p++;
    // A fifth field returns 5 without being stored. The arrays never overflow, and a caller can
    // tell "too many" from exactly four.
    if (n == 4) return 5;
    starts[n] = s;
    lens[n] = static_cast<size_t>(p - s);
    n++;
  }
  return n;
}

// Allows letters, digits and . _ - / * and refuses an empty pattern. The caller checks the length
// against the repo buffer.
bool repo_pattern_ok(const char *s) {
  for (const char *p = s; *p != '\0'; p++)
    if (!reg_ascii_alnum(static_cast<unsigned char>(*p)) && strchr("._-/*", *p) == nullptr)
      return false;
  return s[0] != '\0';
}

// Like repo_pattern_ok but without "/", and at most REG_TAG_MAX characters.
bool tag_pattern_ok(const char *s) {
  if (s[0] == '\0' || strlen(s) > REG_TAG_MAX) return false;
  for (const char *p = s; *p != '\0'; p++)
    if (!reg_ascii_alnum(static_cast<unsigned char>(*p)) && strchr("._-*", *p) == nullptr)
      return false;
  return true;
}

// Decimal digits only, at most `max`; -1 for anything else.
int64_t number_of(const char *s, size_t len, int64_t max) {
  // At most 12 digits, so v stays far below the int64 limit before it is compared with max.
  // Leading zeros are accepted, so "007" gives 7.
  if (len == 0 || len > 12) return -1;
  int64_t v = 0;
  for (size_t i = 0; i < len; i++) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v <= max ? v : -1;
}

// Digits and a unit: s, m, h or d. Seconds, or -1.
int64_t duration_of(const char *s, size_t len) {
  // At least one digit and a unit are needed. For example, "7d" gives unit 86400 and v 7; 7 is at
  // most 3,162,240,000 / 86400 = 36600, so the result is 604800.
  if (len < 2) return -1;
  int64_t unit = 0;
  switch (s[len - 1]) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    default: return -1;
  }
  const int64_t v = number_of(s, len - 1, kMaxSeconds);
  // Comparing v with kMaxSeconds / unit keeps v * unit within kMaxSeconds without ever computing
  // an overflowing product.
  if (v < 0 || v > kMaxSeconds / unit) return -1;
  return v * unit;
}

// One line that holds a rule into *r; the reason into err on a refusal.
int parse_rule(const char *p, const char *end, int line, oci_rule *r, char *err,
               size_t err_size) {
  const char *f[4];
  size_t len[4];
  if (split(p, end, f, len) != 3) {
    tn_snprintf(err, err_size,
                "line %d: expected <repository pattern> <directive> <argument>", line);
    return -1;
  }
  // Zeroing first matters. A kind of 0 then means no directive matched, since the enum starts at
  // 1. The copied patterns get their terminating NUL from the zeroed buffers, and negate starts at
  // 0.
  memset(r, 0, sizeof *r);
  r->line = line;
  // The pattern must leave one byte of repo for the terminating NUL.
  if (len[0] >= sizeof r->repo) {
    tn_snprintf(err, err_size, "line %d: repository pattern longer than %d bytes", line,
                REG_NAME_MAX);
    return -1;
  }
  memcpy(r->repo, f[0], len[0]);
  if (!repo_pattern_ok(r->repo)) {
    tn_snprintf(err, err_size, "line %d: invalid repository pattern: %s", line, r->repo);
    return -1;
  }
  for (const directive_name &d : kDirectives)
    if (strlen(d.word) == len[1] && memcmp(d.word, f[1], len[1]) == 0) r->kind = d.kind;
  if (r->kind == 0) {
    tn_snprintf(err, err_size,
                "line %d: unknown directive: %.*s (protect, keep-last, keep-within, keep, "
                "never-keep)",
                line, static_cast<int>(len[1] > 64 ? 64 : len[1]), f[1]);
    return -1;
  }
  const char *arg = f[2];
  size_t arg_len = len[2];
  // keep-last and keep-within take a number, not a tag pattern, so they return here and a "!"
  // never applies to them.
  if (r->kind == OCI_RULE_KEEP_LAST) {
    r->number = number_of(arg, arg_len, OCI_RULES_KEEP_LAST_MAX);
    if (r->number < 1) {
      tn_snprintf(err, err_size, "line %d: keep-last needs a count from 1 to %d", line,
                  OCI_RULES_KEEP_LAST_MAX);
      return -1;
    }
    return 0;
  }
  if (r->kind == OCI_RULE_KEEP_WITHIN) {
    r->number = duration_of(arg, arg_len);
    if (r->number < 0) {
      tn_snprintf(err, err_size,
                  "line %d: keep-within needs a duration: digits and s, m, h or d", line);
      return -1;
    }
    return 0;
  }
  // Only protect, keep and never-keep reach this point. A lone "!" leaves an empty pattern, which
  // the check below refuses.
  if (arg[0] == '!') {
    r->negate = 1;
    arg++;
    arg_len--;
  }
  // The copy happens only when the pattern fits. When it does not fit, the length test below
  // short-circuits before tag_pattern_ok and the line is refused.
  if (arg_len < sizeof r->tags) memcpy(r->tags, arg, arg_len);
  if (arg_len >= sizeof r->tags || !tag_pattern_ok(r->tags)) {
    tn_snprintf(err, err_size, "line %d: invalid tag pattern: %.*s", line,
                static_cast<int>(len[2] > 140 ? 140 : len[2]), f[2]);
    return -1;
  }
  return 0;
}

// With negate set, the rule names every tag its pattern does not match.
bool tag_matches(const oci_rule &r, const char *tag) {
  const bool m = oci_rules_match(r.tags, tag) == 1;
  return r.negate ? !m : m;
}

// True when the rule has the given kind and its repository pattern matches repo.
bool applies(const oci_rule &r, const char *repo, oci_rule_kind kind) {
  return r.kind == kind && oci_rules_match(r.repo, repo) == 1;
}

}  // namespace

extern "C" {

// Example: "a*b" against "axxb". The star is noted with resume at "xxb". Then "b" fails against
// "x" twice, each time giving the star one more character. Finally "b" matches "b", and the result
// is 1.
int oci_rules_match(const char *pattern, const char *s) {
  // Iterative glob with one "*" kind: on a mismatch, the last star takes one
  // character more.
  const char *star = nullptr, *resume = nullptr;
  while (*s != '\0') {
    if (*pattern == '*') {
      star = pattern++;
      resume = s;
    } else if (*pattern == *s) {
      pattern++;
      s++;
    } else if (star != nullptr) {
      pattern = star + 1;
      s = ++resume;
    } else {
      return 0;
    }
  }
  while (*pattern == '*') pattern++;
  // Trailing stars match an empty rest. An empty pattern therefore matches only an empty string,
  // and "*" matches everything.
  return *pattern == '\0' ? 1 : 0;
}

// Lines are numbered from 1, with blank and comment lines counted. Every refusal resets count to
// 0, so a partial rule set is never left behind.
int oci_rules_parse(const char *text, size_t len, oci_rules *out, char *err, size_t err_size) {
  out->count = 0;
  const char *p = text;
  const char *end = text + len;
  int line = 0;
  while (p < end) {
    line++;
    const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
    const char *stop = nl != nullptr ? nl : end;
    // A last line without a newline is still parsed. next then equals end and the loop stops.
    const char *next = nl != nullptr ? nl + 1 : end;
    // A carriage return just before the line end is dropped, so files with CRLF line ends parse
    // the same.
    if (stop > p && stop[-1] == '\r') stop--;
    if (memchr(p, '\0', static_cast<size_t>(stop - p)) != nullptr) {
      tn_snprintf(err, err_size, "line %d: NUL byte", line);
      out->count = 0;
      return -1;
    }
    // The length is measured without the line end, so a line of exactly OCI_RULES_LINE_MAX bytes
    // is accepted.
    if (stop - p > OCI_RULES_LINE_MAX) {
      tn_snprintf(err, err_size, "line %d: longer than %d bytes", line, OCI_RULES_LINE_MAX);
      out->count = 0;
      return -1;
    }
    const char *q = p;
    while (q < stop && blank(*q)) q++;
    // Only a "#" as the first non-blank character makes a comment. A "#" later in the line is part
    // of a field.
    if (q < stop && *q != '#') {
      if (out->count == OCI_RULES_MAX) {
        tn_snprintf(err, err_size, "line %d: more than %d rules", line, OCI_RULES_MAX);
        out->count = 0;
        return -1;
      }
      if (parse_rule(q, stop, line, &out->rules[out->count], err, err_size) != 0) {
        out->count = 0;
        return -1;
      }
      out->count++;
    }
    p = next;
  }
  // On success err is left empty. Empty text also succeeds, with no rules.
  if (err_size > 0) err[0] = '\0';
  return 0;
}

int oci_rules_load(const char *path, oci_rules *out, char *err, size_t err_size) {
  out->count = 0;
  FILE *f = path != nullptr ? plat_fopen(path, "rb") : nullptr;
  if (f == nullptr) {
    tn_snprintf(err, err_size, "cannot read %s", path != nullptr ? path : "(none)");
    return -1;
  }
  // The buffer holds kFileMax + 1 bytes, so the read below can reveal a file larger than the
  // limit.
  char *text = static_cast<char *>(malloc(kFileMax + 1));
  if (text == nullptr) {
    fclose(f);
    tn_snprintf(err, err_size, "out of memory");
    return -1;
  }
  // The text is not NUL-terminated. oci_rules_parse takes its length, and it refuses NUL bytes
  // anyway.
  const size_t n = fread(text, 1, kFileMax + 1, f);
  const bool failed = ferror(f) != 0;
  fclose(f);
  int rc = -1;
  if (failed) {
    tn_snprintf(err, err_size, "cannot read %s", path);
  } else if (n > kFileMax) {
    tn_snprintf(err, err_size, "%s is larger than 1 MiB", path);
  } else {
    rc = oci_rules_parse(text, n, out, err, err_size);
  }
  free(text);
  return rc;
}

int oci_rules_protected(const oci_rules *rules, const char *repo, const char *tag, char *why,
                        size_t why_size) {
  // Rules are tried in file order, and the first protect rule matching both repo and tag is the
  // one described in why.
  for (size_t i = 0; i < rules->count; i++) {
    const oci_rule &r = rules->rules[i];
    if (!applies(r, repo, OCI_RULE_PROTECT) || !tag_matches(r, tag)) continue;
    if (why != nullptr && why_size > 0)
      tn_snprintf(why, why_size, "rule line %d: %s protect %s%s", r.line, r.repo,
                  r.negate ? "!" : "", r.tags);
    return 1;
  }
  return 0;
}

int oci_rules_retention_applies(const oci_rules *rules, const char *repo) {
  for (size_t i = 0; i < rules->count; i++) {
    const oci_rule &r = rules->rules[i];
    // Any non-protect kind counts here, never-keep included.
    if (r.kind != OCI_RULE_PROTECT && oci_rules_match(r.repo, repo) == 1) return 1;
  }
  return 0;
}

void oci_rules_retain(const oci_rules *rules, const char *repo, const char *const *tags,
                      const int64_t *set_times, size_t count, int64_t now, unsigned char *keep) {
  constexpr int64_t kSecondNs = 1000000000;
  // last = 0 means no keep-last line applies. within = -1 means no keep-within line applies. When
  // several lines apply, the largest value wins.
  int64_t last = 0, within = -1;
  bool limited = false;
  for (size_t i = 0; i < rules->count; i++) {
    const oci_rule &r = rules->rules[i];
    if (oci_rules_match(r.repo, repo) != 1) continue;
    if (r.kind == OCI_RULE_KEEP_LAST && r.number > last) last = r.number;
    if (r.kind == OCI_RULE_KEEP_WITHIN && r.number > within) within = r.number;
    // Only keep-last, keep-within and keep limit a repository. A repository with only never-keep
    // lines keeps every tag that never-keep does not name.
    if (r.kind == OCI_RULE_KEEP_LAST || r.kind == OCI_RULE_KEEP_WITHIN || r.kind == OCI_RULE_KEEP)
      limited = true;
  }
  // keep[i]: 0 never-keep names it, 1 kept by a pattern, a time or no
  // limit, 2 judged by its rank below.
  size_t ranked = 0;
  for (size_t i = 0; i < count; i++) {
    bool never = false, by_pattern = false;
    for (size_t k = 0; k < rules->count; k++) {
      const oci_rule &r = rules->rules[k];
      // Both flags are gathered over all rules. A never-keep match wins over a keep match.
      if (applies(r, repo, OCI_RULE_NEVER_KEEP) && tag_matches(r, tags[i])) never = true;
      if (applies(r, repo, OCI_RULE_KEEP) && tag_matches(r, tags[i])) by_pattern = true;
    }
    if (never) {
      keep[i] = 0;
    } else {
      ranked++;
      // Example: within is 86400 seconds, so the window is 8.64e13 ns. A tag set 3600 seconds
      // before now falls inside it and gets 1. A tag set two days before gets 2 unless a keep
      // pattern names it.
      keep[i] = !limited || by_pattern || (within >= 0 && now - set_times[i] <= within * kSecondNs) ? 1 : 2;
    }
  }
  // keep-last: the rank among the tags never-keep leaves, newest first,
  // equal times by name.
  size_t *order = ranked > 0 ? static_cast<size_t *>(malloc(ranked * sizeof(size_t))) : nullptr;
  size_t n = 0;
  // The ranked tags include those already kept, so keep-last counts every tag that never-keep
  // leaves, as the header says. n ends equal to ranked.
  for (size_t i = 0; i < count && order != nullptr; i++)
    if (keep[i] != 0) order[n++] = i;
  if (order != nullptr) {
    // The sort puts the newest first and breaks ties by name. For example, with times A=30, B=20,
    // C=10 and D=10, the order is A, B, C, D.
    std::sort(order, order + n, [&](size_t a, size_t b) {
      if (set_times[a] != set_times[b]) return set_times[a] > set_times[b];
      return strcmp(tags[a], tags[b]) < 0;
    });
    // With last = 2 in that example, A and B take ranks 0 and 1 and are kept. C and D take ranks 2
    // and 3 and stay at 2 unless kept by another rule.
    for (size_t r = 0; r < n; r++)
      if (keep[order[r]] == 2 && static_cast<int64_t>(r) < last) keep[order[r]] = 1;
  }
  const bool no_memory = ranked > 0 && order == nullptr;
  free(order);
  // Out of memory: nothing judged by its rank goes.
  for (size_t i = 0; i < count; i++) {
    // Any tag still at 2 goes. A protect rule then overrides every removal, including one made by
    // never-keep.
    if (keep[i] == 2) keep[i] = no_memory ? 1 : 0;
    if (keep[i] == 0 && oci_rules_protected(rules, repo, tags[i], nullptr, 0)) keep[i] = 1;
  }
}

}  // extern "C"
