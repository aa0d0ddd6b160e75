/*
 * Checks that the typed readers give a value only when the key holds that type, and that
 * TruncToInt64 cuts toward zero and clamps at the int64 limits.
 */
#include "protocol/params.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace ostra::protocol {
namespace {

TEST(ParamsTest, TypedReadsAndTruncation) {
  Json args = Json::parse(R"({"s":"x","n":45.9,"i":7,"b":true,"z":null,"o":{},"l":[]})");
  EXPECT_EQ(params::String(&args, "s"), "x");
  EXPECT_FALSE(params::String(&args, "n"));
  EXPECT_EQ(params::Number(&args, "n"), 45.9);
  EXPECT_EQ(params::Number(&args, "i"), 7.0);
  EXPECT_FALSE(params::Number(&args, "s"));
  EXPECT_EQ(params::Bool(&args, "b"), true);
  EXPECT_FALSE(params::Bool(&args, "z"));
  // A key holding null counts as present, although the typed read just above gives nothing for it.
  EXPECT_TRUE(params::Has(&args, "z"));
  EXPECT_FALSE(params::Has(&args, "missing"));
  EXPECT_FALSE(params::String(nullptr, "s"));
  // The array contains the string "s", but only an object can have a key "s".
  Json notObject = Json::array({"s"});
  EXPECT_FALSE(params::Has(&notObject, "s"));

  EXPECT_EQ(params::TruncToInt64(45.9), 45);
  EXPECT_EQ(params::TruncToInt64(-2.7), -2);
  EXPECT_EQ(params::TruncToInt64(0.5), 0);
  EXPECT_EQ(params::TruncToInt64(1e300), INT64_MAX);
  EXPECT_EQ(params::TruncToInt64(-1e300), INT64_MIN);
}

}  // namespace
}  // namespace ostra::protocol
