#include "logger/logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "common/fs.h"
#include "common/text.h"
#include "naming/naming.h"

namespace ostra::logger {

namespace {

constexpr int64_t kDefaultMaxSize = 10485760;  // 10 MiB
// The longest message one line carries; the rest is cut with a marker, so no
// single message can push the log's history out through rotation.
constexpr std::size_t kMaxMessageBytes = 16384;
constexpr int kMaxBackups = 5;

const char* Tag(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  return "INFO";
}

// Writes all of `data` to `fd`; false on any failure. `written` (if given)
// gets the number of bytes that did reach `fd`.
bool WriteAll(int fd, const char* data, size_t size, size_t* written = nullptr) {
  size_t done = 0;
  bool ok = true;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written != nullptr) *written = done;
  return ok;
}

// True when SIGPIPE is ignored process-wide: a write to a pipe without a
// reader then fails with EPIPE and raises nothing.
bool SigpipeIgnored() {
  struct sigaction sa {};
  return ::sigaction(SIGPIPE, nullptr, &sa) == 0 && !(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_IGN;
}

// WriteAll for standard output/error, which may be a pipe whose reader has
// gone: the write fails with EPIPE instead of killing the process. Where the
// process ignores SIGPIPE (`sigpipe_ignored`, as the agent does) that is
// already so; otherwise SIGPIPE is blocked in this thread for the write and a
// signal it raised is consumed.
bool WriteStdStream(int fd, const char* data, size_t size, bool sigpipe_ignored) {
  if (sigpipe_ignored) return WriteAll(fd, data, size);
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  errno = 0;
  bool ok = WriteAll(fd, data, size);
  if (!ok && errno == EPIPE && !was_pending) {
    // sigwait returns at once only for a signal that is already pending, so
    // it is asked for only when sigpending shows one (POSIX alone: macOS has
    // no timed wait for a signal).
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      int consumed = 0;
      (void)sigwait(&pipe_set, &consumed);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return ok;
}

// The one service log. Lines are formatted and queued under one mutex, in
// the order they are logged; one thread at a time writes (whoever finds
// nobody writing), taking along every line queued meanwhile, so a burst of
// lines from many threads costs a few writes and no thread waits behind
// another's system call. Rotation and (re)initialisation run only while
// nobody writes, so lines never interleave and rotation never races a write.
class Logger {
 public:
  void Init() {
    std::unique_lock lock(mu_);
    WaitIdleLocked(lock);
    if (initialized_) return;
    InitDefaultsLocked();
  }

  void InitUserLog(const std::string& dir, const std::string& base, std::string* why) {
    std::unique_lock lock(mu_);
    WaitIdleLocked(lock);
    CloseLocked();
    if (dir_fd_ >= 0) ::close(dir_fd_);
    dir_fd_ = -1;
    log_dir_ = dir;
    file_base_ = base;
    max_size_ = kDefaultMaxSize;
    initialized_ = true;
    sigpipe_ignored_ = SigpipeIgnored();
    to_stderr_only_ = true;
    std::string failure;
    dir_fd_ = OpenOwnDirectory(dir, failure);
    if (dir_fd_ >= 0) {
      initialize();
      if (to_stderr_only_) failure = open_failure_;
    }
    if (why != nullptr) *why = failure;
  }

  void InitInForTest(const std::string& dir, const std::string& base, int64_t max_size) {
    std::unique_lock lock(mu_);
    WaitIdleLocked(lock);
    CloseLocked();
    if (dir_fd_ >= 0) ::close(dir_fd_);
    dir_fd_ = -1;
    level_.store(static_cast<int>(LogLevel::kInfo));
    InitLocked(dir, base, max_size);
  }

  void InitForTest(const std::string& dir, const std::string& base, int64_t max_size) {
    std::unique_lock lock(mu_);
    WaitIdleLocked(lock);
    CloseLocked();
    if (dir_fd_ >= 0) ::close(dir_fd_);
    dir_fd_ = -1;
    level_.store(static_cast<int>(LogLevel::kInfo));
    log_dir_ = dir;
    file_base_ = base;
    max_size_ = max_size;
    initialized_ = true;
    initialize();
  }

  void SetLevel(LogLevel l) { level_.store(static_cast<int>(l)); }
  LogLevel Level() const { return static_cast<LogLevel>(level_.load()); }
  bool Enabled(LogLevel l) const { return static_cast<int>(l) >= level_.load(); }

  void Close() {
    std::unique_lock lock(mu_);
    WaitIdleLocked(lock);
    CloseLocked();
  }

  // One message is one line: text that came from outside cannot start a line
  // of its own or rewrite the terminal, since control characters are escaped.
  static void AppendEscaped(std::string& out, std::string_view message) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char c : message) {
      if (c >= 0x20 && c != 0x7f) {
        out.push_back(static_cast<char>(c));
        continue;
      }
      switch (c) {
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.push_back('\t');
          break;
        default:
          out.append("\\x");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
      }
    }
  }

  void Write(LogLevel l, std::string_view message) {
    if (!Enabled(l)) return;
    std::unique_lock lock(mu_);
    if (!initialized_) {
      WaitIdleLocked(lock);
      if (!initialized_) InitDefaultsLocked();
    }
    // A writer stuck on a full standard output must not let the queue grow
    // without bound: past kMaxQueuedBytes, loggers wait for it.
    while (writing_ && queued_.size() >= kMaxQueuedBytes) {
      ++room_waiters_;
      room_cv_.wait(lock);
      --room_waiters_;
    }
    queued_.append(LogTimestamp(std::chrono::system_clock::now()));
    queued_.append(" [").append(Tag(l)).append("] ");
    if (message.ends_with('\n')) message.remove_suffix(1);
    if (message.size() > kMaxMessageBytes) {
      AppendEscaped(queued_, ClipForLog(message, kMaxMessageBytes));
    } else {
      AppendEscaped(queued_, message);
    }
    queued_.push_back('\n');
    if (writing_) return;  // the thread writing takes this line along
    writing_ = true;
    std::string chunk;
    while (!queued_.empty()) {
      chunk.swap(queued_);
      queued_.clear();
      if (room_waiters_ > 0) room_cv_.notify_all();
      lock.unlock();
      WriteChunk(chunk);
      lock.lock();
    }
    writing_ = false;
    if (idle_waiters_ > 0) idle_cv_.notify_all();
  }

 private:
  // Waits until no thread writes (and so nothing is queued). mu_ held.
  void WaitIdleLocked(std::unique_lock<std::mutex>& lock) {
    while (writing_) {
      ++idle_waiters_;
      idle_cv_.wait(lock);
      --idle_waiters_;
    }
  }

  // Writes queued lines; only the thread that set writing_ runs it. The
  // lines go out together, but cut where the file reaches its size bound:
  // rotation is looked at before every line, as if each were written alone.
  void WriteChunk(const std::string& chunk) {
    std::size_t at = 0;
    while (at < chunk.size()) {
      rotateIfNeeded();
      std::size_t end = at;
      int64_t n = 0;
      int64_t size = size_;
      do {
        const std::size_t nl = chunk.find('\n', end);
        const std::size_t next = nl == std::string::npos ? chunk.size() : nl + 1;
        size += static_cast<int64_t>(next - end);
        end = next;
        ++n;
      } while (end < chunk.size() && (fd_ < 0 || size_ < 0 || size < max_size_));
      WriteLines(std::string_view(chunk).substr(at, end - at), n);
      at = end;
    }
  }

  void WriteLines(std::string_view part, int64_t lines) {
    if (to_stderr_only_) {
      WriteStdStream(STDERR_FILENO, part.data(), part.size(), sigpipe_ignored_);
      return;
    }
    // Standard output first; lines that fail there do not reach the file.
    if (!WriteStdStream(STDOUT_FILENO, part.data(), part.size(), sigpipe_ignored_)) return;
    if (fd_ >= 0) WriteToFileLocked(part, lines);
  }

  void InitDefaultsLocked() { InitLocked(naming::LogDir(), naming::BinaryName(), kDefaultMaxSize); }

  void InitLocked(const std::string& dir, const std::string& base, int64_t max_size) {
    log_dir_ = MakeDirs(dir, 0755) ? dir : ".";
    file_base_ = base;
    max_size_ = max_size;
    initialized_ = true;
    initialize();
  }

  std::string CurrentPath() const { return log_dir_ + "/" + file_base_ + ".log"; }
  std::string BackupPath(int n) const { return log_dir_ + "/" + file_base_ + "." + std::to_string(n) + ".log"; }

  // `path`, a directory of this process's user that is not a symbolic link,
  // opened; its parent must be one as well. -1 (and `failure`) otherwise.
  static int OpenOwnDirectory(const std::string& path, std::string& failure) {
    const uid_t me = ::getuid();
    auto own = [&](const std::string& p, bool create) -> bool {
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) {
        if (errno != ENOENT || !create || ::mkdir(p.c_str(), 0700) != 0 || ::lstat(p.c_str(), &st) != 0) {
          failure = fmt::format("{}: {}", p, ErrnoText(errno));
          return false;
        }
      }
      if (!S_ISDIR(st.st_mode) || st.st_uid != me) {
        failure = fmt::format("{} is not a directory of UID {}", p, me);
        return false;
      }
      return true;
    };
    if (!own(DirOf(path), false) || !own(path, true)) return -1;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_uid != me) {
      failure = fmt::format("{}: cannot be opened as a directory of UID {}", path, me);
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  }

  std::string CurrentName() const { return file_base_ + ".log"; }
  std::string BackupName(int n) const { return file_base_ + "." + std::to_string(n) + ".log"; }

  void initialize() {
    sigpipe_ignored_ = SigpipeIgnored();
    if (dir_fd_ >= 0) {
      // A user's own log: never through a link, and only a file of the user.
      int fd = ::openat(dir_fd_, CurrentName().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      struct stat st {};
      if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid()) {
        fd_ = fd;
        to_stderr_only_ = false;
        return;
      }
      open_failure_ = fd < 0
                          ? fmt::format("{}/{}: {}", log_dir_, CurrentName(), ErrnoText(errno))
                          : fmt::format("{}/{} is not a regular file of UID {}", log_dir_, CurrentName(), ::getuid());
      if (fd >= 0) ::close(fd);
      to_stderr_only_ = true;
      return;
    }
    int fd = ::open(CurrentPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fd_ = fd;
      to_stderr_only_ = false;
    } else {
      // The earlier file (if any) stays closed: no further rotation.
      to_stderr_only_ = true;
    }
  }

  // Appends a line to the log file. A line that does not fit (a full disk) is
  // taken back whole, so the file never holds half a line, and counted; the
  // failure is reported on standard output at once and in the file as soon as
  // a line fits there again.
  void WriteToFileLocked(std::string_view line, int64_t lines) {
    if (lost_ > 0) {
      std::string note = LogTimestamp(std::chrono::system_clock::now());
      note.append(" [ERROR] Failed to write the log file (")
          .append(std::strerror(lost_errno_))
          .append("): ")
          .append(std::to_string(lost_))
          .append(lost_ == 1 ? " line lost\n" : " lines lost\n");
      if (!AppendWholeLocked(note)) {
        lost_ += lines;
        return;
      }
      lost_ = 0;
    }
    if (AppendWholeLocked(line)) return;
    const bool first = lost_ == 0;
    lost_ += lines;
    if (!first) return;
    lost_errno_ = errno != 0 ? errno : EIO;
    std::string note = LogTimestamp(std::chrono::system_clock::now());
    note.append(" [ERROR] Failed to write the log file: ").append(std::strerror(lost_errno_)).append("\n");
    WriteStdStream(STDOUT_FILENO, note.data(), note.size(), sigpipe_ignored_);
  }

  bool AppendWholeLocked(std::string_view data) {
    errno = 0;
    size_t written = 0;
    if (WriteAll(fd_, data.data(), data.size(), &written)) {
      if (size_ >= 0) size_ += static_cast<int64_t>(data.size());
      return true;
    }
    size_ = -1;  // looked up again before the next line
    int err = errno;
    // Take back the part of the line that did reach the end of the file.
    if (written > 0) {
      off_t end = ::lseek(fd_, 0, SEEK_END);
      if (end >= static_cast<off_t>(written) && ::ftruncate(fd_, end - static_cast<off_t>(written)) != 0) {
        // Nothing more to do: the line stays cut.
      }
    }
    errno = err;
    return false;
  }

  void CloseLocked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = -1;
  }

  // The file's size is counted as lines are written and looked up again
  // every kSizeCheckLines lines (another process, such as a command-line run
  // of the program, may append to the same file): one fstat per line was a
  // third of the system calls a line cost.
  void rotateIfNeeded() {
    if (fd_ < 0) return;
    if (size_ < 0 || ++lines_since_stat_ >= kSizeCheckLines) {
      struct stat st {};
      if (::fstat(fd_, &st) != 0) return;
      size_ = st.st_size;
      lines_since_stat_ = 0;
    }
    if (size_ < max_size_) return;
    CloseLocked();
    if (dir_fd_ >= 0) {
      for (int n = kMaxBackups - 1; n >= 1; --n) {
        ::renameat(dir_fd_, BackupName(n).c_str(), dir_fd_, BackupName(n + 1).c_str());
      }
      ::renameat(dir_fd_, CurrentName().c_str(), dir_fd_, BackupName(1).c_str());
      initialize();
      return;
    }
    for (int n = kMaxBackups - 1; n >= 1; --n) {
      ::rename(BackupPath(n).c_str(), BackupPath(n + 1).c_str());
    }
    ::rename(CurrentPath().c_str(), BackupPath(1).c_str());
    initialize();
  }

  static constexpr std::size_t kMaxQueuedBytes = std::size_t{1} << 20;
  std::mutex mu_;
  // Lines waiting for the thread that writes; guarded by mu_.
  std::string queued_;
  bool writing_ = false;
  int idle_waiters_ = 0;
  int room_waiters_ = 0;
  std::condition_variable idle_cv_;
  std::condition_variable room_cv_;
  std::atomic<int> level_{static_cast<int>(LogLevel::kInfo)};
  bool initialized_ = false;
  bool to_stderr_only_ = false;
  bool sigpipe_ignored_ = false;  // read when the log is opened
  static constexpr int kSizeCheckLines = 64;
  int fd_ = -1;
  int64_t size_ = -1;  // of the file at fd_ as counted, -1 when not known
  int lines_since_stat_ = 0;
  int dir_fd_ = -1;  // the user's log directory (InitUserLog), else -1
  std::string open_failure_;
  int64_t lost_ = 0;  // lines that did not reach the file since the last one that did
  int lost_errno_ = 0;
  std::string log_dir_;
  std::string file_base_;
  int64_t max_size_ = kDefaultMaxSize;
};

// Never destroyed: detached threads may still log while the process exits.
Logger& Instance() {
  static Logger* logger = new Logger;
  return *logger;
}

}  // namespace

void Init() { Instance().Init(); }
void InitUserLog(const std::string& dir, const std::string& file_base, std::string* why) {
  Instance().InitUserLog(dir, file_base, why);
}
void InitForTest(const std::string& dir, const std::string& file_base, int64_t max_size) {
  Instance().InitForTest(dir, file_base, max_size);
}
void InitInForTest(const std::string& log_dir, const std::string& file_base, int64_t max_size) {
  Instance().InitInForTest(log_dir, file_base, max_size);
}
void SetLevel(LogLevel level) { Instance().SetLevel(level); }
LogLevel Level() { return Instance().Level(); }
bool Enabled(LogLevel level) { return Instance().Enabled(level); }
void Close() { Instance().Close(); }
void Write(LogLevel level, std::string_view message) { Instance().Write(level, message); }

}  // namespace ostra::logger
