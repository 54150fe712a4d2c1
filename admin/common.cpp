// What registry-admin's commands share: opening the store, path and name
// forms, hashing a file, and the quarantine that damaged files are moved to.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "admin_internal.h"
#include "oci_common.h"
#include "platform.h"
#include "reg_storage.h"
#include "sha256.h"
#include "sha512.h"

namespace adm {

namespace {

// Empty until the first quarantine_move of the process, so every file moved in one run lands below
// the same directory; the value is relative to the storage root.
char s_stamp[64];  // quarantine/<time>-<pid>, fixed at the first move

// 1 only when plat_attr succeeds and reports a directory; a missing path or a failing call gives
// 0.
int is_directory(const char *path) {
  int dir = 0;
  return plat_attr(path, &dir, nullptr) == 0 && dir;
}

// Creates every missing directory of `path` up to (not including) its last
// component. 0, or -1 with errno.
int make_parents(char *path) {
  // Starts at path + 1 so a leading '/' is not cut down to an empty name. Each '/' is briefly
  // replaced by a NUL so that path names one prefix, then put back: "/r/q/a/f" creates /r, /r/q
  // and /r/q/a, never f.
  for (char *p = path + 1; *p != '\0'; p++) {
    if (*p != '/') continue;
    *p = '\0';
    int r = plat_mkdir(path);
    // Saved at once, because is_directory below may overwrite errno.
    int err = errno;
    int ok = r == 0 || (err == EEXIST && is_directory(path));
    *p = '/';
    if (!ok) {
      // A non-directory already at that name turns the EEXIST into ENOTDIR.
      errno = err == EEXIST ? ENOTDIR : err;
      return -1;
    }
  }
  return 0;
}

// True, after printing the owning account, only when plat_root_on_foreign_path reports that the
// root belongs to another account; otherwise it stays silent and returns false.
bool refuse_root(const char *root) {
  char owner[256];
  if (!plat_root_on_foreign_path(root, owner, sizeof owner)) return false;
  fprintf(stderr,
          "registry-admin: %s belongs to %s; run this as that account, not as root "
          "(runuser -u %s -- registry-admin ...): files root writes there would be "
          "closed to the registry\n",
          root, owner, owner);
  return true;
}

}  // namespace

// The root named by --root, or else a non-empty REGISTRY_STORAGE_ROOT, must already be a
// directory. root must hold kPathSize bytes and is written only on success.
int open_store(const char *root_opt, char *root) {
  const char *named = root_opt;
  if (named == nullptr) {
    const char *env = getenv("REGISTRY_STORAGE_ROOT");
    if (env != nullptr && env[0] != '\0') named = env;
  }
  if (named != nullptr && !is_directory(named)) {
    fprintf(stderr, "registry-admin: no storage root at %s\n", named);
    return -1;
  }
  // Root would leave files behind (state/, quarantine/, directories) that
  // the server's account can no longer change; checked before the store is
  // opened, which may create directories.
  if (named != nullptr && refuse_root(named)) return -1;
  int r = root_opt != nullptr ? reg_storage_init(root_opt) : oci_init_storage();
  if (r != 0) {
    fprintf(stderr, "registry-admin: cannot open the store: %s\n", reg_storage_last_error());
    return -1;
  }
  const char *kept = reg_storage_root();
  // Leaves 512 bytes of kPathSize for the relative paths that commands join onto the root.
  if (strlen(kept) >= kPathSize - 512) {
    fprintf(stderr, "registry-admin: storage root too long: %s\n", kept);
    return -1;
  }
  // With nothing named, the root is known only once the store is open, so the owner check has to
  // wait until now.
  if (named == nullptr && refuse_root(kept)) return -1;
  snprintf(root, kPathSize, "%s", kept);
  return 0;
}

// Skips "." and "..". When the listing fails partway, the names read so far stay in *names,
// sorted, and -1 is returned.
int sorted_names(const char *path, std::vector<std::string> *names) {
  names->clear();
  plat_dir *d = plat_dir_open(path);
  if (d == nullptr) return -1;
  char name[PLAT_NAME_MAX];
  int is_dir = 0;
  int r;
  while ((r = plat_dir_next(d, name, sizeof name, &is_dir)) == 1) {
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    names->push_back(name);
  }
  plat_dir_close(d);
  std::sort(names->begin(), names->end());
  return r < 0 ? -1 : 0;
}

int full_path(const char *root, const char *rel, char *out) {
  int n = snprintf(out, kPathSize, "%s/%s", root, rel);
  // n >= kPathSize means snprintf truncated the path, so the joined path is refused rather than
  // used cut short.
  return n < 0 || static_cast<size_t>(n) >= kPathSize ? -1 : 0;
}

int place_rel(reg_place place, const char *repo, const char *key, char *out) {
  if (reg_layout_path(place, repo, key, out, kPathSize) != 0) {
    // An empty out lets callers that ignore the result, such as place_of, get "" rather than stale
    // bytes.
    out[0] = '\0';
    return -1;
  }
  return 0;
}

std::string place_of(reg_place place, const std::string &repo, const std::string &key) {
  char rel[kPathSize];
  place_rel(place, repo.c_str(), key.c_str(), rel);
  return rel;
}

int child_rel(const char *dir_rel, const char *name, char *out) {
  int n = snprintf(out, kPathSize, "%s/%s", dir_rel, name);
  return n < 0 || static_cast<size_t>(n) >= kPathSize ? -1 : 0;
}

// Lowercase digits only, and s[n] must be the NUL, so the string has exactly n digits. A shorter
// string fails at its NUL before the loop reads past it: ("ab",2) gives 1, ("abc",2) and ("AB",2)
// give 0.
int is_hex(const char *s, size_t n) {
  for (size_t i = 0; i < n; i++) {
    char c = s[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
  }
  return s[n] == '\0';
}

int is_digest(const char *s) { return reg_digest_supported(s); }

// Picks the algorithm by the number of digits alone: 64 gives sha256, 128 gives sha512, and any
// other count gives nullptr.
const char *algo_of_hex(const char *hex) {
  if (is_hex(hex, 64)) return "sha256";
  if (is_hex(hex, 128)) return "sha512";
  return nullptr;
}

// Accepts only 8-4-4-4-12 lowercase hex groups joined by '-', 36 characters with nothing after
// them. A NUL inside a group fails the digit test, so reading stops at the string's end.
int is_upload_id(const char *s) {
  static const int kGroups[5] = {8, 4, 4, 4, 12};
  for (int g = 0; g < 5; g++) {
    for (int i = 0; i < kGroups[g]; i++, s++) {
      if (!((*s >= '0' && *s <= '9') || (*s >= 'a' && *s <= 'f'))) return 0;
    }
    if (g < 4 && *s++ != '-') return 0;
  }
  return *s == '\0';
}

// Returns 0 or an errno value, with EIO when errno is unset. Any algo other than "sha512", nullptr
// included, hashes with sha256. hex needs 2 × digest + 1 bytes, which is 129 for sha512. *size is
// set only on success.
int hash_file(const char *path, const char *algo, unsigned char *buf, size_t cap, char *hex,
              int64_t *size) {
  const bool wide = algo != nullptr && strcmp(algo, "sha512") == 0;
  FILE *f = plat_fopen(path, "rb");
  if (f == nullptr) return errno != 0 ? errno : EIO;
  // Unbuffered: each fread of the caller's buffer is one read from the OS,
  // with no copy through the stream's own buffer.
  setvbuf(f, nullptr, _IONBF, 0);
  sha256_ctx ctx;
  sha512_ctx ctx512;
  if (wide)
    sha512_init(&ctx512);
  else
    sha256_init(&ctx);
  int64_t total = 0;
  for (;;) {
    size_t n = fread(buf, 1, cap, f);
    if (n > 0) {
      if (wide)
        sha512_update(&ctx512, buf, n);
      else
        sha256_update(&ctx, buf, n);
      total += static_cast<int64_t>(n);
    }
    // A short read means end of file or an error, and ferror tells them apart. A 2.5 MiB file with
    // a 1 MiB buffer reads 1, 1 and 0.5 MiB. A file of exactly one cap ends with a read of 0.
    if (n < cap) break;
  }
  int err = ferror(f) ? (errno != 0 ? errno : EIO) : 0;
  plat_fclose(f);
  if (err != 0) return err;
  unsigned char md[SHA512_DIGEST_SIZE];
  size_t len = 32;
  if (wide) {
    sha512_final(&ctx512, md);
    len = SHA512_DIGEST_SIZE;
  } else {
    sha256_final(&ctx, md);
  }
  static const char kDigits[] = "0123456789abcdef";
  // Two digits per byte, high nibble first: 0x3c becomes "3c".
  for (size_t i = 0; i < len; i++) {
    hex[2 * i] = kDigits[md[i] >> 4];
    hex[2 * i + 1] = kDigits[md[i] & 15];
  }
  hex[2 * len] = '\0';
  *size = total;
  return 0;
}

// Digits and then an optional s, m, h or d, with no unit meaning seconds: "90m" gives 5400. No
// sign, space or other trailing text is accepted.
int parse_duration(const char *text, int64_t *seconds) {
  if (text == nullptr || *text < '0' || *text > '9') return -1;
  int64_t n = 0;
  const char *p = text;
  for (; *p >= '0' && *p <= '9'; p++) {
    n = n * 10 + (*p - '0');
    // Checked after every digit, so n cannot overflow before the limit trips.
    if (n > 3200000000LL) return -1;
  }
  int64_t unit = 1;
  if (*p == 's') unit = 1, p++;
  else if (*p == 'm') unit = 60, p++;
  else if (*p == 'h') unit = 3600, p++;
  else if (*p == 'd') unit = 86400, p++;
  // The limit scales with the unit: "40000d" fails because 3200000000 / 86400 is 37037.
  if (*p != '\0' || n > 3200000000LL / unit) return -1;
  *seconds = n * unit;
  return 0;
}

namespace {

// reg_repo_walk's callback: it appends each name it is given and returns 0.
int collect_name(const char *name, void *arg) {
  static_cast<std::vector<std::string> *>(arg)->push_back(name);
  return 0;
}

}  // namespace

// The names are sorted even when the walk fails; any nonzero result from the walk gives -1.
int list_repositories(int flags, std::vector<std::string> *names) {
  names->clear();
  const int r = reg_repo_walk(flags, collect_name, names);
  std::sort(names->begin(), names->end());
  return r == 0 ? 0 : -1;
}

// qrel mirrors rel below this run's stamp directory: rel "a/b" becomes "<stamp>/a/b". On failure
// it returns -1 with errno set, or whatever plat_rename_noreplace returns.
int quarantine_move(const char *root, const char *rel, char *qrel) {
  if (s_stamp[0] == '\0') {
    char when[32];
    plat_utc_stamp(when, sizeof when);
    char area[kPathSize];
    place_rel(REG_AT_QUARANTINE, nullptr, nullptr, area);
    snprintf(s_stamp, sizeof s_stamp, "%s/%s-%lu", area, when, plat_pid());
  }
  int n = snprintf(qrel, kPathSize, "%s/%s", s_stamp, rel);
  char from[kPathSize], to[kPathSize];
  if (n < 0 || static_cast<size_t>(n) >= kPathSize || full_path(root, rel, from) != 0 ||
      full_path(root, qrel, to) != 0) {
    // Every overlong path is reported the same way, as ENAMETOOLONG.
    errno = ENAMETOOLONG;
    return -1;
  }
  // Creates the stamp directory and the mirrored directories only when something is actually
  // moved.
  if (make_parents(to) != 0) return -1;
  return plat_rename_noreplace(from, to);
}

// Reverses quarantine_move, taking the qrel it produced, and recreates the directories above rel,
// which may have been removed in the meantime.
int quarantine_restore(const char *root, const char *qrel, const char *rel) {
  char from[kPathSize], to[kPathSize];
  if (full_path(root, qrel, from) != 0 || full_path(root, rel, to) != 0) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (make_parents(to) != 0) return -1;
  return plat_rename_noreplace(from, to);
}

}  // namespace adm
