// bench_metrics - the cost of one metrics scrape and one statistics
// request on a large store.
//
// Generates a store of --blobs blobs (default 100,000, in 256 shards) and
// --tags tags (default 10,000, over --repos repositories with one manifest
// each), then runs the metrics and statistics programs and the trivial CGI
// program as CGI processes in --reps interleaved rounds and prints the wall
// time of each (best and mean) beside a bare walk of the same tree (the
// time `find <root> -type f | wc -l` takes). The first scrape, which counts
// the store once and writes its counters, is timed apart. The programs'
// figures are checked against what was generated.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "bench_util.h"

namespace {

struct Options {
  int blobs = 100000;
  int tags = 10000;
  int repos = 100;
  int reps = 5;
  bool smoke = false;
};

void usage() {
  fprintf(stderr,
          "usage: bench_metrics [--blobs N] [--tags N] [--repos N] [--reps N] [--smoke]\n");
  exit(2);
}

void write_file(const std::string &path, const std::string &content) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr || fwrite(content.data(), 1, content.size(), f) != content.size()) {
    bench::fail("bench_metrics", "cannot write " + path);
  }
  if (f != nullptr) fclose(f);
}

void mkdirs(const std::string &path) {
  std::string cur;
  for (size_t i = 1; i <= path.size(); i++) {
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
  }
}

std::string hex64(uint64_t n, int shard) {
  char buf[80];
  snprintf(buf, sizeof buf, "%02x%062llx", shard, static_cast<unsigned long long>(n));
  return buf;
}

void generate(const std::string &root, const Options &o) {
  for (int s = 0; s < 256; s++) {
    char shard[8];
    snprintf(shard, sizeof shard, "%02x", s);
    mkdirs(root + "/blobs/sha256/" + shard);
  }
  for (int i = 0; i < o.blobs; i++) {
    int s = i % 256;
    char shard[8];
    snprintf(shard, sizeof shard, "%02x", s);
    write_file(root + "/blobs/sha256/" + shard + "/" + hex64(static_cast<uint64_t>(i), s), "b");
  }
  mkdirs(root + "/uploads");
  for (int r = 0; r < o.repos; r++) {
    const std::string m = root + "/repositories/team" + std::to_string(r % 10) + "/app" +
                          std::to_string(r) + "/_manifests";
    mkdirs(m);
    write_file(m + "/" + hex64(static_cast<uint64_t>(r), 0), "{}");
  }
  for (int t = 0; t < o.tags; t++) {
    int r = t % o.repos;
    const std::string dir = root + "/repositories/team" + std::to_string(r % 10) + "/app" +
                            std::to_string(r) + "/_manifests/tags/v" + std::to_string(t) +
                            "/current";
    mkdirs(dir);
    write_file(dir + "/link", "sha256:" + hex64(static_cast<uint64_t>(r), 0));
  }
}

long long sample(const std::string &text, const std::string &name) {
  size_t at = text.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return atoll(text.c_str() + at + name.size() + 2);
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  bench::Args args(argc, argv, usage);
  while (args.next()) {
    if (args.is("--blobs")) o.blobs = args.count(0);
    else if (args.is("--tags")) o.tags = args.count(0);
    else if (args.is("--repos")) o.repos = args.count(1);
    else if (args.is("--reps")) o.reps = args.count(1);
    else if (args.is("--smoke")) o.smoke = true;
    else args.unknown();
  }
  if (o.smoke) {
    o.blobs = 600;
    o.tags = 50;
    o.repos = 5;
    o.reps = 1;
  }
  bench::TempDir tmp;
  const std::string root = tmp.path() + "/store";
  generate(root, o);
  const std::map<std::string, std::string> env = {
      {"REGISTRY_STORAGE_ROOT", root}, {"REQUEST_METHOD", "GET"}, {"PATH_INFO", "/metrics"}};

  // The first scrape of a store made without the counters counts the blob
  // area and the repositories once and writes the counters; later ones
  // read them.
  double first = bench::now();
  if (bench::run_cgi(REGISTRY_METRICS, env).status != 0) bench::fail("bench_metrics", "metrics failed");
  first = bench::now() - first;
  std::map<std::string, std::string> stats_env = env;
  stats_env["PATH_INFO"] = "/v2/_stats";
  struct Timed {
    const char *what;
    const char *program;
    const std::map<std::string, std::string> *env;
    double best = 1e9, total = 0;
    std::string out;
    bool baseline = false;
  } timed[] = {{"trivial CGI program", REGISTRY_TRIVIAL_CGI, &env, 1e9, 0, "", true},
               {"/v2/_stats", REGISTRY_V2_STATS, &stats_env, 1e9, 0, "", false},
               {"/metrics", REGISTRY_METRICS, &env, 1e9, 0, "", false}};
  for (int i = 0; i < o.reps; i++) {
    for (Timed &t : timed) {
      double t0 = bench::now();
      bench::ChildRun run = bench::run_cgi(t.program, *t.env);
      double d = bench::now() - t0;
      t.total += d;
      if (d < t.best) t.best = d;
      if (run.status != 0)
        bench::fail("bench_metrics", std::string(t.what) + " exited with " + std::to_string(run.status));
      t.out = run.out;
    }
  }
  const std::string &out = timed[2].out;
  if (sample(out, "registry_blobs") != o.blobs) bench::fail("bench_metrics", "blob count wrong");
  if (sample(out, "registry_tags") != o.tags) bench::fail("bench_metrics", "tag count wrong");
  if (sample(out, "registry_manifests") != o.repos) bench::fail("bench_metrics", "manifest count wrong");
  if (sample(out, "registry_repositories") != o.repos)
    bench::fail("bench_metrics", "repository count wrong");
  const std::string want = "\"repositories\":" + std::to_string(o.repos) +
                           ",\"tags\":" + std::to_string(o.tags) +
                           ",\"manifests\":" + std::to_string(o.repos) +
                           ",\"blobs\":" + std::to_string(o.blobs) + ",";
  if (timed[1].out.find(want) == std::string::npos)
    bench::fail("bench_metrics", "statistics wrong: " + timed[1].out);

  double walk_best = 1e9;
  const std::string find = "find '" + root + "' -type f | wc -l >/dev/null";
  for (int i = 0; i < o.reps; i++) {
    double t0 = bench::now();
    if (system(find.c_str()) != 0) bench::fail("bench_metrics", "find failed");
    double t = bench::now() - t0;
    if (t < walk_best) walk_best = t;
  }
  printf("machine: %s\n", bench::machine_description().c_str());
  printf("store: %d blobs, %d tags, %d repositories\n", o.blobs, o.tags, o.repos);
  printf("first metrics scrape (counts the blob area and the repositories once): %.1f ms\n",
         first * 1e3);
  for (const Timed &t : timed)
    printf("%s: best %.1f ms, mean %.1f ms over %d; %.2f x the trivial program%s\n", t.what,
           t.best * 1e3, t.total / o.reps * 1e3, o.reps, t.best / timed[0].best,
           t.baseline ? "" : " (goal: under 50 ms)");
  const double best = timed[2].best;
  printf("bare walk (find -type f | wc -l): best %.1f ms; ratio %.2f\n", walk_best * 1e3,
         best / walk_best);
  return bench::exit_status("bench_metrics");
}
