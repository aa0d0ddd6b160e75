// Formulas and text parsers shared by the Linux and macOS metrics providers.

#include <unistd.h>

#include <cctype>
#include <charconv>
#include <system_error>

#include "common/fs.h"
#include "platform/metrics.h"

namespace ostra::platform {

namespace {

// Captured during static initialisation, that is when the process starts.
const int kStartCPUCount = [] {
  // sysconf gives -1 on failure; falling back to 1 keeps the count positive for callers.
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}();

// The cast to unsigned char is needed because isspace is undefined for negative char values, which
// bytes above 127 can be. The result still points into the caller's text.
std::string_view TrimView(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Accepts only a complete decimal number: "12kB", "+5", " 7" and values beyond 64 bits all return
// false. On false, out may already have been changed ("12kB" leaves 12 in it), so callers must not
// use it.
bool ParseU64(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Splits on runs of spaces and tabs.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Trailing blanks end the scan with an empty field, which is dropped here. The views point
    // into line, so they are valid only as long as its text.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Decodes the \ooo escapes the kernel writes into mount table fields.
std::string UnescapeMountField(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs three more characters after the backslash; a shorter tail is copied as it stands. For
    // \040 the digits give 0, 4, then 4 * 8 + 0 = 32, a space.
    if (s[i] == '\\' && i + 3 < s.size()) {
      bool octal = true;
      int v = 0;
      for (size_t k = 1; k <= 3; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '7') {
          octal = false;
          break;
        }
        v = v * 8 + (c - '0');
      }
      // Three octal digits can reach 511, so a value such as \400 (256) does not fit a byte and
      // stays literal.
      if (octal && v <= 0xff) {
        out.push_back(static_cast<char>(v));
        // Skips the three digits; the loop's own increment moves past the last of them.
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Calls f with each line, without its newline. A last line lacking a newline is still delivered,
// and a final newline does not produce an extra empty line.
template <typename F>
void ForEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

// Decided by the compiler's target macros, so it names the architecture built for, not that of the
// machine. The little-endian PowerPC and MIPS tests must precede the general ones, which would
// match them too.
std::string BuildArchitecture() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__powerpc64__)
  return "ppc64";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__loongarch64)
  return "loong64";
#elif defined(__mips64) && defined(__MIPSEL__)
  return "mips64le";
#elif defined(__mips64)
  return "mips64";
#elif defined(__mips__) && defined(__MIPSEL__)
  return "mipsle";
#elif defined(__mips__)
  return "mips";
#else
  return "unknown";
#endif
}

int LogicalCPUCount() { return kStartCPUCount; }

// With 4096-byte blocks, 1000 in total, 300 free and 250 available, used is 700 blocks and the
// percentage is 700 / (700 + 250), about 73.7. The 50 reserved blocks count as neither used nor
// free, so Used + Free can be less than Total.
DiskUsageStat ComputeDiskUsage(uint64_t block_size, uint64_t blocks, uint64_t free_blocks, uint64_t avail_blocks) {
  DiskUsageStat d;
  d.Total = block_size * blocks;
  d.Free = block_size * avail_blocks;
  // A file system never reports more free than total blocks; if one does, count nothing used.
  d.Used = blocks > free_blocks ? block_size * (blocks - free_blocks) : 0;
  // Added in floating point, because the sum of two uint64_t values could wrap.
  long double sum = static_cast<long double>(d.Used) + static_cast<long double>(d.Free);
  d.UsedPercent = sum == 0 ? 0.0 : static_cast<double>(100.0L * static_cast<long double>(d.Used) / sum);
  return d;
}

VirtualMemory ComputeVirtualMemory(uint64_t total, uint64_t available) {
  VirtualMemory m;
  m.Total = total;
  // The cap keeps the unsigned subtraction below from wrapping: total 16 with available 20 gives
  // used 0.
  m.Available = available > total ? total : available;
  m.Used = total - m.Available;
  m.UsedPercent = total == 0 ? 0.0 : 100.0 * static_cast<double>(m.Used) / static_cast<double>(total);
  return m;
}

// Going from idle 800 of total 1000 to idle 950 of 1200 gives deltas of 150 and 200, so 25 percent
// busy.
double CPUBusyPercent(const CPUTimes& before, const CPUTimes& after) {
  // Must come before the subtractions, which are unsigned and would wrap to huge values. It also
  // rules out dividing by zero.
  if (after.Total <= before.Total || after.Idle < before.Idle) return 0.0;
  double total = static_cast<double>(after.Total - before.Total);
  double idle = static_cast<double>(after.Idle - before.Idle);
  if (idle > total) idle = total;
  double busy = 100.0 * (1.0 - idle / total);
  if (busy < 0) busy = 0;
  if (busy > 100) busy = 100;
  return busy;
}

double LifetimeCPUPercent(double cpu_seconds, double age_seconds) {
  // Written as negated comparisons so that NaN, which fails every comparison, also returns 0.
  if (!(age_seconds > 0) || !(cpu_seconds >= 0)) return 0.0;
  // Not capped at 100: 240 CPU seconds in a 60-second life give 400, as a process may use several
  // cores at once.
  return cpu_seconds / age_seconds * 100.0;
}

Result<ProcStat> ParseProcStat(std::string_view text) {
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  // The order check rejects text such as ") (", where the length computed below would wrap.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return Fail("malformed process stat: no command name");
  }
  ProcStat st;
  st.Comm = std::string(text.substr(open + 1, close - open - 1));
  // Fields after the name start with field 3 (state).
  std::vector<std::string_view> f = Fields(TrimView(text.substr(close + 1)));
  // utime is field 14, stime 15, starttime 22: indexes 11, 12, 19 here.
  if (f.size() < 20) return Fail("malformed process stat: too few fields");
  // Field n sits at index n - 3, so starttime needs at least 20 fields. One unreadable counter
  // rejects the whole line instead of leaving a zero in the result.
  if (!ParseU64(f[11], st.UserTicks) || !ParseU64(f[12], st.SystemTicks) || !ParseU64(f[19], st.StartTicks)) {
    return Fail("malformed process stat: bad counter");
  }
  return st;
}

// Lines without a colon or a leading number are skipped, so only a missing or unreadable MemTotal
// is an error. "MemTotal: 16384 kB" gives 16384 * 1024 = 16777216 bytes. If a key repeats, the
// last value wins.
Result<MeminfoFigures> ParseMeminfo(std::string_view text) {
  MeminfoFigures m;
  bool have_total = false;
  ForEachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view key = line.substr(0, colon);
    std::vector<std::string_view> f = Fields(line.substr(colon + 1));
    if (f.empty()) return;
    uint64_t v = 0;
    if (!ParseU64(f[0], v)) return;
    uint64_t mult = (f.size() > 1 && f[1] == "kB") ? 1024 : 1;
    if (key == "MemTotal") {
      m.Total = v * mult;
      have_total = true;
    } else if (key == "MemAvailable") {
      m.Available = v * mult;
    }
  });
  if (!have_total) return Fail("MemTotal not found in meminfo");
  return m;
}

std::vector<Partition> ParseMountTable(std::string_view text) {
  std::vector<Partition> out;
  ForEachLine(text, [&](std::string_view line) {
    std::vector<std::string_view> f = Fields(line);
    if (f.size() < 3) return;
    // Unescaping comes after the split; done earlier, a decoded space inside a mount point would
    // break it into two fields.
    out.push_back(Partition{UnescapeMountField(f[0]), UnescapeMountField(f[1]), UnescapeMountField(f[2])});
  });
  return out;
}

// Unknown keys, comments and lines without "=" are ignored, keys are case-sensitive, and a
// repeated key keeps its last value. Missing keys leave their strings empty.
OsRelease ParseOsRelease(std::string_view text) {
  OsRelease r;
  ForEachLine(text, [&](std::string_view raw) {
    std::string_view line = TrimView(raw);
    if (line.empty() || line.front() == '#') return;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view key = TrimView(line.substr(0, eq));
    std::string_view val = TrimView(line.substr(eq + 1));
    // The length test keeps a lone quote character from being treated as both the opening and the
    // closing quote.
    if (val.size() >= 2 && (val.front() == '"' || val.front() == '\'') && val.back() == val.front()) {
      val = val.substr(1, val.size() - 2);
    }
    std::string v;
    for (size_t i = 0; i < val.size(); ++i) {
      // Drops the backslash and keeps the character after it; a backslash at the very end has
      // nothing to escape and is kept.
      if (val[i] == '\\' && i + 1 < val.size()) ++i;
      v.push_back(val[i]);
    }
    if (key == "ID")
      r.ID = v;
    else if (key == "ID_LIKE")
      r.IDLike = v;
    else if (key == "VERSION_ID")
      r.VersionID = v;
  });
  return r;
}

}  // namespace ostra::platform
