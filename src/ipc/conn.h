#pragma once

// Unix domain stream sockets with explicit deadlines: a connection that reads
// whole lines (bounded) and writes whole messages, and a listener whose accept
// waits a bounded time. Close/Shutdown may be called from another thread: it
// ends a blocked read or write at once.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "ipc/protocol.h"

namespace ostra::ipc {

using SteadyClock = std::chrono::steady_clock;
using Deadline = std::optional<SteadyClock::time_point>;

inline Deadline After(std::chrono::nanoseconds d) {
  return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(d);
}

// Why a read failed. kEnded: the peer closed cleanly between lines (nothing
// of a line was lost); kClosed: closed by us, or by the peer in the middle of
// a line.
enum class ReadFailure { kNone, kTimeout, kEnded, kClosed, kTooLong, kError };

class Conn {
 public:
  explicit Conn(int fd);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }

  // The next line without its line feed. Bytes that end without a line feed
  // are an error, and so is a line longer than `maxLine`. `why` (optional)
  // tells what went wrong. Reads are not meant to be called concurrently.
  Result<std::string> ReadLine(Deadline deadline, ReadFailure* why = nullptr, size_t maxLine = kMaxLineBytes);

  // Writes all of `data` before `deadline`.
  Status WriteAll(std::string_view data, Deadline deadline);

  // Ends the connection for both directions (blocked calls return at once);
  // the descriptor itself is released by the destructor.
  void Close();
  bool Closed() const { return closed_.load(); }

  // Bytes read but not yet returned as a line (by the reading thread).
  size_t Buffered() const { return buf_.size(); }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
  std::string buf_;     // bytes read but not yet returned
  size_t scanned_ = 0;  // prefix of buf_ known to hold no line feed
};

// Connects to the Unix stream socket at `path`.
Result<std::shared_ptr<Conn>> Dial(const std::string& path);

class Listener {
 public:
  // Binds and listens at `path` (which must not exist).
  static Result<std::unique_ptr<Listener>> Listen(const std::string& path);
  ~Listener();

  // Waits up to `wait` for a connection; nullopt when none came (or `wakeFd`,
  // if not -1, became readable). An error otherwise (also after Close).
  Result<std::optional<int>> Accept(std::chrono::milliseconds wait, int wakeFd = -1);

  void Close();
  bool Closed() const { return closed_.load(); }
  const std::string& Path() const { return path_; }

 private:
  Listener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
  std::atomic<bool> closed_{false};
};

// Writes one encoded message within `deadline`.
Status WriteMessage(Conn& conn, const Message& m, Deadline deadline);

}  // namespace ostra::ipc
