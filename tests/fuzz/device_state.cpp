// Device health check: the parsers of macOS tool output.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "diagnostics/device_state_internal.h"
#include "fuzz_support.h"

using namespace ostra;
using namespace ostra::diagnostics;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogging();
  return 0;
}

namespace {

bool OneOf(const std::string& v, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed) {
    if (v == a) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string text(input);

  const std::string uuid = ParseIOPlatformUUID(input);
  fuzz::Require(uuid.size() <= input.size() && uuid.find('\n') == std::string::npos, "platform UUID");
  // Only the length is checked here: unlike the UUID and the XProtect version, the name is not
  // required to be free of line breaks.
  const std::string ssid = ParseWifiSSID(input);
  fuzz::Require(ssid.size() <= input.size(), "Wi-Fi name longer than the output");
  const std::string xprotect = ParseXProtectVersion(input);
  fuzz::Require(xprotect.size() <= input.size() && xprotect.find('\n') == std::string::npos, "XProtect version");

  // The same bytes serve once as a tool's output and once as an error message, so the parsers that
  // take a Result are driven down both of its branches.
  const Result<std::string> ok = text;
  const Result<std::string> failed = Fail(text);
  for (const auto* r : {&ok, &failed}) {
    // "not_available" is accepted for FileVault alone; the same word from FirewallState would end
    // the run.
    fuzz::Require(OneOf(FileVaultState(*r), {"enabled", "disabled", "unknown", "not_available"}), "FileVault state");
    fuzz::Require(OneOf(FirewallState(*r), {"enabled", "disabled", "unknown"}), "firewall state");
    // Reads the raw input, so it is equal in both rounds; only the Gatekeeper value can differ
    // between output and error.
    const bool sip = SIPEnabled(input);
    const bool gatekeeper = GatekeeperEnabled(*r);
    fuzz::Require(OneOf(ProtectionStatus(sip, gatekeeper), {"healthy", "degraded", "disabled"}), "protection");
  }
  return 0;
}
