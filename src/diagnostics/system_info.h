/*
 * Declares host, memory and per-disk figures read through a platform::MetricsProvider, with an
 * ordered JSON form; both queries return a Result, so a caller must check for an error before it
 * uses the figures.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "platform/metrics.h"

namespace ostra::diagnostics {

struct MemoryInfo {
  uint64_t Total = 0, Available = 0, Used = 0;
  double UsedPercent = 0;
};

struct DiskInfo {
  std::string Device, Mountpoint, Fstype;
  uint64_t Total = 0, Free = 0, Used = 0;
  double UsedPercent = 0;
};

struct SystemInfo {
  std::string Hostname, OS, Platform, PlatformFamily, PlatformVersion, KernelVersion, Architecture;
  int64_t CPUCount = 0;
  MemoryInfo Memory;
  std::vector<DiskInfo> Disk;
};

// Carries no device, mountpoint or filesystem type, so the caller has to remember which path it
// asked about.
struct DiskUsage {
  uint64_t Total = 0, Free = 0, Used = 0;
  double UsedPercent = 0;
};

// JSON in field order with the record's keys.
OrderedJson ToJson(const SystemInfo& info);

Result<SystemInfo> GetSystemInfo(platform::MetricsProvider& provider);
Result<DiskUsage> GetDiskUsage(platform::MetricsProvider& provider, const std::string& path);

}  // namespace ostra::diagnostics
