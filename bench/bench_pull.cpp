// bench_pull: pulls through a real web server (lighttpd), beside lighttpd
// serving the same file as a static file, in one run.
//
//   bench_pull [--size SIZE] [--range SIZE] [--seconds S] [--clients N] [--rounds N]
//              [--dir DIR] [--lighttpd PATH] [--smoke]
//
// 1. GET of a blob of SIZE bytes (default 1 GiB) through v2_blobs against a
//    GET of the same file (a hard link) as a static file: seconds and MB/s of
//    each round, ratio of the best of each (goal >= 0.9).
// 2. GET of a RANGE-byte range (default 100 MiB) of it, the same way.
// 3. Transient disk: the bytes below the run directory's spool, sampled every
//    10 ms during every pull above (goal: 0 beyond the stored blob).
// 4. Requests per second of manifest HEAD and GET (by tag) against a trivial
//    CGI program that prints only a status line, N keep-alive clients
//    (default 8), S seconds a round (default 3), alternated (goal >= 0.9).
// 5. Peak resident size of lighttpd (VmHWM) and of every CGI process of one
//    whole pull, one range pull, a manifest HEAD and GET (goal < 16 MiB),
//    from a second server whose programs run under /usr/bin/time.
//
// The server's configuration is the project's scripts/lighttpd.conf.in with
// two extra routes: /bench-trivial to the trivial program and /static/ to
// the document root, where ranges are lighttpd's own. Every reply is checked
// (status, length, the bytes of one pull of each kind by their SHA-256); any
// failure exits 1.
#include <arpa/inet.h>
#include <ctype.h>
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
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "bench_util.h"

#ifndef REGISTRY_BIN_DIR
#define REGISTRY_BIN_DIR "endpoints"
#endif
#ifndef REGISTRY_TRIVIAL_CGI
#define REGISTRY_TRIVIAL_CGI "bench_trivial_cgi"
#endif
#ifndef REGISTRY_LIGHTTPD_CONF_IN
#define REGISTRY_LIGHTTPD_CONF_IN "scripts/lighttpd.conf.in"
#endif

namespace {

struct Options {
  int64_t size = (int64_t)1 << 30;
  int64_t range = (int64_t)100 << 20;
  double seconds = 3;
  int clients = 8;
  int rounds = 2;
  std::string dir;
  std::string lighttpd;
  bool smoke = false;
};

[[noreturn]] void usage() {
  fprintf(stderr,
          "usage: bench_pull [--size SIZE] [--range SIZE] [--seconds S] [--clients N] "
          "[--rounds N] [--dir DIR] [--lighttpd PATH] [--smoke]\n"
          "  sizes take K, M, G suffixes (powers of 1024)\n");
  exit(2);
}

void fail(const std::string &what) { bench::fail("bench_pull", what); }

Options parse_args(int argc, char **argv) {
  Options o;
  bench::Args args(argc, argv, usage);
  while (args.next()) {
    if (args.is("--smoke")) {
      o.smoke = true;
      o.size = (3 << 20) + 4321;
      o.range = 1 << 20;
      o.seconds = 0.3;
      o.clients = 2;
      o.rounds = 1;
    } else if (args.is("--size")) {
      o.size = args.size(2);
    } else if (args.is("--range")) {
      o.range = args.size(1);
    } else if (args.is("--seconds")) {
      o.seconds = args.seconds();
    } else if (args.is("--clients")) {
      o.clients = args.count(1);
    } else if (args.is("--rounds")) {
      o.rounds = args.count(1);
    } else if (args.is("--dir")) {
      o.dir = args.text();
    } else if (args.is("--lighttpd")) {
      o.lighttpd = args.text();
    } else {
      args.unknown();
    }
  }
  if (o.range > o.size - 1) o.range = o.size - 1;
  if (o.lighttpd.empty()) {
    for (const char *p : {"/usr/sbin/lighttpd", "/usr/local/sbin/lighttpd", "/usr/bin/lighttpd"})
      if (access(p, X_OK) == 0) {
        o.lighttpd = p;
        break;
      }
  }
  return o;
}

using bench::connect_to;

// lighttpd with the project's configuration, the trivial program's route and
// the static files (ranges served by lighttpd itself) added.
bool start_server(const Options &opt, const std::string &run_dir, const std::string &root,
                  bench::Server *srv) {
  return bench::start_lighttpd(
      "bench_pull", opt.lighttpd, REGISTRY_LIGHTTPD_CONF_IN, run_dir, root, bench::kTrivialRoute,
      "\n$HTTP[\"url\"] =~ \"^/static/\" {\n  server.range-requests = \"enable\"\n}\n", srv);
}

// --- one request ----------------------------------------------------------

struct Reply {
  int status = 0;
  std::string head;
  int64_t length = 0;  // body bytes received
  std::string sha;     // "sha256:<hex>" of the body when hashed
};

// Reads one reply's head and its body (Content-Length bytes; none for HEAD)
// from `s`, `in` holding bytes already read. The body is read in 1 MiB
// pieces and dropped (hashed when `hash`).
bool read_reply(int s, std::string &in, bool head_only, bool hash, Reply *r) {
  static thread_local std::vector<char> buf(1 << 20);
  size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(s, buf.data(), 65536, 0);
    if (n <= 0) return false;
    in.append(buf.data(), (size_t)n);
  }
  r->head = in.substr(0, end + 4);
  in.erase(0, end + 4);
  r->status = bench::status_code(r->head);
  const std::string cl = bench::header_value(r->head, "Content-Length");
  int64_t want = head_only || cl.empty() ? 0 : strtoll(cl.c_str(), nullptr, 10);
  EVP_MD_CTX *md = nullptr;
  if (hash) {
    md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  }
  r->length = 0;
  const int64_t from_in = std::min<int64_t>(want, (int64_t)in.size());
  if (md && from_in > 0) EVP_DigestUpdate(md, in.data(), (size_t)from_in);
  in.erase(0, (size_t)from_in);
  r->length = from_in;
  while (r->length < want) {
    size_t cap = (size_t)std::min<int64_t>(want - r->length, (int64_t)buf.size());
    ssize_t n = recv(s, buf.data(), cap, 0);
    if (n <= 0) break;
    if (md) EVP_DigestUpdate(md, buf.data(), (size_t)n);
    r->length += n;
  }
  if (md) {
    uint8_t out[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(md, out, &len);
    EVP_MD_CTX_free(md);
    r->sha = bench::hex_digest(out);
  }
  return r->length == want;
}

// One request on its own connection.
Reply request(int port, const std::string &method, const std::string &path,
              const std::string &extra = "", const std::string &body = "", bool hash = false) {
  Reply r;
  int s = connect_to(port);
  if (s < 0) return r;
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                    extra;
  if (!body.empty() || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  std::string in;
  if (send(s, req.data(), req.size(), MSG_NOSIGNAL) == (ssize_t)req.size())
    read_reply(s, in, method == "HEAD", hash, &r);
  close(s);
  return r;
}

// --- the spool, sampled ----------------------------------------------------

// Bytes of disk (allocated blocks) the files below `dir` take.
int64_t tree_bytes(const std::string &dir) {
  int64_t total = 0;
  std::vector<std::string> todo{dir};
  while (!todo.empty()) {
    std::string d = todo.back();
    todo.pop_back();
    struct stat st;
    if (lstat(d.c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      total += (int64_t)st.st_blocks * 512;
      continue;
    }
    if (DIR *h = opendir(d.c_str())) {
      while (dirent *e = readdir(h)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
          todo.push_back(d + "/" + e->d_name);
      }
      closedir(h);
    }
  }
  return total;
}

struct SpoolWatch {
  std::string dir;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> peak{0};
  std::atomic<long> samples{0};
  std::thread t;
  explicit SpoolWatch(std::string d) : dir(std::move(d)) {
    t = std::thread([this] {
      while (!stop.load()) {
        int64_t b = tree_bytes(dir);
        if (b > peak.load()) peak.store(b);
        samples.fetch_add(1);
        usleep(10000);
      }
    });
  }
  ~SpoolWatch() {
    stop.store(true);
    t.join();
  }
};

// --- requests per second -----------------------------------------------------

void loop(int port, const std::string &method, const std::string &path, int want_status,
          const std::atomic<bool> *stop, std::atomic<long> *count, std::atomic<int> *errors) {
  const std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  int s = -1;
  std::string in;
  while (!stop->load()) {
    if (s < 0 && (s = connect_to(port)) < 0) {
      errors->fetch_add(1);
      return;
    }
    Reply r;
    if (send(s, req.data(), req.size(), MSG_NOSIGNAL) != (ssize_t)req.size() ||
        !read_reply(s, in, method == "HEAD", false, &r) || r.status != want_status) {
      if (r.status != 0 && r.status != want_status)
        fprintf(stderr, "bench_pull: %s %s answered: %s\n", method.c_str(), path.c_str(),
                r.head.substr(0, 200).c_str());
      close(s);
      s = -1;
      in.clear();
      errors->fetch_add(1);
      if (r.status != 0) return;
      continue;
    }
    count->fetch_add(1);
    if (strcasestr(r.head.c_str(), "\r\nConnection: close")) {
      close(s);
      s = -1;
      in.clear();
    }
  }
  if (s >= 0) close(s);
}

double requests_per_second(const Options &opt, int port, const std::string &method,
                           const std::string &path, int want_status) {
  std::atomic<bool> stop{false};
  std::atomic<long> count{0};
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  const double start = bench::now();
  for (int i = 0; i < opt.clients; i++)
    threads.emplace_back(loop, port, method, path, want_status, &stop, &count, &errors);
  usleep((useconds_t)(opt.seconds * 1e6));
  stop.store(true);
  for (auto &t : threads) t.join();
  const double t = bench::now() - start;
  if (errors.load())
    fail(method + " " + path + ": " + std::to_string(errors.load()) + " failed requests");
  return (double)count.load() / t;
}

long vm_hwm_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmHWM:", 0) == 0) return strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

std::string sha_of_file(const std::string &path, int64_t first, int64_t count) {
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  FILE *f = fopen(path.c_str(), "rb");
  if (f && fseeko(f, first, SEEK_SET) == 0) {
    while (count > 0) {
      size_t n = fread(buf.data(), 1, (size_t)std::min<int64_t>(count, (int64_t)buf.size()), f);
      if (n == 0) break;
      EVP_DigestUpdate(md, buf.data(), n);
      count -= (int64_t)n;
    }
  }
  if (f) fclose(f);
  uint8_t out[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  return bench::hex_digest(out);
}

// A registry run directory below `base`: cgi-bin with the programs (copies,
// or /usr/bin/time wrappers writing peak RSS to `rss_log` when not empty).
bool make_run_dir(const std::string &run_dir, const std::string &rss_log) {
  for (const std::string &d : {run_dir, run_dir + "/htdocs", run_dir + "/htdocs/static",
                               run_dir + "/spool", run_dir + "/conf.d", run_dir + "/cgi-bin"})
    mkdir(d.c_str(), 0755);
  const std::vector<std::pair<std::string, std::string>> programs = {
      {"v2_blobs", std::string(REGISTRY_BIN_DIR) + "/v2_blobs"},
      {"v2_manifests", std::string(REGISTRY_BIN_DIR) + "/v2_manifests"},
      {"bench_trivial_cgi", REGISTRY_TRIVIAL_CGI}};
  for (const auto &[name, target] : programs) {
    const std::string link = run_dir + "/cgi-bin/" + name;
    if (rss_log.empty()) {
      if (!bench::install_program(target, link)) return false;
    } else {
      std::ofstream w(link);
      w << "#!/bin/sh\ntrap '' TERM\nexec /usr/bin/time -a -o '" << rss_log << "' -f '%M' '"
        << target << "'\n";
      w.close();
      chmod(link.c_str(), 0755);
    }
  }
  return true;
}

std::vector<long> read_rss_log(const std::string &path, size_t want) {
  std::vector<long> out;
  for (int i = 0; i < 200; i++) {
    out.clear();
    std::ifstream f(path);
    for (std::string line; std::getline(f, line);)
      if (!line.empty() && isdigit((unsigned char)line[0])) out.push_back(strtol(line.c_str(), nullptr, 10));
    if (out.size() >= want) break;
    usleep(50000);
  }
  return out;
}

struct Timed {
  double best = 0;
  std::vector<double> rounds;
};

}  // namespace

int main(int argc, char **argv) {
  const Options opt = parse_args(argc, argv);
  if (opt.lighttpd.empty()) {
    fprintf(stderr, "bench_pull: needs lighttpd (--lighttpd)\n");
    return 1;
  }
  bench::TempDir dir(opt.dir);
  const std::string root = dir.path() + "/storage";
  const std::string run_dir = dir.path() + "/run";
  mkdir(root.c_str(), 0755);
  if (!make_run_dir(run_dir, "")) {
    fprintf(stderr, "bench_pull: cannot link the programs into %s/cgi-bin\n", run_dir.c_str());
    return 1;
  }

  // The blob, stored where the store keeps it, and the same file as a static one.
  const std::string staged = dir.path() + "/blob";
  if (!bench::write_random_file(staged, opt.size, 7)) {
    fprintf(stderr, "bench_pull: cannot write %s\n", staged.c_str());
    return 1;
  }
  const std::string digest = bench::openssl_file_digest(staged, 1 << 20);
  const std::string hex = digest.substr(7);
  const std::string shard = root + "/blobs/sha256/" + hex.substr(0, 2);
  for (const std::string &d : {root + "/blobs", root + "/blobs/sha256", shard})
    mkdir(d.c_str(), 0755);
  const std::string blob = shard + "/" + hex;
  if (rename(staged.c_str(), blob.c_str()) != 0 ||
      link(blob.c_str(), (run_dir + "/htdocs/static/blob").c_str()) != 0) {
    fprintf(stderr, "bench_pull: cannot place the blob\n");
    return 1;
  }
  // A config blob and a manifest naming both.
  const std::string config = "{\"architecture\":\"amd64\",\"os\":\"linux\"}";
  std::string config_digest;
  {
    uint8_t md[32];
    unsigned len = 0;
    EVP_Digest(config.data(), config.size(), md, &len, EVP_sha256(), nullptr);
    config_digest = bench::hex_digest(md);
    const std::string ch = config_digest.substr(7);
    mkdir((root + "/blobs/sha256/" + ch.substr(0, 2)).c_str(), 0755);
    std::ofstream(root + "/blobs/sha256/" + ch.substr(0, 2) + "/" + ch) << config;
  }
  const std::string manifest =
      "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\","
      "\"config\":{\"mediaType\":\"application/vnd.oci.image.config.v1+json\",\"digest\":\"" +
      config_digest + "\",\"size\":" + std::to_string(config.size()) +
      "},\"layers\":[{\"mediaType\":\"application/vnd.oci.image.layer.v1.tar+gzip\","
      "\"digest\":\"" + digest + "\",\"size\":" + std::to_string(opt.size) + "}]}";

  // Both blobs are part of the repository, as if pushed through it.
  for (const std::string &d : {digest, config_digest}) {
    std::string at = root;
    for (const std::string &part :
         {std::string("repositories"), std::string("bench"), std::string("app"),
          std::string("_layers"), std::string("sha256"), d.substr(7)}) {
      at += "/" + part;
      mkdir(at.c_str(), 0755);
    }
    std::ofstream(at + "/link") << d;
  }

  bench::Server srv;
  if (!start_server(opt, run_dir, root, &srv)) return 1;
  const int port = srv.port;
  Reply put = request(port, "PUT", "/v2/bench/app/manifests/v1",
                      "Content-Type: application/vnd.oci.image.manifest.v1+json\r\n", manifest);
  if (put.status != 201) fail("manifest PUT answered: " + put.head.substr(0, 300));

  const std::string blob_path = "/v2/bench/app/blobs/" + digest;
  const int64_t first = opt.size / 7, last = first + opt.range - 1;
  const std::string range_hdr =
      "Range: bytes=" + std::to_string(first) + "-" + std::to_string(last) + "\r\n";

  // The bytes of each kind of pull, checked once.
  const std::string range_sha = sha_of_file(blob, first, opt.range);
  for (const std::string &path : {blob_path, std::string("/static/blob")}) {
    Reply whole = request(port, "GET", path, "", "", true);
    if (whole.status != 200 || whole.length != opt.size || whole.sha != digest)
      fail("GET " + path + ": status " + std::to_string(whole.status) + ", " +
           std::to_string(whole.length) + " bytes, " + whole.sha);
    Reply part = request(port, "GET", path, range_hdr, "", true);
    if (part.status != 206 || part.length != opt.range || part.sha != range_sha)
      fail("range GET " + path + ": status " + std::to_string(part.status) + ", " +
           std::to_string(part.length) + " bytes");
  }

  printf("bench_pull: %s; lighttpd at %s\n", bench::machine_description().c_str(),
         opt.lighttpd.c_str());
  printf("MB = 10^6 bytes; baseline: the same file (a hard link) served by lighttpd as a static "
         "file, ranges by lighttpd itself; %d rounds each, alternated, best shown\n\n",
         opt.rounds);

  // Whole and range pulls, alternated with the static file, the spool watched.
  Timed reg_whole, static_whole, reg_range, static_range;
  int64_t spool_peak = 0;
  long spool_samples = 0;
  {
    SpoolWatch watch(run_dir + "/spool");
    auto timed = [&](const std::string &path, const std::string &extra, int want, int64_t bytes,
                     Timed *t) {
      const double start = bench::now();
      Reply r = request(port, "GET", path, extra);
      const double secs = bench::now() - start;
      if (r.status != want || r.length != bytes)
        fail("GET " + path + ": status " + std::to_string(r.status) + ", " +
             std::to_string(r.length) + " bytes");
      t->rounds.push_back(secs);
      t->best = t->best == 0 ? secs : std::min(t->best, secs);
    };
    for (int round = 0; round < opt.rounds; round++) {
      timed(blob_path, "", 200, opt.size, &reg_whole);
      timed("/static/blob", "", 200, opt.size, &static_whole);
      timed(blob_path, range_hdr, 206, opt.range, &reg_range);
      timed("/static/blob", range_hdr, 206, opt.range, &static_range);
    }
    spool_peak = watch.peak.load();
    spool_samples = watch.samples.load();
  }
  auto rounds_text = [](const Timed &t) {
    std::string s;
    char b[32];
    for (double r : t.rounds) {
      snprintf(b, sizeof b, "%s%.3f", s.empty() ? "" : ", ", r);
      s += b;
    }
    return s;
  };
  auto line = [&](const char *what, int64_t bytes, const Timed &ours, const Timed &base) {
    printf("%-34s registry %.3f s (%.0f MB/s; rounds %s), static %.3f s (%.0f MB/s; rounds %s), "
           "throughput ratio %.3f (goal >= 0.9)\n",
           what, ours.best, bench::mb_per_s((double)bytes, ours.best), rounds_text(ours).c_str(),
           base.best, bench::mb_per_s((double)bytes, base.best), rounds_text(base).c_str(),
           base.best / ours.best);
  };
  line(("GET of " + bench::size_name(opt.size) + ":").c_str(), opt.size, reg_whole, static_whole);
  line(("GET of a " + bench::size_name(opt.range) + " range:").c_str(), opt.range, reg_range,
       static_range);
  printf("transient disk below the spool during those pulls: peak %lld bytes (%ld samples, every "
         "10 ms)\n",
         (long long)spool_peak, spool_samples);

  // Manifest requests per second against the trivial program.
  double trivial = 0, head = 0, get = 0;
  const std::string mpath = "/v2/bench/app/manifests/v1";
  for (int round = 0; round < opt.rounds; round++) {
    trivial += requests_per_second(opt, port, "GET", "/bench-trivial", 204) / opt.rounds;
    head += requests_per_second(opt, port, "HEAD", mpath, 200) / opt.rounds;
    get += requests_per_second(opt, port, "GET", mpath, 200) / opt.rounds;
  }
  printf("requests/s, %d keep-alive clients, %d x %.1f s each: trivial CGI %.0f, manifest HEAD "
         "%.0f (ratio %.3f), manifest GET %.0f (ratio %.3f) (goal >= 0.9)\n",
         opt.clients, opt.rounds, opt.seconds, trivial, head, head / trivial, get, get / trivial);
  const long server_hwm = vm_hwm_kib(srv.pid);
  srv.stop();

  // Peak resident sizes: a second server whose programs run under time.
  const std::string run2 = dir.path() + "/run-rss";
  const std::string rss_log = dir.path() + "/rss.log";
  long server2_hwm = -1;
  std::vector<long> peaks;
  if (access("/usr/bin/time", X_OK) == 0 && make_run_dir(run2, rss_log)) {
    bench::Server s2;
    if (start_server(opt, run2, root, &s2)) {
      const int p2 = s2.port;
      if (request(p2, "GET", blob_path).status != 200) fail("GET under time");
      if (request(p2, "GET", blob_path, range_hdr).status != 206) fail("range GET under time");
      if (request(p2, "HEAD", mpath).status != 200) fail("manifest HEAD under time");
      if (request(p2, "GET", mpath).status != 200) fail("manifest GET under time");
      peaks = read_rss_log(rss_log, 4);
      server2_hwm = vm_hwm_kib(s2.pid);
    }
  }
  std::string list;
  for (long k : peaks) list += (list.empty() ? "" : ", ") + std::to_string(k);
  printf("peak resident size: lighttpd %ld KiB (benchmark server), %ld KiB (second server); CGI "
         "processes of a whole pull, a range pull, a manifest HEAD and GET: %s KiB (goal < 16 MiB)\n",
         server_hwm, server2_hwm, list.c_str());
  if (peaks.size() != 4) fail("peak resident sizes of the programs not all taken");
  return bench::exit_status("bench_pull");
}
