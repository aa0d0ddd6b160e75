#include "client/outbox.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <utility>

#include "common/atomic_file.h"
#include "common/fs.h"
#include "common/text.h"
#include "logger/logger.h"

namespace ostra::client {

namespace {

constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr auto kCrcTable = MakeCrcTable();

// The CRC-32 of several pieces taken in turn: CrcFinish(CrcUpdate(CrcUpdate(kCrcStart, a), b)).
constexpr std::uint32_t kCrcStart = 0xFFFFFFFFU;

std::uint32_t CrcUpdate(std::uint32_t c, std::string_view data) {
  for (unsigned char ch : data) c = kCrcTable[(c ^ ch) & 0xFFU] ^ (c >> 8);
  return c;
}

std::uint32_t CrcFinish(std::uint32_t c) { return c ^ 0xFFFFFFFFU; }

std::uint32_t Crc32(std::string_view data) { return CrcFinish(CrcUpdate(kCrcStart, data)); }

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xFU]);
  }
  return out;
}

bool Unhex(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  out.clear();
  out.reserve(hex.size() / 2);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]);
    int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return true;
}

// Takes the next space-separated field off `rest`.
std::string_view NextField(std::string_view& rest) {
  auto sp = rest.find(' ');
  std::string_view field = rest.substr(0, sp);
  rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
  return field;
}

template <typename T>
bool ParseNumber(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

std::string WithCrc(const std::string& body) { return fmt::format("{:08x} {}\n", Crc32(body), body); }

// One line's record: an entry kept (`remove` false) or a removal.
struct Record {
  bool remove = false;
  OutboxEntry entry;
};

bool ParseLine(std::string_view line, std::uint64_t max_bytes, Record& rec) {
  if (line.size() < 11 || line[8] != ' ') return false;
  std::uint32_t crc = 0;
  auto [p, ec] = std::from_chars(line.data(), line.data() + 8, crc, 16);
  if (ec != std::errc() || p != line.data() + 8) return false;
  std::string_view body = line.substr(9);
  if (Crc32(body) != crc) return false;
  std::string_view rest = body;
  std::string_view kind = NextField(rest);
  if (kind == "D") {
    rec.remove = true;
    return ParseNumber(rest, rec.entry.seq);
  }
  if (kind != "A") return false;
  rec.remove = false;
  if (!ParseNumber(NextField(rest), rec.entry.seq)) return false;
  if (!ParseNumber(NextField(rest), rec.entry.kept_at)) return false;
  if (!Unhex(NextField(rest), rec.entry.id)) return false;
  if (rest.empty() || rest.size() + rec.entry.id.size() > max_bytes) return false;
  rec.entry.frame = MakeFrame(std::string(rest));
  return true;
}

// Writes the pieces in turn with writev, as many at a time as one call takes,
// going on after a short write.
bool WriteAll(int fd, std::vector<std::string_view> pieces) {
  constexpr std::size_t kMaxIov = 512;  // well below IOV_MAX on Linux and macOS
  std::size_t first = 0;
  std::vector<iovec> iov;
  iov.reserve(std::min(pieces.size(), kMaxIov));
  while (first < pieces.size()) {
    if (pieces[first].empty()) {
      ++first;
      continue;
    }
    iov.clear();
    for (std::size_t i = first; i < pieces.size() && iov.size() < kMaxIov; ++i) {
      if (pieces[i].empty()) continue;
      // writev takes non-const buffers but only reads them.
      iov.push_back(iovec{const_cast<char*>(pieces[i].data()),
                          pieces[i].size()});  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    }
    ssize_t n = ::writev(fd, iov.data(), static_cast<int>(iov.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto done = static_cast<std::size_t>(n);
    while (first < pieces.size() && done >= pieces[first].size()) {
      done -= pieces[first].size();
      ++first;
    }
    if (done > 0) pieces[first].remove_prefix(done);
  }
  return true;
}

}  // namespace

Outbox::Outbox(std::string path, OutboxLimits limits, ClockPtr clock)
    : path_(std::move(path)), limits_(limits), clock_(clock ? std::move(clock) : SystemClock()) {}

Outbox::~Outbox() {
  if (!path_.empty()) {
    std::lock_guard file(fileMu_);
    flush(/*sync=*/true);  // what is still queued is kept for the next run
  }
  if (fd_ >= 0) ::close(fd_);
}

// "A" records: the head is "<crc> A <seq> <kept at> <id in hex> "; the
// checksum covers the rest of the head and the frame, computed piece by piece
// so the frame is never copied into the line.
Outbox::Line Outbox::addRecord(const OutboxEntry& entry) {
  const std::string fields = fmt::format("A {} {} {} ", entry.seq, entry.kept_at, Hex(entry.id));
  const std::uint32_t crc = CrcFinish(CrcUpdate(CrcUpdate(kCrcStart, fields), *entry.frame));
  return Line{fmt::format("{:08x} {}", crc, fields), entry.frame};
}

Outbox::Line Outbox::removeRecord(std::uint64_t seq) { return Line{WithCrc(fmt::format("D {}", seq)), nullptr}; }

std::string Outbox::AddLine(const OutboxEntry& entry) {
  Line line = addRecord(entry);
  return line.head + *line.frame + '\n';
}

std::string Outbox::RemoveLine(std::uint64_t seq) { return removeRecord(seq).head; }

namespace {

constexpr std::string_view kLineFeed = "\n";

// The bytes of the record lines, in order, as pieces for writev: each head,
// and a kept answer's frame and line feed.
template <typename Line>
std::vector<std::string_view> PiecesOf(const std::vector<Line>& lines) {
  std::vector<std::string_view> pieces;
  pieces.reserve(lines.size() * 3);
  for (const Line& line : lines) {
    pieces.emplace_back(line.head);
    if (line.frame) {
      pieces.emplace_back(*line.frame);
      pieces.push_back(kLineFeed);
    }
  }
  return pieces;
}

}  // namespace

OutboxLoad Outbox::Load() {
  std::lock_guard file(fileMu_);
  std::unique_lock lock(mu_);
  OutboxLoad report;
  if (path_.empty()) return report;
  // A file far over the size bound holds damage or another program's data:
  // read no more than the bound allows.
  const auto cap = static_cast<int64_t>(std::min<std::uint64_t>(limits_.max_bytes * 3 + (1U << 20), INT64_MAX / 2));
  int open_errno = 0;
  auto text = ReadSmallFile(path_, cap, &open_errno);
  if (!text && open_errno != ENOENT) {
    logger::Warn("Outbox {} cannot be read: {}", path_, text.error());
  }
  std::vector<OutboxEntry> kept;
  if (text) {
    std::string_view all = *text;
    while (!all.empty()) {
      auto nl = all.find('\n');
      if (nl == std::string_view::npos) {  // cut short by a crash
        ++report.damaged;
        break;
      }
      std::string_view line = all.substr(0, nl);
      all.remove_prefix(nl + 1);
      Record rec;
      if (!ParseLine(line, limits_.max_bytes, rec)) {
        ++report.damaged;
        continue;
      }
      next_seq_ = std::max(next_seq_, rec.entry.seq + 1);
      auto it = std::find_if(kept.begin(), kept.end(), [&](const OutboxEntry& e) { return e.seq == rec.entry.seq; });
      if (rec.remove) {
        if (it != kept.end()) kept.erase(it);
      } else if (it == kept.end()) {
        kept.push_back(std::move(rec.entry));
      }
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
  for (auto& e : kept) bytes_ += e.frame->size() + e.id.size();
  entries_.insert(entries_.begin(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  const std::uint64_t before = dropped_;
  enforceBounds(0, 0);
  report.dropped = static_cast<std::size_t>(dropped_ - before);
  report.loaded = entries_.size();
  if (report.damaged > 0) logger::Warn("Outbox {}: skipped {} damaged record(s)", path_, report.damaged);
  if (text) {
    // Whole again, without the damage and the forgotten records.
    const Lines all = allLines();
    queued_.clear();
    queued_adds_ = false;
    rewrite_due_ = false;
    dead_records_ = 0;
    lock.unlock();
    rewrite(all);
  }
  return report;
}

std::uint64_t Outbox::Add(std::string id, SharedFrame frame) {
  if (!frame) frame = MakeFrame({});
  std::lock_guard lock(mu_);
  OutboxEntry e;
  e.seq = next_seq_++;
  e.kept_at = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->WallNow().time_since_epoch()).count();
  e.id = std::move(id);
  e.frame = std::move(frame);
  const std::vector<std::uint64_t> dropped = enforceBounds(1, e.frame->size() + e.id.size());
  bytes_ += e.frame->size() + e.id.size();
  entries_.push_back(std::move(e));
  const OutboxEntry& added = entries_.back();
  if (!path_.empty()) {
    // The answers dropped to make room are forgotten by records of their own,
    // written and synced with the new one: rewriting the whole file for every
    // answer kept while the outbox is full made each such answer cost a pass
    // over all of them and two more syncs.
    for (std::uint64_t seq : dropped) queued_.push_back(removeRecord(seq));
    if (added.frame->find('\n') != std::string::npos) {
      // Never written by this agent (frames are compact JSON); kept in memory only.
      logger::Warn("Outbox: response for command {} has a line break and is kept in memory only", ClipForLog(added.id));
    } else {
      queued_.push_back(addRecord(added));
      queued_adds_ = true;
    }
    noteDead(dropped.size());
  }
  return added.seq;
}

void Outbox::Commit() {
  if (path_.empty()) return;
  std::lock_guard file(fileMu_);
  flush(/*sync=*/true);
}

bool Outbox::Remove(std::uint64_t seq) { return Remove(std::vector<std::uint64_t>{seq}) == 1; }

std::size_t Outbox::Remove(const std::vector<std::uint64_t>& seqs) {
  std::size_t removed = 0;
  {
    std::lock_guard lock(mu_);
    for (std::uint64_t seq : seqs) {
      // Oldest first is also in the order of seq.
      auto it = std::lower_bound(entries_.begin(), entries_.end(), seq,
                                 [](const OutboxEntry& e, std::uint64_t s) { return e.seq < s; });
      if (it == entries_.end() || it->seq != seq) continue;
      bytes_ -= it->frame->size() + it->id.size();
      entries_.erase(it);
      ++removed;
      if (!path_.empty()) queued_.push_back(removeRecord(seq));
    }
    if (removed == 0 || path_.empty()) return removed;
    noteDead(removed);
    if (entries_.empty()) rewrite_due_ = true;
  }
  // Not synced: a removal lost in a crash only makes the answer go out once more.
  std::lock_guard file(fileMu_);
  flush(/*sync=*/false);
  return removed;
}
std::vector<OutboxEntry> Outbox::Entries() const {
  std::lock_guard lock(mu_);
  return {entries_.begin(), entries_.end()};
}

std::size_t Outbox::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::uint64_t Outbox::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::uint64_t Outbox::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::vector<std::uint64_t> Outbox::enforceBounds(std::size_t extra_entries, std::uint64_t extra_bytes) {
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->WallNow().time_since_epoch()).count();
  const auto max_age_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limits_.max_age).count();
  std::vector<std::uint64_t> dropped;
  while (!entries_.empty() && now_ms - entries_.front().kept_at > max_age_ms) {
    dropped.push_back(entries_.front().seq);
    dropOldest("older than the age limit");
  }
  while (!entries_.empty() && entries_.size() + extra_entries > std::max<std::size_t>(limits_.max_entries, 1)) {
    dropped.push_back(entries_.front().seq);
    dropOldest("over the count limit");
  }
  while (!entries_.empty() && bytes_ + extra_bytes > limits_.max_bytes) {
    dropped.push_back(entries_.front().seq);
    dropOldest("over the size limit");
  }
  return dropped;
}

void Outbox::dropOldest(const char* why) {
  const OutboxEntry& e = entries_.front();
  ++dropped_;
  // A flood that keeps the outbox full would log a line per answer: the
  // first ten drops are logged, then every thousandth, with the count.
  if (dropped_ > 10 && dropped_ % 1000 != 0) {
    bytes_ -= e.frame->size() + e.id.size();
    entries_.pop_front();
    return;
  }
  logger::Warn(
      "Outbox full: dropped the response for command {} kept since {} ms ago ({}; {} dropped so far)", ClipForLog(e.id),
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->WallNow().time_since_epoch()).count() - e.kept_at,
      why, dropped_);
  bytes_ -= e.frame->size() + e.id.size();
  entries_.pop_front();
}

void Outbox::noteDead(std::size_t records) {
  dead_records_ += records;
  if (dead_records_ > 64 + 2 * entries_.size()) rewrite_due_ = true;
}

Outbox::Lines Outbox::allLines() const {
  Lines all;
  all.reserve(entries_.size());
  for (const auto& e : entries_) {
    if (e.frame->find('\n') == std::string::npos) all.push_back(addRecord(e));
  }
  return all;
}

void Outbox::flush(bool sync) {
  Lines lines;
  bool whole = false;
  bool adds = false;
  {
    std::lock_guard lock(mu_);
    if (rewrite_due_) {
      // Everything queued is in the rewritten file as well.
      lines = allLines();
      whole = true;
      rewrite_due_ = false;
      dead_records_ = 0;
      queued_.clear();
    } else {
      lines.swap(queued_);
      adds = queued_adds_;
    }
    queued_adds_ = false;
  }
  if (whole) {
    if (!rewrite(lines)) {  // synced when it succeeds
      std::lock_guard lock(mu_);
      rewrite_due_ = true;  // what it held is not on disk yet: the next flush tries again
    }
    return;
  }
  if (!lines.empty() && !appendLines(lines)) return;
  unsynced_ = unsynced_ || adds;
  if (!sync || !unsynced_) return;
  if (::fsync(fd_) != 0) {
    diskFailed(PathError("sync", path_, errno).message);
    return;
  }
  unsynced_ = false;
}

bool Outbox::openForAppend() {
  if (fd_ >= 0) return true;
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    diskFailed(PathError("open", path_, errno).message);
    return false;
  }
  (void)::fchmod(fd_, 0600);
  return true;
}

bool Outbox::appendLines(const Lines& lines) {
  if (!openForAppend()) return false;
  struct stat st {};
  const off_t before = ::fstat(fd_, &st) == 0 ? st.st_size : -1;
  if (!WriteAll(fd_, PiecesOf(lines))) {
    const int err = errno;
    // Keep whole lines only: cut a partial record back off.
    if (before >= 0) (void)::ftruncate(fd_, before);
    diskFailed(PathError("write", path_, err).message);
    return false;
  }
  disk_warned_ = false;
  return true;
}

bool Outbox::rewrite(const Lines& all) {
  // Named as every atomic write's temporary file, and locked until renamed:
  // the start-up clean-up removes one that a crash left behind.
  std::string tmpl = DirOf(path_) + "/." + BaseOf(path_) + std::string(kAtomicTempInfix) + "XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // created 0600
  const std::string tmp = tmpl;
  if (fd < 0) {
    diskFailed(PathError("open", tmp, errno).message);
    return false;
  }
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  (void)::fchmod(fd, 0600);
  const bool ok = WriteAll(fd, PiecesOf(all)) && ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) {
    diskFailed(PathError("write", tmp, ok ? errno : err).message);
    (void)::unlink(tmp.c_str());
    return false;
  }
  if (int dir = ::open(DirOf(path_).c_str(), O_RDONLY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  unsynced_ = false;
  (void)openForAppend();
  return true;
}

void Outbox::diskFailed(const std::string& what) {
  if (disk_warned_) return;
  disk_warned_ = true;
  logger::Warn("Outbox cannot be saved (answers stay in memory): {}", what);
}

std::shared_ptr<Outbox> OpenOutbox(const std::string& path, OutboxLimits limits) {
  auto box = std::make_shared<Outbox>(path, limits);
  auto load = box->Load();
  if (load.loaded > 0) {
    logger::Info("Outbox: {} response(s) kept from an earlier run wait for the link", load.loaded);
  }
  return box;
}

}  // namespace ostra::client
