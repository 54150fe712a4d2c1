// The endpoint programs end to end: one fuzzed request is handled in this
// process by the chosen program's own main, against a scratch store, and
// after each request the store is checked.
//
// Input, as a client would write it:
//   <program>\n                  v2_upload, v2_blobs, v2_manifests, ... (an
//                                unknown name picks one by its first byte)
//   <METHOD> <target>\n          target = PATH_INFO[?QUERY_STRING]
//   NAME=VALUE\n ...             CONTENT_TYPE, HTTP_CONTENT_RANGE, HTTP_RANGE,
//                                CONTENT_LENGTH, REDIRECT_STATUS (others are
//                                ignored); CONTENT_LENGTH defaults to the
//                                body's length
//   \n
//   <body>                       standard input
//
// An input may hold several requests, each after a line "===" (at most
// eight): a push can start a session and send its chunks in one input. In
// a request's target, "@ID@" stands for the upload id of the last reply in
// this input that named one (Docker-Upload-UUID).
//
// The programs end their replies with exit(); this target is linked with
// exit wrapped (tests/fuzz/CMakeLists.txt): during a request the wrapper
// jumps back here, at any other time it is the C library's exit. Standard
// input and output are memory files put on descriptors 0 and 1.
//
// Checked after each request:
//   - the reply starts with a Status line and has a complete head, and is
//     not a 500 (bad input gets a client error);
//   - the scratch parent holds the store's root and nothing else, and the
//     store holds only directories and regular files (no links);
//   - every blob file and every manifest body named by a digest hashes to
//     its name (files new or changed since the last check are re-hashed).
// Store files a request leaves open are reported (a CGI process would
// close them at its end, so they are no fault of the reply).
// The store is emptied when it grows past a bound, and is never flushed
// to disk (the durability switch is off): this is about logic, not crashes.
#include <dirent.h>
#include <fcntl.h>
#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "fuzz_check.h"
#include "reg_storage.h"
#include "sha256.h"
#include "sha512.h"

// The endpoint programs' mains, renamed by the build.
int fuzz_main_v2_upload();
int fuzz_main_v2_blobs();
int fuzz_main_v2_manifests();
int fuzz_main_v2_tags();
int fuzz_main_v2_catalog();
int fuzz_main_v2_referrers();
int fuzz_main_v2_base();
int fuzz_main_v2_stats();
int fuzz_main_metrics();
int fuzz_main_v2_error();

namespace {

struct program {
  const char *name;
  int (*main)();
};

const program kPrograms[] = {
    {"v2_upload", fuzz_main_v2_upload},       {"v2_blobs", fuzz_main_v2_blobs},
    {"v2_manifests", fuzz_main_v2_manifests}, {"v2_tags", fuzz_main_v2_tags},
    {"v2_catalog", fuzz_main_v2_catalog},     {"v2_referrers", fuzz_main_v2_referrers},
    {"v2_base", fuzz_main_v2_base},           {"v2_stats", fuzz_main_v2_stats},
    {"metrics", fuzz_main_metrics},           {"v2_error", fuzz_main_v2_error},
};
constexpr size_t kProgramCount = sizeof kPrograms / sizeof kPrograms[0];

// The request variables a client controls. The C library keeps every value
// setenv replaces, so millions of runs would fill the memory: each variable
// has one fixed buffer given to putenv, rewritten in place.
const char *const kVars[] = {"REQUEST_METHOD",     "PATH_INFO",    "REQUEST_URI",
                             "QUERY_STRING",       "CONTENT_TYPE", "HTTP_CONTENT_RANGE",
                             "HTTP_RANGE",         "CONTENT_LENGTH", "REDIRECT_STATUS"};
constexpr size_t kVarCount = sizeof kVars / sizeof kVars[0];
constexpr size_t kVarSize = 8192;
char s_env[kVarCount][kVarSize];

void set_var(size_t i, const std::string &value) {
  snprintf(s_env[i], kVarSize, "%s=%s", kVars[i], value.c_str());
  putenv(s_env[i]);
}

void unset_var(size_t i) { unsetenv(kVars[i]); }

// Where a program's exit() lands.
jmp_buf s_exit_to;
bool s_in_request = false;

std::string s_parent;  // the scratch parent: holds s_root only
std::string s_root;

// What was last hashed of each digest-named file: a file with the same
// identity, size and change time is not hashed again.
struct seen {
  uint64_t ino, size;
  int64_t mtime_ns, ctime_ns;
};
std::unordered_map<std::string, seen> s_hashed;

int s_open_fds;  // the most store files seen open after an input
bool s_trace = false;

constexpr char kSeparator[] = "\n===\n";
constexpr int kMaxRequests = 8;
constexpr char kUploadHeader[] = "Docker-Upload-UUID: ";

constexpr size_t kMaxEntries = 400;
constexpr size_t kMaxSessions = 40;
constexpr uint64_t kMaxBytes = 16u << 20;  // in the files named by a digest

// Calls fn(name, type) for each entry of the open directory `dfd` but "."
// and "..". The check runs after every input: opendir's buffer, allocated
// per directory under the sanitizer, cost more than the requests did, so
// the entries are read into one fixed buffer a directory level.
template <typename Fn>
void each_entry(int dfd, Fn fn) {
  alignas(8) char buf[4096];
  for (;;) {
    const ssize_t n = getdents64(dfd, buf, sizeof buf);
    FUZZ_CHECK(n >= 0);
    if (n == 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto *e = reinterpret_cast<const dirent64 *>(buf + at);
      at += e->d_reclen;
      const char *name = e->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      fn(name, e->d_type);
    }
  }
}

// The descriptors open on files of the scratch store (listed when `show`).
int store_fds(bool show) {
  int n = 0;
  const int d = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  FUZZ_CHECK(d >= 0);
  each_entry(d, [&](const char *name, unsigned char) {
    char target[512];
    const ssize_t len = readlinkat(d, name, target, sizeof target - 1);
    if (len <= 0 || static_cast<size_t>(len) < s_parent.size() ||
        strncmp(target, s_parent.c_str(), s_parent.size()) != 0)
      return;
    n++;
    if (show) fprintf(stderr, "  %s: %.*s\n", name, static_cast<int>(len), target);
  });
  close(d);
  return n;
}

bool is_hex(const char *s, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  return true;
}

std::string hex_of(const uint8_t *b, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; i++) {
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

// The file's digest in hex by the algorithm its name's length implies.
std::string hash_file(const std::string &path, size_t hex_len) {
  if (hex_len == 64) {
    uint8_t d[32];
    FUZZ_CHECK(sha256_file(path.c_str(), d) == 0);
    return hex_of(d, sizeof d);
  }
  uint8_t d[64];
  FUZZ_CHECK(sha512_file(path.c_str(), d) == 0);
  return hex_of(d, sizeof d);
}

// A file whose name claims a digest: its bytes must hash to that name.
void check_named(const std::string &path, const std::string &hex, const struct stat &st) {
  seen now{static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
           static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
           static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
  auto it = s_hashed.find(path);
  if (it != s_hashed.end() && it->second.ino == now.ino && it->second.size == now.size &&
      it->second.mtime_ns == now.mtime_ns && it->second.ctime_ns == now.ctime_ns)
    return;
  const std::string got = hash_file(path, hex.size());
  if (s_trace) fprintf(stderr, "  hashed %s\n", path.c_str() + s_root.size());
  if (got != hex) fprintf(stderr, "%s hashes to %s\n", path.c_str(), got.c_str());
  FUZZ_CHECK(got == hex);
  s_hashed[path] = now;
}

void reset_store() {
  std::error_code ec;
  std::filesystem::remove_all(s_root, ec);
  FUZZ_CHECK(!ec);
  s_hashed.clear();
  FUZZ_CHECK(reg_storage_init(s_root.c_str()) == 0);
  reg_storage_set_durable(0);
}

// What a walk of the store counted.
struct tally {
  size_t entries = 0, sessions = 0;
  uint64_t bytes = 0;
};

// The path of the directory being walked, relative to the root ("" for the
// root itself); entries are appended in place and cut off again.
char s_rel[8192];

bool rel_is(size_t len, const char *want) {
  return len == strlen(want) && memcmp(s_rel, want, len) == 0;
}

// Checks the entries below the directory `dfd`, whose path relative to the
// root is s_rel[0, len).
void walk(int dfd, size_t len, tally *t) {
  const bool in_uploads = rel_is(len, "uploads");
  const bool in_blobs = len >= 5 && memcmp(s_rel, "blobs", 5) == 0 &&
                        (len == 5 || s_rel[5] == '/');
  const bool in_manifests = len > 13 && memcmp(s_rel, "repositories/", 13) == 0 &&
                            memcmp(s_rel + len - 11, "/_manifests", 11) == 0;
  each_entry(dfd, [&](const char *name, unsigned char type) {
    const size_t n = strlen(name);
    t->entries++;
    if (in_uploads) t->sessions++;
    FUZZ_CHECK(len + 1 + n < sizeof s_rel);
    const size_t child = len == 0 ? n : len + 1 + n;
    if (len != 0) s_rel[len] = '/';
    memcpy(s_rel + (len == 0 ? 0 : len + 1), name, n + 1);
    // The entry's type from the directory itself (tmpfs and the usual file
    // systems give it): only files named by a digest are stat'ed.
    if (type == DT_UNKNOWN) {
      struct stat st;
      FUZZ_CHECK(fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0);
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      const int sub = openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      FUZZ_CHECK(sub >= 0);
      walk(sub, child, t);
      close(sub);
    } else {
      if (type != DT_REG) fprintf(stderr, "not a file or directory: %s\n", s_rel);
      FUZZ_CHECK(type == DT_REG);
      if ((n == 64 || n == 128) && is_hex(name, n)) {
        struct stat st;
        FUZZ_CHECK(fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0);
        FUZZ_CHECK(S_ISREG(st.st_mode));
        t->bytes += static_cast<uint64_t>(st.st_size);
        const std::string hex(name, n);
        if (in_blobs) {
          // blobs/<algorithm>/<first two>/<hex>
          const std::string want = std::string("blobs/") + (n == 64 ? "sha256/" : "sha512/") +
                                   hex.substr(0, 2) + "/" + hex;
          if (want != s_rel) fprintf(stderr, "blob file in the wrong place: %s\n", s_rel);
          FUZZ_CHECK(want == s_rel);
          check_named(s_root + "/" + s_rel, hex, st);
        } else if (in_manifests) {
          // A manifest body, named by its digest's hex.
          check_named(s_root + "/" + s_rel, hex, st);
        }
      }
    }
    s_rel[len] = '\0';
  });
}

// Walks the store, checks every invariant, and empties it when it has
// grown past the bound.
void check_store() {
  // Nothing beside the root in the scratch parent.
  {
    const int d = open(s_parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FUZZ_CHECK(d >= 0);
    each_entry(d, [&](const char *name, unsigned char) {
      if (strcmp(name, "root") != 0)
        fprintf(stderr, "outside the root: %s/%s\n", s_parent.c_str(), name);
      FUZZ_CHECK(strcmp(name, "root") == 0);
    });
    close(d);
  }
  tally t;
  const int root = open(s_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  FUZZ_CHECK(root >= 0);
  s_rel[0] = '\0';
  walk(root, 0, &t);
  close(root);
  if (t.entries > kMaxEntries || t.bytes > kMaxBytes) {
    reset_store();
  } else if (t.sessions > kMaxSessions) {
    // Most fuzzed pushes start a session and leave it: drop them alone, so
    // that the stored images stay for later requests (a listing of the
    // sessions would otherwise cost more than the request).
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(s_root + "/uploads", ec))
      std::filesystem::remove_all(e.path(), ec);
  }
}

// Puts `bytes` on the memory file at descriptor `fd`, read from the start.
void fill(int fd, const std::string &bytes) {
  FUZZ_CHECK(ftruncate(fd, 0) == 0);
  FUZZ_CHECK(pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
  FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0);
}

// The reply written to descriptor 1.
std::string reply_text() {
  struct stat st;
  FUZZ_CHECK(fstat(1, &st) == 0);
  std::string out(static_cast<size_t>(st.st_size), '\0');
  if (!out.empty())
    FUZZ_CHECK(pread(1, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size()));
  return out;
}

void check_reply(const program &prog, const std::string &reply) {
  const bool status_line = reply.compare(0, 8, "Status: ") == 0 && reply.size() >= 11 &&
                           reply[8] >= '1' && reply[8] <= '5' && reply[9] >= '0' &&
                           reply[9] <= '9' && reply[10] >= '0' && reply[10] <= '9';
  if (!status_line || reply.find("\r\n\r\n") == std::string::npos)
    fprintf(stderr, "bad reply head: %.200s\n", reply.c_str());
  FUZZ_CHECK(status_line);
  FUZZ_CHECK(reply.find("\r\n\r\n") != std::string::npos);
  // Nothing fails in a scratch store on a memory file system, so a 500 can
  // only be a request's fault mistaken for the store's: bad input must get
  // a client error. The web server's error handler is the exception: it
  // repeats the status it is given, 500 when it is given none.
  if (strcmp(prog.name, "v2_error") != 0) {
    if (reply.compare(8, 3, "500") == 0) fprintf(stderr, "500 reply: %.400s\n", reply.c_str());
    FUZZ_CHECK(reply.compare(8, 3, "500") != 0);
  }
}

struct request {
  const program *prog = nullptr;
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Splits an input into the request; never fails (missing parts stay empty).
request parse(const std::string &in) {
  request r;
  size_t pos = 0;
  auto line = [&](std::string *out) {
    size_t nl = in.find('\n', pos);
    if (nl == std::string::npos) {
      *out = in.substr(pos);
      pos = in.size();
      return false;
    }
    *out = in.substr(pos, nl - pos);
    pos = nl + 1;
    return true;
  };
  std::string name;
  bool more = line(&name);
  for (const program &p : kPrograms)
    if (name == p.name) r.prog = &p;
  if (r.prog == nullptr)
    r.prog = &kPrograms[name.empty() ? 0 : static_cast<unsigned char>(name[0]) % kProgramCount];
  std::string req;
  if (more) more = line(&req);
  size_t sp = req.find(' ');
  r.method = req.substr(0, sp);
  if (sp != std::string::npos) r.target = req.substr(sp + 1);
  while (more) {
    std::string h;
    more = line(&h);
    if (h.empty()) break;
    size_t eq = h.find('=');
    if (eq == std::string::npos) continue;
    r.headers.emplace_back(h.substr(0, eq), h.substr(eq + 1));
  }
  if (more || pos < in.size()) r.body = in.substr(pos);
  return r;
}

// The text up to its first NUL: what an environment variable can carry.
std::string env_text(const std::string &s) { return s.substr(0, s.find('\0')); }

void set_request(const request &r) {
  for (size_t i = 0; i < kVarCount; i++) unset_var(i);
  if (!r.method.empty()) set_var(0, env_text(r.method));
  const std::string target = env_text(r.target);
  const size_t q = target.find('?');
  if (!target.empty()) set_var(2, target);
  const std::string path = target.substr(0, q);
  if (!path.empty()) set_var(1, path);
  if (q != std::string::npos && q + 1 < target.size()) set_var(3, target.substr(q + 1));
  bool length_given = false;
  for (const auto &h : r.headers) {
    for (size_t i = 4; i < kVarCount; i++) {
      if (h.first != kVars[i]) continue;
      set_var(i, env_text(h.second));
      if (i == 7) length_given = true;
    }
  }
  if (!length_given && !r.body.empty()) set_var(7, std::to_string(r.body.size()));
}

// Runs one request through its program; the reply.
std::string run(const request &r) {
  set_request(r);
  fill(0, r.body);
  clearerr(stdin);
  FUZZ_CHECK(fseek(stdin, 0, SEEK_SET) == 0);
  fflush(stdout);
  FUZZ_CHECK(ftruncate(1, 0) == 0);
  FUZZ_CHECK(fseek(stdout, 0, SEEK_SET) == 0);
  clearerr(stdout);

  s_in_request = true;
  if (setjmp(s_exit_to) == 0) r.prog->main();
  s_in_request = false;
  fflush(stdout);

  const std::string reply = reply_text();
  // FUZZ_ENDPOINTS_TRACE=1: each request and its reply head, for checking
  // what a seed does.
  if (s_trace)
    fprintf(stderr, "%s %s %s\n  -> %s\n", r.prog->name, r.method.c_str(), r.target.c_str(),
            reply.substr(0, 400).c_str());
  check_reply(*r.prog, reply);
  return reply;
}

}  // namespace

// Every call of exit() in this program, libFuzzer's own among them, comes
// here. During a request: flush as exit would, and go back to the request
// loop.
extern "C" [[noreturn]] void __real_exit(int status);
extern "C" [[noreturn]] void __wrap_exit(int status) {
  if (!s_in_request) __real_exit(status);
  fflush(stdout);
  longjmp(s_exit_to, 1);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Memory-backed when the machine has /dev/shm: the store is written on
  // every request.
  if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
  s_parent = fuzz::scratch_dir("endpoints");
  s_root = s_parent + "/root";
  // The store's location and settings come from the environment, as under
  // the web server; its error log line would only fill the fuzzer's output.
  setenv("REGISTRY_STORAGE_ROOT", s_root.c_str(), 1);
  setenv("REGISTRY_FSYNC", "0", 1);
  setenv("REGISTRY_STORAGE_ERROR_LOG", "0", 1);
  unsetenv("POST_BODY_FILE");
  unsetenv("REGISTRY_USERS");
  unsetenv("REGISTRY_PERMISSIONS_FILE");
  unsetenv("REMOTE_USER");
  reset_store();

  const int in = memfd_create("fuzz_stdin", 0);
  const int out = memfd_create("fuzz_stdout", 0);
  FUZZ_CHECK(in >= 0 && out >= 0);
  FUZZ_CHECK(dup2(in, 0) == 0 && dup2(out, 1) == 1);
  // Unbuffered: a buffered stream would keep serving the previous body's
  // bytes after the seek back to the start.
  setvbuf(stdin, nullptr, _IONBF, 0);
  close(in);
  close(out);
  const char *trace = getenv("FUZZ_ENDPOINTS_TRACE");
  s_trace = trace != nullptr && strcmp(trace, "1") == 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string in(reinterpret_cast<const char *>(data), size);
  std::string upload_id = "00000000-0000-0000-0000-000000000000";
  std::string ran;  // the input's requests, for the report below
  size_t start = 0;
  for (int n = 0; n < kMaxRequests && start <= in.size(); n++) {
    size_t end = in.find(kSeparator, start);
    if (end == std::string::npos || n == kMaxRequests - 1) end = in.size();
    request r = parse(in.substr(start, end - start));
    start = end + sizeof kSeparator - 1;
    for (size_t at; (at = r.target.find("@ID@")) != std::string::npos;)
      r.target.replace(at, 4, upload_id);
    const std::string reply = run(r);
    ran += std::string(" | ") + r.prog->name + " " + r.method + " " + r.target;
    const size_t h = reply.find(kUploadHeader);
    if (h != std::string::npos) {
      const size_t v = h + sizeof kUploadHeader - 1;
      upload_id = reply.substr(v, reply.find('\r', v) - v);
    }
  }
  // A program that ends by exit() may leave a store file open for its
  // process's end to close; here those would pile up, so each growth is
  // reported with the input's requests. (Descriptors elsewhere, such as the
  // pipes of the sanitizer's symbolizer, are not the programs'.)
  const int fds = store_fds(false);
  if (fds > s_open_fds) {
    fprintf(stderr, "fuzz_endpoints: %d store files left open by%s\n", fds, ran.c_str());
    store_fds(true);
    s_open_fds = fds;
  }
  check_store();
  return 0;
}
