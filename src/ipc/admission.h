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
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

  size_t Pending() const;
  size_t PendingOf(uid_t uid) const;
  size_t MaxTotal() const { return maxTotal_; }
  size_t MaxPerUid() const { return maxPerUid_; }

 private:
  const size_t maxTotal_;
  const size_t maxPerUid_;
  mutable std::mutex mu_;
  size_t total_ = 0;
  std::map<uid_t, size_t> perUid_;
};

// One admitted connection's place at the gate: given back when the handshake
// is accepted (Release) or when the connection ends (destructor).
class AdmissionTicket {
 public:
  AdmissionTicket(std::shared_ptr<AdmissionGate> gate, uid_t uid) : gate_(std::move(gate)), uid_(uid) {}
  ~AdmissionTicket() { Release(); }
  AdmissionTicket(const AdmissionTicket&) = delete;
  AdmissionTicket& operator=(const AdmissionTicket&) = delete;

  void Release() {
    if (gate_) gate_->Leave(uid_);
    gate_.reset();
  }
  uid_t Uid() const { return uid_; }

 private:
  std::shared_ptr<AdmissionGate> gate_;
  uid_t uid_;
};

// The service log's record of refused connections. The first refusal of a
// kind from one UID is logged in full at ERROR; later ones of that kind within
// `interval` are only counted, and once the interval has passed one WARN line
// gives their number. An episode ends when an interval passes without one.
class RefusalLog {
 public:
  using SteadyClock = std::chrono::steady_clock;

  explicit RefusalLog(std::chrono::milliseconds interval) : interval_(interval) {}

  // A refused connection of a process of `uid`. `kind` is a short fixed text
  // naming the reason ("UID mismatch"); `line` the full log line, every peer
  // field in it already cut for the log.
  void Refuse(uid_t uid, std::string_view kind, std::string_view line,
              SteadyClock::time_point now = SteadyClock::now());

  // Writes the summaries of the intervals that have ended by `now`.
  void Flush(SteadyClock::time_point now = SteadyClock::now());
  // Writes every summary now, ended interval or not (when the server stops).
  void FlushAll(SteadyClock::time_point now = SteadyClock::now());

  // The refusals counted but not yet summarised (for tests).
  uint64_t Unreported() const;

 private:
  struct Episode {
    SteadyClock::time_point since;
    uint64_t unreported = 0;
  };
  using Key = std::pair<uid_t, std::string>;

  // Collects the summary lines due by `now` (all of them with `all`) into
  // `out`; mu_ held.
  void collectDue(SteadyClock::time_point now, bool all, std::vector<std::string>& out);
  void flush(SteadyClock::time_point now, bool all);

  const std::chrono::milliseconds interval_;
  mutable std::mutex mu_;
  std::map<Key, Episode> episodes_;
};

// The UID under which refusals of a peer whose credentials cannot be read are
// counted.
inline constexpr uid_t kUnknownPeer = static_cast<uid_t>(-1);

}  // namespace ostra::ipc
