// bench_manifest_put: one manifest PUT through the manifest endpoint
// program, one CGI process as a web server would start it (fork and exec
// with a clean environment, no web server), beside the trivial CGI program
// in the same run.
//
//   bench_manifest_put [--sizes N1,N2,...] [--reps N] [--dir DIR] [--program PATH] [--smoke]
//
// For each size N (default 2500,25000) two bodies are put by tag: an image
// manifest with N layers and an image index with N children; a small
// manifest (a config and two layers) is put too. --program runs another
// build of the manifest endpoint over the same store. The blobs and child
// manifests are made beforehand with the storage library (flushes off);
// the PUTs run with the store's flushes on (the default). Each PUT is
// timed N rounds (default 3) into a store that holds its blobs and
// children, and the best round counts; it then runs once more under
// strace -c -f (when /usr/bin/strace is there) for its system calls, its
// mkdir and its flush (fsync, fdatasync) calls. The last column is the
// ratio to the smallest size of the same kind: a check that is linear in
// the number of descriptors keeps it near N / N_smallest.
// Every PUT must answer 201 with the body's digest; any failure exits 1.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include "bench_util.h"
#include "reg_storage.h"

#ifndef REGISTRY_V2_MANIFESTS
#define REGISTRY_V2_MANIFESTS "v2_manifests"
#endif
#ifndef REGISTRY_TRIVIAL_CGI
#define REGISTRY_TRIVIAL_CGI "bench_trivial_cgi"
#endif

namespace {

const char *const kProg = "bench_manifest_put";
const char *const kRepo = "bench/app";
const char *const kStrace = "/usr/bin/strace";
const char *const kLayerType = "application/vnd.oci.image.layer.v1.tar";
const char *const kManifestType = "application/vnd.oci.image.manifest.v1+json";
const char *const kIndexType = "application/vnd.oci.image.index.v1+json";

struct Options {
  std::vector<int> sizes = {2500, 25000};
  int reps = 3;
  std::string dir;
  std::string program = REGISTRY_V2_MANIFESTS;
  bool smoke = false;
};

[[noreturn]] void usage() {
  fprintf(stderr, "usage: bench_manifest_put [--sizes N1,N2,...] [--reps N] [--dir DIR] [--program PATH] "
                  "[--smoke]\n");
  exit(2);
}

Options parse_args(int argc, char **argv) {
  Options o;
  bench::Args args(argc, argv, usage);
  while (args.next()) {
    if (args.is("--smoke")) {
      o.smoke = true;
      o.sizes = {25, 250};
      o.reps = 1;
    } else if (args.is("--sizes")) {
      o.sizes.clear();
      for (const int64_t v : bench::parse_size_list(args.text()))
        o.sizes.push_back(static_cast<int>(v));
      if (o.sizes.empty()) usage();
    } else if (args.is("--reps")) {
      o.reps = args.count(1);
    } else if (args.is("--dir")) {
      o.dir = args.text();
    } else if (args.is("--program")) {
      o.program = args.text();
    } else {
      args.unknown();
    }
  }
  return o;
}

void fail(const std::string &what) { bench::fail(kProg, what); }

std::string descriptor(const char *type, const std::string &digest, size_t size) {
  return std::string("{\"mediaType\":\"") + type + "\",\"digest\":\"" + digest +
         "\",\"size\":" + std::to_string(size) + "}";
}

std::string sha256_of(const std::string &data) {
  uint8_t md[32];
  SHA256(reinterpret_cast<const unsigned char *>(data.data()), data.size(), md);
  return bench::hex_digest(md);
}

// A blob of the store, stored and linked in the repository: its digest.
std::string put_blob(const std::string &content) {
  char id[REG_UUID_SIZE], digest[REG_ANY_DIGEST_SIZE];
  if (reg_upload_start(kRepo, id) != 0 ||
      reg_blob_append_chunk(id, content.data(), content.size()) != 0 ||
      reg_upload_finish(kRepo, id, sha256_of(content).c_str(), digest) != 0) {
    fail(std::string("cannot store a blob: ") + reg_storage_last_error());
    return "";
  }
  return digest;
}

std::string manifest_body(const std::string &config, const std::vector<std::string> &layers,
                          size_t count, const std::string &note) {
  std::string body = std::string("{\"schemaVersion\":2,\"mediaType\":\"") + kManifestType +
                     "\",\"config\":" +
                     descriptor("application/vnd.oci.image.config.v1+json", config, 2) +
                     ",\"layers\":[";
  for (size_t i = 0; i < count; i++) {
    if (i > 0) body += ",";
    body += descriptor(kLayerType, layers[i % layers.size()], 7);
  }
  body += "]";
  if (!note.empty()) body += ",\"annotations\":{\"n\":\"" + note + "\"}";
  return body + "}";
}

struct Measure {
  double seconds = 0;      // best wall-clock time of one request
  double cpu_seconds = 0;  // CPU time of that request's process
  long calls = -1, mkdirs = -1, flushes = -1;  // from strace; -1 when not counted
};

std::map<std::string, std::string> cgi_env(const std::string &root, const char *method,
                                           const std::string &path, int64_t length,
                                           const char *type) {
  std::map<std::string, std::string> env = {
      {"GATEWAY_INTERFACE", "CGI/1.1"}, {"SERVER_PROTOCOL", "HTTP/1.1"},
      {"REQUEST_METHOD", method},       {"PATH_INFO", path},
      {"QUERY_STRING", ""},             {"REGISTRY_STORAGE_ROOT", root},
  };
  if (length >= 0) env["CONTENT_LENGTH"] = std::to_string(length);
  if (type != nullptr) env["CONTENT_TYPE"] = type;
  return env;
}

// The counts of strace -c output: every call, mkdir, and fsync/fdatasync.
void read_counts(const std::string &path, Measure *m) {
  FILE *f = fopen(path.c_str(), "r");
  if (f == nullptr) return;
  char line[512];
  m->calls = m->mkdirs = m->flushes = 0;
  while (fgets(line, sizeof line, f) != nullptr) {
    char name[64] = "";
    double pct = 0, secs = 0;
    long usecs = 0, calls = 0, errors = 0;
    int n = sscanf(line, "%lf %lf %ld %ld %ld %63s", &pct, &secs, &usecs, &calls, &errors, name);
    if (n == 4) sscanf(line, "%lf %lf %ld %ld %63s", &pct, &secs, &usecs, &calls, name);
    else if (n != 6) continue;
    const std::string s = name;
    if (s == "total") m->calls = calls;
    else if (s == "mkdir" || s == "mkdirat") m->mkdirs += calls;
    else if (s == "fsync" || s == "fdatasync") m->flushes += calls;
  }
  fclose(f);
}

// Runs `program` with `env` and the body file `body` `reps` times, the
// best round kept, then once under strace for its calls. `check` judges
// each reply.
Measure measure(const std::string &work, const std::string &program,
                const std::map<std::string, std::string> &env, const std::string &body, int reps,
                bool (*check)(const bench::ChildRun &, const std::string &),
                const std::string &want) {
  Measure m;
  m.seconds = 1e9;
  for (int i = 0; i < reps; i++) {
    const double start = bench::now();
    bench::ChildRun run = bench::run_cgi(program, env, body);
    const double took = bench::now() - start;
    if (!check(run, want)) return m;
    if (took < m.seconds) {
      m.seconds = took;
      m.cpu_seconds = run.cpu_seconds;
    }
  }
  struct stat st;
  if (stat(kStrace, &st) != 0) return m;
  // strace is started through a script, as run_cgi runs a program alone.
  // LeakSanitizer cannot run under ptrace: in a sanitizer build its check
  // at exit would end the traced program without its reply.
  const std::string script = work + "/traced.sh", counts = work + "/counts.txt";
  FILE *f = fopen(script.c_str(), "w");
  if (f == nullptr) return m;
  fprintf(f, "#!/bin/sh\nASAN_OPTIONS=detect_leaks=0 exec %s -f -c -o %s %s\n", kStrace,
          counts.c_str(), program.c_str());
  fclose(f);
  chmod(script.c_str(), 0755);
  remove(counts.c_str());
  bench::ChildRun run = bench::run_cgi(script, env, body);
  if (check(run, want)) read_counts(counts, &m);
  return m;
}

bool created(const bench::ChildRun &run, const std::string &digest) {
  if (bench::status_code(run.out) == 201 &&
      bench::header_value(run.out, "Docker-Content-Digest") == digest)
    return true;
  fail("PUT answered: " + run.out.substr(0, 300));
  return false;
}

bool trivial(const bench::ChildRun &run, const std::string &) {
  if (bench::status_code(run.out) == 204) return true;
  fail("the trivial program answered: " + run.out.substr(0, 100));
  return false;
}

void print(const char *what, size_t bytes, const Measure &m, double base) {
  char counts[96] = "      -      -      -";
  if (m.calls >= 0) snprintf(counts, sizeof counts, "%7ld %6ld %6ld", m.calls, m.mkdirs, m.flushes);
  char ratio[32] = "";
  if (base > 0) snprintf(ratio, sizeof ratio, "%8.1fx", m.seconds / base);
  printf("%-28s %10zu %10.4f %9.4f %s %s\n", what, bytes, m.seconds, m.cpu_seconds, counts, ratio);
}

}  // namespace

int main(int argc, char **argv) {
  const Options opt = parse_args(argc, argv);
  struct stat st;
  if (stat(opt.program.c_str(), &st) != 0) {
    fprintf(stderr, "%s: no endpoint program at %s\n", kProg, opt.program.c_str());
    return 1;
  }
  bench::TempDir dir(opt.dir);
  const std::string root = dir.path() + "/store";
  mkdir(root.c_str(), 0755);
  if (reg_storage_init(root.c_str()) != 0) {
    fprintf(stderr, "%s: %s\n", kProg, reg_storage_last_error());
    return 1;
  }
  reg_storage_set_durable(0);

  int largest = 0;
  for (int n : opt.sizes) largest = n > largest ? n : largest;
  // The blobs the manifests name and the children the indexes name.
  const std::string config = put_blob("{}");
  std::vector<std::string> layers;
  for (int i = 0; i < largest; i++) layers.push_back(put_blob("layer " + std::to_string(i)));
  std::vector<std::string> children;
  for (int i = 0; i < largest; i++) {
    const std::string body = manifest_body(config, layers, 1, std::to_string(i));
    char digest[REG_ANY_DIGEST_SIZE];
    if (reg_manifest_store(kRepo, "child", REG_DOC_MANIFEST, body.data(), body.size(),
                           kManifestType, digest) != 0) {
      fail(std::string("cannot store a child: ") + reg_storage_last_error());
      return bench::exit_status(kProg);
    }
    children.push_back(descriptor(kManifestType, digest, body.size()));
  }
  if (bench::exit_status(kProg) != 0) return 1;

  printf("%s: %s; one PUT by tag through %s, flushes on; best of %d rounds\n"
         "CPU s: user + system of the CGI process; calls, mkdir, flush: strace -c -f of one "
         "more PUT\nratio: time to the smallest size of the same kind\n\n",
         kProg, bench::machine_description().c_str(), opt.program.c_str(), opt.reps);
  printf("%-28s %10s %10s %9s %7s %6s %6s %9s\n", "request", "bytes", "seconds", "CPU s",
         "calls", "mkdir", "flush", "ratio");

  const std::string work = dir.path();
  const std::string path = std::string("/v2/") + kRepo + "/manifests/latest";
  const std::string file = work + "/body.json";
  auto put_one = [&](const std::string &body, const char *type, double base,
                     const std::string &label) {
    FILE *f = fopen(file.c_str(), "wb");
    fwrite(body.data(), 1, body.size(), f);
    fclose(f);
    const std::string digest = sha256_of(body);
    const Measure m = measure(work, opt.program,
                              cgi_env(root, "PUT", path, static_cast<int64_t>(body.size()), type),
                              file, opt.reps, created, digest);
    print(label.c_str(), body.size(), m, base);
    return m.seconds;
  };

  const Measure t = measure(work, REGISTRY_TRIVIAL_CGI, cgi_env(root, "GET", "/", -1, nullptr), "",
                            opt.reps, trivial, "");
  print("trivial CGI program", 0, t, 0);
  put_one(manifest_body(config, layers, 2, ""), kManifestType, 0, "manifest, 2 layers");
  double base = 0;
  for (int n : opt.sizes) {
    const double s = put_one(manifest_body(config, layers, static_cast<size_t>(n), ""),
                             kManifestType, base, "manifest, " + std::to_string(n) + " layers");
    if (base == 0) base = s;
  }
  base = 0;
  for (int n : opt.sizes) {
    std::string body = std::string("{\"schemaVersion\":2,\"mediaType\":\"") + kIndexType +
                       "\",\"manifests\":[";
    for (int i = 0; i < n; i++) body += (i > 0 ? "," : "") + children[static_cast<size_t>(i)];
    body += "]}";
    const double s = put_one(body, kIndexType, base, "index, " + std::to_string(n) + " children");
    if (base == 0) base = s;
  }
  return bench::exit_status(kProg);
}
