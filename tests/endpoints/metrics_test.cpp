// The built metrics program run as a CGI process: the exposition text is
// well formed (every sample `name{labels} value`, every family with HELP
// and TYPE before its samples) and says what the statistics say.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "support.h"

namespace {

using eptest::Request;
using eptest::Seed;
using testsupport::TempDir;

const std::string kHead =
    "Status: 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n\r\n";

// Checks the exposition format line by line and gives the samples by
// "name{labels}".
std::map<std::string, long long> parse_exposition(const std::string &text) {
  std::map<std::string, long long> samples;
  std::set<std::string> helped, typed;
  const std::regex help(R"(# HELP ([a-z_]+) \S.*)");
  const std::regex type(R"(# TYPE ([a-z_]+) gauge)");
  const std::regex sample(R"(([a-z_]+)(\{[a-z_]+="[a-z-]+"\})? (-?[0-9]+))");
  std::istringstream in(text);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, help)) {
      EXPECT_TRUE(helped.insert(m[1]).second) << "HELP twice: " << line;
    } else if (std::regex_match(line, m, type)) {
      EXPECT_TRUE(helped.count(m[1])) << "TYPE before HELP: " << line;
      EXPECT_TRUE(typed.insert(m[1]).second) << "TYPE twice: " << line;
    } else if (std::regex_match(line, m, sample)) {
      EXPECT_TRUE(typed.count(m[1])) << "sample without TYPE: " << line;
      samples[m[1].str() + m[2].str()] = std::stoll(m[3]);
    } else {
      ADD_FAILURE() << "not an exposition line: " << line;
    }
  }
  EXPECT_TRUE(text.empty() || text.back() == '\n');
  return samples;
}

struct Scrape {
  testsupport::ChildResult result;
  std::map<std::string, long long> samples;
};

Scrape scrape(const Seed &seed, const std::string &method = "GET") {
  TempDir tmp;
  const std::string root = tmp.sub("store");
  eptest::seed_store(root, seed);
  testsupport::make_dirs(tmp.sub("cwd"));
  Scrape s;
  s.result = eptest::run("metrics", root, Request{.method = method, .path = "/metrics"},
                         tmp.sub("cwd"));
  if (s.result.out.rfind(kHead, 0) == 0) s.samples = parse_exposition(s.result.out.substr(kHead.size()));
  return s;
}

TEST(MetricsProgram, GaugesMatchTheStoreAndTheRecordedRuns) {
  const Seed seed{.blobs = {"abc", "de"},
                  .files = {{"repositories/app/_manifests/tags/v1/current/link", "x"},
                            {"repositories/team/web/_manifests/tags/v1/current/link", "x"},
                            {"uploads/91e3a35b-f173-0dfb-938b-ee4b3dc38bf5.part", "1234"},
                            {"state/gc.last", "time=1700000000 ok=1 count=12\n"}}};
  const Scrape s = scrape(seed);
  ASSERT_EQ(s.result.out.substr(0, kHead.size()), kHead);
  const std::map<std::string, long long> want = {
      {"registry_repositories", 2},
      {"registry_tags", 2},
      {"registry_manifests", 0},
      {"registry_blobs", 2},
      {"registry_blob_bytes", 5},
      {"registry_uploads", 1},
      {"registry_upload_bytes", 4},
      {"registry_oldest_upload_age_seconds", 0},
      {"registry_last_run_timestamp_seconds{job=\"gc\"}", 1700000000},
      {"registry_last_run_success{job=\"gc\"}", 1},
      {"registry_last_run_count{job=\"gc\"}", 12},
  };
  EXPECT_EQ(s.samples, want);
}

TEST(MetricsProgram, EmptyStoreHeadAndOtherMethods) {
  const Scrape empty = scrape({});
  EXPECT_EQ(empty.samples.size(), 8u);  // the store's gauges, no job has run
  EXPECT_EQ(empty.samples.at("registry_blobs"), 0);

  EXPECT_EQ(scrape({}, "HEAD").result.out, kHead);
  EXPECT_EQ(scrape({}, "POST").result.out,
            eptest::error_reply(405, "UNSUPPORTED", "Method not allowed for metrics endpoint"));
}

TEST(MetricsProgram, AMalformedRunRecordIsLeftOut) {
  const Scrape s = scrape({.files = {{"state/fsck.last", "garbage"}}});
  EXPECT_EQ(s.samples.count("registry_last_run_success{job=\"fsck\"}"), 0u);
  EXPECT_EQ(s.samples.at("registry_repositories"), 0);
}

}  // namespace
