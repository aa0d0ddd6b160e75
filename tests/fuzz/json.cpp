// JSON parser and writer: any bytes parse or fail cleanly; what parses is
// written, and the written text parses back to text that writes identically
// (after the first pass, which normalises numbers, escapes and invalid UTF-8).

#include "common/json.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"

using namespace ostra;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogging();
  return 0;
}

namespace {

template <typename J, typename Parse>
void RoundTrip(std::string_view input, Parse parse) {
  auto first = parse(input);
  if (!first) return;
  const std::string once = WriteJson(*first);
  auto second = parse(once);
  fuzz::Require(second.has_value(), "written JSON does not parse back");
  const std::string twice = WriteJson(*second);
  fuzz::Require(once == twice, "parse -> write -> parse -> write is not stable");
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
