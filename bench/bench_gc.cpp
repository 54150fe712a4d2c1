// bench_gc: registry-admin gc over a generated store against a bare walk of
// the same tree (the time `find <root> -type f | wc -l` takes).
//
//   bench_gc [--blobs N] [--manifests N] [--repos N] [--reps N] [--smoke]
//
// The store (defaults 10,000 blobs, 1,000 manifests, 100 repositories,
// nested two deep) is laid out as the registry writes it: each manifest a
// config, one of 100 shared base layers and unique layers, its revision
// link, a tag on every other one, and a blob link in its repository for
// each blob it names. --garbage percent of the blobs (default 5) no
// manifest names: half of them linked from some repository, half linked
// nowhere; they and their links are two hours old, so gc removes them. Each round builds
// the store afresh, walks it once untimed (warm page cache), then times the
// walk, gc --dry-run (the mark and every judgement, no removal) and gc;
// the best of --reps rounds counts. gc's summary must name
// exactly the generated garbage.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_util.h"

namespace {

const char *const kProg = "bench_gc";

struct Options {
  int blobs = 10000;
  int manifests = 1000;
  int repos = 100;
  int garbage = 5;  // percent of the blobs no manifest names
  int reps = 3;
  bool smoke = false;
};

void usage() {
  fprintf(stderr,
          "usage: bench_gc [--blobs N] [--manifests N] [--repos N] [--garbage PCT] [--reps N] "
          "[--smoke]\n");
  exit(2);
}

void make_old(const std::string &path) {
  struct timespec t[2];
  clock_gettime(CLOCK_REALTIME, &t[0]);
  t[0].tv_sec -= 7200;
  t[1] = t[0];
  utimensat(AT_FDCWD, path.c_str(), t, 0);
}

// The hex digits of blob or manifest number n (not a real digest: gc never
// hashes).
std::string hex_of(uint64_t n, unsigned kind) {
  char buf[80];
  snprintf(buf, sizeof buf, "%02x%02x%060llx", static_cast<unsigned>(n % 256), kind,
           static_cast<unsigned long long>(n));
  return buf;
}

std::string repo_name(int r) {
  return "team" + std::to_string(r % 10) + "/app" + std::to_string(r);
}

struct Garbage {
  int links = 0;
  int blobs = 0;
};

Garbage generate(const std::string &root, const Options &o) {
  bench::make_dirs(root + "/uploads");
  bench::write_file(kProg, root + "/config.json", "{}");
  auto put_blob = [&](uint64_t n) {
    const std::string hex = hex_of(n, 1);
    const std::string dir = root + "/blobs/sha256/" + hex.substr(0, 2);
    bench::make_dirs(dir);
    bench::write_file(kProg, dir + "/" + hex, "b");
    return "sha256:" + hex;
  };
  auto put_link = [&](int r, const std::string &digest) {
    const std::string dir = root + "/repositories/" + repo_name(r) + "/_layers/sha256/" +
                            digest.substr(7);
    bench::make_dirs(dir);
    bench::write_file(kProg, dir + "/link", digest);
    return dir + "/link";
  };
  const int bases = std::min(100, o.blobs / 10);
  const int used = o.blobs - o.blobs * o.garbage / 100;
  const int per_manifest = std::max(0, (used - bases) / o.manifests - 1);
  uint64_t next = 0;
  std::vector<std::string> base;
  for (int i = 0; i < bases; i++) base.push_back(put_blob(next++));
  for (int m = 0; m < o.manifests; m++) {
    const int r = m % o.repos;
    const std::string config = put_blob(next++);
    std::string body = "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.manifest."
                       "v1+json\",\"config\":{\"mediaType\":\"application/vnd.oci.image.config."
                       "v1+json\",\"digest\":\"" + config + "\",\"size\":1},\"layers\":[";
    std::vector<std::string> named = {config};
    if (!base.empty()) named.push_back(base[m % base.size()]);
    for (int l = 0; l < per_manifest; l++) named.push_back(put_blob(next++));
    for (size_t i = 1; i < named.size(); i++)
      body += std::string(i > 1 ? "," : "") +
              "{\"mediaType\":\"application/vnd.oci.image.layer.v1.tar+gzip\",\"digest\":\"" +
              named[i] + "\",\"size\":1}";
    body += "]}";
    for (const std::string &d : named) put_link(r, d);
    const std::string mdir = root + "/repositories/" + repo_name(r) + "/_manifests";
    const std::string hex = hex_of(static_cast<uint64_t>(m), 2);
    bench::make_dirs(mdir + "/revisions/sha256/" + hex);
    bench::write_file(kProg, mdir + "/" + hex, body);
    bench::write_file(kProg, mdir + "/" + hex + ".ct", "application/vnd.oci.image.manifest.v1+json");
    bench::write_file(kProg, mdir + "/revisions/sha256/" + hex + "/link", "sha256:" + hex);
    if (m % 2 == 0) {
      bench::make_dirs(mdir + "/tags/v" + std::to_string(m) + "/current");
      bench::write_file(kProg, mdir + "/tags/v" + std::to_string(m) + "/current/link", "sha256:" + hex);
    }
  }
  Garbage g;
  for (int i = 0; next < static_cast<uint64_t>(o.blobs); i++) {
    const std::string digest = put_blob(next++);
    make_old(root + "/blobs/sha256/" + digest.substr(7, 2) + "/" + digest.substr(7));
    g.blobs++;
    if (i % 2 == 0) {
      make_old(put_link(i % o.repos, digest));
      g.links++;
    }
  }
  return g;
}

long long summary_value(const std::string &out, const std::string &label) {
  size_t at = out.find("summary: ");
  if (at == std::string::npos) return -1;
  size_t end = out.find(" " + label, at);
  if (end == std::string::npos) return -1;
  size_t start = out.rfind(' ', end - 1);
  return atoll(out.substr(start + 1, end - start - 1).c_str());
}

std::string run(const std::string &cmd, double *seconds) {
  double t0 = bench::now();
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) bench::fail(kProg, "cannot run " + cmd);
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  *seconds = bench::now() - t0;
  if (status != 0) bench::fail(kProg, cmd + " exited with " + std::to_string(status));
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  bench::Args args(argc, argv, usage);
  while (args.next()) {
    if (args.is("--blobs")) o.blobs = args.count(10);
    else if (args.is("--manifests")) o.manifests = args.count(1);
    else if (args.is("--repos")) o.repos = args.count(1);
    else if (args.is("--garbage")) o.garbage = args.count(0);
    else if (args.is("--reps")) o.reps = args.count(1);
    else if (args.is("--smoke")) o.smoke = true;
    else args.unknown();
  }
  if (o.smoke) {
    o.blobs = 300;
    o.manifests = 20;
    o.repos = 5;
    o.reps = 1;
  }
  if (o.garbage > 100) usage();
  double best_gc = 1e9, best_walk = 1e9, best_dry = 1e9;
  long long files = 0;
  for (int rep = 0; rep < o.reps; rep++) {
    bench::TempDir tmp;
    const std::string root = tmp.path() + "/store";
    Garbage g = generate(root, o);
    const std::string find = "find '" + root + "' -type f | wc -l";
    double t = 0;
    run(find, &t);  // warm
    files = atoll(run(find, &t).c_str());
    best_walk = std::min(best_walk, t);
    const std::string gc = std::string(REGISTRY_ADMIN) + " gc --grace 1h --root '" + root + "'";
    run(gc + " --dry-run", &t);
    best_dry = std::min(best_dry, t);
    const std::string out = run(gc + " 2>&1", &t);
    best_gc = std::min(best_gc, t);
    if (summary_value(out, "links") != g.links || summary_value(out, "blobs") != g.blobs ||
        summary_value(out, "manifests") != 0)
      bench::fail(kProg, "gc removed other than the generated garbage: " +
                             out.substr(out.find("summary: ")));
  }
  printf("machine: %s\n", bench::machine_description().c_str());
  printf("store: %d blobs, %d manifests, %d repositories, %lld files\n", o.blobs, o.manifests,
         o.repos, files);
  printf("bare walk (find -type f | wc -l): best %.1f ms\n", best_walk * 1e3);
  printf("registry-admin gc --dry-run: best %.1f ms; ratio %.2f\n", best_dry * 1e3,
         best_dry / best_walk);
  printf("registry-admin gc (removes %d%% of the blobs): best %.1f ms; ratio %.2f (goal: at most "
         "3)\n",
         o.garbage, best_gc * 1e3, best_gc / best_walk);
  // The largest child waited for is gc (find and wc keep little).
  struct rusage ru;
  getrusage(RUSAGE_CHILDREN, &ru);
  printf("registry-admin gc: max RSS %.1f MB (goal: under 64 MB at 10^6 blobs)\n",
         static_cast<double>(ru.ru_maxrss) / 1024.0);
  return bench::exit_status(kProg);
}
