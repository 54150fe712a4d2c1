// registry-admin token: machine credentials for the token service
// (REGISTRY_AUTH=token). Each is one line of the credentials file
//   <name> <SHA-256 of the secret, hex> <expiry, seconds since 1970> <scope>...
// which the token program reads at each login (endpoints/token.cpp). The
// secret itself is printed once and kept nowhere.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "access.h"
#include "admin.h"
#include "admin_internal.h"
#include "platform.h"
#include "sha256.h"
#include "token.h"

namespace adm {

namespace {

// This relative path is used only when neither REGISTRY_TOKEN_CREDENTIALS nor --file gives one,
// and it resolves against the working directory.
constexpr char kDefaultFile[] = "run/token/credentials";
constexpr int kMaxScopes = OCI_TOKEN_MAX_ACCESS;

void token_usage(FILE *out) {
  fputs("usage: registry-admin token create --name NAME --scope SCOPE [--scope SCOPE]...\n"
        "                                   [--expires DURATION] [--file PATH]\n"
        "       registry-admin token list [--file PATH]\n"
        "       registry-admin token revoke NAME [--file PATH]\n"
        "SCOPE: repository:<pattern>:<pull,push,delete> (\"*\" in the pattern: any run of\n"
        "characters) or registry:catalog:*. PATH: REGISTRY_TOKEN_CREDENTIALS, else\n"
        "./run/token/credentials. DURATION as for gc (\"30d\"; default 30d).\n",
        out);
}

// A name is 1 to 64 ASCII letters, digits, '.', '_' or '-'. Because it has no space, first_word of
// a stored line recovers it exactly.
bool valid_name(const char *s) {
  size_t n = strlen(s);
  if (n == 0 || n > 64) return false;
  for (size_t i = 0; i < n; i++) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// repository:<pattern>:<actions> or registry:catalog:*.
bool valid_scope(const char *s) {
  // The catalog is accepted only in exactly this form; any other registry: scope fails the prefix
  // test below.
  if (strcmp(s, "registry:catalog:*") == 0) return true;
  const char kRepo[] = "repository:";
  if (strncmp(s, kRepo, sizeof kRepo - 1) != 0) return false;
  const char *pattern = s + sizeof kRepo - 1;
  const char *last = strrchr(pattern, ':');
  // The last colon splits the pattern from the actions. A pattern that starts with that colon is
  // empty and is rejected, as in "repository::pull".
  if (last == nullptr || last == pattern) return false;
  for (const char *p = pattern; p < last; p++) {
    char c = *p;
    // Pattern characters are lowercase only; uppercase letters are refused.
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-' || c == '/' || c == '*';
    if (!ok) return false;
  }
  // Every word one of the three actions, or "*".
  std::string acts(last + 1);
  if (acts.empty()) return false;
  size_t pos = 0;
  // Splits the actions on commas. For "pull,push": pos 0 finds the comma at 4 and gives "pull";
  // pos 5 finds none and gives "push", then breaks. An empty word, from ",," or a trailing comma,
  // is rejected.
  while (pos <= acts.size()) {
    size_t comma = acts.find(',', pos);
    std::string w = acts.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    if (w != "pull" && w != "push" && w != "delete" && w != "*") return false;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return true;
}

// The file's lines, as read ("" when it does not exist). -1 on a read error.
int read_lines(const char *path, std::vector<std::string> *lines) {
  lines->clear();
  FILE *f = plat_fopen(path, "rb");
  // A missing file gives 0 with no lines, so the first create starts a new file. A file that
  // exists but cannot be opened gives -1.
  if (f == nullptr) return path_kind(path, nullptr) == KIND_ABSENT ? 0 : -1;
  char buf[4096];
  // fgets splits a line longer than 4095 bytes into several entries. Blank lines are dropped.
  while (fgets(buf, sizeof buf, f) != nullptr) {
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) lines->push_back(line);
  }
  bool bad = ferror(f) != 0;
  fclose(f);
  return bad ? -1 : 0;
}

// Replaces the file with `lines`: a new file beside it, renamed over it.
int write_lines(const char *path, const std::vector<std::string> &lines) {
  // The temporary file sits beside the target so that the rename replaces it in the same
  // directory.
  std::string tmp = std::string(path) + ".new";
  FILE *f = plat_fopen(tmp.c_str(), "wb");
  if (f == nullptr) return -1;
  bool ok = true;
  for (const std::string &l : lines) {
    std::string out = l + "\n";
    ok = ok && plat_fwrite(out.data(), out.size(), f) == out.size();
  }
  // The sync runs before the && test, so it is attempted even after a failed write; ok keeps any
  // earlier failure.
  ok = plat_fsync_file(f) == 0 && ok;
  ok = plat_fclose(f) == 0 && ok;
  // On any failure the temporary file is removed and the existing file is left as it was.
  if (!ok || plat_rename_replace(tmp.c_str(), path) != 0) {
    plat_remove(tmp.c_str());
    return -1;
  }
  return 0;
}

// Returns the whole line when it has no space.
std::string first_word(const std::string &line) { return line.substr(0, line.find(' ')); }

void utc(int64_t t, char *out, size_t size) {
  // Days to a civil date, as the token program writes issued_at.
  int64_t days = t / 86400, secs = t % 86400;
  int64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
  int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  snprintf(out, size, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
           static_cast<long long>(m), static_cast<long long>(d),
           static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
           static_cast<long long>(secs % 60));
}

// Refuses a name already present. Otherwise it appends one line and rewrites the whole file
// through write_lines.
int create(const char *path, const char *name, const std::vector<std::string> &scopes,
           int64_t expires) {
  std::vector<std::string> lines;
  if (read_lines(path, &lines) != 0) {
    fprintf(stderr, "registry-admin: cannot read %s\n", path);
    return ADM_EXIT_USAGE;
  }
  for (const std::string &l : lines) {
    if (first_word(l) == name) {
      fprintf(stderr, "registry-admin: a credential named %s exists; revoke it first\n", name);
      return ADM_EXIT_USAGE;
    }
  }
  unsigned char raw[32];
  if (plat_random(raw, sizeof raw) != 0) {
    fprintf(stderr, "registry-admin: no random bytes for a secret\n");
    return ADM_EXIT_USAGE;
  }
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  char secret[sizeof raw + 1];
  // Each random byte is reduced modulo 36 to pick one of 36 characters, giving a 32-character
  // secret.
  for (size_t i = 0; i < sizeof raw; i++) secret[i] = kAlphabet[raw[i] % 36];
  secret[sizeof raw] = '\0';
  char hex[65];
  // Only this hex digest of the secret goes into the file.
  sha256_hex(secret, strlen(secret), hex);
  // The expiry is absolute: now plus the duration in seconds. The default is 30 * 86400 =
  // 2,592,000.
  std::string line = std::string(name) + " " + hex + " " +
                     std::to_string(plat_time() + expires);
  for (const std::string &s : scopes) line += " " + s;
  lines.push_back(line);
  if (write_lines(path, lines) != 0) {
    fprintf(stderr, "registry-admin: cannot write %s\n", path);
    return ADM_EXIT_USAGE;
  }
  // The login the token service takes; the secret is shown only now.
  printf("user:     %s%s\npassword: %s\n", OCI_ACCESS_MACHINE_PREFIX, name, secret);
  return ADM_EXIT_OK;
}

int list(const char *path) {
  std::vector<std::string> lines;
  if (read_lines(path, &lines) != 0) {
    fprintf(stderr, "registry-admin: cannot read %s\n", path);
    return ADM_EXIT_USAGE;
  }
  int64_t now = plat_time();
  for (const std::string &l : lines) {
    char name[128], hash[80];
    long long exp = 0;
    int used = 0;
    // Lines with fewer than three fields are skipped. %n after the trailing space records where
    // the scopes begin, and the print below uses that offset.
    if (sscanf(l.c_str(), "%127s %79s %lld %n", name, hash, &exp, &used) < 3) continue;
    char when[32];
    utc(exp, when, sizeof when);
    // An expiry equal to now already counts as expired.
    printf("%s  expires %s%s  %s\n", name, when, exp <= now ? " (expired)" : "",
           l.c_str() + used);
  }
  return ADM_EXIT_OK;
}

// Removes every line whose first word is the name. When none matches, the file is not rewritten
// and the exit is a usage error.
int revoke(const char *path, const char *name) {
  std::vector<std::string> lines, kept;
  if (read_lines(path, &lines) != 0) {
    fprintf(stderr, "registry-admin: cannot read %s\n", path);
    return ADM_EXIT_USAGE;
  }
  for (const std::string &l : lines)
    if (first_word(l) != name) kept.push_back(l);
  if (kept.size() == lines.size()) {
    fprintf(stderr, "registry-admin: no credential named %s\n", name);
    return ADM_EXIT_USAGE;
  }
  if (write_lines(path, kept) != 0) {
    fprintf(stderr, "registry-admin: cannot write %s\n", path);
    return ADM_EXIT_USAGE;
  }
  printf("revoked %s\n", name);
  return ADM_EXIT_OK;
}

}  // namespace

}  // namespace adm

using namespace adm;

extern "C" int adm_token(int argc, char **argv) {
  if (argc < 2) {
    token_usage(stderr);
    return ADM_EXIT_USAGE;
  }
  const char *sub = argv[1];
  const char *env = getenv("REGISTRY_TOKEN_CREDENTIALS");
  // An empty variable counts as unset; a later --file overrides either choice.
  const char *file = env != nullptr && env[0] != '\0' ? env : kDefaultFile;
  const char *name = nullptr;
  std::vector<std::string> scopes;
  int64_t expires = 30 * 86400;
  for (int i = 2; i < argc; i++) {
    const char *a = argv[i];
    // v is null for the last argument, so a flag with no value falls through to the usage branch.
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (strcmp(a, "--file") == 0 && v != nullptr) {
      file = v;
      i++;
    } else if (strcmp(a, "--name") == 0 && v != nullptr) {
      name = v;
      i++;
    } else if (strcmp(a, "--scope") == 0 && v != nullptr) {
      // The limit is checked before the push, so at most kMaxScopes scopes are kept.
      if (!valid_scope(v) || scopes.size() == kMaxScopes) {
        fprintf(stderr, "registry-admin: bad or too many scopes: %s\n", v);
        return ADM_EXIT_USAGE;
      }
      scopes.push_back(v);
      i++;
    } else if (strcmp(a, "--expires") == 0 && v != nullptr) {
      // Both a parse failure and a duration of zero or less are rejected.
      if (parse_duration(v, &expires) != 0 || expires <= 0) {
        fprintf(stderr, "registry-admin: bad duration: %s\n", v);
        return ADM_EXIT_USAGE;
      }
      i++;
    } else if (a[0] != '-' && name == nullptr && strcmp(sub, "revoke") == 0) {
      name = a;
    } else {
      token_usage(stderr);
      return ADM_EXIT_USAGE;
    }
  }
  // list runs before name validation, so it ignores --name and --scope.
  if (strcmp(sub, "list") == 0) return list(file);
  if (name == nullptr || !valid_name(name)) {
    fprintf(stderr, "registry-admin: a name of 1 to 64 letters, digits, '.', '_', '-' is needed\n");
    return ADM_EXIT_USAGE;
  }
  if (strcmp(sub, "revoke") == 0) return revoke(file, name);
  if (strcmp(sub, "create") == 0) {
    if (scopes.empty()) {
      fprintf(stderr, "registry-admin: at least one --scope is needed\n");
      return ADM_EXIT_USAGE;
    }
    return create(file, name, scopes, expires);
  }
  token_usage(stderr);
  return ADM_EXIT_USAGE;
}
