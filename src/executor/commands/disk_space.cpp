#include "executor/commands/disk_space.h"

#include "diagnostics/system_info.h"
#include "protocol/params.h"

namespace ostra::executor::commands {

namespace p = protocol::params;

Result<DiskSpaceRequest> ParseDiskSpace(const Json* params, const config::Config*) {
  DiskSpaceRequest request;
  if (auto drive = p::String(params, "drive"); drive && !drive->empty()) {
    if (drive->size() > 256 || drive->find("..") != std::string::npos) {
      return Failf("invalid drive format: {}", *drive);
    }
    request.drive = std::move(*drive);
  }
  request.threshold_mb = p::Number(params, "threshold_mb").value_or(0);
  return request;
}

Result<OrderedJson> RunDiskSpace(const DiskSpaceRequest& request, const DispatcherDeps& deps) {
  const std::string& drive = request.drive;
  const double threshold = request.threshold_mb;
  if (!deps.diagnostics.provider)
    return Failf("failed to get disk usage for {}: system metrics provider not available", drive);
  auto usage = diagnostics::GetDiskUsage(*deps.diagnostics.provider, drive);
  if (!usage) return FailWrap(fmt::format("failed to get disk usage for {}", drive), usage.error());

  const double freeBytes = static_cast<double>(usage->Free);
  const bool low = threshold > 0 && threshold * 1024 * 1024 > freeBytes;
  constexpr double kGiB = 1073741824.0;
  constexpr double kMiB = 1048576.0;

  // Keys in ascending byte order.
  OrderedJson m = OrderedJson::object();
  m["drive"] = drive;
  m["free_space_gb"] = freeBytes / kGiB;
  m["free_space_mb"] = freeBytes / kMiB;
  m["status"] = low ? "LOW" : "OK";
  m["threshold_mb"] = threshold;
  m["total_space_gb"] = static_cast<double>(usage->Total) / kGiB;
  m["used_percent"] = usage->UsedPercent;
  m["used_space_gb"] = static_cast<double>(usage->Used) / kGiB;
  return m;
}

}  // namespace ostra::executor::commands
