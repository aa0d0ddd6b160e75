// The parsers of the built-in reports that take no checked parameters:
// system information, cache cleaning and the device-state check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "executor/commands/clean_cache.h"
#include "executor/commands/device_state.h"
#include "executor/commands/system_info.h"
#include "executor_test_support.h"

namespace ostra::executor::commands {
namespace {

using executor::testing::ParamsFrom;
using executor::testing::ParseError;

TEST(SystemInfoCommandTest, AnyParametersAreIgnored) {
  for (const std::string text : {"", "{}", R"({"x":[1,2]})", "[1,2]", "null"}) {
    auto params = ParamsFrom(text);
    EXPECT_EQ(ParseError(ParseSystemInfo(params.get(), nullptr)), "") << text;
  }
}

TEST(CleanCacheCommandTest, ParserTable) {
  struct Case {
    std::string params, cache_type;
  };
  const Case cases[] = {
      {"", ""},
      {R"({"cache_type":"system"})", "system"},
      {R"({"cache_type":5})", ""},
      {R"({"cache_type":{"a":1}})", ""},
  };
  for (const Case& c : cases) {
    auto params = ParamsFrom(c.params);
    Result<CleanCacheRequest> r = ParseCleanCache(params.get(), nullptr);
    ASSERT_EQ(ParseError(r), "") << c.params;
    EXPECT_EQ(r->cache_type, c.cache_type) << c.params;
  }
}

TEST(DeviceStateCommandTest, ParserTable) {
  struct Case {
    std::string params;
    std::vector<std::string> checks;
  };
  const Case cases[] = {
      {"", {}},
      {R"({"checks":"performance"})", {}},
      {R"({"checks":["performance",5,{"x":1},"network"]})", {"performance", "network"}},
      {R"({"checks":[]})", {}},
  };
  for (const Case& c : cases) {
    auto params = ParamsFrom(c.params);
    Result<DeviceStateRequest> r = ParseDeviceState(params.get(), nullptr);
    ASSERT_EQ(ParseError(r), "") << c.params;
    EXPECT_EQ(r->checks, c.checks) << c.params;
  }
}

}  // namespace
}  // namespace ostra::executor::commands
