// The enrollment server's answer and the cloud addresses derived from the
// configured base URL. The answer is read into the device's credentials or
// refused with an error; a base URL either gives a stream address fit to go
// on the wire as written (no control characters or spaces in the Host header
// or the request target) or is refused, and a plain ws:// address to a host
// off this machine never passes the clear-text check.

#include "client/enrollment.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/websocket_url.h"
#include "common/json.h"
#include "fuzz_support.h"

using namespace ostra;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogging();
  return 0;
}

namespace {

bool WireSafe(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

void Answer(std::string_view body) {
  auto response = client::ParseEnrollmentResponse(body);
  if (!response) {
    fuzz::Require(!response.error().message.empty(), "refused answer without a message");
    return;
  }
  // What was read, written as an answer and read again, is the same record.
  OrderedJson again = OrderedJson::object();
  again["deviceId"] = response->DeviceID;
  again["deviceSecret"] = response->DeviceSecret;
  again["tenantUuid"] = response->TenantUuid;
  auto back = client::ParseEnrollmentResponse(WriteJson(again));
  fuzz::Require(back.has_value(), "written credentials do not read back");
  fuzz::Require(back->DeviceID == response->DeviceID && back->DeviceSecret == response->DeviceSecret &&
                    back->TenantUuid == response->TenantUuid,
                "credentials change on a round trip");
}

void Address(std::string_view url) {
  auto parsed = client::ParseWsURL(url);
  const auto transport = client::CheckCredentialTransport(url);
  if (!parsed) {
    fuzz::Require(!parsed.error().message.empty(), "refused address without a message");
    return;
  }
  fuzz::Require(!parsed->host.empty(), "address without a host");
  fuzz::Require(!parsed->port.empty() && parsed->port.size() <= 5 &&
                    parsed->port.find_first_not_of("0123456789") == std::string::npos,
                "port is not a number");
  fuzz::Require(!parsed->target.empty() && parsed->target.front() == '/', "request target does not start with /");
  fuzz::Require(WireSafe(parsed->host_header) && WireSafe(parsed->target),
                "Host header or request target holds a control character or space");
  if (!parsed->tls && !client::IsLoopbackHost(parsed->host)) {
    fuzz::Require(!transport.has_value(), "clear-text address to another host passes the transport check");
  }
  if (parsed->tls) fuzz::Require(transport.has_value(), "TLS address fails the transport check");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Answer(input);
  Address(input);
  Address(client::BuildWebSocketURL(input, ""));
  Address(client::BuildWebSocketURL("", input));
  return 0;
}
