// Logged-in users: the parsers of `who`, Directory Services (`dscl -read`)
// and Chrome's "Local State", and the account choice that follows. The input
// is split into three parts at the first two NUL bytes so one run feeds every
// parser (and the choice gets a user name and a domain of its own).

#include "diagnostics/users.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_support.h"

using namespace ostra;
using namespace ostra::diagnostics;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogging();
  return 0;
}

namespace {

std::string_view Next(std::string_view& rest) {
  const size_t nul = rest.find('\0');
  std::string_view part = rest.substr(0, nul);
  rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Every parser sees the whole input as well.
  const auto who = ParseWhoOutput(input);
  std::set<std::string> names;
  for (const auto& e : who) {
    fuzz::Require(!e.LocalName.empty(), "who entry without a name");
    fuzz::Require(names.insert(e.LocalName).second, "who entry listed twice");
  }
  const std::string value = DsclValue(input);
  fuzz::Require(value.size() <= input.size(), "dscl value longer than the output");

  std::string_view rest = input;
  const std::string user(Next(rest));
  const std::string domain(Next(rest));
  const std::string_view local_state = rest;

  auto profiles = ParseChromeLocalState(local_state);
  if (!profiles) profiles = ParseChromeLocalState(input);
  if (profiles) {
    const ChromeChoice choice = ChooseChromeAccount(*profiles, user, domain);
    if (!choice.Email.empty()) {
      bool known = false;
      for (const auto& p : *profiles) known = known || p.UserName == choice.Email;
      fuzz::Require(known, "chosen account is none of the profiles");
    }
  }
  // The SQL literal of any name keeps its quotes doubled.
  const std::string query = MosyleEmailQuery(user);
  fuzz::Require(query.size() >= user.size(), "query shorter than the name it looks up");
  return 0;
}
