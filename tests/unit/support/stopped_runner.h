#pragma once

// Runs a piece of code in a forked copy of the test process and stops that
// copy (SIGSTOP, as a computer that sleeps or a debugger would) across a
// moment the code's child process marks: from the moment `started` exists
// until `stopped_for` has passed. The child process of the code runs on
// meanwhile (it is in a process group of its own), so it can end while the
// code that waits for it cannot look.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace ostra::testing_support {

struct StoppedRun {
  std::string result;           // what `body` returned
  bool stopped_before = false;  // `finished` did not exist yet when the copy was stopped
  bool finished_while = false;  // `finished` existed when the copy was continued
};

inline bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

inline StoppedRun RunStoppedAcross(const std::function<std::string()>& body, const std::string& started,
                                   const std::string& finished, std::chrono::milliseconds stopped_for) {
  StoppedRun run;
  int fds[2];
  if (::pipe(fds) != 0) return run;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return run;
  }
  if (pid == 0) {
    ::close(fds[0]);
    const std::string out = body();
    size_t off = 0;
    while (off < out.size()) {
      const ssize_t n = ::write(fds[1], out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!FileExists(started) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid, SIGSTOP);
  run.stopped_before = !FileExists(finished);
  std::this_thread::sleep_for(stopped_for);
  run.finished_while = FileExists(finished);
  ::kill(pid, SIGCONT);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    run.result.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return run;
}

}  // namespace ostra::testing_support
