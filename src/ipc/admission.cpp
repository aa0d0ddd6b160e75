#include "ipc/admission.h"

#include <vector>

#include "common/text.h"
#include "logger/logger.h"

namespace ostra::ipc {

AdmissionGate::Verdict AdmissionGate::TryEnter(uid_t uid) {
  std::lock_guard lock(mu_);
  if (total_ >= maxTotal_) return Verdict::kTotalFull;
  size_t& mine = perUid_[uid];
  if (mine >= maxPerUid_) return Verdict::kUidFull;
  ++mine;
  ++total_;
  return Verdict::kAdmitted;
}

void AdmissionGate::Leave(uid_t uid) {
  std::lock_guard lock(mu_);
  auto it = perUid_.find(uid);
  if (it == perUid_.end() || it->second == 0) return;
  if (--it->second == 0) perUid_.erase(it);
  --total_;
}

size_t AdmissionGate::Pending() const {
  std::lock_guard lock(mu_);
  return total_;
}

size_t AdmissionGate::PendingOf(uid_t uid) const {
  std::lock_guard lock(mu_);
  auto it = perUid_.find(uid);
  return it == perUid_.end() ? 0 : it->second;
}

namespace {

std::string uidText(uid_t uid) { return uid == kUnknownPeer ? std::string("(unknown)") : std::to_string(uid); }

// A span of time as a duration text: whole seconds from one second on.
std::string spanText(RefusalLog::SteadyClock::duration d) {
  if (d >= std::chrono::seconds(1)) return DurationText(std::chrono::duration_cast<std::chrono::seconds>(d));
  return DurationText(std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

}  // namespace

void RefusalLog::collectDue(SteadyClock::time_point now, bool all, std::vector<std::string>& out) {
  for (auto it = episodes_.begin(); it != episodes_.end();) {
    Episode& e = it->second;
    if (!all && now - e.since < interval_) {
      ++it;
      continue;
    }
    if (e.unreported == 0) {
      it = episodes_.erase(it);
      continue;
    }
    out.push_back(fmt::format("Refused {} more IPC connections from UID {} ({}) in the last {}", e.unreported,
                              uidText(it->first.first), it->first.second, spanText(now - e.since)));
    e.since = now;
    e.unreported = 0;
    ++it;
  }
}

void RefusalLog::Refuse(uid_t uid, std::string_view kind, std::string_view line, SteadyClock::time_point now) {
  std::vector<std::string> summaries;
  bool first = false;
  {
    std::lock_guard lock(mu_);
    collectDue(now, false, summaries);
    auto [it, fresh] = episodes_.try_emplace(Key{uid, std::string(kind)}, Episode{now, 0});
    first = fresh;
    if (!fresh) ++it->second.unreported;
  }
  // Written after the lock is released: the log has its own.
  for (const auto& s : summaries) logger::Write(logger::LogLevel::kWarn, s);
  if (first) logger::Write(logger::LogLevel::kError, line);
}

void RefusalLog::Flush(SteadyClock::time_point now) { flush(now, false); }

void RefusalLog::FlushAll(SteadyClock::time_point now) { flush(now, true); }

void RefusalLog::flush(SteadyClock::time_point now, bool all) {
  std::vector<std::string> summaries;
  {
    std::lock_guard lock(mu_);
    collectDue(now, all, summaries);
  }
  for (const auto& s : summaries) logger::Write(logger::LogLevel::kWarn, s);
}

uint64_t RefusalLog::Unreported() const {
  std::lock_guard lock(mu_);
  uint64_t n = 0;
  for (const auto& [key, e] : episodes_) n += e.unreported;
  return n;
}

}  // namespace ostra::ipc
