#pragma once

// Runs the local cloud simulator (tools/cloudsim/cloudsim.py serve) as a child
// process for C++ tests and talks to its control API over HTTP (the agent's own
// HTTP client).
//
//   ostra::testing::CloudSimOptions options;   // (-Wextra warns on partial designated init)
//   options.tls = true;
//   options.devices = {"dev-1:secret-1"};
//   ostra::testing::CloudSimProcess sim(options);
//   config.cloud_service.base_url = sim.base_url();
//   setenv("SSL_CERT_FILE", sim.ca_file().c_str(), 1);   // https/wss only
//   std::string id = sim.SendCommand({{"action", "GET_SYSTEM_INFO"}});
//   ostra::Json response = sim.WaitResponse(id);
//
// The constructor throws std::runtime_error when the simulator cannot start;
// control calls throw when the control API answers with an unexpected status
// (GoogleTest reports both as a test failure). The destructor sends SIGTERM and
// reaps the child (SIGKILL after 5 s). The child also gets SIGTERM when the
// thread that started it ends (PR_SET_PDEATHSIG), so a crashed test leaves
// nothing running: create it on the test's own thread.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.h"

#ifndef OSTRA_CLOUDSIM_DIR
#error "OSTRA_CLOUDSIM_DIR must name tools/cloudsim"
#endif

namespace ostra::testing {

struct CloudSimOptions {
  bool tls = false;
  std::vector<std::string> tokens = {"tok-1"};  // accepted enrollment tokens
  std::vector<std::string> devices;             // "ID:SECRET[:TENANT]", pre-registered
};

struct HttpReply {
  long status = 0;
  std::string body;
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

class CloudSimProcess {
 public:
  explicit CloudSimProcess(const CloudSimOptions& options = {}) {
    std::vector<std::string> args = {"/usr/bin/python3", std::string(OSTRA_CLOUDSIM_DIR) + "/cloudsim.py", "serve",
                                     "--control-port", "0"};
    if (options.tls) args.push_back("--tls");
    for (const auto& t : options.tokens) args.insert(args.end(), {"--token", t});
    for (const auto& d : options.devices) args.insert(args.end(), {"--device", d});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cloudsim: pipe failed");
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
      close(fds[0]);
      close(fds[1]);
      throw std::runtime_error("cloudsim: fork failed");
    }
    if (pid_ == 0) {
      // Child: only async-signal-safe calls until exec.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      int devnull = open("/dev/null", O_RDONLY);
      if (devnull >= 0) dup2(devnull, 0);
      dup2(fds[1], 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    std::string line;
    std::string error = ReadLine(fds[0], std::chrono::seconds(60), line);
    close(fds[0]);
    if (!error.empty()) {
      Stop();
      throw std::runtime_error("cloudsim did not start: " + error);
    }
    auto info = nlohmann::json::parse(line, nullptr, false);
    if (!info.is_object() || !info["base_url"].is_string() || !info["control_url"].is_string()) {
      Stop();
      throw std::runtime_error("cloudsim printed an unexpected line: " + line);
    }
    base_url_ = info["base_url"].get<std::string>();
    control_url_ = info["control_url"].get<std::string>();
    if (info["ca_file"].is_string()) ca_file_ = info["ca_file"].get<std::string>();
  }

  ~CloudSimProcess() { Stop(); }
  CloudSimProcess(const CloudSimProcess&) = delete;
  CloudSimProcess& operator=(const CloudSimProcess&) = delete;

  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  const std::string& base_url() const { return base_url_; }
  // PEM path of the generated CA (https only; empty for http). Use as SSL_CERT_FILE.
  const std::string& ca_file() const { return ca_file_; }
  const std::string& control_url() const { return control_url_; }
  pid_t pid() const { return pid_; }

  // --- raw control API ---------------------------------------------------
  HttpReply Get(const std::string& path, long timeout_ms = 30000) const {
    return Request("GET", path, nullptr, timeout_ms);
  }
  HttpReply Post(const std::string& path, const nlohmann::json& body = nlohmann::json::object(),
                 long timeout_ms = 30000) const {
    std::string text = body.dump();
    return Request("POST", path, &text, timeout_ms);
  }

  // --- typed helpers (throw on an unexpected status) -------------------------
  // {"action", "payload", "id", "timestamp", "parameters", "extra"}; returns the id.
  std::string SendCommand(const nlohmann::json& command) const {
    return Expect(Post("/send_command", command), 200, "send_command")["id"].get<std::string>();
  }
  void SendRaw(const std::string& data, bool binary = false) const {
    Expect(Post("/send_raw", {{"data", data}, {"binary", binary}}), 200, "send_raw");
  }
  // The RESPONSE frame with this correlation_id; throws on time-out.
  nlohmann::json WaitResponse(const std::string& id, double timeout_s = 10) const {
    return Expect(Get("/wait_response?id=" + Escape(id) + "&timeout=" + std::to_string(timeout_s), Ms(timeout_s)), 200,
                  "wait_response");
  }
  // Waits for `count` frames whose JSON "type" is `type` (any frame when empty).
  nlohmann::json WaitFrames(const std::string& type, int count = 1, double timeout_s = 10) const {
    std::string q = "/wait_frames?count=" + std::to_string(count) + "&timeout=" + std::to_string(timeout_s);
    if (!type.empty()) q += "&type=" + Escape(type);
    return Expect(Get(q, Ms(timeout_s)), 200, "wait_frames");
  }
  // Waits until `n` WebSocket connections have been accepted in total.
  nlohmann::json WaitConnections(int n, double timeout_s = 10) const {
    return Expect(
        Get("/wait_connections?n=" + std::to_string(n) + "&timeout=" + std::to_string(timeout_s), Ms(timeout_s)), 200,
        "wait_connections");
  }
  // Lists of recorded frames ({conn, t, text, json, binary}), connections
  // ({headers, path, connected_at, closed_at, close_code, index}) and enrollments
  // ({method, path, headers, raw, json, status}).
  nlohmann::json Frames() const { return Expect(Get("/frames"), 200, "frames"); }
  nlohmann::json Connections() const { return Expect(Get("/connections"), 200, "connections"); }
  nlohmann::json Enrollments() const { return Expect(Get("/enrollments"), 200, "enrollments"); }
  int OpenConnections() const { return Expect(Get("/state"), 200, "state")["open_connections"].get<int>(); }

  void Drop() const { Expect(Post("/drop"), 200, "drop"); }
  void Close(int code = 1000) const { Expect(Post("/close", {{"code", code}}), 200, "close"); }
  // Answer every upgrade with this HTTP status; 0 accepts again.
  void Refuse(int status) const { Expect(Post("/refuse", {{"status", status}}), 200, "refuse"); }
  void Stall(bool on) const { Expect(Post("/stall", {{"on", on}}), 200, "stall"); }
  void AutoPong(bool on) const { Expect(Post("/auto_pong", {{"on", on}}), 200, "auto_pong"); }
  // Every answer's Date header this many seconds off.
  void DateOffset(double seconds) const { Expect(Post("/date_offset", {{"seconds", seconds}}), 200, "date_offset"); }
  // Every enrollment gets this answer (after `delay_s` seconds) until cleared.
  void EnrollOverride(int status, const std::string& body, double delay_s = 0) const {
    Expect(Post("/enroll_override", {{"status", status}, {"body", body}, {"delay", delay_s}}), 200, "enroll_override");
  }
  void ClearEnrollOverride() const { Expect(Post("/enroll_override", nullptr), 200, "enroll_override"); }
  void AddDevice(const std::string& id, const std::string& secret, const std::string& tenant = "") const {
    Expect(Post("/add_device", {{"device_id", id}, {"secret", secret}, {"tenant", tenant}}), 200, "add_device");
  }

  // Sends SIGTERM and reaps the child (SIGKILL after 5 s). Idempotent.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

 private:
  static long Ms(double timeout_s) { return static_cast<long>(timeout_s * 1000) + 15000; }

  static std::string Escape(const std::string& s) {
    std::string out;
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    return out;
  }

  static std::string ReadLine(int fd, std::chrono::seconds limit, std::string& line) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "no start line within " + std::to_string(limit.count()) + "s";
      pollfd p{fd, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return "the process ended before printing its start line (see stderr)";
      line.append(buf, static_cast<size_t>(n));
      if (auto nl = line.find('\n'); nl != std::string::npos) {
        line.resize(nl);
        return "";
      }
    }
  }

  HttpReply Request(const char* method, const std::string& path, const std::string* body, long timeout_ms) const {
    http::Request request;
    request.method = method;
    request.url = control_url_ + path;
    request.headers = {{"Content-Type", "application/json"}};
    if (body != nullptr) request.body = *body;
    http::Options options;
    options.timeout = std::chrono::milliseconds(timeout_ms);
    options.max_body_bytes = std::size_t{1} << 30;
    auto answer = http::Do(request, options);
    if (!answer) {
      throw std::runtime_error(std::string("cloudsim control ") + method + " " + path + ": " + answer.error().message);
    }
    return HttpReply{answer->status, std::move(answer->body)};
  }

  static nlohmann::json Expect(const HttpReply& reply, long status, const char* what) {
    if (reply.status != status) {
      throw std::runtime_error(std::string("cloudsim ") + what + ": HTTP " + std::to_string(reply.status) + " " +
                               reply.body);
    }
    auto j = reply.Json();
    if (j.is_discarded()) throw std::runtime_error(std::string("cloudsim ") + what + ": not JSON: " + reply.body);
    return j;
  }

  pid_t pid_ = -1;
  std::string base_url_;
  std::string ca_file_;
  std::string control_url_;
};

}  // namespace ostra::testing
