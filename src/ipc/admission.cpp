#include "ipc/admission.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <vector>

#include "common/text.h"
#include "logger/logger.h"

namespace ostra::ipc {

AdmissionGate::Verdict AdmissionGate::TryEnter(uid_t uid) {
  uint64_t id = 0;
  return Enter(uid, nullptr, id);
}

AdmissionGate::Verdict AdmissionGate::Enter(uid_t uid, std::function<void()> evict, uint64_t& id) {
  std::function<void()> evicted;
  Verdict verdict = Verdict::kAdmitted;
  {
    std::lock_guard lock(mu_);
    auto mineIt = perUid_.find(uid);
    const size_t mine = mineIt == perUid_.end() ? 0 : mineIt->second;
    if (mine >= maxPerUid_) return Verdict::kUidFull;
    if (total_ >= maxTotal_) {
      // The UID holding the most places, and its oldest evictable entry.
      uid_t greedy = uid;
      size_t most = mine;
      for (const auto& [u, n] : perUid_) {
        if (n > most) {
          most = n;
          greedy = u;
        }
      }
      auto victim = entries_.end();
      if (greedy != uid && most > mine + 1) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
          if (it->second.uid == greedy && it->second.evict) {
            victim = it;
            break;
          }
        }
      }
      if (victim == entries_.end()) return Verdict::kTotalFull;
      evicted = std::move(victim->second.evict);
      eraseLocked(victim);
    }
    id = nextId_++;
    entries_.emplace(id, Entry{uid, std::move(evict)});
    ++perUid_[uid];
    ++total_;
  }
  if (evicted) evicted();
  return verdict;
}

void AdmissionGate::eraseLocked(std::map<uint64_t, Entry>::iterator it) {
  auto count = perUid_.find(it->second.uid);
  if (count != perUid_.end() && --count->second == 0) perUid_.erase(count);
  --total_;
  entries_.erase(it);
}

void AdmissionGate::LeaveEntry(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it != entries_.end()) eraseLocked(it);
}

void AdmissionGate::Leave(uid_t uid) {
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.uid == uid) {
      eraseLocked(it);
      return;
    }
  }
}

bool ConnectionRate::Allow(uid_t uid, SteadyClock::time_point now) {
  if (uid == 0) return true;
  std::lock_guard lock(mu_);
  auto [it, fresh] = buckets_.try_emplace(uid, Bucket{burst_, now});
  Bucket& b = it->second;
  if (!fresh && now > b.at) {
    b.tokens = std::min(burst_, b.tokens + perSecond_ * std::chrono::duration<double>(now - b.at).count());
    b.at = now;
  }
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  // Buckets that are full again carry no information.
  if (buckets_.size() > 4096) {
    for (auto i = buckets_.begin(); i != buckets_.end();) {
      i = i->second.tokens >= burst_ - 1 && i->first != uid ? buckets_.erase(i) : std::next(i);
    }
  }
  return true;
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

std::optional<uid_t> ParseUidText(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  unsigned long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (v > 0xFFFFFFFEul) return std::nullopt;
  return static_cast<uid_t>(v);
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
    if (e.note) {
      out.push_back(fmt::format("Left out {} more log lines from UID {} ({}) in the last {}", e.unreported,
                                uidText(it->first.first), it->first.second, spanText(now - e.since)));
    } else {
      out.push_back(fmt::format("Refused {} more IPC connections from UID {} ({}) in the last {}", e.unreported,
                                uidText(it->first.first), it->first.second, spanText(now - e.since)));
    }
    e.since = now;
    e.unreported = 0;
    e.logged = kNoteBurst;  // a flood that goes on is summarised, not written again in full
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
    if (fresh) armed();
    if (!fresh) ++it->second.unreported;
  }
  // Written after the lock is released: the log has its own.
  for (const auto& s : summaries) logger::Write(logger::LogLevel::kWarn, s);
  if (first) logger::Write(logger::LogLevel::kError, line);
}

void RefusalLog::Note(uid_t uid, std::string_view kind, logger::LogLevel level, std::string_view line,
                      SteadyClock::time_point now) {
  std::vector<std::string> summaries;
  bool write = false;
  {
    std::lock_guard lock(mu_);
    collectDue(now, false, summaries);
    auto [it, fresh] = episodes_.try_emplace(Key{uid, std::string(kind)}, Episode{now, 0, 0, true});
    if (fresh) armed();
    Episode& e = it->second;
    if (e.logged < kNoteBurst) {
      ++e.logged;
      write = true;
    } else {
      ++e.unreported;
    }
  }
  for (const auto& s : summaries) logger::Write(logger::LogLevel::kWarn, s);
  if (write) logger::Write(level, line);
}

RefusalLog::~RefusalLog() { StopTimer(); }

void RefusalLog::StartTimer() {
  std::lock_guard lock(mu_);
  if (timer_.joinable()) return;
  timer_ = ostra::JThread([this](const ostra::StopToken& stop) { timerLoop(stop); });
}

void RefusalLog::StopTimer() {
  ostra::JThread timer;
  {
    std::lock_guard lock(mu_);
    timer = std::move(timer_);
    timer.request_stop();
    cv_.notify_all();
  }
  // Joined (by its destructor) outside the lock the loop needs.
}

// A fresh episode falls due after every other one: only the first needs to
// wake the timer, which otherwise waits for an earlier deadline anyway.
void RefusalLog::armed() {
  if (episodes_.size() == 1) cv_.notify_all();
}

void RefusalLog::timerLoop(const ostra::StopToken& stop) {
  // Signals are for the service's own waiter.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, stop, [&] { return !episodes_.empty(); });
    if (stop.stop_requested()) return;
    SteadyClock::time_point due = SteadyClock::time_point::max();
    for (const auto& [key, e] : episodes_) due = std::min(due, e.since + interval_);
    clock_->WaitUntil(cv_, lock, stop, due, [] { return false; });
    if (stop.stop_requested()) return;
    std::vector<std::string> summaries;
    collectDue(clock_->Now(), false, summaries);
    if (summaries.empty()) continue;
    lock.unlock();
    for (const auto& s : summaries) logger::Write(logger::LogLevel::kWarn, s);
    lock.lock();
  }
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
