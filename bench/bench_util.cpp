/*
 * Shared helpers for the benchmarks: clocks, size parsing and naming, temporary directories,
 * generated data files, SHA-256 digests, running one CGI request as a child process, reading its
 * response head, measuring the write-flush-hash floor, argument parsing, and starting a web server
 * on a loopback port. A benchmark typically writes a data file, hashes it once, then compares each
 * child's reported digest and timing against measure_floor. Checks that fail go through fail,
 * which only counts them in a file-level counter, so a run keeps going and exit_status turns the
 * count into the exit code at the end.
 */
#include "bench_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace bench {

// Monotonic clock, so only differences are meaningful and system clock changes do not skew a
// timing.
double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// CPU time of this whole process. It is used for the floor, whose work runs here; children's CPU
// time comes from wait4 instead.
double cpu_now() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// Returns -1 on any rejection. For example, "64M" gives 64 << 20 = 67108864; "1GiB" and "1GB" are
// accepted, while "1Gx", "-1" and "" are rejected.
int64_t parse_size(const std::string &text) {
  if (text.empty()) return -1;
  char *end = nullptr;
  errno = 0;
  long long v = strtoll(text.c_str(), &end, 10);
  if (errno || end == text.c_str() || v < 0) return -1;
  int shift = 0;
  if (*end) {
    switch (*end) {
      case 'k': case 'K': shift = 10; break;
      case 'm': case 'M': shift = 20; break;
      case 'g': case 'G': shift = 30; break;
      default: return -1;
    }
    if (end[1] && strcmp(end + 1, "iB") != 0 && strcmp(end + 1, "B") != 0) return -1;
  }
  // The limit is shifted rather than the value, so the check itself cannot overflow; with G the
  // largest accepted number is INT64_MAX >> 30.
  if (v > (INT64_MAX >> shift)) return -1;
  return (int64_t)v << shift;
}

std::vector<int64_t> parse_size_list(const std::string &text) {
  std::vector<int64_t> out;
  size_t pos = 0;
  // The loop runs while pos <= size so that a trailing comma produces an empty piece, which
  // parse_size rejects. Any zero or bad item empties the whole result; "1M,64M" yields two values.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    const int64_t v = parse_size(text.substr(pos, comma - pos));
    if (v <= 0) return {};
    out.push_back(v);
    pos = comma + 1;
  }
  return out;
}

// Picks the largest unit that divides the size exactly: 1572864 gives "1536 KiB", 3 MiB + 12345
// gives plain bytes, and 0 gives "0 B".
std::string size_name(int64_t bytes) {
  static const struct {
    int shift;
    const char *unit;
  } units[] = {{30, "GiB"}, {20, "MiB"}, {10, "KiB"}};
  for (const auto &u : units) {
    if (bytes >= (int64_t)1 << u.shift && bytes % ((int64_t)1 << u.shift) == 0)
      return std::to_string(bytes >> u.shift) + " " + u.unit;
  }
  return std::to_string(bytes) + " B";
}

// MB here means 10^6 bytes; a zero or negative time yields 0 instead of a division by zero.
double mb_per_s(double bytes, double seconds) { return seconds > 0 ? bytes / seconds / 1e6 : 0; }

// mkdtemp rewrites its template in place, so the template is copied into a NUL-terminated buffer.
// The parent falls back to TMPDIR, then /tmp, and the constructor throws if creation fails; the
// destructor removes the whole tree.
TempDir::TempDir(const std::string &parent) {
  std::string base = parent;
  if (base.empty()) {
    const char *t = getenv("TMPDIR");
    base = t && *t ? t : "/tmp";
  }
  std::string tmpl = base + "/registry-bench-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("cannot create a directory under " + base);
  path_ = buf.data();
}

TempDir::~TempDir() { remove_tree(path_); }

bool install_program(const std::string &from, const std::string &to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!in || !out) return false;
  out << in.rdbuf();
  out.close();
  // Fails if either file cannot be opened, if the copy does not flush cleanly, or if the mode
  // cannot be set to executable.
  return out.good() && chmod(to.c_str(), 0755) == 0;
}

// lstat makes a symlink get unlinked rather than followed. Children are removed depth-first before
// rmdir, a missing path is a no-op, and errors are ignored.
void remove_tree(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR *d = opendir(path.c_str())) {
      while (dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        remove_tree(path + "/" + e->d_name);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

void fill_random(void *buf, size_t len, uint64_t seed) {
  // splitmix64: fast, and every block differs from every other.
  uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
  // Each 8-byte word comes from an advancing counter mixed into z; for a final short piece, only
  // the first n bytes of z are copied.
  uint8_t *p = static_cast<uint8_t *>(buf);
  while (len > 0) {
    uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    size_t n = len < 8 ? len : 8;
    memcpy(p, &z, n);
    p += n;
    len -= n;
  }
}

// Reports failure through fail, so it is counted rather than returned, and the file is still
// closed after a short write.
void write_file(const char *prog, const std::string &path, const std::string &content) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr || fwrite(content.data(), 1, content.size(), f) != content.size())
    fail(prog, "cannot write " + path);
  if (f != nullptr) fclose(f);
}

void make_dirs(const std::string &path) {
  // Starts at 1 so a leading "/" never yields mkdir(""). "a/b/c" creates "a", "a/b" and "a/b/c";
  // errors such as an existing directory are ignored.
  for (size_t i = 1; i <= path.size(); i++)
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
}

bool write_random_file(const std::string &path, int64_t size, uint64_t seed) {
  const size_t piece = 1 << 20;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[piece]);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  // Each 1 MiB piece is seeded from seed and the piece index, so the bytes depend only on the seed
  // and the position. For example, 3 MiB + 12345 bytes gives four pieces, the last holding 12345
  // bytes. Writing stops at the first short write.
  for (int64_t off = 0, i = 0; ok && off < size; off += (int64_t)piece, i++) {
    size_t n = size - off < (int64_t)piece ? (size_t)(size - off) : piece;
    fill_random(buf.get(), n, seed * 1000003 + (uint64_t)i);
    ok = write(fd, buf.get(), n) == (ssize_t)n;
  }
  return close(fd) == 0 && ok;
}

// Lowercase hex, high nibble first, after the "sha256:" prefix: 71 characters in all.
std::string hex_digest(const uint8_t md[32]) {
  static const char hex[] = "0123456789abcdef";
  std::string s = "sha256:";
  for (int i = 0; i < 32; i++) {
    s += hex[md[i] >> 4];
    s += hex[md[i] & 15];
  }
  return s;
}

std::string openssl_file_digest(const std::string &path, size_t read_size) {
  FILE *f = fopen(path.c_str(), "rb");
  // Returns an empty string if the file cannot be opened or a read fails, so callers comparing it
  // against a real digest see a mismatch.
  if (!f) return "";
  std::unique_ptr<uint8_t[]> buf(new uint8_t[read_size]);
  EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  size_t n;
  while ((n = fread(buf.get(), 1, read_size, f)) > 0) EVP_DigestUpdate(ctx, buf.get(), n);
  bool failed = ferror(f) != 0;
  fclose(f);
  uint8_t out[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  return failed ? "" : hex_digest(out);
}

std::string machine_description() {
  std::string model = "unknown CPU";
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("model name", 0) == 0) {
      size_t colon = line.find(':');
      // colon + 2 skips the ": " separator; only the first "model name" line is used.
      if (colon != std::string::npos) model = line.substr(colon + 2);
      break;
    }
  }
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  return model + ", " + std::to_string(cpus) + (cpus == 1 ? " CPU" : " CPUs");
}

ChildRun run_cgi(const std::string &program, const std::map<std::string, std::string> &env,
                 const std::string &stdin_path, int64_t stdin_offset) {
  int out_p[2];
  if (pipe(out_p) != 0) throw std::runtime_error("pipe failed");
  // The child's stdin is the file positioned at the offset, or /dev/null when no path is given.
  // The child reads only what CONTENT_LENGTH in env tells it to. Pipe, open, seek and fork
  // failures throw.
  int in_fd = open(stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY);
  if (in_fd < 0) throw std::runtime_error("cannot open " + stdin_path);
  if (stdin_offset > 0 && lseek(in_fd, stdin_offset, SEEK_SET) != stdin_offset)
    throw std::runtime_error("cannot seek in " + stdin_path);

  // The environment comes only from the map, with nothing inherited. The strings are built before
  // the fork, so the child only redirects descriptors and execs.
  std::vector<std::string> env_strings;
  for (const auto &[k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char *> envp;
  for (auto &s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string prog = program;
  char *argv[] = {prog.data(), nullptr};

  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_fd, 0);
    dup2(out_p[1], 1);
    int null_fd = open("/dev/null", O_WRONLY);
    // The child's stderr is discarded, so only stdout, the CGI response, reaches the pipe.
    if (null_fd >= 0) dup2(null_fd, 2);
    close(out_p[0]);
    execve(argv[0], argv, envp.data());
    // A failed exec exits with 127, which shows up in the result's status.
    _exit(127);
  }
  close(in_fd);
  // The parent must close its copy of the write end; otherwise read would never see end of file.
  close(out_p[1]);
  ChildRun r;
  char buf[4096];
  // The whole output is drained before waiting, so a child that fills the pipe cannot block
  // forever.
  for (ssize_t n; (n = read(out_p[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    r.out.append(buf, (size_t)n);
  }
  close(out_p[0]);
  int status = 0;
  rusage ru{};
  // wait4 is retried on EINTR and yields this child's own resource usage. The status is -1 if the
  // child did not exit normally.
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.max_rss_kib = ru.ru_maxrss;
  r.cpu_seconds = (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec * 1e-6 +
                  (double)ru.ru_stime.tv_sec + (double)ru.ru_stime.tv_usec * 1e-6;
  return r;
}

// Scans lines only up to the first blank line, the end of the head, and tolerates CRLF. The name
// match is case-insensitive and needs a colon right after it. For example, "Docker-Upload-UUID:
// abc" gives "abc"; an absent name gives "".
std::string header_value(const std::string &head, const std::string &name) {
  size_t pos = 0;
  while (pos < head.size()) {
    size_t eol = head.find('\n', pos);
    if (eol == std::string::npos) eol = head.size();
    std::string line = head.substr(pos, eol - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
      size_t v = name.size() + 1;
      while (v < line.size() && line[v] == ' ') v++;
      return line.substr(v);
    }
    pos = eol + 1;
  }
  return "";
}

// A CGI head such as "Status: 202 Accepted" gives 202; a head starting "HTTP/1.1 201 Created"
// gives 201; otherwise the result is 0.
int status_code(const std::string &head) {
  std::string s = header_value(head, "Status");
  if (!s.empty()) return atoi(s.c_str());
  if (head.rfind("HTTP/", 0) == 0) {
    size_t sp = head.find(' ');
    if (sp != std::string::npos) return atoi(head.c_str() + sp + 1);
  }
  return 0;
}

Floor measure_floor(const std::vector<std::string> &parts, const std::string &copy,
                    const std::string &digest, std::string *problem, bool sync) {
  // Copies the parts in order into one file, optionally flushes it with fdatasync, then hashes the
  // copy. The timing covers all three steps but not the comparison. On a write failure the times
  // stay zero and problem is set; the copy is always removed.
  problem->clear();
  Floor f;
  const double start = now(), cpu_start = cpu_now();
  int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) {
    *problem = "cannot write " + copy;
    return f;
  }
  std::unique_ptr<uint8_t[]> buf(new uint8_t[1 << 20]);
  bool ok = true;
  for (const std::string &part : parts) {
    int in = open(part.c_str(), O_RDONLY);
    ok = in >= 0;
    // A read returning 0 ends a part, while a negative read or a short write fails it; a part that
    // failed to open leaves ok false and skips its loop.
    for (ssize_t n; ok && (n = read(in, buf.get(), 1 << 20)) != 0;)
      ok = n > 0 && write(out, buf.get(), (size_t)n) == n;
    if (in >= 0) close(in);
    if (!ok) break;
  }
  if (ok && sync) ok = fdatasync(out) == 0;
  if (close(out) != 0 || !ok) {
    *problem = "cannot write " + copy;
    remove_tree(copy);
    return f;
  }
  const std::string got = openssl_file_digest(copy, 1 << 20);
  f.seconds = now() - start;
  f.cpu_seconds = cpu_now() - cpu_start;
  if (got != digest) *problem = "the floor's copy hashes to " + got;
  remove_tree(copy);
  return f;
}

std::string Args::text() {
  // Consumes the next argument as this option's value; a missing value prints the usage and exits.
  if (i_ + 1 >= argc_) unknown();
  return argv_[++i_];
}

int64_t Args::size(int64_t min) {
  const int64_t v = parse_size(text());
  // parse_size's -1 falls below any min of 0 or more, so malformed sizes are rejected here.
  if (v < min) unknown();
  return v;
}

double Args::seconds() {
  // atof gives 0 for non-numeric text, which is rejected.
  const double v = atof(text().c_str());
  if (v <= 0) unknown();
  return v;
}

int Args::count(int min) {
  // atoi gives 0 for non-numeric text, so "abc" is rejected whenever min is 1 or more.
  const int v = atoi(text().c_str());
  if (v < min) unknown();
  return v;
}

void Args::unknown() const {
  usage_();
  // Exits with 2 even if the usage callback returns.
  exit(2);
}

namespace {
// Counts failed checks across the whole process; fail increments it and exit_status reads it.
int s_failures;
}  // namespace

void fail(const char *prog, const std::string &what) {
  fprintf(stderr, "%s: %s\n", prog, what.c_str());
  s_failures++;
}

int exit_status(const char *prog) {
  if (s_failures == 0) return 0;
  fprintf(stderr, "%s: %d failed checks\n", prog, s_failures);
  return 1;
}

namespace {

// A TCP port on the loopback interface that was free a moment ago, or -1.
int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  // Binding port 0 on loopback lets the kernel choose a port, which getsockname then reports.
  if (bind(s, (sockaddr *)&a, sizeof a) == 0 && getsockname(s, (sockaddr *)&a, &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

// `s` with every `from` replaced by `to`.
std::string replace_all(std::string s, const std::string &from, const std::string &to) {
  // Advancing past the inserted text means a replacement that contains from is not scanned again;
  // for example, "@P@" with "@P@" replaced by "x@P@" yields "x@P@".
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

bool write_lighttpd_config(const char *prog, const std::string &conf_in, const std::string &conf,
                           const std::string &run_dir, const std::string &root,
                           const std::string &routes, const std::string &extra, int port) {
  std::ifstream in(conf_in);
  if (!in) {
    fail(prog, "cannot read " + conf_in);
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  const std::string anchor = "url.rewrite-once = (";
  size_t at = text.find(anchor);
  if (at == std::string::npos) {
    fail(prog, "no url.rewrite-once rule list in " + conf_in);
    return false;
  }
  // Routes go right after the opening parenthesis, ahead of the existing rewrite rules, and extra
  // is appended at the end. Both are inserted before the placeholder replacement, so they may use
  // the placeholders too.
  text.insert(at + anchor.size(), routes);
  text += extra;
  text = replace_all(text, "@PORT@", std::to_string(port));
  text = replace_all(text, "@LISTEN@", "127.0.0.1");
  text = replace_all(text, "@RUN_DIR@", run_dir);
  text = replace_all(text, "@STORAGE_ROOT@", root);
  text = replace_all(text, "@FSYNC@", "1");
  text = replace_all(text, "@STORAGE_ERROR_LOG@", "1");
  text = replace_all(text, "@RULES_FILE@", "");
  std::ofstream out(conf);
  out << text;
  return (bool)out;
}

}  // namespace

int connect_to(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, (sockaddr *)&a, sizeof a) != 0) {
    close(s);
    return -1;
  }
  // A 60-second receive timeout makes reads from a stalled server fail instead of hanging.
  timeval tv{60, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

void Server::stop() {
  // Sends SIGTERM and reaps the process; setting pid to -1 makes later calls do nothing.
  if (pid > 0) {
    kill(pid, SIGTERM);
    int st;
    waitpid(pid, &st, 0);
    pid = -1;
  }
}

bool start_lighttpd(const char *prog, const std::string &lighttpd, const std::string &conf_in,
                    const std::string &run_dir, const std::string &root,
                    const std::string &routes, const std::string &extra, Server *srv) {
  srv->port = free_port();
  const std::string conf = run_dir + "/lighttpd.conf";
  if (srv->port < 0) {
    fail(prog, "no free port for lighttpd");
    return false;
  }
  if (!write_lighttpd_config(prog, conf_in, conf, run_dir, root, routes, extra, srv->port))
    return false;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    int log_fd = open((run_dir + "/lighttpd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(log_fd >= 0 ? log_fd : null_fd, 2);
    // "-D" keeps the server in the foreground, so the forked pid is the server itself and stop can
    // signal and reap it. Its stderr goes to lighttpd.log in run_dir.
    execl(lighttpd.c_str(), lighttpd.c_str(), "-D", "-f", conf.c_str(), (char *)nullptr);
    _exit(127);
  }
  srv->pid = pid;
  // Polls up to 200 times, 50 ms apart (about 10 s), for a connection, and stops early if the
  // child has exited. On a timeout the pid stays set, so stop can still end the server.
  for (int i = 0; i < 200; i++) {
    int s = connect_to(srv->port);
    if (s >= 0) {
      close(s);
      return true;
    }
    int st;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      srv->pid = -1;
      break;
    }
    usleep(50000);
  }
  fail(prog, "lighttpd did not come up");
  return false;
}

}  // namespace bench
