// The built health program run as a CGI process: 200 while the store opens,
// 503 when it does not, by the exact reply bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

using eptest::Case;
using eptest::error_reply;
using eptest::kJsonType;
using eptest::reply;

std::vector<Case> cases() {
  const std::string ok = reply("200", {kJsonType}, "{\"status\":\"ok\"}\n");
  // clang-format off
  return {
    {"store_opens", {}, {.path = "/health"}, ok},
    {"by_head", {}, {.method = "HEAD", .path = "/health"}, ok},
    {"with_a_query", {}, {.path = "/health", .query = "probe=1"}, ok},
    {"by_post", {}, {.method = "POST", .path = "/health"},
     error_reply(405, "UNSUPPORTED", "Method not allowed for the health check")},
    // A root below a device: no directory can be made there.
    {"store_does_not_open", {},
     {.path = "/health", .env = {{"REGISTRY_STORAGE_ROOT", "/dev/null/store"}}},
     error_reply(503, "UNAVAILABLE", "storage not available")},
  };
  // clang-format on
}

class HealthProgram : public eptest::ProgramTest {};

TEST_P(HealthProgram, Replies) { run("health"); }

INSTANTIATE_TEST_SUITE_P(Requests, HealthProgram, ::testing::ValuesIn(cases()), eptest::case_name);

}  // namespace
