#pragma once

// Answers to the cloud that are not known to have arrived yet. Each kept
// answer is the exact RESPONSE frame text and its correlation id; the
// session writes them (again) oldest first and removes one once the cloud has
// shown it read it.
//
// On disk (naming::OutboxPath, mode 0600) the outbox is an append-only file of
// checksummed lines, one per change:
//
//   <crc32 of the rest, 8 hex digits> A <seq> <kept at, Unix ms> <id in hex> <frame>\n
//   <crc32 of the rest, 8 hex digits> D <seq>\n
//
// "A" keeps an answer, "D" forgets it (delivered, or dropped over a bound to
// make room for a new one: that "D" goes to disk with the new "A"). Add only
// queues its records; Commit writes every record queued so far and syncs them
// with one fsync (group commit), so an answer is durable once a Commit that
// began after its Add has returned: the session commits before it writes
// answers to the wire. Removals are written (not synced) by Remove. Every
// line is written whole; a line that was cut short (a crash in mid-write), fails
// its checksum or cannot be parsed is skipped on load, so a damaged file loses
// at most the damaged record. The file is rewritten (temporary file named as
// the atomic writes' are, locked, synced, renamed) when it holds mostly forgotten records, and emptied when nothing is
// kept.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/error.h"

namespace ostra::client {

struct OutboxLimits {
  std::size_t max_entries = 1000;
  std::uint64_t max_bytes = std::uint64_t{32} << 20;  // frame and id bytes of the kept answers
  std::chrono::seconds max_age{std::chrono::hours(24 * 7)};
};

// A RESPONSE frame, byte for byte. One copy per answer, shared by the
// outbox, its records waiting to be written and the session that sends it.
using SharedFrame = std::shared_ptr<const std::string>;

inline SharedFrame MakeFrame(std::string frame) { return std::make_shared<const std::string>(std::move(frame)); }

struct OutboxEntry {
  std::uint64_t seq = 0;     // order of keeping, unique within the file
  std::int64_t kept_at = 0;  // Unix milliseconds
  std::string id;            // correlation id
  SharedFrame frame;         // never null
};

struct OutboxLoad {
  std::size_t loaded = 0;   // answers kept from an earlier run
  std::size_t damaged = 0;  // lines skipped: cut short, wrong checksum, unparsable, oversize
  std::size_t dropped = 0;  // answers over a bound (age, count, size) dropped at load
};

// Thread-safe. A failing disk never loses an answer held in memory: the
// error is logged (once per kind until the disk works again) and the
// answer stays in memory.
class Outbox {
 public:
  // `path` empty: memory only. `clock` (wall time for ages): default the system clock.
  explicit Outbox(std::string path, OutboxLimits limits = {}, ClockPtr clock = nullptr);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Reads the file (once, before any Add), then rewrites it with what it kept.
  OutboxLoad Load();
  // Keeps an answer in memory and queues its record for the next Commit;
  // answers over the bounds are dropped first (oldest first, each logged at
  // WARN and counted). No disk access. Returns the entry's seq. The frame is
  // shared, not copied: its record is written from it in place.
  std::uint64_t Add(std::string id, SharedFrame frame);
  std::uint64_t Add(std::string id, std::string frame) { return Add(std::move(id), MakeFrame(std::move(frame))); }
  // Writes every record queued so far and syncs the file once: on return,
  // every answer added before the call is on disk (unless the disk failed,
  // which is logged; the answers stay in memory). Callers that arrive while
  // another Commit syncs wait for it and share the next sync.
  void Commit();
  // Forgets an answer (delivered) / several; the removal records are written
  // at once, not synced: a removal lost in a crash only makes an answer go
  // out once more. False / the number forgotten.
  bool Remove(std::uint64_t seq);
  std::size_t Remove(const std::vector<std::uint64_t>& seqs);

  std::vector<OutboxEntry> Entries() const;  // oldest first
  std::size_t Size() const;
  std::uint64_t Bytes() const;
  std::uint64_t Dropped() const;  // answers dropped over a bound since construction
  const std::string& Path() const { return path_; }

  // The record line for an entry / a removal (exposed for tests).
  static std::string AddLine(const OutboxEntry& entry);
  static std::string RemoveLine(std::uint64_t seq);

 private:
  // One record line as it is written: `head`, then, for a kept answer, its
  // frame (shared with the entry, not copied) and a line feed.
  struct Line {
    std::string head;
    SharedFrame frame;
  };
  using Lines = std::vector<Line>;
  static Line addRecord(const OutboxEntry& entry);
  static Line removeRecord(std::uint64_t seq);

  // Drops the oldest answers over the bounds; their seqs, oldest first.
  std::vector<std::uint64_t> enforceBounds(std::size_t extra_entries, std::uint64_t extra_bytes);  // mu_ held
  void dropOldest(const char* why);                                                                // mu_ held
  void noteDead(std::size_t records);                                                              // mu_ held
  Lines allLines() const;                                                                          // mu_ held
  // Writes what is queued (or the whole file, when a rewrite is due) and
  // syncs when `sync` and an added record is not synced yet.
  void flush(bool sync);                     // fileMu_ held, mu_ not
  bool appendLines(const Lines& lines);      // fileMu_ held
  bool rewrite(const Lines& all);            // fileMu_ held
  bool openForAppend();                      // fileMu_ held
  void diskFailed(const std::string& what);  // fileMu_ held

  std::string path_;
  OutboxLimits limits_;
  ClockPtr clock_;
  // Lock order: fileMu_, then mu_. mu_ is never held across a system call,
  // so Add never waits for the disk.
  std::mutex fileMu_;
  mutable std::mutex mu_;
  std::deque<OutboxEntry> entries_;  // oldest first
  std::uint64_t bytes_ = 0;
  std::uint64_t next_seq_ = 1;
  std::uint64_t dropped_ = 0;
  std::size_t dead_records_ = 0;  // lines in the file (or queued) that no longer keep anything
  Lines queued_;                  // records not written yet; guarded by mu_
  bool queued_adds_ = false;      // queued_ holds an "A" record; guarded by mu_
  bool rewrite_due_ = false;      // the next flush rewrites the file; guarded by mu_
  int fd_ = -1;                   // guarded by fileMu_
  bool unsynced_ = false;         // an "A" record written and not synced yet; guarded by fileMu_
  bool disk_warned_ = false;      // guarded by fileMu_
};

// An outbox at `path`, loaded, with what it found logged.
std::shared_ptr<Outbox> OpenOutbox(const std::string& path, OutboxLimits limits = {});

}  // namespace ostra::client
