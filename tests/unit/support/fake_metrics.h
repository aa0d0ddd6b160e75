#pragma once

// A metrics provider with the figures a test sets, for every test that needs
// system figures without reading this machine's.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/metrics.h"

namespace ostra::testing_support {

// Answers with its public fields; a disk path not in `disks` gets `any_disk`
// when that is set and fails "no such file or directory" otherwise. Records
// the disk paths asked for and the CPU sampling interval; safe to call from
// several threads at once (set the fields before the calls start).
class FakeMetrics : public platform::MetricsProvider {
 public:
  Result<std::vector<double>> cpu = std::vector<double>{10.0};
  Result<platform::VirtualMemory> memory = platform::ComputeVirtualMemory(1000, 500);
  std::map<std::string, Result<platform::DiskUsageStat>> disks{{"/", platform::ComputeDiskUsage(4096, 100, 50, 50)}};
  std::optional<platform::DiskUsageStat> any_disk;
  Result<std::vector<platform::Partition>> partitions = std::vector<platform::Partition>{};
  Result<std::vector<platform::ProcessSample>> processes = std::vector<platform::ProcessSample>{};
  Result<platform::HostInfo> host =
      platform::HostInfo{7300, "darwin", "darwin", "Standalone Workstation", "14.4.1", "23.4.0"};

  Result<std::vector<double>> CPUPercent(std::chrono::milliseconds interval) override {
    std::lock_guard lock(mu_);
    cpu_interval_ = interval;
    return cpu;
  }
  Result<platform::VirtualMemory> Memory() override { return memory; }
  Result<platform::DiskUsageStat> DiskUsage(const std::string& path) override {
    {
      std::lock_guard lock(mu_);
      disk_calls_.push_back(path);
    }
    if (auto it = disks.find(path); it != disks.end()) return it->second;
    if (any_disk) return *any_disk;
    return Fail("no such file or directory");
  }
  Result<std::vector<platform::Partition>> Partitions() override { return partitions; }
  Result<std::vector<platform::ProcessSample>> Processes() override { return processes; }
  Result<platform::HostInfo> Host() override { return host; }

  // The paths DiskUsage was asked for, in order.
  std::vector<std::string> DiskCalls() const {
    std::lock_guard lock(mu_);
    return disk_calls_;
  }
  // The interval of the last CPUPercent call; -1 ms before the first.
  std::chrono::milliseconds CpuInterval() const {
    std::lock_guard lock(mu_);
    return cpu_interval_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> disk_calls_;
  std::chrono::milliseconds cpu_interval_{-1};
};

}  // namespace ostra::testing_support
