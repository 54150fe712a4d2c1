// Repository names and tags, and the layout: the one place that spells the
// path of every directory and file of the tree (reg_layout_path).
//
// Kept apart from the manifest operations so that programs which only list
// or count (tags, catalog, statistics) do not pull in the JSON reader.
#include <stdio.h>
#include <string.h>

#include "storage_internal.h"

namespace regst {

// Returns 1 or 0, never an error message. Besides ASCII letters and digits it admits '-', '_',
// '.', '/' and '\\' anywhere, so it is looser than reg_name_valid, which repo_create_check applies
// on top.
int repo_name_valid(const char *name) {
  if (name == nullptr || name[0] == '\0') return 0;
  size_t len = strlen(name);
  if (len > REG_NAME_MAX) return 0;
  for (size_t i = 0; i < len; i++) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (!reg_ascii_alnum(c) && c != '-' && c != '_' && c != '.' && c != '/' && c != '\\') return 0;
  }
  // Any "..", even inside a component such as "a..b", is refused, so no name can step above its
  // repository directory.
  return strstr(name, "..") == nullptr ? 1 : 0;
}

namespace {

// show_name chooses whether the refused name goes into the error message.
void refuse_name(const char *repo_name, bool show_name) {
  if (show_name)
    set_error_class(REG_ERROR_INVALID, "invalid repository name: %s", repo_name);
  else
    set_error_class(REG_ERROR_INVALID, "invalid repository name");
}

}  // namespace

// Checks in a fixed order: a missing argument is reported before the store's readiness, and
// readiness before the name, so each caller gets the first failure only. Returns 0 or -1 with the
// error recorded.
int repo_check(bool given, const char *repo_name, bool show_name) {
  if (!given) {
    set_error_class(REG_ERROR_INVALID, "NULL argument");
    return -1;
  }
  if (require_ready() != 0) return -1;
  if (!repo_name_valid(repo_name)) {
    refuse_name(repo_name, show_name);
    return -1;
  }
  return 0;
}

// Runs every check of repo_check first, then the stricter component rules of reg_name_valid. For
// example, "a\\b" passes repo_check but is refused here.
int repo_create_check(bool given, const char *repo_name, bool show_name) {
  if (repo_check(given, repo_name, show_name) != 0) return -1;
  if (!reg_name_valid(repo_name)) {
    refuse_name(repo_name, show_name);
    return -1;
  }
  return 0;
}

// Directory names of the per-repository areas, shared by the place table below.
const char kAreaManifests[] = "_manifests";
const char kAreaBlobLinks[] = "_layers";
const char kAreaOwners[] = "_uploads";

namespace {

// Must stay the last reg_place; the static_assert after the table compares the table's length
// against it.
constexpr reg_place kLastPlace = REG_AT_COUNTER_REPOS;

// Where the key of a place comes from.
enum key_form { KEY_NONE, KEY_DIGEST, KEY_AREA, KEY_TAG, KEY_ID };

// A place's path is "repositories/<name>" when in_repo is set, then `parts`, then the components
// layout_build derives from the key, then `after`. Null entries in `parts` and `after` are
// skipped.
struct place_def {
  const char *parts[3];  // the fixed components after the repository's name (or the root)
  bool in_repo;          // below repositories\<name>
  key_form key;
  const char *after[2];  // components after the key's
};

// The tree, place by place; the order is that of reg_place.
const place_def kPlaces[] = {
    {{"format"}, false, KEY_NONE, {}},
    {{"links-version"}, false, KEY_NONE, {}},
    {{"config.json"}, false, KEY_NONE, {}},
    {{"state"}, false, KEY_NONE, {}},
    {{"quarantine"}, false, KEY_NONE, {}},
    {{"blobs"}, false, KEY_NONE, {}},
    {{"blobs"}, false, KEY_AREA, {}},
    {{"blobs"}, false, KEY_DIGEST, {}},  // shard: area and the first two digits
    {{"blobs"}, false, KEY_DIGEST, {}},  // blob: area, shard, the digits
    {{"uploads"}, false, KEY_NONE, {}},
    {{"uploads"}, false, KEY_ID, {}},
    {{"upload-state"}, false, KEY_NONE, {}},
    {{"repositories"}, false, KEY_NONE, {}},
    {{}, true, KEY_NONE, {}},
    {{"_lock"}, true, KEY_NONE, {}},
    {{kAreaManifests}, true, KEY_NONE, {}},
    {{kAreaManifests}, true, KEY_DIGEST, {}},  // the body: its digits
    {{kAreaManifests}, true, KEY_DIGEST, {}},  // its media type: digits and ".ct"
    {{kAreaManifests, "revisions"}, true, KEY_AREA, {}},
    {{kAreaManifests, "revisions"}, true, KEY_DIGEST, {}},
    {{kAreaManifests, "revisions"}, true, KEY_DIGEST, {"link"}},
    {{kAreaManifests, "tags"}, true, KEY_NONE, {}},
    {{kAreaManifests, "tags"}, true, KEY_TAG, {}},
    {{kAreaManifests, "tags"}, true, KEY_TAG, {"current"}},
    {{kAreaManifests, "tags"}, true, KEY_TAG, {"current", "link"}},
    {{kAreaManifests, "referrers"}, true, KEY_NONE, {}},
    {{kAreaManifests, "referrers"}, true, KEY_AREA, {}},
    {{kAreaManifests, "referrers"}, true, KEY_DIGEST, {}},
    {{kAreaBlobLinks}, true, KEY_NONE, {}},
    {{kAreaBlobLinks}, true, KEY_AREA, {}},
    {{kAreaBlobLinks}, true, KEY_DIGEST, {}},
    {{kAreaBlobLinks}, true, KEY_DIGEST, {"link"}},
    {{kAreaOwners}, true, KEY_NONE, {}},
    {{kAreaOwners}, true, KEY_ID, {}},
    {{kAreaOwners}, true, KEY_ID, {"startedat"}},
    {{"fetching"}, false, KEY_NONE, {}},
    {{"fetching"}, false, KEY_DIGEST, {}},  // a fetch: "<algorithm>-<digits>"
    {{"upstream-tokens"}, false, KEY_NONE, {}},
    {{"upstream-tokens"}, false, KEY_DIGEST, {}},  // a token: the key's digits
    {{"index", "catalog"}, false, KEY_NONE, {}},
    {{"index", "catalog.lock"}, false, KEY_NONE, {}},
    {{kAreaManifests, "index", "tags"}, true, KEY_NONE, {}},
    {{kAreaManifests, "index", "referrers"}, true, KEY_DIGEST, {}},  // area and subject digits
    {{"blob-refs"}, false, KEY_NONE, {}},
    {{"blob-refs"}, false, KEY_DIGEST, {}},  // area and the first two digits
    {{"blob-refs"}, false, KEY_DIGEST, {}},  // area, shard, the digits
    {{"blob-refs", "complete"}, false, KEY_NONE, {}},
    {{"counters"}, false, KEY_NONE, {}},
    {{"counters"}, false, KEY_DIGEST, {}},  // "blobs-" and the first digit
    {{"counters"}, false, KEY_DIGEST, {}},  // "repos-" and the first digit
};
// Compilation fails when the table and reg_place differ in length, though not when two entries are
// swapped.
static_assert(sizeof kPlaces / sizeof kPlaces[0] == kLastPlace + 1,
              "one entry per place");

// Requires exactly n lowercase hex digits: the byte at s[n] must end the string.
bool is_lower_hex_digits(const char *s, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const char c = s[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return s[n] == '\0';
}

// One path component that stays one: not empty, no separator, not "." or
// "..", at most 255 bytes.
bool one_component(const char *s) {
  // Refuses empty names and the names "." and "..", which would not stay one level below their
  // parent.
  if (s == nullptr || s[0] == '\0' || strcmp(s, ".") == 0 || strcmp(s, "..") == 0) return false;
  // strnlen stops at 256, so a longer string is never scanned to its end; a result of 256 means it
  // exceeds 255 bytes.
  const size_t len = strnlen(s, 256);
  return len <= 255 && strpbrk(s, "/\\") == nullptr;
}

// Appends `part` and the separator's room to out at *at; false when it does
// not fit.
bool append(char *out, size_t size, size_t *at, const char *part, char sep) {
  const size_t len = strlen(part);
  const size_t need = (*at > 0 ? 1 : 0) + len;
  if (*at + need + 1 > size) return false;
  if (*at > 0) out[(*at)++] = sep;
  memcpy(out + *at, part, len);
  *at += len;
  out[*at] = '\0';
  return true;
}

}  // namespace

// Builds a path relative to the store's root with `sep` between components. strict additionally
// validates the repository name, digest hex and upload ids. Returns 0 or a LAYOUT_* code (or -1
// for a missing buffer), and out is empty after any failure.
int layout_build(reg_place place, const char *repo_name, const char *key, char sep, bool strict,
                 char *out, size_t size) {
  if (out == nullptr || size == 0) return -1;
  out[0] = '\0';
  // The cast catches negative values, which the comparison with kLastPlace alone would not.
  if (static_cast<int>(place) < 0 || place > kLastPlace) return LAYOUT_BAD_PLACE;
  const place_def &def = kPlaces[place];
  // Without strict, any non-null name is used as it stands.
  if (def.in_repo && (repo_name == nullptr || (strict && !repo_name_valid(repo_name))))
    return LAYOUT_BAD_NAME;

  // The key's components: an area's name, the digits of a digest (with
  // its shard for blobs), a tag, an upload id.
  const char *algo = nullptr, *hex = nullptr, *word = nullptr;
  // pair holds a blob's two-digit shard and its NUL; named holds a component built with a suffix
  // or prefix.
  char pair[3] = {0}, named[kNameSize];
  if (def.key != KEY_NONE && key == nullptr) return LAYOUT_BAD_KEY;
  // An area place may be keyed by the bare algorithm name, in which case hex stays null. Only the
  // area cases of the switch are reached then, and they use the algorithm alone.
  if (def.key == KEY_AREA && (strcmp(key, "sha256") == 0 || strcmp(key, "sha512") == 0)) {
    algo = key;
  } else if (def.key == KEY_DIGEST || def.key == KEY_AREA) {
    const char *colon = strchr(key, ':');
    if (colon != nullptr) {
      algo = algo_name_of_digest(key);
      hex = colon + 1;
      if (strict && algo == nullptr) return LAYOUT_BAD_KEY;
    } else {
      hex = key;
      algo = algo_name_of_hex(key);
      if (strict && (algo == nullptr || !is_lower_hex_digits(key, strlen(key))))
        return LAYOUT_BAD_KEY;
    }
    // Anything that is neither digest is kept where sha256 lives, as the
    // callers inside the store have already refused it.
    if (algo == nullptr) algo = "sha256";
    // At least two digits are required because the shard cases read hex[0] and hex[1].
    if (!one_component(hex) || strlen(hex) < 2) return LAYOUT_BAD_KEY;
  } else if (def.key == KEY_TAG) {
    // Tags are only required to stay one component here; the tag rules of reg_tag_valid are
    // applied elsewhere.
    if (!one_component(key)) return LAYOUT_BAD_KEY;
    word = key;
  } else if (def.key == KEY_ID) {
    if (strict ? !uuid_valid(key) : !one_component(key)) return LAYOUT_BAD_KEY;
    word = key;
  }

  // Each append runs only while ok holds, so after the first overflow nothing more is added.
  size_t at = 0;
  bool ok = true;
  if (def.in_repo) ok = append(out, size, &at, "repositories", sep) &&
                        append(out, size, &at, repo_name, sep);
  for (const char *p : def.parts)
    if (ok && p != nullptr) ok = append(out, size, &at, p, sep);
  // Key components per place. For example, REG_AT_BLOB with key "sha256:ab12…" gives
  // "blobs/sha256/ab/ab12…", and REG_AT_MANIFEST gives "repositories/<name>/_manifests/ab12…".
  switch (place) {
    case REG_AT_BLOB_AREA:
    case REG_AT_REVISION_AREA:
    case REG_AT_REFERRER_AREA:
    case REG_AT_BLOB_LINK_AREA:
      ok = ok && append(out, size, &at, algo, sep);
      break;
    case REG_AT_BLOB_SHARD:
    case REG_AT_BLOB:
    case REG_AT_BLOB_REFS_SHARD:
    case REG_AT_BLOB_REFS_FILE:
      pair[0] = hex[0];
      pair[1] = hex[1];
      ok = ok && append(out, size, &at, algo, sep) && append(out, size, &at, pair, sep);
      if (place == REG_AT_BLOB || place == REG_AT_BLOB_REFS_FILE)
        ok = ok && append(out, size, &at, hex, sep);
      break;
    case REG_AT_MANIFEST:
    case REG_AT_UPSTREAM_TOKEN:
      ok = ok && append(out, size, &at, hex, sep);
      break;
    case REG_AT_MANIFEST_TYPE:
      // Checking snprintf's result makes a name cut short by `named` fail as LAYOUT_TOO_LONG
      // instead of producing a wrong path.
      ok = ok && snprintf(named, sizeof named, "%s.ct", hex) < static_cast<int>(sizeof named) &&
           append(out, size, &at, named, sep);
      break;
    case REG_AT_REVISION:
    case REG_AT_REVISION_LINK:
    case REG_AT_REFERRER_SUBJECT:
    case REG_AT_BLOB_LINK_DIR:
    case REG_AT_BLOB_LINK:
    case REG_AT_INDEX_REFERRERS:
      // For example, REG_AT_REVISION_LINK gives
      // "repositories/<name>/_manifests/revisions/sha256/<digits>/link", with "link" added from
      // `after`.
      ok = ok && append(out, size, &at, algo, sep) && append(out, size, &at, hex, sep);
      break;
    case REG_AT_UPLOAD:
      ok = ok && snprintf(named, sizeof named, "%s.part", word) < static_cast<int>(sizeof named) &&
           append(out, size, &at, named, sep);
      break;
    // Only the first digit is used, so a counter file is named, for example, "blobs-a" or
    // "repos-0".
    case REG_AT_COUNTER_BLOBS:
    case REG_AT_COUNTER_REPOS:
      named[0] = '\0';
      ok = ok && snprintf(named, sizeof named, "%s-%c",
                          place == REG_AT_COUNTER_BLOBS ? "blobs" : "repos", hex[0]) < static_cast<int>(sizeof named) &&
           append(out, size, &at, named, sep);
      break;
    // A fetch is named "<algorithm>-<digits>" directly under "fetching", for example
    // "sha256-ab12…".
    case REG_AT_FETCH:
      ok = ok && snprintf(named, sizeof named, "%s-%s", algo, hex) < static_cast<int>(sizeof named) &&
           append(out, size, &at, named, sep);
      break;
    // Tags and upload ids are appended as given; places without a key append nothing here.
    default:
      if (word != nullptr) ok = ok && append(out, size, &at, word, sep);
      break;
  }
  for (const char *p : def.after)
    if (ok && p != nullptr) ok = append(out, size, &at, p, sep);
  // A partly written path is never left in out.
  if (!ok) {
    out[0] = '\0';
    return LAYOUT_TOO_LONG;
  }
  return 0;
}

// Uses '\\' without strict checks and joins the result under s_root. A place that cannot be
// formed, including a relative path too long for kPathSize, leaves out empty.
void layout_path(reg_place place, const char *repo_name, const char *key, char *out,
                 size_t out_size) {
  char rel[kPathSize];
  if (layout_build(place, repo_name, key, '\\', false, rel, sizeof rel) != 0) {
    // What no layout place can hold names nothing below the root.
    if (out_size > 0) out[0] = '\0';
    return;
  }
  path_join(out, out_size, s_root, rel);
}

void repos_dir(char *out, size_t out_size) {
  layout_path(REG_AT_REPOSITORIES, nullptr, nullptr, out, out_size);
}

void manifest_dir(const char *repo_name, char *out, size_t out_size) {
  layout_path(REG_AT_MANIFESTS, repo_name, nullptr, out, out_size);
}

void manifest_tags_dir(const char *repo_name, char *out, size_t out_size) {
  layout_path(REG_AT_TAGS, repo_name, nullptr, out, out_size);
}

// The tag's "current" directory: ".../_manifests/tags/<tag>/current".
void manifest_tag_dir(const char *repo_name, const char *tag, char *out, size_t out_size) {
  layout_path(REG_AT_TAG_CURRENT, repo_name, tag, out, out_size);
}

// The tag's link file: ".../tags/<tag>/current/link".
void manifest_tag_path(const char *repo_name, const char *tag, char *out, size_t out_size) {
  layout_path(REG_AT_TAG_LINK, repo_name, tag, out, out_size);
}

// True only when the link file reads successfully into a kTagLinkRead buffer; a missing or
// unreadable link counts as no tag.
bool tag_link_readable(const char *repo_name, const char *tag) {
  char path[kPathSize];
  manifest_tag_path(repo_name, tag, path, sizeof path);
  char content[kTagLinkRead];
  return read_file(path, content, sizeof content, nullptr) == 0;
}

void manifest_body_path(const char *repo_name, const char *digest_hex, char *out,
                        size_t out_size) {
  layout_path(REG_AT_MANIFEST, repo_name, digest_hex, out, out_size);
}

void manifest_ct_path(const char *repo_name, const char *digest_hex, char *out,
                      size_t out_size) {
  layout_path(REG_AT_MANIFEST_TYPE, repo_name, digest_hex, out, out_size);
}

void manifest_rev_dir(const char *repo_name, const char *digest_hex, char *out,
                      size_t out_size) {
  // The algorithm follows from the number of digits: 128 are a sha512
  // digest's, anything else is kept where sha256 revisions live.
  layout_path(REG_AT_REVISION, repo_name, digest_hex, out, out_size);
}

void manifest_rev_path(const char *repo_name, const char *digest_hex, char *out,
                       size_t out_size) {
  layout_path(REG_AT_REVISION_LINK, repo_name, digest_hex, out, out_size);
}

}  // namespace regst

using namespace regst;

extern "C" {

// Compares ASCII ranges directly, so the result never depends on the locale as isalnum's can.
int reg_ascii_alnum(int c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

int reg_tag_valid(const char *tag) {
  // [A-Za-z0-9_][A-Za-z0-9._-]{0,127}: no separators, no "." or "..", and
  // short enough that no tag path is ever cut at the path buffer.
  if (tag == nullptr || tag[0] == '\0') return 0;
  size_t len = strlen(tag);
  if (len > REG_TAG_MAX) return 0;
  for (size_t i = 0; i < len; i++) {
    unsigned char c = static_cast<unsigned char>(tag[i]);
    // '.' and '-' are allowed only after the first byte. For example, "v1.0" and "_x" pass, while
    // ".x" and "-x" are refused.
    bool ok = reg_ascii_alnum(c) || c == '_' || (i > 0 && (c == '.' || c == '-'));
    if (!ok) return 0;
  }
  return 1;
}

// s need not end at len. The first and last bytes must be letters or digits, so "a.b" and "a"
// pass, "a." fails, and an empty component (len 0) fails.
int reg_name_component_valid(const char *s, size_t len) {
  if (s == nullptr || len == 0 || !reg_ascii_alnum(static_cast<unsigned char>(s[0])) ||
      !reg_ascii_alnum(static_cast<unsigned char>(s[len - 1])))
    return 0;
  for (size_t i = 0; i < len; i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!reg_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return 0;
  }
  return 1;
}

int reg_name_valid(const char *name) {
  if (name == nullptr || name[0] == '\0') return 0;
  // The scan stops at REG_NAME_MAX + 1, which is enough to tell an overlong name.
  size_t len = strnlen(name, REG_NAME_MAX + 1);
  if (len > REG_NAME_MAX || strstr(name, "..") != nullptr) return 0;
  // `start <= len` also checks the part after the last '/'. Tracing "a/b": "a" is checked, start
  // becomes 2, "b" is checked, start becomes 4 and the loop ends. With "a/", the empty part at
  // start 2 is refused, which also catches "//" and a leading '/'.
  for (size_t start = 0; start <= len;) {
    size_t n = strcspn(name + start, "/");
    if (!reg_name_component_valid(name + start, n)) return 0;
    start += n + 1;
  }
  return 1;
}

// Answers dir_exists for the repository's manifests directory, or -1 with an error for a null,
// unready or invalid name.
int reg_repository_exists(const char *repo_name) {
  if (repo_name == nullptr) {
    set_error_class(REG_ERROR_INVALID, "repo_name is NULL");
    return -1;
  }
  if (require_ready() != 0) return -1;
  if (!repo_name_valid(repo_name)) {
    set_error_class(REG_ERROR_INVALID, "invalid repository name");
    return -1;
  }
  char dir[kPathSize];
  manifest_dir(repo_name, dir, sizeof dir);
  return dir_exists(dir);
}

// The public form: '/' separators, strict checks, and a path relative to the root with no root
// joined. The default branch reports LAYOUT_TOO_LONG.
int reg_layout_path(reg_place place, const char *repo_name, const char *key, char *out,
                    size_t size) {
  if (out == nullptr || size == 0) {
    set_error_class(REG_ERROR_INVALID, "NULL argument");
    return -1;
  }
  switch (layout_build(place, repo_name, key, '/', true, out, size)) {
    case 0:
      return 0;
    case LAYOUT_BAD_PLACE:
      set_error_class(REG_ERROR_INVALID, "no such place in the store: %d", static_cast<int>(place));
      return -1;
    case LAYOUT_BAD_NAME:
      set_error_class(REG_ERROR_INVALID, "invalid repository name");
      return -1;
    case LAYOUT_BAD_KEY:
      set_error_class(REG_ERROR_INVALID, "invalid key for its place: %s",
                      key != nullptr ? key : "(null)");
      return -1;
    default:
      set_error_class(REG_ERROR_INVALID, "path buffer too small");
      return -1;
  }
}

}  // extern "C"
