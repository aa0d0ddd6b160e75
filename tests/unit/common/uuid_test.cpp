#include "common/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace ostra {
namespace {

TEST(NewUuidV4, FormatVersionAndVariant) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (int i = 0; i < 200; ++i) {
    auto id = NewUuidV4();
    ASSERT_TRUE(id.has_value()) << id.error().message;
    EXPECT_TRUE(std::regex_match(*id, form)) << *id;
  }
}

TEST(NewUuidV4, Unique) {
  std::set<std::string> seen;
  for (int i = 0; i < 5000; ++i) {
    auto id = NewUuidV4();
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(seen.insert(*id).second) << "duplicate " << *id;
  }
}

}  // namespace
}  // namespace ostra
