// bench_fsck: registry-admin fsck over a generated store against the bare
// cost of hashing the same files: `openssl dgst -sha256` in two processes,
// each over one half of the blob files (halves of equal bytes).
//
//   bench_fsck [--total SIZE] [--max-blob SIZE] [--reps N] [--dir DIR] [--smoke]
//
// The store (default 2 GiB) holds blobs of pseudo-random sizes from 1 byte
// to --max-blob (default 16 MiB) under blobs/sha256/<xx>/<hex>, plus one
// repository with a manifest naming a few of them. Both sides read the files
// warm from the page cache (one untimed run of each first), then take turns
// N times (default 3); the best wall-clock time of each counts, since both
// use two cores at once. After timing, one byte of one blob is flipped and
// fsck must find it. --smoke runs it all tiny and checks the results only.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_util.h"

namespace {

const char *const kProg = "bench_fsck";

struct Options {
  int64_t total = (int64_t)2 << 30;
  int64_t max_blob = (int64_t)16 << 20;
  int reps = 3;
  std::string dir;
  bool smoke = false;
};

void usage() {
  fprintf(stderr,
          "usage: bench_fsck [--total SIZE] [--max-blob SIZE] [--reps N] [--dir DIR] [--smoke]\n"
          "  SIZE takes K, M, G suffixes (powers of 1024)\n");
  exit(2);
}

Options parse_args(int argc, char **argv) {
  Options o;
  bench::Args args(argc, argv, usage);
  while (args.next()) {
    if (args.is("--smoke")) {
      o.smoke = true;
      o.total = 8 << 20;
      o.max_blob = 1 << 20;
      o.reps = 1;
    } else if (args.is("--total")) {
      o.total = args.size(1);
    } else if (args.is("--max-blob")) {
      o.max_blob = args.size(1);
    } else if (args.is("--reps")) {
      o.reps = args.count(1);
    } else if (args.is("--dir")) {
      o.dir = args.text();
    } else {
      args.unknown();
    }
  }
  return o;
}

struct Blob {
  std::string path;
  std::string digest;
  int64_t size;
};

// Writes the store's blobs straight into their places.
bool make_store(const std::string &root, const Options &o, std::vector<Blob> *blobs) {
  std::string tmp = root + "/incoming";
  mkdir(root.c_str(), 0755);
  mkdir((root + "/blobs").c_str(), 0755);
  mkdir((root + "/blobs/sha256").c_str(), 0755);
  mkdir((root + "/uploads").c_str(), 0755);
  mkdir((root + "/repositories").c_str(), 0755);
  uint64_t state = 0x9e3779b97f4a7c15ull;
  int64_t written = 0;
  for (uint64_t seed = 1; written < o.total; seed++) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    int64_t size = 1 + static_cast<int64_t>(state % static_cast<uint64_t>(o.max_blob));
    if (size > o.total - written) size = o.total - written;
    if (!bench::write_random_file(tmp, size, seed)) return false;
    std::string digest = bench::openssl_file_digest(tmp, 1 << 20);
    if (digest.empty()) return false;
    std::string shard = root + "/blobs/sha256/" + digest.substr(7, 2);
    mkdir(shard.c_str(), 0755);
    std::string path = shard + "/" + digest.substr(7);
    if (rename(tmp.c_str(), path.c_str()) != 0) return false;
    blobs->push_back({path, digest, size});
    written += size;
  }
  // One repository whose manifest names the first blobs, so that the
  // repository walk has something to do.
  std::string mdir = root + "/repositories/bench";
  mkdir(mdir.c_str(), 0755);
  mdir += "/_manifests";
  mkdir(mdir.c_str(), 0755);
  std::string body = "{\"schemaVersion\":2,\"config\":{\"digest\":\"" + (*blobs)[0].digest +
                     "\",\"size\":1},\"layers\":[";
  for (size_t i = 1; i < blobs->size() && i < 8; i++)
    body += std::string(i > 1 ? "," : "") + "{\"digest\":\"" + (*blobs)[i].digest +
            "\",\"size\":1}";
  body += "]}";
  FILE *f = fopen(tmp.c_str(), "wb");
  if (f == nullptr) return false;
  fwrite(body.data(), 1, body.size(), f);
  fclose(f);
  std::string digest = bench::openssl_file_digest(tmp, 1 << 20);
  return rename(tmp.c_str(), (mdir + "/" + digest.substr(7)).c_str()) == 0;
}

// Runs a shell command; its exit status (-1 when it did not exit), and its
// standard output in *out when out is non-null.
int shell(const std::string &cmd, std::string *out) {
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    if (out != nullptr) out->append(buf, n);
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Run {
  double seconds = 0;
  int status = -1;
  std::string out;
};

Run timed(const std::string &cmd) {
  Run r;
  double start = bench::now();
  r.status = shell(cmd, &r.out);
  r.seconds = bench::now() - start;
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  Options o = parse_args(argc, argv);
  bench::TempDir tmp(o.dir);
  std::string root = tmp.path() + "/store";
  std::vector<Blob> blobs;
  double gen_start = bench::now();
  if (!make_store(root, o, &blobs)) {
    bench::fail(kProg, "cannot write the store below " + root);
    return bench::exit_status(kProg);
  }
  double gen_seconds = bench::now() - gen_start;

  // Two lists of equal bytes, biggest blob first to the lighter list.
  std::vector<size_t> order(blobs.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return blobs[a].size > blobs[b].size; });
  std::string lists[2] = {tmp.path() + "/half0", tmp.path() + "/half1"};
  FILE *lf[2] = {fopen(lists[0].c_str(), "w"), fopen(lists[1].c_str(), "w")};
  int64_t half_bytes[2] = {0, 0};
  if (lf[0] == nullptr || lf[1] == nullptr) {
    bench::fail(kProg, "cannot write the file lists");
    return bench::exit_status(kProg);
  }
  for (size_t i : order) {
    int h = half_bytes[0] <= half_bytes[1] ? 0 : 1;
    fprintf(lf[h], "%s\n", blobs[i].path.c_str());
    half_bytes[h] += blobs[i].size;
  }
  fclose(lf[0]);
  fclose(lf[1]);

  const std::string fsck_cmd =
      std::string(REGISTRY_ADMIN) + " fsck --jobs 2 --root '" + root + "' 2>/dev/null";
  const std::string openssl_cmd = "(xargs -a '" + lists[0] +
                                  "' openssl dgst -sha256 >/dev/null & xargs -a '" + lists[1] +
                                  "' openssl dgst -sha256 >/dev/null & wait)";

  // Warm-up, which also checks both sides' results.
  Run f = timed(fsck_cmd);
  std::string want = "summary: " + std::to_string(blobs.size()) + " blobs, " +
                     std::to_string(o.total) + " blob bytes,";
  if (f.status != 0 || f.out.find(want) == std::string::npos)
    bench::fail(kProg, "fsck of the clean store: status " + std::to_string(f.status) + ", " +
                           f.out);
  std::string sums;
  if (shell("xargs -a '" + lists[0] + "' openssl dgst -sha256; xargs -a '" + lists[1] +
                "' openssl dgst -sha256",
            &sums) != 0 ||
      sums.find(blobs.back().digest.substr(7)) == std::string::npos)
    bench::fail(kProg, "openssl dgst did not hash the blobs");

  double best_fsck = 1e30, best_openssl = 1e30;
  for (int rep = 0; rep < o.reps; rep++) {
    Run a = timed(openssl_cmd);
    Run b = timed(fsck_cmd);
    if (a.status != 0) bench::fail(kProg, "openssl dgst failed");
    if (b.status != 0) bench::fail(kProg, "fsck failed on the clean store: " + b.out);
    if (a.seconds < best_openssl) best_openssl = a.seconds;
    if (b.seconds < best_fsck) best_fsck = b.seconds;
  }

  // A flipped byte must be found.
  {
    const Blob &victim = blobs[blobs.size() / 2];
    FILE *v = fopen(victim.path.c_str(), "r+b");
    int c = v != nullptr ? fgetc(v) : EOF;
    if (c != EOF) {
      fseek(v, 0, SEEK_SET);
      fputc(c ^ 1, v);
    }
    if (v != nullptr) fclose(v);
    Run d = timed(fsck_cmd);
    std::string line = "fault blobs/sha256/" + victim.digest.substr(7, 2) + "/" +
                       victim.digest.substr(7) + ": content";
    if (d.status != 1 || d.out.find(line) == std::string::npos)
      bench::fail(kProg, "fsck missed a flipped byte: status " + std::to_string(d.status));
  }

  printf("bench_fsck: %s; store of %s in %zu blobs (1 B to %s each), written in %.1f s\n",
         bench::machine_description().c_str(), bench::size_name(o.total).c_str(), blobs.size(),
         bench::size_name(o.max_blob).c_str(), gen_seconds);
  printf("best of %d, wall-clock, files warm in the page cache\n\n", o.reps);
  printf("| run | seconds | MB/s | x openssl |\n|---|---|---|---|\n");
  printf("| openssl dgst -sha256, 2 processes | %.3f | %.0f | 1.000 |\n", best_openssl,
         bench::mb_per_s(static_cast<double>(o.total), best_openssl));
  printf("| registry-admin fsck --jobs 2 | %.3f | %.0f | %.3f |\n", best_fsck,
         bench::mb_per_s(static_cast<double>(o.total), best_fsck), best_fsck / best_openssl);
  printf("\ngoal: fsck at most 1.1 x openssl: %s\n",
         best_fsck <= 1.1 * best_openssl ? "met" : "not met");
  return bench::exit_status(kProg);
}
