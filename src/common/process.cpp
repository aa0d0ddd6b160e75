#include "common/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>

#include "common/fs.h"
#include "common/text.h"
#if defined(__linux__)
#include "common/spawn_adopting.h"
#endif

extern char** environ;

namespace ostra {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long the pipes are still read after the child has been reaped (or
// killed): output its own children are still writing. An orphan that keeps a
// pipe open longer does not hold the run up.
constexpr milliseconds kPipeGrace{50};
// Upper bound of one poll() wait, so that a stop request, a child that ended
// while a grandchild keeps the pipes open, and the deadline are noticed soon.
constexpr milliseconds kMaxWait{20};
// At most this much is read from one pipe per wake-up, so a child that writes
// without pause cannot keep the loop away from its deadline check.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr int kReadsPerWake = 16;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Marks fd close-on-exec and makes sure it is not 0, 1 or 2 (a service may run
// with those closed; the child's dup2 onto them must not alias our pipe).
int Prepare(int fd) {
  if (fd >= 0 && fd < 3) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
  }
  return fd;
}

bool MakePipe(Fd& read_end, Fd& write_end, int& err) {
  int fds[2];
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    err = errno;
    return false;
  }
#else
  // No pipe2 here; POSIX_SPAWN_CLOEXEC_DEFAULT keeps these out of our own
  // children in the window before FD_CLOEXEC is set.
  if (::pipe(fds) != 0) {
    err = errno;
    return false;
  }
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  fds[0] = Prepare(fds[0]);
  fds[1] = Prepare(fds[1]);
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) {
    err = errno ? errno : EMFILE;
    return false;
  }
  return true;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0 && ::access(path.c_str(), X_OK) == 0;
}

// Finds `name` on PATH the way the shell does; a name with a slash is used as
// it is. On failure returns the error text.
bool ResolveProgram(const std::string& name, std::string& path, std::string& error) {
  if (name.find('/') != std::string::npos) {
    path = name;
    return true;
  }
  const char* env = std::getenv("PATH");
  const std::string search = env ? env : "";
  if (!search.empty()) {
    for (std::string dir : Split(search, ':')) {
      if (dir.empty()) dir.push_back('.');
      std::string candidate = dir + "/" + name;
      if (!IsExecutableFile(candidate)) continue;
      if (dir[0] != '/') {
        // A relative PATH entry would make the program depend on the working
        // directory; refuse it.
        error = "exec: " + Quote(name) + ": cannot run executable found relative to current directory";
        return false;
      }
      path = std::move(candidate);
      return true;
    }
  }
  error = "exec: " + Quote(name) + ": executable file not found in $PATH";
  return false;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    fa_ok_ = ::posix_spawn_file_actions_init(&fa_) == 0;
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    if (fa_ok_) ::posix_spawn_file_actions_destroy(&fa_);
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Returns 0 or an errno value.
  int Configure(int out_w, int err_w, bool new_group) {
    if (!fa_ok_ || !attr_ok_) return ENOMEM;
    int rc = ::posix_spawn_file_actions_addopen(&fa_, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&fa_, out_w, 1);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&fa_, err_w, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors the service itself inherited without close-on-exec (or that
    // a library opened without it) do not reach the child either.
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&fa_, 3);
#endif
    if (rc != 0) return rc;

    // The child starts with no blocked signals and every handler at its
    // default, whatever the service blocks or ignores.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_group) flags |= POSIX_SPAWN_SETPGROUP;
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    rc = ::posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0 && new_group) rc = ::posix_spawnattr_setpgroup(&attr_, 0);
    if (rc == 0) rc = ::posix_spawnattr_setflags(&attr_, flags);
    return rc;
  }

  const posix_spawn_file_actions_t* actions() const { return &fa_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t fa_;
  posix_spawnattr_t attr_;
  bool fa_ok_ = false;
  bool attr_ok_ = false;
};

void SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Where the output of one stream goes.
struct Sink {
  std::string& data;
  bool& truncated;
  std::uint64_t& dropped;
  std::size_t limit;  // 0 = none

  void Append(const char* p, std::size_t n) {
    std::size_t take = n;
    if (limit != 0 && data.size() + n > limit) {
      take = limit - std::min(limit, data.size());
      dropped += n - take;
      truncated = true;
    }
    if (take == 0) return;
    Grow(data.size() + take);
    data.append(p, take);
  }

  // Room for `need` bytes, grown in powers of two but never past the limit
  // (and the cut marker's room), so a stream cut at the limit holds no more
  // memory than that and takes its marker in place, without a second copy.
  void Grow(std::size_t need) {
    if (need <= data.capacity()) return;
    std::size_t room = std::bit_ceil(std::max<std::size_t>(need, 4096));
    if (limit != 0 && room >= limit) room = std::max(limit, need) + kCutMarkerRoom;
    data.reserve(room);
  }
};

// Reads what is available from `fd` into `sink`, at most `max_reads` reads.
// Closes the descriptor at end of file or on a hard error.
void ReadAvailable(Fd& fd, Sink sink, int max_reads) {
  std::array<char, kReadChunk> buf;
  for (int i = 0; i < max_reads && fd.get() >= 0; ++i) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n > 0) {
      sink.Append(buf.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    fd.reset();  // EOF or an error that will not go away
  }
}

void RecordStatus(ProcessResult& r, int status) {
  if (WIFEXITED(status)) {
    r.exited = true;
    r.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
}

// The names WithholdFromChildren set.
struct Withheld {
  std::mutex mu;
  std::vector<std::string> names;
};

Withheld& WithheldNames() {
  static auto* withheld = new Withheld();  // never destroyed: threads may outlive main
  return *withheld;
}

// The environment a child gets: ours, less the withheld names. The strings
// stay owned by `environ`; the vector ends with a null pointer.
std::vector<char*> ChildEnvironment() {
  std::vector<std::string> names;
  {
    auto& w = WithheldNames();
    std::lock_guard lock(w.mu);
    names = w.names;
  }
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

// The process groups of running children, for the shutdown's clean-up.
struct GroupRegistry {
  std::mutex mu;
  std::condition_variable cv;
  std::set<pid_t> groups;
  std::set<pid_t> tree_ended;  // those of `groups` whose run has an end_tree
  bool shutting_down = false;  // EndStartedProcessGroups has begun
};

GroupRegistry& Groups() {
  static auto* registry = new GroupRegistry();  // never destroyed: threads may outlive main
  return *registry;
}

void ForgetGroup(pid_t pgid) {
  auto& g = Groups();
  {
    std::lock_guard lock(g.mu);
    g.groups.erase(pgid);
    g.tree_ended.erase(pgid);
  }
  g.cv.notify_all();
}

void SetWaitError(ProcessResult& r, int err) { r.wait_error = "waitpid: " + ErrnoText(err); }

// Non-blocking reap; true when the child is gone.
bool TryReap(pid_t pid, ProcessResult& r) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == pid) {
    RecordStatus(r, status);
    return true;
  }
  if (got < 0) {
    // ECHILD: someone else reaped it (SIGCHLD ignored); its status is lost,
    // which is a failure, never a success.
    SetWaitError(r, errno);
    return true;
  }
  return false;
}

void Reap(pid_t pid, ProcessResult& r) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got == pid) {
    RecordStatus(r, status);
  } else if (got < 0) {
    SetWaitError(r, errno);
  }
}

int PollMillis(SteadyClock::duration d) {
  if (d <= SteadyClock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<milliseconds>(d).count();
  return static_cast<int>(std::min<int64_t>(ms, kMaxWait.count()));
}

}  // namespace

int ProcessResult::ExitCode() const {
  if (!started) return 0;
  if (timed_out || signal != 0 || !wait_error.empty()) return -1;
  return exited ? exit_status : -1;
}

bool ProcessResult::Success() const {
  return started && exited && exit_status == 0 && !timed_out && signal == 0 && wait_error.empty();
}

std::string ProcessResult::ErrorText() const {
  if (!started) return start_error;
  if (timed_out) return "signal: " + SignalDescription(SIGKILL);
  if (signal != 0) return "signal: " + SignalDescription(signal);
  if (!wait_error.empty()) return wait_error;
  if (exited && exit_status != 0) return "exit status " + std::to_string(exit_status);
  return "";
}

ProcessResult RunProcess(const ProcessOptions& options) {
  ProcessResult r;
  const SteadyClock::time_point start = SteadyClock::now();
  auto finish = [&]() -> ProcessResult {
    r.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start);
    return std::move(r);
  };
  std::optional<SteadyClock::time_point> deadline;
  // A limit too far away to represent is no limit.
  if (options.timeout &&
      *options.timeout < std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::time_point::max() - start)) {
    deadline = start + std::chrono::duration_cast<SteadyClock::duration>(*options.timeout);
  }

  if (options.argv.empty()) {
    r.start_error = "exec: no command";
    return finish();
  }
  const bool ends_tree = options.end_tree && options.new_process_group;
  auto shutting_down = [&] {
    if (!ends_tree) return false;
    std::lock_guard lock(Groups().mu);
    return Groups().shutting_down;
  };
  if (options.stop.stop_requested() || shutting_down()) {
    r.timed_out = true;
    r.start_error = "context canceled";
    return finish();
  }
  if (options.timeout && *options.timeout <= std::chrono::nanoseconds::zero()) {
    r.timed_out = true;
    r.start_error = "context deadline exceeded";
    return finish();
  }

  const std::string& name = options.argv[0];
  for (const std::string& arg : options.argv) {
    if (arg.find('\0') != std::string::npos) {
      r.start_error = "fork/exec " + name.substr(0, name.find('\0')) + ": " + ErrnoText(EINVAL);
      return finish();
    }
  }
  std::string path;
  if (!ResolveProgram(name, path, r.start_error)) return finish();

  Fd out_r, out_w, err_r, err_w;
  int perr = 0;
  if (!MakePipe(out_r, out_w, perr) || !MakePipe(err_r, err_w, perr)) {
    r.start_error = "fork/exec " + path + ": " + ErrnoText(perr);
    return finish();
  }

  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const std::string& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  {
    SpawnSetup setup;
    const int err_target = options.combine_output ? out_w.get() : err_w.get();
    int rc = setup.Configure(out_w.get(), err_target, options.new_process_group);
    std::vector<char*> env = ChildEnvironment();
#if defined(__linux__)
    if (rc == 0 && options.adopt_orphans) {
      rc = detail::SpawnAdopting(path.c_str(), argv.data(), env.data(), out_w.get(), err_target,
                                 options.new_process_group, &pid);
    } else
#endif
        if (rc == 0) {
      rc = ::posix_spawnp(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), env.data());
    }
    if (rc != 0) {
      r.start_error = "fork/exec " + path + ": " + ErrnoText(rc);
      return finish();
    }
  }
  r.started = true;
  if (options.new_process_group) {
    std::lock_guard lock(Groups().mu);
    Groups().groups.insert(pid);
    if (ends_tree) Groups().tree_ended.insert(pid);
  }
  out_w.reset();
  err_w.reset();
  SetNonBlocking(out_r.get());
  SetNonBlocking(err_r.get());

  const Sink out_sink{r.out, r.out_truncated, r.out_dropped, options.max_output_bytes};
  const Sink err_sink{r.err, r.err_truncated, r.err_dropped, options.max_output_bytes};
  bool reaped = false;
  std::optional<SteadyClock::time_point> grace_end;
  milliseconds idle_wait{1};

  while (true) {
    SteadyClock::time_point now = SteadyClock::now();
    // A child that has exited is reaped before the deadline is looked at: its
    // exit status is the result, however late this thread gets to see it (the
    // service stopped or the computer asleep between the exit and this check).
    if (!reaped && TryReap(pid, r)) {
      reaped = true;
      if (options.new_process_group) ForgetGroup(pid);
    }
    const bool expired = deadline && now >= *deadline;
    const bool at_shutdown = !reaped && !r.timed_out && shutting_down();
    if (!reaped && !r.timed_out && (expired || options.stop.stop_requested() || at_shutdown)) {
      r.timed_out = true;
      // The tree first, while the child still holds it together; then the
      // group takes the script's own children along, and the child itself is
      // signalled directly too in case it moved to another group.
      if (ends_tree) options.end_tree(pid, at_shutdown && !expired);
      if (options.new_process_group) ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      Reap(pid, r);
      reaped = true;
      if (options.new_process_group) ForgetGroup(pid);
      now = SteadyClock::now();
      grace_end = now + kPipeGrace;
    }
    const bool pipes_open = out_r.get() >= 0 || err_r.get() >= 0;
    if (reaped && !pipes_open) break;
    if (reaped && !grace_end) {
      grace_end = now + kPipeGrace;
      // The run is over at its deadline even while an orphan holds the pipes.
      if (deadline && *deadline < *grace_end) grace_end = std::max(now, *deadline);
    }
    if (grace_end && now >= *grace_end) break;

    SteadyClock::duration wait = kMaxWait;
    if (grace_end) wait = std::min(wait, *grace_end - now);
    if (deadline && !reaped) wait = std::min(wait, *deadline - now);

    if (!pipes_open) {
      // Both pipes are closed but the child still runs: check on it with
      // growing pauses.
      wait = std::min<SteadyClock::duration>(wait, idle_wait);
      idle_wait = std::min(idle_wait * 2, kMaxWait);
      ::poll(nullptr, 0, PollMillis(wait));
      continue;
    }

    pollfd pfds[2];
    nfds_t n = 0;
    if (out_r.get() >= 0) pfds[n++] = {out_r.get(), POLLIN, 0};
    if (err_r.get() >= 0) pfds[n++] = {err_r.get(), POLLIN, 0};
    const int ready = ::poll(pfds, n, PollMillis(wait));
    if (ready <= 0) continue;  // time-out or EINTR: re-check state
    for (nfds_t i = 0; i < n; ++i) {
      if (pfds[i].revents == 0) continue;
      if (pfds[i].fd == out_r.get()) {
        ReadAvailable(out_r, out_sink, kReadsPerWake);
      } else if (pfds[i].fd == err_r.get()) {
        ReadAvailable(err_r, err_sink, kReadsPerWake);
      }
    }
  }
  // Take what is already buffered in the pipes, then let go of them.
  ReadAvailable(out_r, out_sink, kReadsPerWake);
  ReadAvailable(err_r, err_sink, kReadsPerWake);
  return finish();
}

void WithholdFromChildren(std::vector<std::string> names) {
  auto& w = WithheldNames();
  std::lock_guard lock(w.mu);
  w.names = std::move(names);
}

std::size_t EndStartedProcessGroups(std::chrono::milliseconds grace) {
  auto& g = Groups();
  std::unique_lock lock(g.mu);
  // Runs that end their own tree do so on their threads, before anything
  // signals their groups: a shell ended first would leave its tree behind.
  g.shutting_down = true;
  const std::size_t trees = g.tree_ended.size();
  g.cv.wait_for(lock, grace, [&] { return g.tree_ended.empty(); });
  const std::set<pid_t> signalled = g.groups;
  for (pid_t pgid : signalled) ::kill(-pgid, SIGTERM);
  g.cv.wait_for(lock, grace, [&] {
    return std::none_of(signalled.begin(), signalled.end(), [&](pid_t p) { return g.groups.count(p) > 0; });
  });
  for (pid_t pgid : signalled) {
    if (g.groups.count(pgid) > 0) ::kill(-pgid, SIGKILL);
  }
  return trees + signalled.size();
}

void ResumeStartingProcessGroups() {
  std::lock_guard lock(Groups().mu);
  Groups().shutting_down = false;
}

std::size_t RunningProcessGroups() {
  std::lock_guard lock(Groups().mu);
  return Groups().groups.size();
}

}  // namespace ostra
