#pragma once

// Shared pieces of the IPC tests: a scratch directory any user may enter, the
// service log captured in it, waiting for conditions, and throw-away accounts.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "ipc/client.h"
#include "ipc/conn.h"
#include "ipc/server.h"
#include "logger/logger.h"
#include "platform/accounts.h"
#include "support/eventually.h"
#include "support/read_text.h"
#include "support/temp_dir.h"

namespace ostra::ipc::testing_support {

using namespace std::chrono_literals;

// A scratch directory any user may enter (the tests' accounts reach their
// sockets there).
class ScratchDir : public ostra::testing_support::TempDir {
 public:
  ScratchDir() : TempDir("ostra-ipc", 0755) {}
  std::string path() const { return TempDir::path().string(); }
};

using ostra::testing_support::Eventually;

// Sends the service log of this test to a file of its own.
class LogCapture {
 public:
  explicit LogCapture(const ScratchDir& dir) : path_(dir / "log/test.log") {
    logger::InitInForTest(dir / "log", "test");
    logger::SetLevel(logger::LogLevel::kDebug);
  }
  std::string Text() const { return ::ostra::testing_support::ReadText(path_); }
  bool Has(const std::string& s) const { return Text().find(s) != std::string::npos; }
  bool WaitFor(const std::string& s, std::chrono::milliseconds limit = 20s) const {
    return Eventually([&] { return Has(s); }, limit);
  }

 private:
  std::string path_;
};

// One handshake line (with its line feed) claiming `sid` and `name`.
inline std::string handshakeLine(const std::string& sid, const std::string& name, const std::string& machine = "host") {
  HandshakePayload hs{sid, name, 11, 12, "1.0.0", machine};
  return *NewMessage("handshake", "", hs).Encode();
}

// A raw connection to the socket at `path` (a failure fails the test).
inline std::shared_ptr<Conn> dial(const std::string& path) {
  auto c = Dial(path);
  EXPECT_TRUE(c) << c.error().message;
  return c ? *c : nullptr;
}

// Production intervals shortened so that a test takes a moment.
inline ServerOptions FastServer(const ScratchDir& dir) {
  ServerOptions o;
  o.discovery_path = dir / "ipc/discovery.sock";
  const std::string base = dir.path();
  o.socket_path = [base](const std::string& uid) { return base + "/ipc/user-" + uid + ".sock"; };
  o.handshake_limit = 2s;
  o.ping_interval = 30s;
  o.write_limit = 2s;
  return o;
}

inline ClientOptions FastClient(const ScratchDir& dir) {
  ClientOptions o;
  o.discovery_path = dir / "ipc/discovery.sock";
  o.discovery_attempts = 5;
  o.discovery_spacing = 20ms;
  o.io_limit = 2s;
  return o;
}

// A Unix account that exists for the life of the object.
class ThrowawayUser {
 public:
  explicit ThrowawayUser(std::string name) : name_(std::move(name)) {
    run({"userdel", name_});
    ProcessOptions o;
    o.argv = {"useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", name_};
    o.timeout = 30s;
    auto r = RunProcess(o);
    ok_ = r.Success();
    if (auto a = platform::AccountForName(name_)) uid_ = a->Uid;
  }
  ~ThrowawayUser() { run({"userdel", name_}); }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  std::string sid() const { return std::to_string(uid_); }

 private:
  static void run(std::vector<std::string> argv) {
    ProcessOptions o;
    o.argv = std::move(argv);
    o.timeout = 30s;
    (void)RunProcess(o);
  }
  std::string name_;
  uid_t uid_ = 0;
  bool ok_ = false;
};

}  // namespace ostra::ipc::testing_support
