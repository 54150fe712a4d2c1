// bench_listings - what one page of each listing costs, at any size.
//
// For each size of --sizes (default 100 and 100,000) generates a store with
// that many tags in one repository, that many repositories and that many
// referrers of one subject, written as files directly (bounded time: a few
// seconds per 100,000 names). Then, for the tag list, the catalog and the
// referrers, runs the endpoint program as a CGI process and prints:
//   - the first page, once (a listing of more than 1,000 names builds its
//     index then, once),
//   - the middle page (n=100, last= the middle name), best of --reps,
//   - the whole list page by page with n=100 (at sizes up to --whole-max),
// beside the trivial CGI program of the same run, and, with --before DIR
// (a directory of earlier endpoint programs), the same requests answered
// by those. Every page's names are checked: the whole list must hold every
// generated name once, in order.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "bench_util.h"

namespace {

constexpr const char *kProg = "bench_listings";

struct Options {
  std::vector<int64_t> sizes = {100, 100000};
  int reps = 5;
  int64_t whole_max = 100000;
  int64_t before_whole_max = 10000;
  std::string before;
  bool smoke = false;
};

void usage() {
  fprintf(stderr,
          "usage: bench_listings [--sizes N,N...] [--reps N] [--whole-max N] [--before DIR]\n"
          "                      [--before-whole-max N] [--smoke]\n");
  exit(2);
}

std::string hex64(uint64_t n) {
  char buf[80];
  snprintf(buf, sizeof buf, "%064llx", static_cast<unsigned long long>(n));
  return buf;
}

std::string numbered(const char *prefix, int64_t i) {
  char buf[64];
  snprintf(buf, sizeof buf, "%s%08lld", prefix, static_cast<long long>(i));
  return buf;
}

const std::string kSubject = "sha256:" + hex64(0xfeedULL);

// The listings' names, in the order they list them.
struct Names {
  std::vector<std::string> tags, repos, referrers, solo;
};

Names generate(const std::string &root, int64_t n) {
  Names names;
  const std::string m = root + "/repositories/big/app/_manifests";
  bench::make_dirs(m + "/tags");
  const std::string body = "{}";
  bench::write_file(kProg, m + "/" + hex64(1), body);
  for (int64_t i = 0; i < n; i++) {
    const std::string t = numbered("t", i);
    mkdir((m + "/tags/" + t).c_str(), 0755);
    mkdir((m + "/tags/" + t + "/current").c_str(), 0755);
    bench::write_file(kProg, m + "/tags/" + t + "/current/link", "sha256:" + hex64(1));
    names.tags.push_back(t);
  }
  bench::make_dirs(root + "/repositories/many");
  names.repos.push_back("big/app");
  for (int64_t i = 0; i < n; i++) {
    const std::string r = numbered("r", i);
    mkdir((root + "/repositories/many/" + r).c_str(), 0755);
    mkdir((root + "/repositories/many/" + r + "/_manifests").c_str(), 0755);
    names.repos.push_back("many/" + r);
  }
  // The one repository a user of the permissions file may see.
  bench::make_dirs(root + "/repositories/solo/app/_manifests");
  names.repos.push_back("solo/app");
  names.solo.push_back("solo/app");
  bench::write_file(kProg, root + "/permissions", "$user/*  $user  $user  $user\n");
  const std::string sdir = m + "/referrers/sha256/" + kSubject.substr(7);
  bench::make_dirs(sdir);
  for (int64_t i = 0; i < n; i++) {
    const std::string hex = hex64(static_cast<uint64_t>(i) + 0x100000ULL);
    bench::write_file(kProg, m + "/" + hex, body);
    bench::write_file(kProg, sdir + "/" + hex,
               "{\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"digest\":\"sha256:" +
                   hex + "\",\"size\":2}");
    names.referrers.push_back("sha256:" + hex);
  }
  return names;
}

struct Listing {
  const char *what;
  const char *program;  // the endpoint program's file name
  std::string path;     // PATH_INFO
  const std::vector<std::string> *names;
  const char *quote;  // what precedes each listed name in the body
  std::map<std::string, std::string> env = {};  // further CGI variables
  bool slow_before = false;  // the earlier program only where its whole list is measured
};

struct Reply {
  double seconds = 0;
  std::vector<std::string> names;
  std::string last;  // the Link header's last=, "" without one
};

Reply request(const std::string &program, const std::string &root, const Listing &l,
              const std::string &query) {
  const std::map<std::string, std::string> env = {{"REGISTRY_STORAGE_ROOT", root},
                                                  {"REQUEST_METHOD", "GET"},
                                                  {"PATH_INFO", l.path},
                                                  {"QUERY_STRING", query}};
  std::map<std::string, std::string> all = env;
  all.insert(l.env.begin(), l.env.end());
  Reply r;
  const double t0 = bench::now();
  bench::ChildRun run = bench::run_cgi(program, all);
  r.seconds = bench::now() - t0;
  if (run.status != 0) bench::fail(kProg, program + " exited with " + std::to_string(run.status));
  const size_t split = run.out.find("\r\n\r\n");
  const std::string head = run.out.substr(0, split);
  const std::string body = split == std::string::npos ? "" : run.out.substr(split + 4);
  const std::string link = bench::header_value(head, "Link");
  const size_t at = link.find("last=");
  if (at != std::string::npos) r.last = link.substr(at + 5, link.find_first_of("&>", at) - at - 5);
  for (size_t pos = body.find('['); pos != std::string::npos;) {
    pos = body.find(l.quote, pos);
    if (pos == std::string::npos) break;
    pos += strlen(l.quote);
    const size_t end = body.find('"', pos);
    r.names.push_back(body.substr(pos, end - pos));
    pos = end + 1;
  }
  return r;
}

double best_of(int reps, const std::string &program, const std::string &root, const Listing &l,
               const std::string &query, std::vector<std::string> *names) {
  double best = 1e9;
  for (int i = 0; i < reps; i++) {
    Reply r = request(program, root, l, query);
    if (r.seconds < best) best = r.seconds;
    *names = r.names;
  }
  return best;
}

// Every page with n=100 from the start; the seconds they took in all.
double whole_list(const std::string &program, const std::string &root, const Listing &l,
                  int64_t *pages) {
  std::vector<std::string> all;
  std::string last;
  double total = 0;
  *pages = 0;
  for (;;) {
    Reply r = request(program, root, l, "n=100" + (last.empty() ? "" : "&last=" + last));
    total += r.seconds;
    ++*pages;
    all.insert(all.end(), r.names.begin(), r.names.end());
    if (r.last.empty()) break;
    last = r.last;
    if (*pages > static_cast<int64_t>(l.names->size()) / 100 + 2) {
      bench::fail(kProg, std::string(l.what) + ": paging does not end");
      break;
    }
  }
  if (all != *l.names) bench::fail(kProg, std::string(l.what) + ": the whole list is wrong");
  return total;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  bench::Args args(argc, argv, usage);
  while (args.next()) {
    if (args.is("--sizes")) {
      o.sizes = bench::parse_size_list(args.text());
      if (o.sizes.empty()) usage();
    } else if (args.is("--reps")) {
      o.reps = args.count(1);
    } else if (args.is("--whole-max")) {
      o.whole_max = args.size(0);
    } else if (args.is("--before")) {
      o.before = args.text();
    } else if (args.is("--before-whole-max")) {
      o.before_whole_max = args.size(0);
    } else if (args.is("--smoke")) {
      o.smoke = true;
    } else {
      args.unknown();
    }
  }
  if (o.smoke) {
    o.sizes = {100, 1500};  // the larger builds its indexes
    o.reps = 1;
    o.whole_max = 1500;
  }
  printf("machine: %s\n", bench::machine_description().c_str());
  std::map<std::string, std::string> trivial_env = {{"REQUEST_METHOD", "GET"}};
  double trivial = 1e9;
  for (int i = 0; i < o.reps * 2; i++) {
    const double t0 = bench::now();
    bench::run_cgi(REGISTRY_TRIVIAL_CGI, trivial_env);
    trivial = std::min(trivial, bench::now() - t0);
  }
  printf("trivial CGI program: best %.2f ms\n", trivial * 1e3);

  const std::string dir = std::string(REGISTRY_BIN_DIR) + "/";
  std::map<std::string, std::vector<double>> middles;  // per listing, per size
  std::map<std::string, std::vector<std::pair<int64_t, double>>> wholes;
  for (int64_t n : o.sizes) {
    bench::TempDir tmp;
    const std::string root = tmp.path() + "/store";
    const double g0 = bench::now();
    const Names names = generate(root, n);
    printf("\nstore of %lld: %lld tags in one repository, %lld repositories, %lld referrers of "
           "one subject (generated in %.1f s)\n",
           static_cast<long long>(n), static_cast<long long>(n),
           static_cast<long long>(names.repos.size()), static_cast<long long>(n),
           bench::now() - g0);
    const Listing listings[] = {
        {"tag list", "v2_tags", "/v2/big/app/tags/list", &names.tags, "\""},
        {"catalog", "v2_catalog", "/v2/_catalog", &names.repos, "\""},
        {"referrers", "v2_referrers", "/v2/big/app/referrers/" + kSubject, &names.referrers,
         "\"digest\":\""},
        {"catalog of one user", "v2_catalog", "/v2/_catalog", &names.solo, "\"",
         {{"REGISTRY_USERS", "1"},
          {"REGISTRY_PERMISSIONS_FILE", root + "/permissions"},
          {"REMOTE_USER", "solo"}},
         true},
    };
    for (const Listing &l : listings) {
      const std::string prog = dir + l.program;
      const std::string middle = (*l.names)[l.names->size() / 2];
      const std::string query = "n=100&last=" + middle;
      std::vector<std::string> want(l.names->begin() + static_cast<long>(l.names->size() / 2) + 1,
                                    l.names->begin() +
                                        static_cast<long>(std::min(l.names->size(),
                                                                   l.names->size() / 2 + 101)));
      // The old programs first, on the store as generated (no index).
      double before_mid = -1, before_whole = -1;
      int64_t before_pages = 0;
      if (!o.before.empty() && (!l.slow_before || n <= o.before_whole_max)) {
        std::vector<std::string> got;
        before_mid = best_of(o.reps, o.before + "/" + l.program, root, l, query, &got);
        if (got != want) bench::fail(kProg, std::string(l.what) + ": earlier program's page differs");
        if (n <= o.before_whole_max)
          before_whole = whole_list(o.before + "/" + l.program, root, l, &before_pages);
      }
      const Reply first = request(prog, root, l, "n=100");
      std::vector<std::string> got;
      const double mid = best_of(o.reps, prog, root, l, query, &got);
      if (got != want) bench::fail(kProg, std::string(l.what) + ": middle page is wrong");
      middles[l.what].push_back(mid);
      printf("  %-19s first page %.2f ms (once), middle page %.2f ms", l.what, first.seconds * 1e3,
             mid * 1e3);
      if (before_mid >= 0) printf(" (before: %.2f ms)", before_mid * 1e3);
      printf("\n");
      if (n <= o.whole_max) {
        int64_t pages = 0;
        const double whole = whole_list(prog, root, l, &pages);
        wholes[l.what].push_back({static_cast<int64_t>(l.names->size()), whole});
        printf("  %-19s whole list, %lld pages of 100: %.2f s, %.3f ms per page", l.what,
               static_cast<long long>(pages), whole, whole / static_cast<double>(pages) * 1e3);
        if (before_whole >= 0)
          printf(" (before: %.2f s, %.3f ms per page)", before_whole,
                 before_whole / static_cast<double>(before_pages) * 1e3);
        printf("\n");
      }
    }
  }
  printf("\n");
  for (const auto &m : middles) {
    if (m.second.size() < 2) continue;
    printf("%-19s middle page, largest size / smallest: %.2fx (goal: at most 2x)\n",
           m.first.c_str(), m.second.back() / m.second.front());
  }
  for (const auto &w : wholes) {
    if (w.second.size() < 2) continue;
    const auto &a = w.second.front(), &b = w.second.back();
    printf("%-19s whole list per name, largest size / smallest: %.2fx (goal: linear, about 1x)\n",
           w.first.c_str(),
           (b.second / static_cast<double>(b.first)) / (a.second / static_cast<double>(a.first)));
  }
  return bench::exit_status(kProg);
}
