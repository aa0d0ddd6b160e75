// macOS metrics provider: sysctl, Mach host statistics, getfsstat/statfs and
// libproc. The formulas live in metrics_common.cpp.
//
// Apple's documentation: sysctlbyname(3) and the hw./vm./kern. names in
// sysctl(3); host_statistics with HOST_CPU_LOAD_INFO and host_statistics64
// with HOST_VM_INFO64 (Kernel > Mach, "host_cpu_load_info" and
// "vm_statistics64" in <mach/host_info.h>); mach_host_self and
// mach_port_deallocate (Kernel > Mach, "Ports"): the host port is a send
// right, taken once and released with the provider; getfsstat(2) and
// statfs(2); proc_listpids/proc_pidinfo in <libproc.h> (PROC_PIDTBSDINFO,
// PROC_PIDTASKINFO).

#include <libproc.h>
#include <mach/mach.h>
#include <mach/mach_time.h>
#include <sys/mount.h>
#include <sys/param.h>
#include <sys/proc_info.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "common/fs.h"
#include "common/process.h"
#include "common/text.h"
#include "platform/metrics.h"
#include "platform/tools.h"

namespace ostra::platform {

namespace {

// T must have the size and layout the named sysctl writes, such as uint64_t for hw.memsize or
// timeval for kern.boottime.
template <typename T>
Result<T> SysctlValue(const char* name) {
  T v{};
  size_t len = sizeof v;
  if (sysctlbyname(name, &v, &len, nullptr, 0) != 0) return Failf("sysctl {}: {}", name, ErrnoText(errno));
  return v;
}

// Asks for the size first, then the data. A value that outgrows the buffer between the two calls
// is reported as an error.
Result<std::string> SysctlString(const char* name) {
  size_t len = 0;
  if (sysctlbyname(name, nullptr, &len, nullptr, 0) != 0) return Failf("sysctl {}: {}", name, ErrnoText(errno));
  std::string buf(len, '\0');
  if (sysctlbyname(name, buf.data(), &len, nullptr, 0) != 0) return Failf("sysctl {}: {}", name, ErrnoText(errno));
  // The second call stores the length actually written, which includes the terminating NUL removed
  // next.
  buf.resize(len);
  while (!buf.empty() && buf.back() == '\0') buf.pop_back();
  return buf;
}

Result<CPUTimes> ReadCPUTimes(host_t host) {
  host_cpu_load_info_data_t info{};
  mach_msg_type_number_t count = HOST_CPU_LOAD_INFO_COUNT;
  if (host_statistics(host, HOST_CPU_LOAD_INFO, reinterpret_cast<host_info_t>(&info), &count) != KERN_SUCCESS) {
    return Fail("host_statistics: cpu load info unavailable");
  }
  CPUTimes t;
  t.Idle = info.cpu_ticks[CPU_STATE_IDLE];
  for (int i = 0; i < CPU_STATE_MAX; ++i) t.Total += info.cpu_ticks[i];
  return t;
}

// Boot time as wall-clock seconds since the Unix epoch, comparable with gettimeofday.
Result<double> BootTime() {
  auto tv = SysctlValue<timeval>("kern.boottime");
  if (!tv) return std::unexpected(tv.error());
  return static_cast<double>(tv->tv_sec) + static_cast<double>(tv->tv_usec) / 1e6;
}

class DarwinMetricsProvider final : public MetricsProvider {
 public:
  // Every mach_host_self() call adds a user reference to the host port's send
  // right: the provider takes one for its lifetime, not one per sample, and
  // gives it back with mach_port_deallocate.
  explicit DarwinMetricsProvider(SystemToolsPtr tools) : host_(mach_host_self()), tools_(std::move(tools)) {}
  ~DarwinMetricsProvider() override {
    if (host_ != MACH_PORT_NULL) (void)mach_port_deallocate(mach_task_self(), host_);
  }
  DarwinMetricsProvider(const DarwinMetricsProvider&) = delete;
  DarwinMetricsProvider& operator=(const DarwinMetricsProvider&) = delete;

  Result<std::vector<double>> CPUPercent(std::chrono::milliseconds interval) override {
    auto first = ReadCPUTimes(host_);
    if (!first) return std::unexpected(first.error());
    std::this_thread::sleep_for(interval);
    auto second = ReadCPUTimes(host_);
    if (!second) return std::unexpected(second.error());
    return std::vector<double>{CPUBusyPercent(*first, *second)};
  }

  Result<VirtualMemory> Memory() override {
    auto total = SysctlValue<uint64_t>("hw.memsize");
    if (!total) return std::unexpected(total.error());
    vm_statistics64_data_t vm{};
    mach_msg_type_number_t count = HOST_VM_INFO64_COUNT;
    if (host_statistics64(host_, HOST_VM_INFO64, reinterpret_cast<host_info64_t>(&vm), &count) != KERN_SUCCESS) {
      return Fail("host_statistics64: vm info unavailable");
    }
    vm_size_t page = 0;
    if (host_page_size(host_, &page) != KERN_SUCCESS) page = static_cast<vm_size_t>(getpagesize());
    uint64_t available = (static_cast<uint64_t>(vm.free_count) + vm.inactive_count) * page;
    return ComputeVirtualMemory(*total, available);
  }

  Result<DiskUsageStat> DiskUsage(const std::string& path) override { return StatvfsDiskUsage(path); }

  Result<std::vector<Partition>> Partitions() override {
    // With a null buffer getfsstat only returns the number of mounts. MNT_NOWAIT uses cached
    // figures, so an unresponsive network mount does not stall the call.
    int n = getfsstat(nullptr, 0, MNT_NOWAIT);
    if (n < 0) return Failf("getfsstat: {}", ErrnoText(errno));
    // Eight spare entries leave room for file systems mounted between the two calls; the second
    // call's count decides how many are read.
    std::vector<struct statfs> buf(static_cast<size_t>(n) + 8);
    n = getfsstat(buf.data(), static_cast<int>(buf.size() * sizeof(struct statfs)), MNT_NOWAIT);
    if (n < 0) return Failf("getfsstat: {}", ErrnoText(errno));
    std::vector<Partition> out;
    for (int i = 0; i < n; ++i) out.push_back(Partition{buf[i].f_mntfromname, buf[i].f_mntonname, buf[i].f_fstypename});
    return out;
  }

  Result<std::vector<ProcessSample>> Processes() override {
    int bytes = proc_listpids(PROC_ALL_PIDS, 0, nullptr, 0);
    if (bytes <= 0) return Failf("proc_listpids: {}", ErrnoText(errno));
    // The null-buffer call returned a size in bytes, not a count. The 64 extra slots allow for
    // processes started in the meantime.
    std::vector<pid_t> pids(static_cast<size_t>(bytes) / sizeof(pid_t) + 64);
    bytes = proc_listpids(PROC_ALL_PIDS, 0, pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
    if (bytes <= 0) return Failf("proc_listpids: {}", ErrnoText(errno));
    // Cuts the list to what was actually filled in, dropping unused slots.
    pids.resize(static_cast<size_t>(bytes) / sizeof(pid_t));
    mach_timebase_info_data_t tb{};
    mach_timebase_info(&tb);
    timeval now{};
    gettimeofday(&now, nullptr);
    // Taken once, so all process ages are measured against the same moment.
    const double now_s = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1e6;
    std::vector<ProcessSample> out;
    for (pid_t pid : pids) {
      // PID 0 is the kernel itself, not a program.
      if (pid == 0) continue;
      ProcessSample s;
      proc_bsdinfo bsd{};
      // proc_pidinfo returns the bytes it filled in; anything but the full size means the process
      // has exited or may not be inspected. Such a process is still added with empty fields, so it
      // remains in the count.
      if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &bsd, sizeof bsd) == static_cast<int>(sizeof bsd)) {
        // pbi_name has room for a longer name than pbi_comm but can be empty, hence the fallback.
        s.Name = bsd.pbi_name[0] ? std::string(bsd.pbi_name) : std::string(bsd.pbi_comm);
        proc_taskinfo task{};
        if (proc_pidinfo(pid, PROC_PIDTASKINFO, 0, &task, sizeof task) == static_cast<int>(sizeof task)) {
          // Task times are in Mach absolute time units.
          double ns = static_cast<double>(task.pti_total_user + task.pti_total_system) * tb.numer / tb.denom;
          double start = static_cast<double>(bsd.pbi_start_tvsec) + static_cast<double>(bsd.pbi_start_tvusec) / 1e6;
          // With a timebase of 125/3, 24000000 units are 1e9 ns, or one CPU second; for a process
          // 50 seconds old that is 2 percent. A start time later than now gives 0.
          s.CPUPercent = LifetimeCPUPercent(ns / 1e9, now_s - start);
        }
      }
      out.push_back(std::move(s));
    }
    return out;
  }

  Result<HostInfo> Host() override {
    HostInfo h;
    auto boot = BootTime();
    if (!boot) return std::unexpected(boot.error());
    timeval now{};
    gettimeofday(&now, nullptr);
    double up = static_cast<double>(now.tv_sec) - *boot;
    h.UptimeSeconds = up > 0 ? static_cast<uint64_t>(up) : 0;
    auto ostype = SysctlString("kern.ostype");
    if (!ostype) return std::unexpected(ostype.error());
    h.OS = ToLower(*ostype);
    h.Platform = h.OS;
    struct stat sb {};
    h.PlatformFamily =
        stat("/System/Library/CoreServices/ServerVersion.plist", &sb) == 0 ? "Server" : "Standalone Workstation";
    ToolLimits limits;
    limits.timeout = std::chrono::seconds(5);
    limits.max_output_bytes = kMaxChildOutput;
    ProcessResult r = tools_->SwVers({"-productVersion"}, limits);
    if (r.Success()) h.PlatformVersion = ToLower(TrimSpace(r.out));
    auto release = SysctlString("kern.osrelease");
    if (!release) return std::unexpected(release.error());
    h.KernelVersion = ToLower(*release);
    return h;
  }

 private:
  const host_t host_;
  const SystemToolsPtr tools_;
};

}  // namespace

// statfs rather than statvfs: Darwin's statvfs block counts are 32-bit.
Result<DiskUsageStat> StatvfsDiskUsage(const std::string& path) {
  struct statfs st {};
  if (statfs(path.c_str(), &st) != 0) return Fail(ErrnoText(errno));
  // f_bfree includes blocks reserved for the superuser and f_bavail does not, so their order in
  // this call matters.
  return ComputeDiskUsage(st.f_bsize, st.f_blocks, st.f_bfree, st.f_bavail);
}

std::shared_ptr<MetricsProvider> DefaultMetricsProvider() {
  static std::shared_ptr<MetricsProvider> p = std::make_shared<DarwinMetricsProvider>(DefaultSystemTools());
  return p;
}

}  // namespace ostra::platform
