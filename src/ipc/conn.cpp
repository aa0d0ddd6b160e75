#include "ipc/conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/fs.h"
#include "common/text.h"

namespace ostra::ipc {

namespace {

// Milliseconds to pass to poll for `deadline` (-1: none), at least 0.
int pollTimeout(const Deadline& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  // Round up so that a wake-up never comes just before the deadline.
  return static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

// Read-buffer room kept between lines.
constexpr size_t kKeptBufferBytes = 64 * 1024;

bool passed(const Deadline& deadline) { return deadline && SteadyClock::now() >= *deadline; }

Result<sockaddr_un> unixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return Failf(ErrorCode::kInvalidInput, "invalid socket path {}: length {} (limit {})", Quote(path), path.size(),
                 sizeof(addr.sun_path) - 1);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

int newSocket() {
#ifdef __linux__
  return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}

void noSigpipe([[maybe_unused]] int fd) {
#ifdef SO_NOSIGPIPE
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof(one));
#endif
}

#ifdef __linux__
constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
#else
constexpr int kSendFlags = MSG_DONTWAIT;
#endif

}  // namespace

Conn::Conn(int fd) : fd_(fd) { noSigpipe(fd_); }

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

void Conn::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

Result<std::string> Conn::ReadLine(Deadline deadline, ReadFailure* why, size_t maxLine) {
  auto fail = [&](ReadFailure f, std::string text) -> Result<std::string> {
    if (why != nullptr) *why = f;
    return Fail(std::move(text));
  };
  if (why != nullptr) *why = ReadFailure::kNone;
  for (;;) {
    size_t nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos) {
      if (nl > maxLine) return fail(ReadFailure::kTooLong, fmt::format("message line longer than {} bytes", maxLine));
      scanned_ = 0;
      std::string line;
      if (nl + 1 == buf_.size()) {
        // The whole buffer is the line (the usual case): handed over, not copied.
        line = std::move(buf_);
        line.pop_back();
        buf_ = std::string();
      } else {
        line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        // A large line's room is not kept for the small ones that follow.
        if (buf_.capacity() > kKeptBufferBytes && buf_.size() <= kKeptBufferBytes / 2) buf_.shrink_to_fit();
      }
      return line;
    }
    scanned_ = buf_.size();
    if (buf_.size() > maxLine) {
      return fail(ReadFailure::kTooLong, fmt::format("message line longer than {} bytes", maxLine));
    }
    if (closed_.load()) return fail(ReadFailure::kClosed, "use of closed network connection");

    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, pollTimeout(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return fail(ReadFailure::kError, fmt::format("read: {}", ErrnoText(errno)));
    }
    if (rc == 0) {
      if (passed(deadline)) return fail(ReadFailure::kTimeout, "read: i/o timeout");
      continue;
    }
    // Never take in more than the bound allows (plus the byte that shows a
    // line is too long): a small bound keeps a peer's buffer small.
    char chunk[64 * 1024];
    const size_t room = maxLine - buf_.size();
    const size_t want = room >= sizeof(chunk) ? sizeof(chunk) : room + 1;
    ssize_t n = ::recv(fd_, chunk, want, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (closed_.load()) return fail(ReadFailure::kClosed, "use of closed network connection");
      return fail(ReadFailure::kError, fmt::format("read: {}", ErrnoText(errno)));
    }
    if (n == 0) {
      if (closed_.load()) return fail(ReadFailure::kClosed, "use of closed network connection");
      if (!buf_.empty()) {
        buf_.clear();
        scanned_ = 0;
        return fail(ReadFailure::kClosed, "unexpected EOF (connection closed in the middle of a line)");
      }
      return fail(ReadFailure::kEnded, "EOF");
    }
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

Status Conn::WriteAll(std::string_view data, Deadline deadline) {
  size_t done = 0;
  while (done < data.size()) {
    if (closed_.load()) return Fail("write: use of closed network connection");
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, kSendFlags);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return Failf("write: {}", ErrnoText(errno));
    }
    if (passed(deadline)) return Fail(ErrorCode::kTimedOut, "write: i/o timeout");
    pollfd p{fd_, POLLOUT, 0};
    int rc = ::poll(&p, 1, pollTimeout(deadline));
    if (rc < 0 && errno != EINTR) return Failf("write: {}", ErrnoText(errno));
  }
  return Ok();
}

Result<std::shared_ptr<Conn>> Dial(const std::string& path) {
  auto addr = unixAddress(path);
  if (!addr) return FailWrap("dial unix " + path, addr.error());
  int fd = newSocket();
  if (fd < 0) return Failf("dial unix {}: socket: {}", path, ErrnoText(errno));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    return Failf("dial unix {}: connect: {}", path, ErrnoText(err));
  }
  return std::make_shared<Conn>(fd);
}

Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& path) {
  auto addr = unixAddress(path);
  if (!addr) return FailWrap("listen unix " + path, addr.error());
  int fd = newSocket();
  if (fd < 0) return Failf("listen unix {}: socket: {}", path, ErrnoText(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    int err = errno;
    ::close(fd);
    return Failf("listen unix {}: bind: {}", path, ErrnoText(err));
  }
  // Accept must never block once poll has reported a connection that the
  // peer then abandoned.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Failf("listen unix {}: listen: {}", path, ErrnoText(err));
  }
  return std::unique_ptr<Listener>(new Listener(fd, path));
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

void Listener::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

Result<std::optional<int>> Listener::Accept(std::chrono::milliseconds wait, int wakeFd) {
  if (closed_.load()) return Fail("accept: use of closed network connection");
  pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  int rc = ::poll(p, wakeFd >= 0 ? 2 : 1, static_cast<int>(wait.count()));
  if (closed_.load()) return Fail("accept: use of closed network connection");
  if (rc < 0) {
    if (errno == EINTR) return std::optional<int>();
    return Failf("accept: poll: {}", ErrnoText(errno));
  }
  if (rc == 0 || (p[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) return std::optional<int>();
#ifdef __linux__
  int cfd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
#else
  int cfd = ::accept(fd_, nullptr, nullptr);
  if (cfd >= 0) ::fcntl(cfd, F_SETFD, FD_CLOEXEC);
#endif
  if (cfd < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) {
      return std::optional<int>();
    }
    return Failf("accept: {}", ErrnoText(errno));
  }
  return std::optional<int>(cfd);
}

Status WriteMessage(Conn& conn, const Message& m, Deadline deadline) {
  auto bytes = m.Encode();
  if (!bytes) return std::unexpected(bytes.error());
  return conn.WriteAll(*bytes, deadline);
}

}  // namespace ostra::ipc
