// Shared helpers of the fuzz targets: a failed invariant aborts with a
// message (libFuzzer then keeps the input as a crash), the fuzz input as a
// C string, a scratch store, and a path normaliser that tells whether a
// path the store builds stays below its root.
#ifndef FUZZ_CHECK_H
#define FUZZ_CHECK_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#define FUZZ_CHECK(cond)                                                          \
  do {                                                                            \
    if (!(cond)) {                                                                \
      fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
      abort();                                                                    \
    }                                                                             \
  } while (0)

namespace fuzz {

// The input up to its first NUL: what an environment variable or a C string
// argument can carry.
inline std::string c_text(const uint8_t *data, size_t size) {
  std::string s(reinterpret_cast<const char *>(data), size);
  size_t nul = s.find('\0');
  if (nul != std::string::npos) s.resize(nul);
  return s;
}

// Splits `s` at every `sep`.
inline std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// The components of `path` as the operating system resolves them, with
// backslashes read as separators (the platform layer turns them into
// slashes), "." dropped and ".." taking one component back. False when a
// ".." would climb above the start of the path.
inline bool resolve(const std::string &path, std::vector<std::string> *out) {
  std::string p = path;
  for (char &c : p)
    if (c == '\\') c = '/';
  out->clear();
  for (const std::string &part : split(p, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (out->empty()) return false;
      out->pop_back();
      continue;
    }
    out->push_back(part);
  }
  return true;
}

// True when `path` resolves to `root` itself followed by at least
// `min_extra` more components, none of them climbing out of `root`.
inline bool inside(const std::string &root, const std::string &path, size_t min_extra) {
  if (path.compare(0, root.size(), root) != 0) return false;
  std::vector<std::string> rest;
  if (!resolve(path.substr(root.size()), &rest)) return false;
  return rest.size() >= min_extra;
}

// A fresh directory below TMPDIR (or /tmp) for one fuzzing process; one
// a process.
inline std::string scratch_dir(const char *what) {
  const char *tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/fuzz_" +
                      what + "_XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    perror("mkdtemp");
    abort();
  }
  static std::string made;
  made = buf.data();
  // Removed again when the fuzzing process ends normally.
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(made, ec);
  });
  return made;
}

}  // namespace fuzz

#endif
