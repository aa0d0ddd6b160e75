#include "client/hardware_fingerprint.h"

#include <chrono>
#include <vector>

#include "common/process.h"
#include "common/text.h"
#include "logger/logger.h"
#include "platform/host.h"
#include "platform/tools.h"

namespace ostra::client {
namespace {

platform::ToolLimits probeLimits(std::chrono::milliseconds timeout) {
  platform::ToolLimits limits;
  limits.timeout = timeout;
  limits.max_output_bytes = kProbeMaxOutput;
  return limits;
}

ProcessResult runIoreg(std::chrono::milliseconds timeout, platform::SystemTools& tools) {
  return tools.Ioreg({"-rd1", "-c", "IOPlatformExpertDevice"}, probeLimits(timeout));
}

std::string hostnameOrEmpty() {
  auto name = platform::Hostname();
  return name ? *name : std::string();
}

}  // namespace

std::optional<std::string> findRegistryValue(std::string_view output, std::string_view key) {
  for (const std::string& line : Split(output, '\n')) {
    if (!Contains(line, key)) continue;
    // For the line `"IOPlatformUUID" = "AB-12"` the text after the "=" is trimmed to `"AB-12"`,
    // and the result is `AB-12`.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = TrimSpace(std::string_view(line).substr(eq + 1));
    size_t first = value.find_first_not_of('"');
    // An empty or all-quotes value still counts as found, so getMachineGUID returns it and does
    // not turn to the host name.
    if (first == std::string::npos) return std::string();
    size_t last = value.find_last_not_of('"');
    return value.substr(first, last - first + 1);
  }
  return std::nullopt;
}

std::string getMachineGUID(std::chrono::milliseconds probe_timeout, platform::SystemTools& tools) {
  ProcessResult r = runIoreg(probe_timeout, tools);
  if (!r.Success()) {
    logger::Warn("Failed to read Hardware UUID: {}", r.ErrorText());
  } else if (auto value = findRegistryValue(r.out, "IOPlatformUUID")) {
    return *value;
  }
  return hostnameOrEmpty();
}

std::string getMotherboardSerial(std::chrono::milliseconds probe_timeout, platform::SystemTools& tools) {
  ProcessResult r = runIoreg(probe_timeout, tools);
  if (!r.Success()) return "";
  return findRegistryValue(r.out, "IOPlatformSerialNumber").value_or("");
}

std::string getCPUID(std::chrono::milliseconds probe_timeout, platform::SystemTools& tools) {
  ProcessResult r = tools.Sysctl({"-n", "machdep.cpu.brand_string"}, probeLimits(probe_timeout));
  if (!r.Success()) return "";
  return TrimSpace(r.out);
}

HardwareFingerprint GetHardwareFingerprint(const std::string& instanceID, std::chrono::milliseconds probe_timeout,
                                           platform::SystemTools& tools) {
  HardwareFingerprint fp;
  fp.InstanceID = instanceID;
  fp.MachineGUID = getMachineGUID(probe_timeout, tools);
  fp.MotherboardSN = getMotherboardSerial(probe_timeout, tools);
  fp.CPUID = getCPUID(probe_timeout, tools);
  logger::Info("Hardware fingerprint collected - Machine GUID: {}", fp.MachineGUID);
  return fp;
}

}  // namespace ostra::client
