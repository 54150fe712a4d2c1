// bench_retain: registry-admin retain and du over a generated store against
// a bare walk of the same tree (the time `find <root> -type f | wc -l`
// takes).
//
//   bench_retain [--repos N] [--tags N] [--blobs N] [--reps N] [--smoke]
//
// The store (defaults 100 repositories, 10,000 tags, 100,000 blobs) is laid
// out as the registry writes it: one image manifest per tag, each a config,
// one of 100 shared base layers and unique layers, its revision link, its
// tag (set one second apart, so that retention has an order) and a blob
// link in its repository for each blob it names. The rules keep the newest
// half of each repository's tags. Each round builds the store afresh, walks
// it once untimed (warm page cache), then times the walk, du, retain
// --dry-run (the read and the plan) and retain (which removes half of the
// tags and manifests); the best of --reps rounds counts. retain's summary
// must name exactly that half.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_util.h"

namespace {

const char *const kProg = "bench_retain";

struct Options {
  int repos = 100;
  int tags = 10000;
  int blobs = 100000;
  int reps = 3;
  bool smoke = false;
};

void usage() {
  fprintf(stderr, "usage: bench_retain [--repos N] [--tags N] [--blobs N] [--reps N] [--smoke]\n");
  exit(2);
}

void set_age(const std::string &path, int seconds) {
  struct timespec t[2];
  clock_gettime(CLOCK_REALTIME, &t[0]);
  t[0].tv_sec -= seconds;
  t[1] = t[0];
  utimensat(AT_FDCWD, path.c_str(), t, 0);
}

// The hex digits of blob or manifest number n (not a real digest: neither
// command hashes).
std::string hex_of(uint64_t n, unsigned kind) {
  char buf[80];
  snprintf(buf, sizeof buf, "%02x%02x%060llx", static_cast<unsigned>(n % 256), kind,
           static_cast<unsigned long long>(n));
  return buf;
}

std::string repo_name(int r) { return "team" + std::to_string(r % 10) + "/app" + std::to_string(r); }

void generate(const std::string &root, const Options &o) {
  bench::make_dirs(root + "/uploads");
  bench::write_file(kProg, root + "/config.json", "{}");
  auto put_blob = [&](uint64_t n) {
    const std::string hex = hex_of(n, 1);
    const std::string dir = root + "/blobs/sha256/" + hex.substr(0, 2);
    bench::make_dirs(dir);
    bench::write_file(kProg, dir + "/" + hex, "blob");
    return "sha256:" + hex;
  };
  const int bases = std::min(100, o.blobs / 10);
  const int per_manifest = std::max(0, (o.blobs - bases) / o.tags - 1);
  uint64_t next = 0;
  std::vector<std::string> base;
  for (int i = 0; i < bases; i++) base.push_back(put_blob(next++));
  for (int m = 0; m < o.tags; m++) {
    const int r = m % o.repos;
    const std::string config = put_blob(next++);
    std::string body = "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.manifest."
                       "v1+json\",\"config\":{\"mediaType\":\"application/vnd.oci.image.config."
                       "v1+json\",\"digest\":\"" + config + "\",\"size\":4},\"layers\":[";
    std::vector<std::string> named = {config};
    if (!base.empty()) named.push_back(base[m % base.size()]);
    for (int l = 0; l < per_manifest; l++) named.push_back(put_blob(next++));
    for (size_t i = 1; i < named.size(); i++)
      body += std::string(i > 1 ? "," : "") +
              "{\"mediaType\":\"application/vnd.oci.image.layer.v1.tar+gzip\",\"digest\":\"" +
              named[i] + "\",\"size\":4}";
    body += "]}";
    const std::string repo = root + "/repositories/" + repo_name(r);
    for (const std::string &d : named) {
      bench::make_dirs(repo + "/_layers/sha256/" + d.substr(7));
      bench::write_file(kProg, repo + "/_layers/sha256/" + d.substr(7) + "/link", d);
    }
    const std::string mdir = repo + "/_manifests";
    const std::string hex = hex_of(static_cast<uint64_t>(m), 2);
    bench::make_dirs(mdir + "/revisions/sha256/" + hex);
    bench::write_file(kProg, mdir + "/" + hex, body);
    bench::write_file(kProg, mdir + "/" + hex + ".ct", "application/vnd.oci.image.manifest.v1+json");
    bench::write_file(kProg, mdir + "/revisions/sha256/" + hex + "/link", "sha256:" + hex);
    const std::string tag = mdir + "/tags/v" + std::to_string(m) + "/current";
    bench::make_dirs(tag);
    bench::write_file(kProg, tag + "/link", "sha256:" + hex);
    set_age(tag + "/link", o.tags - m);  // later tags set later
  }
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
    if (args.is("--repos")) o.repos = args.count(1);
    else if (args.is("--tags")) o.tags = args.count(1);
    else if (args.is("--blobs")) o.blobs = args.count(10);
    else if (args.is("--reps")) o.reps = args.count(1);
    else if (args.is("--smoke")) o.smoke = true;
    else args.unknown();
  }
  if (o.smoke) {
    o.repos = 5;
    o.tags = 40;
    o.blobs = 400;
    o.reps = 1;
  }
  if (o.tags % o.repos != 0 || (o.tags / o.repos) % 2 != 0)
    bench::fail(kProg, "tags must be an even multiple of the repositories");
  const int keep = o.tags / o.repos / 2;
  double best_walk = 1e9, best_du = 1e9, best_dry = 1e9, best_retain = 1e9;
  long long files = 0;
  for (int rep = 0; rep < o.reps; rep++) {
    bench::TempDir tmp;
    const std::string root = tmp.path() + "/store";
    generate(root, o);
    bench::write_file(kProg, tmp.path() + "/rules", "* keep-last " + std::to_string(keep) + "\n");
    const std::string find = "find '" + root + "' -type f | wc -l";
    double t = 0;
    run(find, &t);  // warm
    files = atoll(run(find, &t).c_str());
    best_walk = std::min(best_walk, t);
    const std::string admin = std::string(REGISTRY_ADMIN);
    const std::string du = run(admin + " du --root '" + root + "'", &t);
    best_du = std::min(best_du, t);
    if (du.find("total referenced=") == std::string::npos) bench::fail(kProg, "du gave no total");
    const std::string retain =
        admin + " retain --root '" + root + "' --rules '" + tmp.path() + "/rules'";
    run(retain + " --dry-run", &t);
    best_dry = std::min(best_dry, t);
    const std::string out = run(retain + " 2>&1", &t);
    best_retain = std::min(best_retain, t);
    if (summary_value(out, "tags,") != o.tags / 2 || summary_value(out, "manifests") != o.tags / 2)
      bench::fail(kProg, "retain removed other than the older half: " +
                             out.substr(out.find("summary: ")));
  }
  printf("machine: %s\n", bench::machine_description().c_str());
  printf("store: %d repositories, %d tags, %d blobs, %lld files\n", o.repos, o.tags, o.blobs,
         files);
  printf("bare walk (find -type f | wc -l): best %.1f ms\n", best_walk * 1e3);
  printf("registry-admin du: best %.1f ms; ratio %.2f (goal: at most 3)\n", best_du * 1e3,
         best_du / best_walk);
  printf("registry-admin retain --dry-run: best %.1f ms; ratio %.2f (goal: at most 3)\n",
         best_dry * 1e3, best_dry / best_walk);
  printf("registry-admin retain (removes half of the tags and manifests): best %.1f ms; ratio "
         "%.2f\n",
         best_retain * 1e3, best_retain / best_walk);
  return bench::exit_status(kProg);
}
