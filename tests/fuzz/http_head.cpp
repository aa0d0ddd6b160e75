// The answer head a server gives --doctor's HEAD request, and the Date header
// in it: either refused with a message, or a status of three digits and a
// Date header that is one line; a date that reads is a time of day in range.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "http/probe.h"

using namespace ostra;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogging();
  return 0;
}

namespace {

void Date(const std::string& text) {
  auto t = http::ParseHttpDate(text);
  if (!t) return;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
  // 1970 to the end of 9999.
  fuzz::Require(secs >= 0 && secs < 253402300800, "a date out of range");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto head = http::ParseHeadAnswer(input);
  if (!head) {
    const std::string& m = head.error().message;
    fuzz::Require(m.rfind("malformed HTTP response: \"", 0) == 0, "refused without the message");
    fuzz::Require(m.size() < 512, "a message that quotes too much of the answer");
    for (char c : m) fuzz::Require(c != '\n' && c != '\r', "a raw line break in the message");
  } else {
    fuzz::Require(head->status >= 0 && head->status <= 999, "a status of more than three digits");
    fuzz::Require(head->date.find('\n') == std::string::npos, "a Date header of more than one line");
    Date(head->date);
  }
  Date(std::string(input));
  return 0;
}
