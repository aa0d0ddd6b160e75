#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/spawn_adopting.h"

namespace ostra::detail {

namespace {

// Runs in the forked child: async-signal-safe calls only. Returns the errno of
// the step that failed (execve returns only on failure).
int StartChild(const char* path, char* const argv[], char* const envp[], int out_fd, int err_fd, bool new_group) {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return errno;
  if (new_group && ::setpgid(0, 0) != 0) return errno;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);  // the library's own fail: fine
  }
  const int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd < 0) return errno;
  if (null_fd != 0) {
    if (::dup2(null_fd, 0) < 0) return errno;
    ::close(null_fd);
  }
  if (::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) return errno;
  // Everything else closes at exec, the error pipe included; older kernels
  // without close_range rely on the close-on-exec flags the runner sets.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, envp);
  return errno;
}

}  // namespace

int SpawnAdopting(const char* path, char* const argv[], char* const envp[], int out_fd, int err_fd, bool new_group,
                  pid_t* pid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  // No handler of ours may run in the child before it resets them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    int err = StartChild(path, argv, envp, out_fd, err_fd, new_group);
    while (::write(report[1], &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    return fork_errno;
  }
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    // The child never ran the program: reap it here.
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return err != 0 ? err : ENOEXEC;
  }
  *pid = child;
  return 0;
}

}  // namespace ostra::detail
