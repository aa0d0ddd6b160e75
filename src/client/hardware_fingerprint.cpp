#include "client/hardware_fingerprint.h"

#include <atomic>
#include <vector>

#include "common/process.h"
#include "common/text.h"
#include "logger/logger.h"
#include "platform/host.h"

namespace ostra::client {
namespace {

std::atomic<int64_t> g_probe_timeout_ms{0};

std::chrono::milliseconds probeTimeout() {
  int64_t ms = g_probe_timeout_ms.load();
  if (ms > 0) return std::chrono::milliseconds(ms);
  return kProbeTimeout;
}

ProcessResult runProbe(std::vector<std::string> argv) {
  ProcessOptions options;
  options.argv = std::move(argv);
  options.timeout = probeTimeout();
  options.max_output_bytes = kProbeMaxOutput;
  return RunProcess(options);
}

ProcessResult runIoreg() { return runProbe({"ioreg", "-rd1", "-c", "IOPlatformExpertDevice"}); }

std::string hostnameOrEmpty() {
  auto name = platform::Hostname();
  return name ? *name : std::string();
}

}  // namespace

void SetProbeTimeoutForTest(std::chrono::milliseconds timeout) { g_probe_timeout_ms.store(timeout.count()); }

std::optional<std::string> findRegistryValue(std::string_view output, std::string_view key) {
  for (const std::string& line : Split(output, '\n')) {
    if (!Contains(line, key)) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = TrimSpace(std::string_view(line).substr(eq + 1));
    size_t first = value.find_first_not_of('"');
    if (first == std::string::npos) return std::string();
    size_t last = value.find_last_not_of('"');
    return value.substr(first, last - first + 1);
  }
  return std::nullopt;
}

std::string getMachineGUID() {
  ProcessResult r = runIoreg();
  if (!r.Success()) {
    logger::Warn("Failed to read Hardware UUID: {}", r.ErrorText());
  } else if (auto value = findRegistryValue(r.out, "IOPlatformUUID")) {
    return *value;
  }
  return hostnameOrEmpty();
}

std::string getMotherboardSerial() {
  ProcessResult r = runIoreg();
  if (!r.Success()) return "";
  return findRegistryValue(r.out, "IOPlatformSerialNumber").value_or("");
}

std::string getCPUID() {
  ProcessResult r = runProbe({"sysctl", "-n", "machdep.cpu.brand_string"});
  if (!r.Success()) return "";
  return TrimSpace(r.out);
}

HardwareFingerprint GetHardwareFingerprint(const std::string& instanceID) {
  HardwareFingerprint fp;
  fp.InstanceID = instanceID;
  fp.MachineGUID = getMachineGUID();
  fp.MotherboardSN = getMotherboardSerial();
  fp.CPUID = getCPUID();
  logger::Info("Hardware fingerprint collected - Machine GUID: {}", fp.MachineGUID);
  return fp;
}

}  // namespace ostra::client
