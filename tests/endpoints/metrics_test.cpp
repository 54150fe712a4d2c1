// The built metrics program run as a CGI process: the exposition text is
// well formed (every sample `name{labels} value`, every family with HELP
// and TYPE before its samples) and says what the statistics say.
#include <gtest/gtest.h>
#include <time.h>

#include <map>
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

// A metric or label name: lower-case letters and underscores, at least one.
bool is_name(const std::string &s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

// A sample line `name{label="value"} integer` (labels optional): gives the
// key "name{labels}" and the value, or false when the line is not one.
bool parse_sample(const std::string &line, std::string &name, std::string &key,
                  long long &value) {
  const size_t sp = line.rfind(' ');
  if (sp == std::string::npos) return false;
  std::string series = line.substr(0, sp), number = line.substr(sp + 1);
  const size_t brace = series.find('{');
  name = series.substr(0, brace);
  if (!is_name(name)) return false;
  if (brace != std::string::npos) {
    // {label="value"}: one label with a value of lower-case letters and '-'.
    const std::string labels = series.substr(brace);
    const size_t eq = labels.find("=\"");
    if (labels.size() < 6 || labels.back() != '}' || labels[labels.size() - 2] != '"' ||
        eq == std::string::npos || !is_name(labels.substr(1, eq - 1)))
      return false;
    for (char c : labels.substr(eq + 2, labels.size() - eq - 4))
      if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
  }
  size_t digits = number.size() > 0 && number[0] == '-' ? 1 : 0;
  if (digits == number.size()) return false;
  for (size_t i = digits; i < number.size(); i++)
    if (number[i] < '0' || number[i] > '9') return false;
  key = series;
  value = std::stoll(number);
  return true;
}

// Checks the exposition format line by line and gives the samples by
// "name{labels}".
std::map<std::string, long long> parse_exposition(const std::string &text) {
  std::map<std::string, long long> samples;
  std::set<std::string> helped, typed;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string name, key;
    long long value = 0;
    if (line.rfind("# HELP ", 0) == 0) {
      const size_t sp = line.find(' ', 7);
      name = line.substr(7, sp == std::string::npos ? std::string::npos : sp - 7);
      EXPECT_TRUE(is_name(name) && sp != std::string::npos && sp + 1 < line.size() &&
                  line[sp + 1] != ' ')
          << "malformed HELP: " << line;
      EXPECT_TRUE(helped.insert(name).second) << "HELP twice: " << line;
    } else if (line.rfind("# TYPE ", 0) == 0) {
      const size_t sp = line.find(' ', 7);
      name = line.substr(7, sp == std::string::npos ? std::string::npos : sp - 7);
      EXPECT_TRUE(is_name(name) && sp != std::string::npos && line.substr(sp) == " gauge")
          << "malformed TYPE: " << line;
      EXPECT_TRUE(helped.count(name)) << "TYPE before HELP: " << line;
      EXPECT_TRUE(typed.insert(name).second) << "TYPE twice: " << line;
    } else if (parse_sample(line, name, key, value)) {
      EXPECT_TRUE(typed.count(name)) << "sample without TYPE: " << line;
      samples[key] = value;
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
  Scrape s = scrape(seed);
  ASSERT_EQ(s.result.out.substr(0, kHead.size()), kHead);
  // The file system's space: present, and no more free than there is.
  ASSERT_EQ(s.samples.count("registry_storage_free_bytes"), 1u);
  ASSERT_EQ(s.samples.count("registry_storage_size_bytes"), 1u);
  EXPECT_GT(s.samples.at("registry_storage_size_bytes"), 0);
  EXPECT_GT(s.samples.at("registry_storage_free_bytes"), 0);
  EXPECT_LE(s.samples.at("registry_storage_free_bytes"),
            s.samples.at("registry_storage_size_bytes"));
  s.samples.erase("registry_storage_free_bytes");
  s.samples.erase("registry_storage_size_bytes");
  const std::map<std::string, long long> want = {
      {"registry_repositories", 2},
      {"registry_tags", 2},
      {"registry_manifests", 0},
      {"registry_blobs", 2},
      {"registry_blob_bytes", 5},
      {"registry_uploads", 1},
      {"registry_upload_bytes", 4},
      {"registry_oldest_upload_age_seconds", 0},
      {"registry_cache_repositories", 0},
      {"registry_cache_manifests", 0},
      {"registry_cache_blobs", 0},
      {"registry_cache_blob_bytes", 0},
      {"registry_last_run_timestamp_seconds{job=\"gc\"}", 1700000000},
      {"registry_last_run_success{job=\"gc\"}", 1},
      {"registry_last_run_count{job=\"gc\"}", 12},
  };
  EXPECT_EQ(s.samples, want);
}

TEST(MetricsProgram, EmptyStoreHeadAndOtherMethods) {
  const Scrape empty = scrape({});
  EXPECT_EQ(empty.samples.size(), 14u);  // the store's, the cache's and the space's gauges,
                                         // no job has run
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

namespace {

// The last du's figures per namespace, and their age; a malformed record
// gives none of them.
TEST(MetricsProgram, TheLastDuFiguresPerNamespaceWithTheirAge) {
  const Scrape s = scrape({.files = {{"state/du.figures",
                                      "time=1700000000\nlone 550 550 0\nteam 7809 7000 809\n"}}});
  EXPECT_EQ(s.samples.at("registry_namespace_referenced_bytes{namespace=\"team\"}"), 7809);
  EXPECT_EQ(s.samples.at("registry_namespace_unique_bytes{namespace=\"team\"}"), 7000);
  EXPECT_EQ(s.samples.at("registry_namespace_shared_bytes{namespace=\"team\"}"), 809);
  EXPECT_EQ(s.samples.at("registry_namespace_referenced_bytes{namespace=\"lone\"}"), 550);
  const long long age = static_cast<long long>(time(nullptr)) - 1700000000;
  EXPECT_NEAR(s.samples.at("registry_usage_age_seconds"), age, 5);

  const Scrape bad = scrape({.files = {{"state/du.figures", "time=1\nteam 1 2\n"}}});
  EXPECT_EQ(bad.samples.count("registry_usage_age_seconds"), 0u);
  // Figures that cannot be read add nothing to the others.
  EXPECT_EQ(bad.samples.size(), scrape({}).samples.size());
}

}  // namespace
