#pragma once

// System metrics provider: raw figures from the running system, with the
// agent's formulas applied. Behind an interface so tests can feed exact numbers.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// ---- Formulas and parsers shared by the platform providers (pure) ----

// Disk usage from the file-system figures: total = block_size * blocks,
// free = block_size * avail_blocks, used = block_size * (blocks - free_blocks),
// used percent = 100 * used / (used + free), 0 when that sum is 0.
DiskUsageStat ComputeDiskUsage(uint64_t block_size, uint64_t blocks, uint64_t free_blocks, uint64_t avail_blocks);

// Memory figures: used = total - available, used percent = 100 * used / total
// (0 when total is 0; available is capped at total).
VirtualMemory ComputeVirtualMemory(uint64_t total, uint64_t available);

// Cumulative CPU time counters of all CPUs together, in any one unit.
struct CPUTimes {
  uint64_t Idle = 0;   // idle time, I/O wait included (no CPU work is done while waiting)
  uint64_t Total = 0;  // every kind of time together
};
// Busy share between two readings, 0..100: 100 * (1 - idle delta / total delta);
// 0 when no time passed or the counters went backwards.
double CPUBusyPercent(const CPUTimes& before, const CPUTimes& after);

// Lifetime-average CPU percentage of a process: cpu_seconds / age_seconds * 100;
// 0 when the age is not positive.
double LifetimeCPUPercent(double cpu_seconds, double age_seconds);

// One /proc/<pid>/stat line: the command name and the counters used here.
struct ProcStat {
  std::string Comm;
  uint64_t UserTicks = 0, SystemTicks = 0, StartTicks = 0;
};
// Parses the text of /proc/<pid>/stat; the name is what lies between the first
// "(" and the last ")", so names with spaces or parentheses read correctly.
Result<ProcStat> ParseProcStat(std::string_view text);

// Total and available bytes from the text of /proc/meminfo (MemTotal and
// MemAvailable, in kB). Available is nullopt when the kernel does not report it.
struct MeminfoFigures {
  uint64_t Total = 0;
  std::optional<uint64_t> Available;
};
Result<MeminfoFigures> ParseMeminfo(std::string_view text);

// Mount table lines ("device mountpoint fstype options dump pass", octal escapes
// such as \040 for a space) in table order. Malformed lines are skipped.
std::vector<Partition> ParseMountTable(std::string_view text);

// KEY=value pairs of an os-release file (values unquoted).
struct OsRelease {
  std::string ID, IDLike, VersionID;
};
OsRelease ParseOsRelease(std::string_view text);

}  // namespace ostra::platform
