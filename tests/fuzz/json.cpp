// JSON parser and writer: any bytes parse or fail cleanly; what parses is
// written, and the written text parses back to text that writes identically
// (after the first pass, which normalises numbers, escapes and invalid UTF-8,
// except that a negative zero, written "-0", reads back as the integer 0).

#include "common/json.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"

using namespace ostra;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogging();
  return 0;
}

namespace {

// `text` (the writer's compact output) with every number that is a negative
// zero, "-0", written as "0": the writer prints a negative zero as "-0", and
// the reader takes "-0" for the integer 0, so that is the one change a second
// pass may still make.
std::string WithoutNegativeZeros(std::string_view text) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    if (c == '-' && i + 1 < text.size() && text[i + 1] == '0') {
      const bool value_start = i == 0 || text[i - 1] == '[' || text[i - 1] == ',' || text[i - 1] == ':';
      const bool ends = i + 2 == text.size() || text[i + 2] == ',' || text[i + 2] == ']' || text[i + 2] == '}';
      if (value_start && ends) continue;
    }
    out.push_back(c);
  }
  return out;
}

template <typename J, typename Parse>
void RoundTrip(std::string_view input, Parse parse) {
  auto first = parse(input);
  if (!first) return;
  const std::string once = WriteJson(*first);
  auto second = parse(once);
  fuzz::Require(second.has_value(), "written JSON does not parse back");
  const std::string twice = WriteJson(*second);
  fuzz::Require(once == twice || WithoutNegativeZeros(once) == twice, "parse -> write -> parse -> write is not stable");
  auto third = parse(twice);
  fuzz::Require(third.has_value() && WriteJson(*third) == twice, "a third pass still changes the text");
  // The writer's output is plain JSON for any other reader too.
  fuzz::Require(J::accept(once), "written JSON is not accepted by the reference parser");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  RoundTrip<Json>(input, [](std::string_view t) { return ParseJson(t); });
  RoundTrip<OrderedJson>(input, [](std::string_view t) { return ParseOrderedJson(t); });
  if (auto parsed = ParseJson(input)) {
    const Json doubles = NumbersAsDoubles(*parsed);
    auto back = ParseJson(WriteJson(doubles));
    fuzz::Require(back.has_value(), "written JSON of doubles does not parse back");
  }
  // Invalid UTF-8 is replaced, never passed through.
  const std::string clean = SanitizeUtf8(input);
  fuzz::Require(SanitizeUtf8(clean) == clean, "SanitizeUtf8 is not idempotent");
  return 0;
}
