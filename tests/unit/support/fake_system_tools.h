#pragma once

// The macOS tools answered in-process, for every unit test of code that asks
// a tool for output: canned answers per tool and argument line, a record of
// the calls, and runs that hang until their time limit passes on a manual
// clock (or their stop token fires). Nothing is started.

#include <signal.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/process.h"
#include "platform/tools.h"
#include "support/manual_clock.h"

namespace ostra::testing_support {

class FakeSystemTools final : public platform::SystemTools {
 public:
  // How one answer ends. `delay` is manual-clock time the run takes; a run
  // whose limit comes first times out, like a killed child.
  struct Canned {
    std::string out;
    int exit = 0;
    std::string err;
    std::chrono::nanoseconds delay{0};
    bool hang = false;  // never finishes by itself
  };
  struct Call {
    std::string tool;               // ToolName
    std::vector<std::string> args;  // argv[1..]
    platform::ToolLimits limits;
  };

  // Hangs end at once in real time: each wait moves the clock to its
  // deadline. ManualHangs() leaves moving the clock (or stopping) to the test.
  FakeSystemTools() {
    clock_.OnWait([this](Clock::TimePoint deadline) {
      if (autoAdvance() && deadline != Clock::TimePoint::max()) clock_.AdvanceTo(deadline);
    });
  }

  // The answer of `tool` (its ToolName) for exactly `args` joined by single
  // blanks ("" for none, "*" for any argument line not answered exactly).
  // An unanswered call fails like the stand-ins: exit 1 and a message on
  // standard error.
  void Answer(const std::string& tool, const std::string& args, const std::string& out, int exit = 0,
              const std::string& err = "", std::chrono::nanoseconds delay = {}) {
    std::lock_guard lock(mu_);
    answers_[tool][args] = Canned{out, exit, err, delay, false};
  }
  // A run of `tool` with `args` that ends only at its limit or its stop.
  void Hang(const std::string& tool, const std::string& args) {
    std::lock_guard lock(mu_);
    answers_[tool][args] = Canned{"", 0, "", {}, true};
  }
  // `tool` cannot be started at all (as when it is not installed).
  void Missing(const std::string& tool) {
    std::lock_guard lock(mu_);
    missing_.push_back(tool);
  }

  // Calls of `tool` go to the real process runner (and are still recorded):
  // for tests that check a tool against real files (sqlite3 on a database).
  void PassThrough(const std::string& tool) {
    std::lock_guard lock(mu_);
    pass_through_.push_back(tool);
  }

  void ManualHangs() {
    std::lock_guard lock(mu_);
    auto_advance_ = false;
  }
  ManualClock& clock() { return clock_; }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Each call as its tool name and argument line ("dscl . -read /Users/a mail").
  std::vector<std::string> CallLines() const {
    std::vector<std::string> out;
    for (const Call& c : Calls()) {
      std::string line = c.tool;
      for (const auto& a : c.args) line += " " + a;
      out.push_back(std::move(line));
    }
    return out;
  }
  std::vector<std::string> CalledTools() const {
    std::vector<std::string> out;
    for (const Call& c : Calls()) out.push_back(c.tool);
    return out;
  }

  ProcessResult Run(platform::Tool tool, const std::vector<std::string>& args,
                    const platform::ToolLimits& limits) override {
    const std::string name(platform::ToolName(tool));
    std::string line;
    for (size_t i = 0; i < args.size(); ++i) line += (i ? " " : "") + args[i];
    Canned answer;
    bool found = false;
    bool missing = false;
    bool real = false;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(Call{name, args, limits});
      for (const auto& m : missing_) missing = missing || m == name;
      for (const auto& t : pass_through_) real = real || t == name;
      if (auto t = answers_.find(name); t != answers_.end()) {
        auto a = t->second.find(line);
        if (a == t->second.end()) a = t->second.find("*");
        if (a != t->second.end()) {
          answer = a->second;
          found = true;
        }
      }
    }
    if (real && !missing) return platform::ProcessSystemTools().Run(tool, args, limits);
    ProcessResult r;
    if (missing) {
      r.start_error = "exec: \"" + name + "\": executable file not found in $PATH";
      return r;
    }
    r.started = true;
    if (!found) {
      r.exited = true;
      r.exit_status = 1;
      r.err = name + ": no canned answer for " + line + "\n";
      return finish(r, limits);
    }
    if (answer.hang || answer.delay > std::chrono::nanoseconds::zero()) {
      const auto start = clock_.Now();
      Clock::TimePoint end = Clock::TimePoint::max();
      if (!answer.hang) end = start + answer.delay;
      Clock::TimePoint deadline = end;
      if (limits.timeout && start + *limits.timeout < deadline) deadline = start + *limits.timeout;
      clock_.SleepUntil(deadline, limits.stop);
      r.elapsed = clock_.Now() - start;
      if (limits.stop.stop_requested() || clock_.Now() < end) {
        r.timed_out = true;
        r.signal = SIGKILL;
        return finish(r, limits);
      }
    }
    r.exited = true;
    r.exit_status = answer.exit;
    r.out = answer.out;
    r.err = answer.err;
    return finish(r, limits);
  }

 private:
  bool autoAdvance() const {
    std::lock_guard lock(mu_);
    return auto_advance_;
  }
  static ProcessResult finish(ProcessResult r, const platform::ToolLimits& limits) {
    if (limits.combine_output) {
      r.out += r.err;
      r.err.clear();
    }
    const std::size_t cap = limits.max_output_bytes;
    if (cap > 0 && r.out.size() > cap) {
      r.out_dropped = r.out.size() - cap;
      r.out.resize(cap);
      r.out_truncated = true;
    }
    if (cap > 0 && r.err.size() > cap) {
      r.err_dropped = r.err.size() - cap;
      r.err.resize(cap);
      r.err_truncated = true;
    }
    return r;
  }

  mutable std::mutex mu_;
  ManualClock clock_;
  std::map<std::string, std::map<std::string, Canned>> answers_;
  std::vector<std::string> missing_;
  std::vector<std::string> pass_through_;
  std::vector<Call> calls_;
  bool auto_advance_ = true;
};

}  // namespace ostra::testing_support
