#pragma once

// What the service grants a local peer before it knows who the peer is. Every
// user of the computer may dial the discovery socket, so connections whose
// handshake has not been accepted yet are bounded in number, in total and per
// UID (the kernel's peer credentials, never the peer's own claim), and their
// refusals are summarised per UID instead of being logged one by one: a flood
// of bad handshakes can neither exhaust the service's descriptors nor rotate
// its history out of the log.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/stop_token.h"
#include "logger/logger.h"

namespace ostra::ipc {

// Connections admitted but not yet authenticated.
class AdmissionGate {
 public:
  AdmissionGate(size_t maxTotal, size_t maxPerUid) : maxTotal_(maxTotal), maxPerUid_(maxPerUid) {}

  enum class Verdict { kAdmitted, kUidFull, kTotalFull };

  // Counts one more connection of `uid` unless a bound is reached.
  Verdict TryEnter(uid_t uid);
  // Ends one admitted connection of `uid`.
  void Leave(uid_t uid);

  // TryEnter for a connection that can be closed from outside (`evict`).
  // When the total is reached, a newcomer whose UID holds fewer places than
  // the UID that holds the most takes the place of that UID's oldest
  // evictable connection: `evict` of that one is called (outside the lock)
  // and its place is given to the newcomer at once, so accounts that fill the
  // door cannot keep another user's helper out. `id` gets the entry's
  // number, for LeaveEntry.
  Verdict Enter(uid_t uid, std::function<void()> evict, uint64_t& id);
  // Ends the admitted entry `id` (nothing when it was evicted or has left).
  void LeaveEntry(uint64_t id);

  size_t Pending() const;
  size_t PendingOf(uid_t uid) const;
  size_t MaxTotal() const { return maxTotal_; }
  size_t MaxPerUid() const { return maxPerUid_; }

 private:
  struct Entry {
    uid_t uid;
    std::function<void()> evict;  // empty: not evictable
  };
  // Takes `it` out; mu_ held.
  void eraseLocked(std::map<uint64_t, Entry>::iterator it);

  const size_t maxTotal_;
  const size_t maxPerUid_;
  mutable std::mutex mu_;
  size_t total_ = 0;
  std::map<uid_t, size_t> perUid_;
  std::map<uint64_t, Entry> entries_;  // by age: the oldest first
  uint64_t nextId_ = 1;
};

// How fast one UID may open connections: a bucket of `burst` that fills by
// `perSecond`. Root is never held back.
class ConnectionRate {
 public:
  using SteadyClock = std::chrono::steady_clock;
  ConnectionRate(double burst, double perSecond, ClockPtr clock = SystemClock())
      : burst_(burst), perSecond_(perSecond), clock_(clock ? std::move(clock) : SystemClock()) {}
  bool Allow(uid_t uid) { return Allow(uid, clock_->Now()); }
  bool Allow(uid_t uid, SteadyClock::time_point now);

 private:
  struct Bucket {
    double tokens;
    SteadyClock::time_point at;
  };
  const double burst_;
  const double perSecond_;
  const ClockPtr clock_;
  std::mutex mu_;
  std::map<uid_t, Bucket> buckets_;
};

// One admitted connection's place at the gate: given back when the handshake
// is accepted (Release) or when the connection ends (destructor).
class AdmissionTicket {
 public:
  AdmissionTicket(std::shared_ptr<AdmissionGate> gate, uid_t uid) : gate_(std::move(gate)), uid_(uid) {}
  // A place taken with AdmissionGate::Enter.
  AdmissionTicket(std::shared_ptr<AdmissionGate> gate, uid_t uid, uint64_t id)
      : gate_(std::move(gate)), uid_(uid), id_(id) {}
  ~AdmissionTicket() { Release(); }
  AdmissionTicket(const AdmissionTicket&) = delete;
  AdmissionTicket& operator=(const AdmissionTicket&) = delete;

  void Release() {
    if (gate_ && id_ != 0) {
      gate_->LeaveEntry(id_);
    } else if (gate_) {
      gate_->Leave(uid_);
    }
    gate_.reset();
  }
  uid_t Uid() const { return uid_; }

 private:
  std::shared_ptr<AdmissionGate> gate_;
  uid_t uid_;
  uint64_t id_ = 0;
};

// The service log's record of refused connections. The first refusal of a
// kind from one UID is logged in full at ERROR; later ones of that kind within
// `interval` are only counted, and once the interval has passed one WARN line
// gives their number. An episode ends when an interval passes without one.
class RefusalLog {
 public:
  using SteadyClock = std::chrono::steady_clock;

  explicit RefusalLog(std::chrono::milliseconds interval, ClockPtr clock = SystemClock())
      : interval_(interval), clock_(clock ? std::move(clock) : SystemClock()) {}
  ~RefusalLog();
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  // Writes the summaries when they fall due, on a thread of its own that
  // sleeps without a deadline while nothing is counted (an idle service does
  // not wake for it). Without it, summaries are written by the next Refuse,
  // Note or Flush after they fall due.
  void StartTimer();
  // Ends the timer's thread (the destructor does too).
  void StopTimer();

  // A refused connection of a process of `uid`. `kind` is a short fixed text
  // naming the reason ("UID mismatch"); `line` the full log line, every peer
  // field in it already cut for the log.
  void Refuse(uid_t uid, std::string_view kind, std::string_view line) { Refuse(uid, kind, line, clock_->Now()); }
  void Refuse(uid_t uid, std::string_view kind, std::string_view line, SteadyClock::time_point now);

  // A line that a local peer of `uid` caused (an accepted discovery, a line
  // of its session that could not be used, ...). The first `kNoteBurst` of
  // a kind from one UID within `interval` are written in full at `level`;
  // later ones are only counted and summarised once the interval has passed.
  static constexpr uint64_t kNoteBurst = 3;
  void Note(uid_t uid, std::string_view kind, logger::LogLevel level, std::string_view line) {
    Note(uid, kind, level, line, clock_->Now());
  }
  void Note(uid_t uid, std::string_view kind, logger::LogLevel level, std::string_view line,
            SteadyClock::time_point now);

  // Writes the summaries of the intervals that have ended by `now`.
  void Flush() { Flush(clock_->Now()); }
  void Flush(SteadyClock::time_point now);
  // Writes every summary now, ended interval or not (when the server stops).
  void FlushAll() { FlushAll(clock_->Now()); }
  void FlushAll(SteadyClock::time_point now);

  // The refusals counted but not yet summarised (for tests).
  uint64_t Unreported() const;

 private:
  struct Episode {
    SteadyClock::time_point since;
    uint64_t unreported = 0;
    uint64_t logged = 0;  // lines written in full this interval (notes)
    bool note = false;
  };
  using Key = std::pair<uid_t, std::string>;

  // Collects the summary lines due by `now` (all of them with `all`) into
  // `out`; mu_ held.
  void collectDue(SteadyClock::time_point now, bool all, std::vector<std::string>& out);
  void flush(SteadyClock::time_point now, bool all);
  // A new episode: the timer learns of its deadline. mu_ held.
  void armed();
  void timerLoop(const ostra::StopToken& stop);

  const std::chrono::milliseconds interval_;
  const ClockPtr clock_;
  mutable std::mutex mu_;
  std::map<Key, Episode> episodes_;
  ostra::ConditionVariableAny cv_;
  ostra::JThread timer_;  // last: stopped first
};

// The UID under which refusals of a peer whose credentials cannot be read are
// counted.
inline constexpr uid_t kUnknownPeer = static_cast<uid_t>(-1);

// A UID written as decimal text (a session key); none for anything else.
std::optional<uid_t> ParseUidText(std::string_view text);

}  // namespace ostra::ipc
