#include <gtest/gtest.h>

#include <string>

#include "executor/commands/disk_space.h"
#include "executor_test_support.h"

namespace ostra::executor::commands {
namespace {

using executor::testing::ParamsFrom;
using executor::testing::ParseError;

TEST(DiskSpaceCommandTest, ParserTable) {
  const std::string d256(256, 'd');
  const std::string d257(257, 'd');
  struct Case {
    std::string name, params, error, drive;
    double threshold;
  };
  const Case cases[] = {
      {"no params", "", "", "/", 0},
      {"256 chars", R"({"drive":")" + d256 + R"("})", "", d256, 0},
      {"257 chars", R"({"drive":")" + d257 + R"("})", "invalid drive format: " + d257, "", 0},
      {"dot dot", R"({"drive":"/Volumes/../etc"})", "invalid drive format: /Volumes/../etc", "", 0},
      {"empty drive is /", R"({"drive":""})", "", "/", 0},
      {"drive not a string", R"({"drive":12})", "", "/", 0},
      {"named volume", R"({"drive":"/Volumes/Data","threshold_mb":512.5})", "", "/Volumes/Data", 512.5},
      {"threshold as text is absent", R"({"threshold_mb":"500"})", "", "/", 0},
      {"negative threshold kept", R"({"threshold_mb":-5})", "", "/", -5},
  };
  for (const Case& c : cases) {
    auto params = ParamsFrom(c.params);
    Result<DiskSpaceRequest> r = ParseDiskSpace(params.get(), nullptr);
    EXPECT_EQ(ParseError(r), c.error) << c.name;
    if (!r) continue;
    EXPECT_EQ(r->drive, c.drive) << c.name;
    EXPECT_EQ(r->threshold_mb, c.threshold) << c.name;
  }
}

}  // namespace
}  // namespace ostra::executor::commands
