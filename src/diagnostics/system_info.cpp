// The system information record and the disk usage of one path.

#include "diagnostics/system_info.h"

#include "logger/logger.h"
#include "platform/host.h"

namespace ostra::diagnostics {

Result<SystemInfo> GetSystemInfo(platform::MetricsProvider& provider) {
  logger::Info("Gathering system information");
  SystemInfo info;
  auto host_name = platform::Hostname();
  info.Hostname = host_name ? *host_name : "unknown";
  auto host = provider.Host();
  if (!host) return std::unexpected(host.error());
  auto mem = provider.Memory();
  if (!mem) return std::unexpected(mem.error());
  auto parts = provider.Partitions();
  if (!parts) return std::unexpected(parts.error());
  for (const auto& p : *parts) {
    auto usage = provider.DiskUsage(p.Mountpoint);
    if (!usage) continue;  // gone since the table was read, or not readable: left out
    info.Disk.push_back(
        DiskInfo{p.Device, p.Mountpoint, p.Fstype, usage->Total, usage->Free, usage->Used, usage->UsedPercent});
  }
  info.OS = host->OS;
  info.Platform = host->Platform;
  info.PlatformFamily = host->PlatformFamily;
  info.PlatformVersion = host->PlatformVersion;
  info.KernelVersion = host->KernelVersion;
  info.Architecture = platform::BuildArchitecture();
  info.CPUCount = platform::LogicalCPUCount();
  info.Memory = MemoryInfo{mem->Total, mem->Available, mem->Used, mem->UsedPercent};
  logger::Info("System information gathered successfully");
  return info;
}

Result<DiskUsage> GetDiskUsage(platform::MetricsProvider& provider, const std::string& path) {
  auto usage = provider.DiskUsage(path.empty() ? "/" : path);
  if (!usage) return std::unexpected(usage.error());
  return DiskUsage{usage->Total, usage->Free, usage->Used, usage->UsedPercent};
}

OrderedJson ToJson(const SystemInfo& info) {
  OrderedJson j = OrderedJson::object();
  j["hostname"] = info.Hostname;
  j["os"] = info.OS;
  j["platform"] = info.Platform;
  j["platform_family"] = info.PlatformFamily;
  j["platform_version"] = info.PlatformVersion;
  j["kernel_version"] = info.KernelVersion;
  j["architecture"] = info.Architecture;
  j["cpu_count"] = info.CPUCount;
  OrderedJson mem = OrderedJson::object();
  mem["total"] = info.Memory.Total;
  mem["available"] = info.Memory.Available;
  mem["used"] = info.Memory.Used;
  mem["used_percent"] = info.Memory.UsedPercent;
  j["memory"] = std::move(mem);
  OrderedJson disks = OrderedJson::array();
  for (const auto& d : info.Disk) {
    OrderedJson o = OrderedJson::object();
    o["device"] = d.Device;
    o["mountpoint"] = d.Mountpoint;
    o["fstype"] = d.Fstype;
    o["total"] = d.Total;
    o["free"] = d.Free;
    o["used"] = d.Used;
    o["used_percent"] = d.UsedPercent;
    disks.push_back(std::move(o));
  }
  j["disk"] = std::move(disks);
  return j;
}

}  // namespace ostra::diagnostics
