#include <dirent.h>
#include <signal.h>
#include <time.h>

#include <cstdlib>
#include <string_view>

#include "common/fs.h"
#include "platform/process_tree.h"

namespace ostra::platform {

namespace {

// One /proc/<pid>/stat line: "pid (comm) state ppid pgrp session ...". The
// command may hold spaces and parentheses; it ends at the last ')'.
bool ParseStat(const std::string& line, ProcessEntry& e) {
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  e.command = line.substr(open + 1, close - open - 1);
  const char* p = line.c_str() + close + 1;
  while (*p == ' ') ++p;
  const char state = *p;
  if (state == '\0') return false;
  ++p;
  char* end = nullptr;
  e.ppid = static_cast<pid_t>(std::strtol(p, &end, 10));
  if (end == p) return false;
  p = end;
  e.pgid = static_cast<pid_t>(std::strtol(p, &end, 10));
  if (end == p) return false;
  p = end;
  e.sid = static_cast<pid_t>(std::strtol(p, &end, 10));
  if (end == p) return false;
  e.zombie = state == 'Z' || state == 'X' || state == 'x';
  e.stopped = e.zombie || state == 'T' || state == 't';
  return true;
}

class ProcTable : public ProcessTable {
 public:
  std::vector<ProcessEntry> Snapshot() override {
    std::vector<ProcessEntry> out;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return out;
    while (const dirent* d = ::readdir(dir)) {
      const std::string_view name(d->d_name);
      if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
      auto text = ReadSmallFile("/proc/" + std::string(name) + "/stat", 4096);
      if (!text) continue;  // gone meanwhile
      ProcessEntry e;
      e.pid = static_cast<pid_t>(std::strtol(d->d_name, nullptr, 10));
      if (ParseStat(*text, e)) out.push_back(std::move(e));
    }
    ::closedir(dir);
    return out;
  }
  void Signal(pid_t pid, int signo) override { ::kill(pid, signo); }
  void Pause() override {
    const timespec ms{0, 1000 * 1000};
    ::nanosleep(&ms, nullptr);
  }
};

}  // namespace

ProcessTable& SystemProcessTable() {
  static auto* table = new ProcTable();  // never destroyed: threads may outlive main
  return *table;
}

}  // namespace ostra::platform
