#include "common/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "common/json_append.h"

namespace ostra {
namespace {

struct NumberCase {
  double value;
  const char* text;
};

TEST(FormatJsonNumber, ShortestRoundTripFormsLikeTheWire) {
  const NumberCase cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {12.0, "12"},
      {12.5, "12.5"},
      {-12.5, "-12.5"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-6, "0.000001"},
      {-1e-7, "-1e-7"},
      {123456789012345678.0, "123456789012345680"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {1e-10, "1e-10"},
      {2.5e21, "2.5e+21"},
      {1e100, "1e+100"},
      {1e-100, "1e-100"},
      {999999999999999900000.0, "999999999999999900000"},
      // Where the formatting library underneath switches between its plain and
      // exponent forms on thresholds of its own (1e16, 1e-5): still the wire's.
      {1e15, "1000000000000000"},
      {1e16, "10000000000000000"},
      {1.25e17, "125000000000000000"},
      {1e-4, "0.0001"},
      {1e-5, "0.00001"},
      {-1.5e-5, "-0.000015"},
      {1.234e-6, "0.000001234"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {-1.5e300, "-1.5e+300"},
      {123456.789, "123456.789"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatJsonNumber(c.value), c.text) << "value " << c.text;
  }
}

TEST(FormatJsonNumber, RandomDoublesReadBackExactly) {
  std::mt19937_64 rng(12345);
  int checked = 0;
  for (int i = 0; i < 20000; ++i) {
    const uint64_t bits = rng();
    const auto v = std::bit_cast<double>(bits);
    if (!std::isfinite(v)) continue;
    const std::string text = FormatJsonNumber(v);
    const double back = std::strtod(text.c_str(), nullptr);
    ASSERT_EQ(std::bit_cast<uint64_t>(back), bits) << text;  // the same double, bit for bit
    const double a = std::fabs(v);
    const bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
    EXPECT_EQ(text.find('e') != std::string::npos, exp_form) << text;
    EXPECT_EQ(text.find("e-0"), std::string::npos) << text;
    if (!exp_form && text.find('.') != std::string::npos) {
      EXPECT_NE(text.back(), '0') << text;
    }
    ++checked;
  }
  EXPECT_GT(checked, 19000);
  // Values around the switch points and integers near 2^53.
  for (double v : {9.999999999999999e-7, 1e-6, 9.99999999999999e20, 1e21, 9007199254740993.0, 4503599627370497.5}) {
    const std::string text = FormatJsonNumber(v);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
  }
}

TEST(FormatJsonNumber, NonFiniteBecomesNull) {
  EXPECT_EQ(FormatJsonNumber(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(FormatJsonNumber(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(FormatJsonNumber(-std::numeric_limits<double>::infinity()), "null");
}

TEST(WriteJson, ScalarsAndIntegersExact) {
  const struct {
    Json value;
    const char* text;
  } cases[] = {
      {Json(nullptr), "null"},
      {Json(true), "true"},
      {Json(false), "false"},
      {Json(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
      {Json(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Json(0), "0"},
      {Json(-5), "-5"},
      {Json(2.0), "2"},
      {Json(1e21), "1e+21"},
      {Json(std::nan("")), "null"},
      {Json::binary({1, 2, 3}), "null"},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(WriteJson(c.value), c.text);
}

TEST(WriteJson, StringEscapes) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<script>&amp;</script>", R"("\u003cscript\u003e\u0026amp;\u003c/script\u003e")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"caf\u00e9 \u20ac \U0001F600", "\"caf\u00e9 \u20ac \U0001F600\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is kept as it is
      // Invalid UTF-8: each bad byte becomes one \ufffd.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong NUL
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate U+D800
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated euro sign
      {"x\xe2\x82", R"("x\ufffd\ufffd")"},                    // truncated at the end
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80"
       "ok",
       R"("\ufffdok")"},  // stray continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WriteJson(Json(c.in)), c.out) << "input " << ::testing::PrintToString(c.in);
  }
}

TEST(WriteJson, ArbitraryBytesGiveValidJsonThatReadsBackSanitized) {
  std::mt19937 rng(777);
  for (int i = 0; i < 300; ++i) {
    std::string bytes(static_cast<std::size_t>(rng() % 64), '\0');
    for (char& c : bytes) {
      // Favour bytes around the interesting UTF-8 boundaries.
      const unsigned pick = rng() % 4;
      c = static_cast<char>(pick == 0 ? rng() % 0x20 : pick == 1 ? 0x80 + rng() % 0x80 : rng() % 256);
    }
    const std::string text = WriteJson(Json(bytes));
    EXPECT_EQ(SanitizeUtf8(text), text) << "writer produced invalid UTF-8";
    auto back = ParseJson(text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(back->get<std::string>(), SanitizeUtf8(bytes));
  }
}

TEST(WriteJson, KeysAreEscapedToo) {
  Json j;
  j["a<b"] = 1;
  j[std::string("\xff")] = 2;
  EXPECT_EQ(WriteJson(j), R"({"a\u003cb":1,"\ufffd":2})");
}

TEST(WriteJson, SortedVersusOrderedObjects) {
  Json sorted;
  sorted["zeta"] = 1;
  sorted["Alpha"] = 2;
  sorted["alpha"] = Json::array({1, 2.5, "x", nullptr});
  sorted["mid"] = Json{{"b", true}, {"a", false}};
  EXPECT_EQ(WriteJson(sorted), R"({"Alpha":2,"alpha":[1,2.5,"x",null],"mid":{"a":false,"b":true},"zeta":1})");

  OrderedJson ordered;
  ordered["zeta"] = 1;
  ordered["Alpha"] = 2;
  ordered["alpha"] = OrderedJson::array({1, 2.5, "x", nullptr});
  OrderedJson inner;
  inner["b"] = true;
  inner["a"] = false;
  ordered["mid"] = inner;
  EXPECT_EQ(WriteJson(ordered), R"({"zeta":1,"Alpha":2,"alpha":[1,2.5,"x",null],"mid":{"b":true,"a":false}})");
}

TEST(WriteJson, OutputParsesBackToTheSameValue) {
  Json j = Json::parse(R"({"a":[1,-2,3.25,1e-9,"\u2028<>&\"",{"k":null}],"b":18446744073709551615})");
  auto back = ParseJson(WriteJson(j));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, j);
}

// JsonSize measures what WriteJson writes, byte for byte, for every kind of
// value and every escape; random strings cover the UTF-8 boundaries.
TEST(JsonSize, IsTheLengthOfTheWrittenText) {
  OrderedJson record = OrderedJson::object();
  record["z<"] = std::string("\xe2\x80\xa8\x01\"\\/\n\r\t\b\f&");
  record["a"] = OrderedJson::array({1, -2, 3.25, 1e-7, 1e21, 0.1, -0.0, nullptr, true, false});
  record["u"] = std::numeric_limits<std::uint64_t>::max();
  record["i"] = std::numeric_limits<std::int64_t>::min();
  record[std::string("\xff")] = OrderedJson::object();
  const OrderedJson cases[] = {
      nullptr,
      true,
      0,
      std::numeric_limits<double>::quiet_NaN(),
      std::numeric_limits<double>::infinity(),
      123456.789,
      "",
      std::string("\xc3\x28 \xf0\x9f\x98\x80 \xe2\x80\xa9 <>"),
      OrderedJson::array(),
      OrderedJson::array({OrderedJson::array({OrderedJson::object()})}),
      record,
  };
  for (const auto& v : cases) {
    const std::string text = WriteJson(v);
    EXPECT_EQ(JsonSize(v), text.size()) << text;
  }
  std::mt19937 rng(4242);
  for (int i = 0; i < 300; ++i) {
    std::string bytes(static_cast<std::size_t>(rng() % 64), '\0');
    for (char& c : bytes) {
      const unsigned pick = rng() % 4;
      c = static_cast<char>(pick == 0 ? rng() % 0x20 : pick == 1 ? 0x80 + rng() % 0x80 : rng() % 256);
    }
    const OrderedJson v = OrderedJson{{bytes, bytes}};
    EXPECT_EQ(JsonSize(v), WriteJson(v).size());
  }
}

TEST(SanitizeUtf8, ReplacesEachInvalidByte) {
  EXPECT_EQ(SanitizeUtf8("hello"), "hello");
  EXPECT_EQ(SanitizeUtf8("caf\u00e9"), "caf\u00e9");
  EXPECT_EQ(SanitizeUtf8("a\xff"
                         "b"),
            "a\uFFFDb");
  EXPECT_EQ(SanitizeUtf8("\xc0\x80"), "\uFFFD\uFFFD");
  EXPECT_EQ(SanitizeUtf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(SanitizeUtf8("\xe2\x82"), "\uFFFD\uFFFD");
  EXPECT_EQ(SanitizeUtf8(std::string("\0x", 2)), std::string("\0x", 2));
  EXPECT_EQ(SanitizeUtf8(""), "");
}

TEST(ParseJson, AcceptsValidDocuments) {
  auto r = ParseJson(R"( {"b": 1, "a": [true, null, 2.5, "x"]} )");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ((*r)["b"], 1);
  EXPECT_EQ((*r)["a"][3], "x");
  EXPECT_EQ(WriteJson(*r), R"({"a":[true,null,2.5,"x"],"b":1})");

  auto o = ParseOrderedJson(R"({"b": 1, "a": 2})");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(WriteJson(*o), R"({"b":1,"a":2})");
}

TEST(ParseJson, RejectsBadInputWithParserMessage) {
  const char* bad[] = {"", "{", "[1,]", "{\"a\":1} trailing", "nul", "{'a':1}", "[1 2]", "\"unterminated", "1e999"};
  for (const char* text : bad) {
    auto r = ParseJson(text);
    ASSERT_FALSE(r.has_value()) << "accepted: " << text;
    EXPECT_FALSE(r.error().message.empty());
    auto o = ParseOrderedJson(text);
    EXPECT_FALSE(o.has_value()) << "accepted: " << text;
  }
  auto r = ParseJson("[1,]");
  EXPECT_NE(r.error().message.find("parse error"), std::string::npos) << r.error().message;
}

TEST(ParseJson, InvalidUtf8InStringsBecomesReplacementCharacter) {
  auto r = ParseJson("{\"k\":\"a\xff\xc0\x80z\"}");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ((*r)["k"], "a\uFFFD\uFFFD\uFFFDz");
}

TEST(ParseJson, LoneSurrogateEscapesBecomeReplacementCharacter) {
  auto r = ParseJson(R"(["\ud800", "x\udc00y", "\ud83d\ude00", "\\ud800", "\ud800\u0041"])");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ((*r)[0], "\uFFFD");
  EXPECT_EQ((*r)[1], "x\uFFFDy");
  EXPECT_EQ((*r)[2], "\U0001F600");
  EXPECT_EQ((*r)[3], "\\ud800");  // an escaped backslash, not an escape
  EXPECT_EQ((*r)[4], "\uFFFDA");
}

TEST(ParseJson, NestingDepthIsBounded) {
  const std::string ok = std::string(512, '[') + std::string(512, ']');
  EXPECT_TRUE(ParseJson(ok).has_value());
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto r = ParseJson(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("depth"), std::string::npos);
  // Brackets inside strings do not count.
  std::string in_string(5002, '[');
  in_string.front() = in_string.back() = '"';
  auto s = ParseJson(in_string);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->get<std::string>().size(), 5000u);
  const std::string objects = [] {
    std::string t;
    for (int i = 0; i < 600; ++i) t += "{\"a\":";
    t += "1";
    t += std::string(600, '}');
    return t;
  }();
  EXPECT_FALSE(ParseOrderedJson(objects).has_value());
}

TEST(NumbersAsDoubles, ConvertsEveryIntegerRecursively) {
  Json j = Json::parse(R"({"a":1,"b":[2,-3,{"c":18446744073709551615}],"d":"4","e":1.5,"f":true})");
  Json d = NumbersAsDoubles(j);
  EXPECT_TRUE(d["a"].is_number_float());
  EXPECT_EQ(d["a"].get<double>(), 1.0);
  EXPECT_TRUE(d["b"][1].is_number_float());
  EXPECT_EQ(d["b"][1].get<double>(), -3.0);
  EXPECT_TRUE(d["b"][2]["c"].is_number_float());
  EXPECT_TRUE(d["d"].is_string());
  EXPECT_EQ(d["e"].get<double>(), 1.5);
  EXPECT_TRUE(d["f"].is_boolean());
  EXPECT_EQ(WriteJson(d), R"({"a":1,"b":[2,-3,{"c":18446744073709552000}],"d":"4","e":1.5,"f":true})");
}

TEST(JsonKindName, NamesKindsAsGoDoes) {
  const struct {
    const char* text;
    const char* kind;
  } cases[] = {{"null", "null"}, {"{}", "object"}, {"[1]", "array"}, {"\"s\"", "string"},
               {"true", "bool"}, {"1", "number"},  {"-1", "number"}, {"1.5", "number"}};
  for (const auto& c : cases) {
    auto parsed = ParseJson(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_STREQ(JsonKindName(parsed->type()), c.kind) << c.text;
  }
}

}  // namespace
}  // namespace ostra
