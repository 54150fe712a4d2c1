// The layout table of docs/development.md names every endpoint program that
// is built, so a reader finds each one from there.
#include <gtest/gtest.h>

#include <string>

#include "support.h"

namespace {

TEST(Layout, DevelopmentGuideNamesEveryEndpointProgram) {
  const std::string src = REGISTRY_SOURCE_DIR;
  const std::string readme = testsupport::read_all(src + "/docs/development.md");
  const size_t row = readme.find("| `endpoints/` |");
  ASSERT_NE(row, std::string::npos);
  const std::string line = readme.substr(row, readme.find('\n', row) - row);
  int programs = 0;
  for (const std::string &f : testsupport::list_names(src + "/endpoints")) {
    if (f.size() < 5 || f.substr(f.size() - 4) != ".cpp") continue;
    programs++;
    const std::string prog = f.substr(0, f.size() - 4);
    EXPECT_NE(line.find("`" + prog + "`"), std::string::npos) << prog << " missing from: " << line;
  }
  EXPECT_GE(programs, 11);
}

}  // namespace
