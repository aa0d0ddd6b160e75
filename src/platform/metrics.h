#pragma once

// System metrics provider: raw figures from the running system, with the
// agent's formulas applied. Behind an interface so tests can feed exact numbers.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace ostra::platform {

struct HostInfo {
  uint64_t UptimeSeconds = 0;
  std::string OS;              // "darwin" on macOS, "linux" here
  std::string Platform;        // kern.ostype lower-case on macOS; distribution id here
  std::string PlatformFamily;  // "Server" / "Standalone Workstation" on macOS
  std::string PlatformVersion;
  std::string KernelVersion;
};

struct VirtualMemory {
  uint64_t Total = 0;
  uint64_t Available = 0;
  uint64_t Used = 0;
  double UsedPercent = 0;  // 100 * used / total
};

struct DiskUsageStat {
  uint64_t Total = 0;
  uint64_t Free = 0;
  uint64_t Used = 0;
  double UsedPercent = 0;  // 100 * used / (used + free), 0 when the sum is 0
};

struct Partition {
  std::string Device;
  std::string Mountpoint;
  std::string Fstype;
};

// One process; a field that could not be read is empty (nullopt).
struct ProcessSample {
  std::optional<std::string> Name;
  std::optional<double> CPUPercent;  // lifetime average: cpu time / age * 100
};

class MetricsProvider {
 public:
  virtual ~MetricsProvider() = default;
  // Busy percentage of all CPUs together over `interval` (one value).
  virtual Result<std::vector<double>> CPUPercent(std::chrono::milliseconds interval) = 0;
  virtual Result<VirtualMemory> Memory() = 0;
  virtual Result<DiskUsageStat> DiskUsage(const std::string& path) = 0;
  virtual Result<std::vector<Partition>> Partitions() = 0;
  virtual Result<std::vector<ProcessSample>> Processes() = 0;
  virtual Result<HostInfo> Host() = 0;
};

// The provider of the running system (libstatgrab + statvfs on Linux).
std::shared_ptr<MetricsProvider> DefaultMetricsProvider();

// Disk usage of one path from statvfs, with the used-percent formula.
Result<DiskUsageStat> StatvfsDiskUsage(const std::string& path);

// The agent build's processor architecture by its short name ("amd64", "arm64").
std::string BuildArchitecture();
// Logical CPUs reported at process start.
int LogicalCPUCount();

}  // namespace ostra::platform
