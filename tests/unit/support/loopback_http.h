#pragma once

// Loopback TCP helpers shared by the unit tests: a bound port, a port that
// refuses, a listener that never accepts, and a small HTTP/1.1 server whose
// answers a test chooses.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ostra::testing_support {

// A TCP socket bound to 127.0.0.1 on a free port; -1 when that fails.
inline int BindLoopback(int* port_out) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port_out = ntohs(a.sin_port);
  return fd;
}

// A port on 127.0.0.1 that nothing listens on: connections are refused at once.
inline int ClosedLoopbackPort() {
  int port = 0;
  int fd = BindLoopback(&port);
  if (fd >= 0) close(fd);
  return port;
}

// A TCP listener on 127.0.0.1 that never accepts (the kernel completes connects).
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = BindLoopback(&port_);
    listen(fd_, 16);
  }
  ~LoopbackListener() { close(fd_); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
};

// An HTTP/1.1 server on 127.0.0.1 that answers each connection with what
// `reply` returns for its request line and closes it; an empty answer says
// nothing and holds the connection open until the server ends. Records the
// request lines it saw.
class LoopbackHttpServer {
 public:
  using Reply = std::function<std::string(const std::string& request_line)>;

  explicit LoopbackHttpServer(Reply reply) : reply_(std::move(reply)) {
    fd_ = BindLoopback(&port_);
    listen(fd_, 16);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackHttpServer() {
    stop_ = true;
    thread_.join();
    for (int c : held_) close(c);
    close(fd_);
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> RequestLines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        pollfd cp{c, POLLIN, 0};
        if (poll(&cp, 1, 5000) <= 0) break;
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string line = req.substr(0, req.find("\r\n"));
      {
        std::lock_guard lock(mu_);
        lines_.push_back(line);
      }
      std::string answer = reply_(line);
      if (answer.empty()) {
        held_.push_back(c);
        continue;
      }
      (void)!write(c, answer.data(), answer.size());
      close(c);
    }
  }

  Reply reply_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<int> held_;  // only the serving thread touches it until the join
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace ostra::testing_support
