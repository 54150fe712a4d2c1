// bench_http: the upload endpoint behind a real web server (lighttpd).
//
//   bench_http [--total SIZE] [--chunk SIZE] [--seconds S] [--clients N] [--dir DIR]
//              [--rounds N] [--program PATH] [--lighttpd PATH] [--curl PATH] [--smoke]
//
// 1. A blob of TOTAL bytes (default 1 GiB) uploaded with curl: POST, PATCHes
//    of CHUNK bytes (default 64 MiB), PUT with the digest; seconds, MB/s and
//    the ratio to the floor (writing the bytes to a file in the same file
//    system and hashing it once with OpenSSL), measured in the same run.
// 2. Pushes of one blob of TOTAL bytes, each beside the floor with a flush
//    (write the bytes once, fdatasync, hash once with OpenSSL), ROUNDS times
//    (default 2) side by side: one PATCH with a Content-Length then the PUT,
//    one chunked PATCH then the PUT, PATCHes of CHUNK bytes then the PUT, and
//    a monolithic POST with `digest`; with the high-water marks of the
//    transient disk (lighttpd's spool directory and the upload area,
//    sampled every 10 ms) and what exceeds the stored blob at the peak.
// 3. Requests per second of a GET on an upload session (the endpoint answers
//    it without touching any file of the session) against a trivial CGI
//    program that prints only a status line, through the same server and the
//    same rewrite rules, N keep-alive clients (default 8) for S seconds per
//    round (default 3), two rounds each, alternated.
// With --load only: N clients (give --clients 64) each pushing blobs of 64
// bytes of its own by monolithic POSTs with their digest on one keep-alive
// connection, beside the same clients sending GETs to the trivial program,
// for S seconds per round, two rounds alternated: requests per second and
// the 50th and 99th percentiles of each request's time.
//
// The server's configuration is the project's scripts/lighttpd.conf.in with
// one extra route, /bench-trivial, to the trivial program; it runs from a
// temporary directory on a free port and is stopped at the end. Results are
// checked (statuses, digest, stored blob size); any failure exits 1.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "bench_util.h"

#ifndef REGISTRY_V2_UPLOAD
#define REGISTRY_V2_UPLOAD "v2_upload"
#endif
#ifndef REGISTRY_TRIVIAL_CGI
#define REGISTRY_TRIVIAL_CGI "bench_trivial_cgi"
#endif
#ifndef REGISTRY_LIGHTTPD_CONF_IN
#define REGISTRY_LIGHTTPD_CONF_IN "scripts/lighttpd.conf.in"
#endif

namespace {

struct Options {
  int64_t total = (int64_t)1 << 30;
  int64_t chunk = (int64_t)64 << 20;
  double seconds = 3;
  int clients = 8;
  int rounds = 2;
  std::string dir;
  std::string program = REGISTRY_V2_UPLOAD;
  std::string lighttpd;
  std::string curl;
  bool smoke = false;
  bool load = false;
};

[[noreturn]] void usage() {
  fprintf(stderr,
          "usage: bench_http [--total SIZE] [--chunk SIZE] [--seconds S] [--clients N] "
          "[--dir DIR] [--rounds N] [--program PATH] [--lighttpd PATH] [--curl PATH] [--load] "
          "[--smoke]\n"
          "  sizes take K, M, G suffixes (powers of 1024)\n");
  exit(2);
}

std::string find_program(const std::string &name, const std::vector<std::string> &extra) {
  std::vector<std::string> dirs;
  if (const char *path = getenv("PATH")) {
    std::stringstream ss(path);
    for (std::string d; std::getline(ss, d, ':');) dirs.push_back(d);
  }
  dirs.insert(dirs.end(), extra.begin(), extra.end());
  for (const std::string &d : dirs) {
    std::string p = d + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

Options parse_args(int argc, char **argv) {
  Options o;
  bench::Args args(argc, argv, usage);
  while (args.next()) {
    if (args.is("--smoke")) {
      o.smoke = true;
      o.total = (2 << 20) + 4321;
      o.chunk = 1 << 20;
      o.seconds = 0.3;
      o.clients = 2;
      o.rounds = 1;
    } else if (args.is("--total")) {
      o.total = args.size(0);
    } else if (args.is("--chunk")) {
      o.chunk = args.size(1);
    } else if (args.is("--seconds")) {
      o.seconds = args.seconds();
    } else if (args.is("--clients")) {
      o.clients = args.count(1);
    } else if (args.is("--rounds")) {
      o.rounds = args.count(1);
    } else if (args.is("--dir")) {
      o.dir = args.text();
    } else if (args.is("--program")) {
      o.program = args.text();
    } else if (args.is("--lighttpd")) {
      o.lighttpd = args.text();
    } else if (args.is("--curl")) {
      o.curl = args.text();
    } else if (args.is("--load")) {
      o.load = true;
    } else {
      args.unknown();
    }
  }
  // The server runs the program through a link in its cgi-bin directory.
  if (char *abs = realpath(o.program.c_str(), nullptr)) {
    o.program = abs;
    free(abs);
  }
  if (o.lighttpd.empty()) o.lighttpd = find_program("lighttpd", {"/usr/sbin", "/usr/local/sbin"});
  if (o.curl.empty()) o.curl = find_program("curl", {"/usr/bin"});
  return o;
}

void fail(const std::string &what) { bench::fail("bench_http", what); }

// Runs a command with the inherited environment; standard output captured,
// standard error passed through.
struct Command {
  int status = -1;
  std::string out;
};

Command run(const std::vector<std::string> &args) {
  int p[2];
  Command c;
  if (pipe(p) != 0) return c;
  std::vector<char *> argv;
  std::vector<std::string> copy = args;
  for (auto &a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    close(p[0]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(p[1]);
  char buf[4096];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    c.out.append(buf, (size_t)n);
  }
  close(p[0]);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) c.status = WEXITSTATUS(status);
  return c;
}

using bench::connect_to;

// lighttpd with the project's configuration and the trivial program's route
// at the head of the rewrite rules.
bool start_server(const Options &opt, const std::string &run_dir, const std::string &root,
                  bench::Server *srv) {
  return bench::start_lighttpd(
      "bench_http", opt.lighttpd, REGISTRY_LIGHTTPD_CONF_IN, run_dir, root, bench::kTrivialRoute,
      "", srv);
}

// --- the upload through curl ---

struct Upload {
  double seconds = 0;
  bool ok = false;
};

Upload upload(const Options &opt, int port, const std::vector<std::string> &chunks,
              const std::string &digest, const std::string &root) {
  Upload u;
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/v2/bench/app/blobs/uploads/";
  const double start = bench::now();
  Command post = run({opt.curl, "-s", "-i", "-X", "POST", "-H", "Content-Length: 0", base});
  std::string id = bench::header_value(post.out, "Docker-Upload-UUID");
  if (post.status != 0 || bench::status_code(post.out) != 202 || id.size() != 36) {
    fail("POST answered: " + post.out.substr(0, 300));
    return u;
  }
  for (const std::string &chunk : chunks) {
    Command patch = run({opt.curl, "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PATCH",
                         "-H", "Expect:", "-H", "Content-Type: application/octet-stream", "-T",
                         chunk, base + id});
    if (patch.status != 0 || patch.out != "202") {
      fail("PATCH of " + chunk + " answered " + patch.out);
      return u;
    }
  }
  Command put = run({opt.curl, "-s", "-i", "-X", "PUT", "-H", "Content-Length: 0",
                     base + id + "?digest=" + digest});
  u.seconds = bench::now() - start;
  if (put.status != 0 || bench::status_code(put.out) != 201 ||
      bench::header_value(put.out, "Docker-Content-Digest") != digest) {
    fail("PUT answered: " + put.out.substr(0, 300));
    return u;
  }
  const std::string hex = digest.substr(7);
  struct stat st;
  const std::string blob = root + "/blobs/sha256/" + hex.substr(0, 2) + "/" + hex;
  if (stat(blob.c_str(), &st) != 0 || st.st_size != opt.total) {
    fail("the stored blob " + blob + " is missing or has the wrong size");
    return u;
  }
  bench::remove_tree(blob);
  u.ok = true;
  return u;
}

// --- pushes of one body, and the transient disk they take ---

// Bytes allocated below `path` (files only), 0 for a missing directory.
int64_t allocated_below(const std::string &path) {
  int64_t total = 0;
  DIR *d = opendir(path.c_str());
  if (d == nullptr) return 0;
  while (dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    const std::string p = path + "/" + e->d_name;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      total += allocated_below(p);
    else
      total += (int64_t)st.st_blocks * 512;
  }
  closedir(d);
  return total;
}

// Bytes allocated to the files in `dir` and to files of that directory that
// the process `pid` or its children hold open after removing them (lighttpd
// unlinks a spool file as soon as it has opened it), each file counted once.
int64_t spool_allocated(const std::string &dir, pid_t pid) {
  std::set<ino_t> seen;
  int64_t total = 0;
  auto add = [&](const struct stat &st) {
    if (S_ISREG(st.st_mode) && seen.insert(st.st_ino).second) total += (int64_t)st.st_blocks * 512;
  };
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      struct stat st;
      if (lstat((dir + "/" + e->d_name).c_str(), &st) == 0) add(st);
    }
    closedir(d);
  }
  // The server, and the programs it runs (the spool file is a CGI
  // program's standard input).
  std::vector<std::string> holders = {std::to_string(pid)};
  {
    std::ifstream children("/proc/" + holders[0] + "/task/" + holders[0] + "/children");
    for (std::string child; children >> child;) holders.push_back(child);
  }
  for (const std::string &holder : holders) {
    const std::string fds = "/proc/" + holder + "/fd";
    if (DIR *d = opendir(fds.c_str())) {
      while (dirent *e = readdir(d)) {
        char target[4096];
        const std::string link = fds + "/" + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        struct stat st;
        if (strncmp(target, (dir + "/").c_str(), dir.size() + 1) == 0 && stat(link.c_str(), &st) == 0)
          add(st);
      }
      closedir(d);
    }
  }
  return total;
}

// High-water marks of the spool directory, the upload area and of both
// with the blob area, sampled while a push runs.
struct DiskPeaks {
  int64_t spool = 0, uploads = 0, all = 0;
};

class DiskSampler {
 public:
  DiskSampler(const std::string &spool, const std::string &root, pid_t server)
      : spool_(spool), uploads_(root + "/uploads"), blobs_(root + "/blobs"), server_(server) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        sample();
        usleep(10000);
      }
      sample();
    });
  }
  DiskPeaks finish() {
    stop_.store(true);
    thread_.join();
    return peaks_;
  }

 private:
  void sample() {
    // Where a file moves to is looked at before where it comes from, so a
    // move between the two looks never counts one file twice.
    const int64_t b = allocated_below(blobs_);
    const int64_t u = allocated_below(uploads_);
    const int64_t s = spool_allocated(spool_, server_);
    peaks_.spool = std::max(peaks_.spool, s);
    peaks_.uploads = std::max(peaks_.uploads, u);
    peaks_.all = std::max(peaks_.all, s + u + b);
  }
  std::string spool_, uploads_, blobs_;
  pid_t server_;
  std::atomic<bool> stop_{false};
  DiskPeaks peaks_;
  std::thread thread_;
};

enum class PushKind { kLength, kChunked, kPatches, kMonolithic };

const char *push_name(PushKind k) {
  switch (k) {
    case PushKind::kLength: return "one PATCH with Content-Length, PUT";
    case PushKind::kChunked: return "one chunked PATCH, PUT";
    case PushKind::kPatches: return "PATCHes of CHUNK, PUT";
    case PushKind::kMonolithic: return "monolithic POST with digest";
  }
  return "";
}

struct Push {
  double seconds = 0;
  DiskPeaks disk;
  bool ok = false;
};

// One push of `whole` (or of `chunks`, one PATCH each) in the way `kind`
// says; the stored blob is checked and removed afterwards.
Push push(const Options &opt, int port, PushKind kind, const std::string &whole,
          const std::vector<std::string> &chunks, const std::string &digest,
          const std::string &root, const std::string &spool, pid_t server) {
  Push p;
  const std::string base =
      "http://127.0.0.1:" + std::to_string(port) + "/v2/bench/push/blobs/uploads/";
  const std::vector<std::string> body_opts = {"-H", "Expect:", "-H",
                                              "Content-Type: application/octet-stream"};
  auto args = [&](std::vector<std::string> a, const std::string &file, bool chunked,
                  const std::string &url) {
    a.insert(a.end(), body_opts.begin(), body_opts.end());
    if (chunked) {
      a.push_back("-H");
      a.push_back("Transfer-Encoding: chunked");
    }
    a.push_back("-T");
    a.push_back(file);
    a.push_back(url);
    return a;
  };
  DiskSampler sampler(spool, root, server);
  const double start = bench::now();
  bool ok = true;
  if (kind == PushKind::kMonolithic) {
    Command post = run(args({opt.curl, "-s", "-i", "-X", "POST"}, whole, false,
                            base + "?digest=" + digest));
    if (post.status != 0 || bench::status_code(post.out) != 201) {
      fail("monolithic POST answered: " + post.out.substr(0, 300));
      ok = false;
    }
  } else {
    Command post = run({opt.curl, "-s", "-i", "-X", "POST", "-H", "Content-Length: 0", base});
    const std::string id = bench::header_value(post.out, "Docker-Upload-UUID");
    if (post.status != 0 || bench::status_code(post.out) != 202 || id.size() != 36) {
      fail("POST answered: " + post.out.substr(0, 300));
      ok = false;
    }
    std::vector<std::string> bodies = kind == PushKind::kPatches ? chunks
                                                                 : std::vector<std::string>{whole};
    for (size_t i = 0; ok && i < bodies.size(); i++) {
      Command patch = run(args({opt.curl, "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X",
                                "PATCH"},
                               bodies[i], kind == PushKind::kChunked, base + id));
      if (patch.status != 0 || patch.out != "202") {
        fail("PATCH of " + bodies[i] + " answered " + patch.out);
        ok = false;
      }
    }
    if (ok) {
      Command put = run({opt.curl, "-s", "-i", "-X", "PUT", "-H", "Content-Length: 0",
                         base + id + "?digest=" + digest});
      if (put.status != 0 || bench::status_code(put.out) != 201) {
        fail("PUT answered: " + put.out.substr(0, 300));
        ok = false;
      }
    }
  }
  p.seconds = bench::now() - start;
  p.disk = sampler.finish();
  const std::string hex = digest.substr(7);
  const std::string blob = root + "/blobs/sha256/" + hex.substr(0, 2) + "/" + hex;
  struct stat st;
  if (ok && (stat(blob.c_str(), &st) != 0 || st.st_size != opt.total)) {
    fail("the stored blob " + blob + " is missing or has the wrong size");
    ok = false;
  }
  if (ok && bench::openssl_file_digest(blob, 1 << 20) != digest) {
    fail("the stored blob " + blob + " does not hash to its name");
    ok = false;
  }
  bench::remove_tree(blob);
  p.ok = ok;
  return p;
}

// --- requests per second ---

// One keep-alive connection of a load client and what it has read ahead.
struct keepalive {
  int s = -1;
  std::string in;
  ~keepalive() {
    if (s >= 0) close(s);
  }
};

enum exchange_result { EXCHANGE_NO_CONNECTION, EXCHANGE_BROKEN, EXCHANGE_ANSWERED };

// Sends `req` on the connection (opened first when there is none) and reads
// the answer's head into *head and its body (by Content-Length) past it. A
// connection that breaks is closed, to be opened again by the next call.
exchange_result exchange(keepalive *c, int port, const std::string &req, std::string *head) {
  if (c->s < 0 && (c->s = connect_to(port)) < 0) return EXCHANGE_NO_CONNECTION;
  char buf[4096];
  size_t end = std::string::npos;
  if (send(c->s, req.data(), req.size(), MSG_NOSIGNAL) == (ssize_t)req.size()) {
    while ((end = c->in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(c->s, buf, sizeof buf, 0);
      if (n <= 0) break;
      c->in.append(buf, (size_t)n);
    }
  }
  if (end == std::string::npos) {
    close(c->s);
    c->s = -1;
    c->in.clear();
    return EXCHANGE_BROKEN;
  }
  *head = c->in.substr(0, end + 4);
  c->in.erase(0, end + 4);
  const size_t body_len = (size_t)atol(bench::header_value(*head, "Content-Length").c_str());
  while (c->in.size() < body_len) {
    ssize_t n = recv(c->s, buf, sizeof buf, 0);
    if (n <= 0) break;
    c->in.append(buf, (size_t)n);
  }
  c->in.erase(0, std::min(body_len, c->in.size()));
  if (strcasestr(head->c_str(), "\r\nConnection: close")) {
    close(c->s);
    c->s = -1;
  }
  return EXCHANGE_ANSWERED;
}

// Sends GET `path` over and over on one keep-alive connection until `stop`;
// every answer must be a 204 without a body.
void get_loop(int port, const std::string &path, const std::atomic<bool> *stop,
              std::atomic<long> *count, std::atomic<int> *errors) {
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  keepalive c;
  std::string head;
  while (!stop->load()) {
    const exchange_result r = exchange(&c, port, req, &head);
    if (r != EXCHANGE_ANSWERED) {
      errors->fetch_add(1);
      if (r == EXCHANGE_NO_CONNECTION) return;
      continue;
    }
    if (bench::status_code(head) != 204) {
      errors->fetch_add(1);
      fprintf(stderr, "bench_http: GET %s answered: %s\n", path.c_str(), head.substr(0, 200).c_str());
      break;
    }
    count->fetch_add(1);
  }
}

double requests_per_second(const Options &opt, int port, const std::string &path) {
  std::atomic<bool> stop{false};
  std::atomic<long> count{0};
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  const double start = bench::now();
  for (int i = 0; i < opt.clients; i++)
    threads.emplace_back(get_loop, port, path, &stop, &count, &errors);
  usleep((useconds_t)(opt.seconds * 1e6));
  stop.store(true);
  for (auto &t : threads) t.join();
  const double t = bench::now() - start;
  if (errors.load()) fail("GET " + path + ": " + std::to_string(errors.load()) + " failed requests");
  return (double)count.load() / t;
}

// --- many clients at once: latencies ---

struct Latencies {
  std::vector<double> ms;
  long count = 0;
  double seconds = 0;
};

std::string sha256_hex(const std::string &data) {
  uint8_t out[32];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return bench::hex_digest(out);
}

// Client `id` sends requests on one keep-alive connection until `stop`:
// with `push`, monolithic POSTs of blobs of its own (201 each), else GETs
// of the trivial program (204 each). The time of each request goes into
// *ms.
void timed_loop(int port, int id, bool push, const std::atomic<bool> *stop,
                std::vector<double> *ms, std::atomic<int> *errors) {
  keepalive c;
  for (long seq = 0; !stop->load(); seq++) {
    std::string req;
    if (push) {
      char body[65];
      snprintf(body, sizeof body, "%-64s", ("client " + std::to_string(id) + " blob " +
                                            std::to_string(seq) + " " +
                                            std::to_string(getpid())).c_str());
      const std::string digest = sha256_hex(std::string(body, 64));
      req = "POST /v2/bench/load" + std::to_string(id % 8) + "/blobs/uploads/?digest=" + digest +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: 64\r\n\r\n" + std::string(body, 64);
    } else {
      req = "GET /bench-trivial HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    }
    const double t0 = bench::now();
    std::string head;
    const exchange_result r = exchange(&c, port, req, &head);
    if (r != EXCHANGE_ANSWERED) {
      errors->fetch_add(1);
      if (r == EXCHANGE_NO_CONNECTION) return;
      continue;
    }
    ms->push_back((bench::now() - t0) * 1e3);
    if (bench::status_code(head) != (push ? 201 : 204)) {
      errors->fetch_add(1);
      fprintf(stderr, "bench_http: %s answered: %s\n", push ? "POST" : "GET",
              head.substr(0, 200).c_str());
      break;
    }
  }
}

void timed_round(const Options &opt, int port, bool push, Latencies *out) {
  std::atomic<bool> stop{false};
  std::atomic<int> errors{0};
  std::vector<std::vector<double>> per(opt.clients);
  std::vector<std::thread> threads;
  const double start = bench::now();
  for (int i = 0; i < opt.clients; i++)
    threads.emplace_back(timed_loop, port, i, push, &stop, &per[i], &errors);
  usleep((useconds_t)(opt.seconds * 1e6));
  stop.store(true);
  for (auto &t : threads) t.join();
  out->seconds += bench::now() - start;
  if (errors.load()) fail(std::string(push ? "pushes" : "GETs") + ": " +
                          std::to_string(errors.load()) + " failed requests");
  for (const auto &v : per) {
    out->ms.insert(out->ms.end(), v.begin(), v.end());
    out->count += (long)v.size();
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, (size_t)(p / 100.0 * (double)v.size()))];
}

int load_main(const Options &opt, const std::string &run_dir, const std::string &root) {
  bench::Server srv;
  if (!start_server(opt, run_dir, root, &srv)) return 1;
  Latencies pushes, trivial;
  for (int round = 0; round < 2; round++) {
    timed_round(opt, srv.port, false, &trivial);
    timed_round(opt, srv.port, true, &pushes);
  }
  srv.stop();
  printf("bench_http --load: %s\n", bench::machine_description().c_str());
  printf("%d keep-alive clients, 2 x %.1f s each\n", opt.clients, opt.seconds);
  for (const auto &[what, l] : {std::pair<const char *, Latencies *>{"trivial CGI GET", &trivial},
                               {"push of 64 bytes (monolithic POST)", &pushes}}) {
    printf("%-36s %7.0f requests/s  p50 %6.1f ms  p99 %6.1f ms\n", what,
           (double)l->count / l->seconds, percentile(l->ms, 50), percentile(l->ms, 99));
  }
  printf("push p99 / trivial p99: %.2f (goal <= 1.5)\n",
         percentile(pushes.ms, 99) / std::max(1e-9, percentile(trivial.ms, 99)));
  return bench::exit_status("bench_http");
}

}  // namespace

int main(int argc, char **argv) {
  const Options opt = parse_args(argc, argv);
  if (opt.lighttpd.empty() || opt.curl.empty()) {
    fprintf(stderr, "bench_http: needs lighttpd and curl (--lighttpd, --curl)\n");
    return 1;
  }
  bench::TempDir dir(opt.dir);
  const std::string run_dir = dir.path() + "/run", root = dir.path() + "/storage";
  for (const std::string &d : {run_dir, run_dir + "/htdocs", run_dir + "/spool",
                              run_dir + "/cgi-bin", root, dir.path() + "/data"})
    mkdir(d.c_str(), 0755);
  if (!bench::install_program(opt.program, run_dir + "/cgi-bin/v2_upload") ||
      !bench::install_program(REGISTRY_TRIVIAL_CGI, run_dir + "/cgi-bin/bench_trivial_cgi")) {
    fprintf(stderr, "bench_http: cannot copy the programs into %s/cgi-bin\n", run_dir.c_str());
    return 1;
  }
  if (opt.load) return load_main(opt, run_dir, root);

  // The blob as chunk files, one per PATCH, and its digest.
  std::vector<std::string> chunks;
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::vector<uint8_t> buf(1 << 20);
  for (int64_t off = 0, i = 0; off < opt.total; off += opt.chunk, i++) {
    const int64_t n = opt.total - off < opt.chunk ? opt.total - off : opt.chunk;
    const std::string path = dir.path() + "/data/chunk" + std::to_string(i);
    if (!bench::write_random_file(path, n, 100 + (uint64_t)i)) {
      fprintf(stderr, "bench_http: cannot write %s\n", path.c_str());
      return 1;
    }
    FILE *f = fopen(path.c_str(), "rb");
    for (size_t r; f && (r = fread(buf.data(), 1, buf.size(), f)) > 0;) EVP_DigestUpdate(md, buf.data(), r);
    if (f) fclose(f);
    chunks.push_back(path);
  }
  uint8_t out[32];
  unsigned out_len = 0;
  EVP_DigestFinal_ex(md, out, &out_len);
  EVP_MD_CTX_free(md);
  const std::string digest = bench::hex_digest(out);

  bench::Server srv;
  if (!start_server(opt, run_dir, root, &srv)) return 1;

  const Command version = run({opt.lighttpd, "-v"});
  printf("bench_http: %s; %s", bench::machine_description().c_str(),
         version.out.empty() ? "lighttpd\n" : version.out.c_str());
  printf("MB = 10^6 bytes; floor: write the same bytes to a file in the same file system, hash "
         "it once with OpenSSL\n\n");

  auto floor_seconds = [&] {
    std::string problem;
    const double t = bench::measure_floor(chunks, dir.path() + "/floor", digest, &problem).seconds;
    if (!problem.empty()) fail(problem);
    return t;
  };
  const double floor1 = floor_seconds();
  const Upload up = upload(opt, srv.port, chunks, digest, root);
  const double floor2 = floor_seconds();
  const double floor_t = floor1 > 0 && floor1 < floor2 ? floor1 : floor2;
  if (up.ok) {
    printf("upload of %s, PATCHes of %s, curl -> lighttpd -> v2_upload: %.3f s, %.0f MB/s, "
           "%.3f x floor (%.3f s)\n",
           bench::size_name(opt.total).c_str(), bench::size_name(opt.chunk).c_str(), up.seconds,
           bench::mb_per_s((double)opt.total, up.seconds), up.seconds / floor_t, floor_t);
  }

  // Pushes of the whole blob, each kind beside the flushed floor, round by
  // round so that a change in the machine's load shows in every kind.
  std::string whole = dir.path() + "/data/whole";
  {
    std::ofstream out(whole, std::ios::binary);
    for (const std::string &c : chunks) {
      std::ifstream in(c, std::ios::binary);
      out << in.rdbuf();
    }
    if (!out) fail("cannot write " + whole);
  }
  auto synced_floor = [&] {
    std::string problem;
    const double t =
        bench::measure_floor({whole}, dir.path() + "/floor", digest, &problem, true).seconds;
    if (!problem.empty()) fail(problem);
    return t;
  };
  printf("\npushes of %s through lighttpd, beside the floor with fdatasync "
         "(transient disk: spool / uploads high-water marks, and what exceeds the stored blob at "
         "the peak)\n",
         bench::size_name(opt.total).c_str());
  const PushKind kinds[] = {PushKind::kLength, PushKind::kChunked, PushKind::kPatches,
                            PushKind::kMonolithic};
  const double goals[] = {1.3, 1.8, 1.4, 1.3};
  for (int round = 1; round <= opt.rounds; round++) {
    for (size_t k = 0; k < sizeof kinds / sizeof kinds[0]; k++) {
      const double f1 = synced_floor();
      const Push p = push(opt, srv.port, kinds[k], whole, chunks, digest, root, run_dir + "/spool",
                          srv.pid);
      const double f2 = synced_floor();
      const double fl = f1 < f2 ? f1 : f2;
      if (!p.ok) continue;
      const double mib = 1024.0 * 1024.0;
      printf("round %d  %-36s %7.3f s %5.0f MB/s  %.3f x floor (%.3f s; goal <= %.1f)  "
             "disk: spool %.0f MiB, uploads %.0f MiB, beyond the blob %.2f x\n",
             round, kinds[k] == PushKind::kPatches
                        ? ("PATCHes of " + bench::size_name(opt.chunk) + ", PUT").c_str()
                        : push_name(kinds[k]),
             p.seconds, bench::mb_per_s((double)opt.total, p.seconds), p.seconds / fl, fl,
             goals[k], p.disk.spool / mib, p.disk.uploads / mib,
             (double)(p.disk.all - opt.total) / (double)opt.total);
      fflush(stdout);
    }
  }
  bench::remove_tree(whole);

  // A session for the GETs; the GET itself never looks at it.
  Command post = run({opt.curl, "-s", "-i", "-X", "POST", "-H", "Content-Length: 0",
                      "http://127.0.0.1:" + std::to_string(srv.port) + "/v2/bench/app/blobs/uploads/"});
  const std::string id = bench::header_value(post.out, "Docker-Upload-UUID");
  if (id.size() != 36) fail("POST for the GET session answered: " + post.out.substr(0, 300));
  const std::string upload_path = "/v2/bench/app/blobs/uploads/" + id;
  double trivial = 0, session = 0;
  for (int round = 0; round < 2 && id.size() == 36; round++) {
    trivial += requests_per_second(opt, srv.port, "/bench-trivial") / 2;
    session += requests_per_second(opt, srv.port, upload_path) / 2;
  }
  srv.stop();
  if (trivial > 0) {
    printf("GET requests/s, %d keep-alive clients, 2 x %.1f s each: upload session %.0f, trivial "
           "CGI %.0f, ratio %.3f (goal >= 0.8)\n",
           opt.clients, opt.seconds, session, trivial, session / trivial);
  }
  return bench::exit_status("bench_http");
}
