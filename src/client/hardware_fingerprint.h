#pragma once

// The hardware identity sent with enrollment: the platform UUID and serial
// number from the I/O registry (`ioreg`) and the processor brand string
// (`sysctl`). Probes never fail; unreadable values are empty or fall back.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/tools.h"

namespace ostra::client {

struct HardwareFingerprint {
  std::string InstanceID;     // instance_id
  std::string MachineGUID;    // machine_guid
  std::string MotherboardSN;  // motherboard_sn
  std::string BIOSSerial;     // bios_serial (always empty on macOS)
  std::string CPUID;          // cpu_id
  std::string EntraDeviceID;  // entra_device_id (always empty on macOS)
  std::string EntraTenantID;  // entra_tenant_id (always empty on macOS)

  bool operator==(const HardwareFingerprint&) const = default;
};

// Each probe command is killed after this long, so a hung tool cannot hold up
// enrollment.
inline constexpr std::chrono::seconds kProbeTimeout{10};
// Most output bytes kept from one probe command (the registry entry is a few KiB).
inline constexpr std::size_t kProbeMaxOutput = std::size_t{1} << 20;

// Collects the fingerprint; logs "Hardware fingerprint collected - Machine GUID: ...".
HardwareFingerprint GetHardwareFingerprint(const std::string& instanceID,
                                           std::chrono::milliseconds probe_timeout = kProbeTimeout,
                                           platform::SystemTools& tools = *platform::DefaultSystemTools());

// The platform UUID from `ioreg -rd1 -c IOPlatformExpertDevice`, else the host
// name (empty if that cannot be read either).
std::string getMachineGUID(std::chrono::milliseconds probe_timeout = kProbeTimeout,
                           platform::SystemTools& tools = *platform::DefaultSystemTools());
// The platform serial number from the same command, else empty.
std::string getMotherboardSerial(std::chrono::milliseconds probe_timeout = kProbeTimeout,
                                 platform::SystemTools& tools = *platform::DefaultSystemTools());
// `sysctl -n machdep.cpu.brand_string` trimmed, else empty.
std::string getCPUID(std::chrono::milliseconds probe_timeout = kProbeTimeout,
                     platform::SystemTools& tools = *platform::DefaultSystemTools());

// The value of the first line of `output` that contains `key` and "=": the text
// after the first "=", trimmed of white space, then of double quotes.
// nullopt when no line qualifies.
std::optional<std::string> findRegistryValue(std::string_view output, std::string_view key);

}  // namespace ostra::client
