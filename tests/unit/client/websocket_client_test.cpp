// WebSocket session tests against the real cloud simulator on loopback.

#include "client/websocket_client.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/log_text.h"
#include "client/websocket_connection.h"
#include "client/websocket_session.h"
#include "client/websocket_url.h"
#include "common/process.h"
#include "common/stop_token.h"
#include "common/text.h"
#include "logger/logger.h"
#include "support/cloudsim_process.h"
#include "support/eventually.h"
#include "support/loopback_http.h"
#include "support/root_required.h"

namespace ostra::client {
namespace {

using testing_support::Eventually;

using namespace std::chrono_literals;
using ostra::testing::CloudSimProcess;
using Clock = std::chrono::steady_clock;
using ostra::testing::Count;
using ostra::testing_support::ReadText;

// Compares names without regard to case, as HTTP header names are. A missing header and an empty
// one both return "", so callers that must tell them apart pass `present`.
std::string Header(const nlohmann::json& conn, const std::string& name, bool* present = nullptr) {
  if (present) *present = false;
  for (auto it = conn["headers"].begin(); it != conn["headers"].end(); ++it) {
    std::string k = it.key();
    // Equal lengths are what keep name[i] in range in the loop below.
    if (k.size() != name.size()) continue;
    bool eq = true;
    for (size_t i = 0; i < k.size(); ++i) eq = eq && std::tolower(k[i]) == std::tolower(name[i]);
    if (eq) {
      if (present) *present = true;
      return it.value().get<std::string>();
    }
  }
  return "";
}

// Short delays keep reconnections quick. Tests that measure or depend on one of these values
// override it in their own copy.
WebSocketOptions FastOptions() {
  WebSocketOptions o;
  o.ping_interval = 60s;  // out of the way unless a test wants PINGs
  o.response_retry_delay = 100ms;
  o.handshake_timeout = 5s;
  o.base_delay = 100ms;
  return o;
}

// A handler that answers SUCCESS with {"echo": action}, optionally sleeping
// for payload.sleep_ms first, and records the order of completion.
struct EchoHandler {
  std::mutex mu;
  std::vector<std::string> done;
  CommandResponse operator()(const Command& c) {
    if (c.Payload && c.Payload->contains("sleep_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds((*c.Payload)["sleep_ms"].get<int>()));
    }
    if (c.Action == "FAIL") throw std::runtime_error("handler said no");
    CommandResponse r;
    r.Status = "success";
    r.Data = OrderedJson{{"echo", c.Action}};
    {
      std::lock_guard lock(mu);
      done.push_back(c.ID);
    }
    return r;
  }
};

class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostra-ws-XXXXXX";
    dir_ = mkdtemp(tmpl);
    logger::InitForTest(dir_, "ws");
    // Debug level is needed because one test looks for the "[DEBUG] Received PONG" line; TearDown
    // sets the level to info again.
    logger::SetLevel(logger::LogLevel::kDebug);
    // Drops a value inherited from the caller's environment, so that only StartSim(true) decides
    // which CA the client is given.
    unsetenv("SSL_CERT_FILE");
  }
  // The session thread uses client_, so it has to be joined before the client is reset. Destroying
  // a std::thread that is still joinable would also terminate the whole test program, which
  // matters when a failed assertion leaves a test early.
  void TearDown() override {
    (void)StopSession();  // the tests that care check the outcome themselves
    client_.reset();
    unsetenv("SSL_CERT_FILE");
    logger::SetLevel(logger::LogLevel::kInfo);
    std::string cmd = "rm -rf " + dir_;
    (void)!system(cmd.c_str());
  }

  std::string Log() const { return ReadText(dir_ + "/ws.log"); }

  void StartSim(bool tls = false) {
    // The one registered device matches the ID, secret and tenant that Config fills in; changing
    // one side alone makes the handshakes fail.
    sim_ = std::make_unique<CloudSimProcess>(
        ostra::testing::CloudSimOptions{.tls = tls, .devices = {"dev-1:secret-1:tenant-1"}});
    if (tls) setenv("SSL_CERT_FILE", sim_->ca_file().c_str(), 1);
  }

  // Builds a new object on each call, so a test can alter its copy without touching another
  // client's. Without a simulator the address is a loopback port picked by ClosedLoopbackPort.
  config::ConfigPtr Config() {
    auto c = std::make_shared<config::Config>();
    c->CloudService.BaseURL =
        sim_ ? sim_->base_url() : "http://127.0.0.1:" + std::to_string(testing_support::ClosedLoopbackPort());
    c->CloudService.DeviceSecret = "secret-1";
    c->CloudService.TenantUuid = "tenant-1";
    c->Agent.DeviceID = "dev-1";
    c->Agent.InstanceID = "inst-1";
    return c;
  }

  void Connect(WebSocketOptions opts = FastOptions(), const config::ConfigPtr& cfg = nullptr,
               WsDialerPtr dialer = nullptr) {
    client_ = dialer
                  ? NewWebSocketSession(cfg ? cfg : Config(), std::move(opts), std::move(dialer), SystemClock(), tasks_)
                  : NewWebSocketClient(cfg ? cfg : Config(), std::move(opts), tasks_);
    auto st = client_->Connect({});
    ASSERT_TRUE(st.has_value()) << st.error().message;
    // The simulator registers the link just after it has answered the upgrade.
    if (sim_) {
      ASSERT_TRUE(Eventually([&] { return sim_->OpenConnections() >= 1; }));
    }
  }

  // Start blocks until the session ends, hence the thread of its own. What it returned is kept in
  // result_ for StopSession; client_ must already be set.
  void StartSession() {
    session_ = std::thread([this] {
      auto st = client_->Start(stop_.get_token(), [this](const Command& c) { return handler_(c); });
      std::lock_guard lock(result_mu_);
      result_ = st;
      returned_at_ = Clock::now();
    });
  }

  // Cancels ctx and returns what Start returned.
  Status StopSession() {
    // Makes a second call harmless: TearDown calls this again after a test has already stopped its
    // session and simply gets the stored result. If no session was ever started, that is a default
    // Status.
    if (!session_.joinable()) return result_;
    stop_.request_stop();
    // The join orders the thread's write to result_ before the read below, which is why that read
    // takes no lock.
    session_.join();
    return result_;
  }

  std::string dir_;
  std::unique_ptr<CloudSimProcess> sim_;
  TaskRunner tasks_;
  WebSocketClientPtr client_;
  EchoHandler handler_;
  ostra::StopSource stop_;
  std::thread session_;
  std::mutex result_mu_;
  Status result_;
  Clock::time_point returned_at_;
};

TEST(WebSocketURLTest, BuildWebSocketURL) {
  struct Case {
    std::string base, endpoint, url;
  };
  // A leading lower-case "http" becomes "ws" and the rest stays: https gives wss, and httpx gives
  // wsx. "HTTPS" is left alone because the match is case-sensitive. The path is appended as it is,
  // so a trailing slash in the base produces a double one. Endpoint counts only when BaseURL is
  // empty.
  const Case cases[] = {
      {"https://cloud.example/x", "", "wss://cloud.example/x/api/device-agent/stream"},
      {"http://127.0.0.1:8080", "", "ws://127.0.0.1:8080/api/device-agent/stream"},
      {"HTTPS://cloud.example", "", "HTTPS://cloud.example/api/device-agent/stream"},
      {"https://cloud.example/", "", "wss://cloud.example//api/device-agent/stream"},
      {"wss://cloud.example", "", "wss://cloud.example/api/device-agent/stream"},
      {"ws://cloud.example", "", "ws://cloud.example/api/device-agent/stream"},
      {"", "https://fallback.example", "wss://fallback.example/api/device-agent/stream"},
      {"httpx://odd", "", "wsx://odd/api/device-agent/stream"},
      {"ftp://files", "", "ftp://files/api/device-agent/stream"},
  };
  for (const auto& c : cases) {
    auto cfg = std::make_shared<config::Config>();
    cfg->CloudService.BaseURL = c.base;
    cfg->CloudService.Endpoint = c.endpoint;
    EXPECT_EQ(NewWebSocketClient(cfg)->BuildWebSocketURL(), c.url) << c.base;
  }
}

// The device secret goes out in clear text only to a peer on this machine.
TEST(WebSocketURLTest, ClearTextOnlyToLoopbackHosts) {
  const std::pair<std::string, bool> cases[] = {
      {"wss://cloud.example/x", true},
      {"https://cloud.example", true},
      {"ws://127.0.0.1:8080/s", true},
      {"http://127.9.8.7", true},
      {"HTTP://LOCALHOST:1/x", true},
      {"ws://[::1]:99/s", true},
      {"ws://cloud.example/s", false},
      {"http://cloud.example", false},
      {"http://127.0.0.1.evil.example/", false},
      {"ws://127.evil/s", false},
      {"http://127.0.0.1@cloud.example/", false},
      {"ws://10.0.0.1:80", false},
      {"ws://[::2]/s", false},
      {"http://0.0.0.0:1", false},
  };
  for (const auto& [url, ok] : cases) {
    auto st = CheckCredentialTransport(url);
    EXPECT_EQ(st.has_value(), ok) << url;
    // Also tests `!st`, because error() may not be read when the check wrongly succeeded; the
    // EXPECT_EQ above has reported that already.
    if (!ok && !st) {
      EXPECT_NE(st.error().message.find("clear text"), std::string::npos) << st.error().message;
    }
  }
}

TEST_F(WebSocketTest, PlainWsToARemoteHostIsRefusedBeforeDialing) {
  auto cfg = Config();
  cfg->CloudService.BaseURL = "http://cloud.example:1";
  client_ = NewWebSocketClient(cfg, FastOptions(), tasks_);
  // The message expected below names the refusal, which tells it apart from a failed name lookup
  // or connection attempt.
  auto st = client_->Connect({});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(StartsWith(st.error().message,
                         "websocket dial failed: refusing to send device credentials in clear "
                         "text to \"cloud.example\""))
      << st.error().message;
}

// A cloud that vanishes without a FIN or RST is noticed through the socket's
// keep-alive and unacknowledged-data bounds: about a minute, not the kernel's
// quarter of an hour. The link is cut by dropping its packets, in a private
// network namespace (the test re-runs itself there), so only loopback traffic
// inside it is touched.
TEST_F(WebSocketTest, SilentlyVanishedCloudIsNoticed) {
  if (std::getenv("OSTRA_TEST_PRIVATE_NETNS") == nullptr) {
    OSTRA_SKIP_UNLESS(::geteuid() == 0 && ::access("/usr/sbin/nft", X_OK) == 0, "needs root and nft");
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    ProcessOptions run;
    run.argv = {"unshare",
                "--net",
                "--",
                "env",
                "OSTRA_TEST_PRIVATE_NETNS=1",
                self,
                "--gtest_filter=WebSocketTest.SilentlyVanishedCloudIsNoticed"};
    run.timeout = 600s;
    run.combine_output = true;
    ProcessResult r = RunProcess(run);
    EXPECT_TRUE(r.Success()) << r.ErrorText() << "\n" << r.out;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return;
  }
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  StartSim();
  auto opts = FastOptions();
  opts.base_delay = 100ms;
  opts.ping_interval = 1s;
  // Short dead-peer limits: the socket options are the same, only quicker.
  BeastDialerOptions limits;
  limits.handshake_timeout = opts.handshake_timeout;
  limits.max_message_bytes = opts.max_message_bytes;
  limits.write_timeout = opts.write_timeout;
  limits.keepalive_idle = 1s;
  limits.keepalive_interval = 1s;
  limits.keepalive_probes = 2;
  limits.unacked_limit = 2s;
  ASSERT_NO_FATAL_FAILURE(Connect(opts, nullptr, NewBeastDialer(limits)));
  StartSession();
  auto id = sim_->SendCommand({{"action", "X"}});
  sim_->WaitResponse(id);
  const std::string port = sim_->base_url().substr(sim_->base_url().rfind(':') + 1);
  const std::string drop =
      "nft add table inet cut && nft add chain inet cut out '{ type filter hook output priority 0; }'"
      " && nft add rule inet cut out tcp dport " +
      port +
      " drop"
      " && nft add rule inet cut out tcp sport " +
      port + " drop";
  ASSERT_EQ(std::system(drop.c_str()), 0);
  // Without the socket options this takes about 15 minutes; with the
  // defaults about a minute.
  const bool noticed = Eventually(
      [&] {
        return Log().find("[ERROR] WebSocket error: ") != std::string::npos ||
               Log().find("[ERROR] Failed to send PING") != std::string::npos;
      },
      240s);
  (void)std::system("nft delete table inet cut");
  ASSERT_TRUE(noticed) << Log();
  sim_->WaitConnections(2, 60);
  ASSERT_TRUE(Eventually([&] { return Log().find("WebSocket reconnected successfully") != std::string::npos; }, 60s));
}

TEST_F(WebSocketTest, NotConnectedErrors) {
  client_ = NewWebSocketClient(Config(), FastOptions(), tasks_);
  auto st = client_->Start({}, [](const Command&) { return CommandResponse{}; });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "websocket not connected");
  auto sm = client_->SendMessage("USER_REPORT", OrderedJson::object());
  ASSERT_FALSE(sm.has_value());
  EXPECT_EQ(sm.error().message, "failed to send message: websocket not connected");
  auto sr = client_->SendResponse(CommandResponse{});
  ASSERT_FALSE(sr.has_value());
  EXPECT_EQ(sr.error().message, "failed to send response: websocket not connected");
  EXPECT_TRUE(client_->Close().has_value());
}

// Handshake headers with and without the optional ones; the secret never logged.
TEST_F(WebSocketTest, HandshakeHeaders) {
  StartSim();
  auto full = Config();
  auto bare = Config();
  bare->Agent.DeviceID = "";
  bare->Agent.InstanceID = "";
  bare->CloudService.TenantUuid = "";
  struct Case {
    config::ConfigPtr cfg;
    std::string device;
    std::optional<std::string> instance, tenant;
  };
  // An empty device ID is still sent, as an empty header, while an empty instance or tenant ID
  // leaves its header out. That is why device is a plain string and the other two are optional.
  const Case cases[] = {{full, "dev-1", "inst-1", "tenant-1"}, {bare, "", std::nullopt, std::nullopt}};
  int n = 0;
  for (const auto& c : cases) {
    client_ = NewWebSocketClient(c.cfg, FastOptions(), tasks_);
    c.cfg->Agent.InstanceID = c.instance.value_or("");  // read at connect time
    auto st = client_->Connect({});
    ASSERT_TRUE(st.has_value()) << st.error().message;
    // The simulator's list keeps growing across the cases: the second case waits for two
    // connections and looks at index 1.
    auto conns = sim_->WaitConnections(++n);
    const auto& conn = conns[n - 1];
    EXPECT_EQ(conn["path"], "/api/device-agent/stream");
    bool present = false;
    EXPECT_EQ(Header(conn, "Authorization"), "Bearer secret-1");
    EXPECT_EQ(Header(conn, "X-Device-ID", &present), c.device);
    EXPECT_TRUE(present);
    EXPECT_EQ(Header(conn, "X-Instance-ID", &present), c.instance.value_or(""));
    EXPECT_EQ(present, c.instance.has_value());
    EXPECT_EQ(Header(conn, "X-Tenant-ID", &present), c.tenant.value_or(""));
    EXPECT_EQ(present, c.tenant.has_value());
    EXPECT_TRUE(client_->Close().has_value());
  }
  const std::string log = Log();
  EXPECT_NE(log.find("[INFO] Connecting to WebSocket: ws://127.0.0.1:"), std::string::npos);
  EXPECT_NE(log.find("[INFO] WebSocket connection established"), std::string::npos);
  EXPECT_EQ(log.find("secret-1"), std::string::npos) << log;
}

TEST_F(WebSocketTest, DialErrors) {
  StartSim();
  const std::string closed = std::to_string(testing_support::ClosedLoopbackPort());
  struct Case {
    std::string name;
    std::function<void(config::Config&)> setup;
    std::string error;  // exact, or prefix when it ends in '*'
  };
  // The cases share one simulator and run in order. "unknown secret" clears the forced refusal, so
  // its 401 comes from the simulator's own check of the secret.
  const Case cases[] = {
      {"refused upgrade", [this](config::Config&) { sim_->Refuse(401); },
       "websocket dial failed with status 401: websocket: bad handshake"},
      {"unknown secret",
       [this](config::Config& c) {
         sim_->Refuse(0);
         c.CloudService.DeviceSecret = "wrong";
       },
       "websocket dial failed with status 401: websocket: bad handshake"},
      {"server error", [this](config::Config&) { sim_->Refuse(503); },
       "websocket dial failed with status 503: websocket: bad handshake"},
      {"other scheme", [](config::Config& c) { c.CloudService.BaseURL = "ftp://127.0.0.1"; },
       "websocket dial failed: malformed ws or wss URL"},
      {"upper-case scheme is not rewritten", [](config::Config& c) { c.CloudService.BaseURL = "HTTP://127.0.0.1"; },
       "websocket dial failed: malformed ws or wss URL"},
      {"nothing listening", [&](config::Config& c) { c.CloudService.BaseURL = "http://127.0.0.1:" + closed; },
       "websocket dial failed: dial tcp 127.0.0.1:" + closed + ": *"},
      {"header injection", [](config::Config& c) { c.CloudService.DeviceSecret = "x\r\nX-Evil: 1"; },
       "websocket dial failed: net/http: invalid header field value for \"Authorization\""},
      // The address goes into the upgrade request as written: refused before dialing.
      {"line break in the base URL's path", [](config::Config& c) { c.CloudService.BaseURL += "/x\r\nX-Injected: 1"; },
       "websocket dial failed: invalid control character or space in URL"},
      {"line feed in the base URL's host", [](config::Config& c) { c.CloudService.BaseURL = "https://127.0.0.1\n"; },
       "websocket dial failed: invalid control character or space in URL"},
      {"space in the base URL's path", [](config::Config& c) { c.CloudService.BaseURL += "/a b"; },
       "websocket dial failed: invalid control character or space in URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the refusal a previous case may have set, before this case's setup runs.
    sim_->Refuse(0);
    auto cfg = Config();
    // Runs on a filled-in configuration, so a setup that uses += extends the simulator's real
    // address, and the rest stays valid.
    c.setup(*cfg);
    auto client = NewWebSocketClient(cfg, FastOptions(), tasks_);
    auto st = client->Connect({});
    ASSERT_FALSE(st.has_value());
    if (c.error.back() == '*') {
      // Only the start is compared, since the end of this message is the part the case leaves
      // open. rfind with position 0 matches nowhere but at the beginning.
      EXPECT_EQ(st.error().message.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << st.error().message;
    } else {
      EXPECT_EQ(st.error().message, c.error);
    }
  }
  EXPECT_EQ(Log().find("X-Evil"), std::string::npos);
}

// A server that accepts TCP but never answers the upgrade: the handshake
// time-out ends the dial; cancellation ends it sooner.
TEST_F(WebSocketTest, StalledHandshakeTimesOutOrIsCancelled) {
  StartSim();
  sim_->Stall(true);
  auto opts = FastOptions();
  opts.handshake_timeout = 700ms;
  auto client = NewWebSocketClient(Config(), opts, tasks_);
  auto t0 = Clock::now();
  auto st = client->Connect({});
  auto took = Clock::now() - t0;
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "websocket dial failed: websocket handshake: i/o timeout");
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 5s);

  opts.handshake_timeout = 30s;
  client = NewWebSocketClient(Config(), opts, tasks_);
  ostra::StopSource ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    ctx.request_stop();
  });
  t0 = Clock::now();
  st = client->Connect(ctx.get_token());
  took = Clock::now() - t0;
  canceller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "websocket dial failed: context canceled");
  EXPECT_LT(took, 5s);
}

// Commands over wss with the simulator's CA given through SSL_CERT_FILE; the
// same server is refused without it.
TEST_F(WebSocketTest, TlsCommandRoundTrip) {
  StartSim(/*tls=*/true);
  ASSERT_EQ(sim_->base_url().rfind("https://", 0), 0u);
  ASSERT_NO_FATAL_FAILURE(Connect());
  StartSession();
  // A fixed id and timestamp make the whole response predictable, so it can be compared as exact
  // text further down.
  std::string id = sim_->SendCommand({{"action", "GET_SYSTEM_INFO"}, {"id", "c-1"}, {"timestamp", 1700000000}});
  auto resp = sim_->WaitResponse(id);
  auto frames = sim_->Frames();
  std::string text;
  for (const auto& f : frames) {
    if (f["json"].is_object() && f["json"].value("correlation_id", "") == "c-1") text = f["text"];
  }
  // Pins the bytes on the wire: keys in alphabetical order, the status in upper case, and the
  // command's own timestamp handed back through the handler.
  EXPECT_EQ(
      text,
      R"({"correlation_id":"c-1","data":{"echo":"GET_SYSTEM_INFO"},"status":"SUCCESS","timestamp":1700000000,"type":"RESPONSE"})");
  auto st = StopSession();
  // Even a requested stop makes Start return an error; "context canceled" is the normal end of a
  // session.
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "context canceled");
  EXPECT_NE(Log().find("[INFO] Stopping WebSocket client"), std::string::npos);

  // The session has ended and the simulator still runs, so the missing CA is what changes for the
  // new client.
  unsetenv("SSL_CERT_FILE");
  auto untrusted = NewWebSocketClient(Config(), FastOptions(), tasks_);
  auto bad = untrusted->Connect({});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message.rfind("websocket dial failed: tls: failed to verify certificate", 0), 0u)
      << bad.error().message;
}

// The server drops the TCP link: same headers again after the base delay,
// commands sent just before the drop are answered over the new connection.
TEST_F(WebSocketTest, ReconnectAfterDrop) {
  StartSim();
  auto opts = FastOptions();
  opts.base_delay = 400ms;
  ASSERT_NO_FATAL_FAILURE(Connect(opts));
  StartSession();
  std::vector<std::string> ids;
  // Each command sleeps 800 ms and the link is dropped right after the last is sent, so the
  // answers become ready only after the first connection is gone.
  for (int i = 0; i < 5; ++i) ids.push_back(sim_->SendCommand({{"action", "Q"}, {"payload", {{"sleep_ms", 800}}}}));
  sim_->Drop();
  auto conns = sim_->WaitConnections(2);
  for (const auto& id : ids) {
    auto r = sim_->WaitResponse(id);
    EXPECT_EQ(r["status"], "SUCCESS");
  }
  for (const auto& f : sim_->Frames()) {
    if (f["json"].is_object() && f["json"]["type"] == "RESPONSE") {
      // Connections count from 0, so 1 is the second one: no answer may have gone out on the
      // dropped link.
      EXPECT_EQ(f["conn"], 1);
    }
  }
  conns = sim_->Connections();
  for (const char* h : {"Authorization", "X-Device-ID", "X-Instance-ID", "X-Tenant-ID"}) {
    EXPECT_EQ(Header(conns[0], h), Header(conns[1], h)) << h;
  }
  ASSERT_TRUE(conns[0]["closed_at"].is_number());
  // The base delay is 0.4 s; 0.35 leaves a little slack because the simulator takes both times as
  // it sees the events.
  EXPECT_GE(conns[1]["connected_at"].get<double>() - conns[0]["closed_at"].get<double>(), 0.35);
  // A fresh command over the new link.
  auto again = sim_->SendCommand({{"action", "AFTER"}});
  EXPECT_EQ(sim_->WaitResponse(again)["data"]["echo"], "AFTER");
  const std::string log = Log();
  EXPECT_NE(log.find("[ERROR] WebSocket error: read message error: "), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] Attempting to reconnect WebSocket..."), std::string::npos);
  EXPECT_NE(log.find("[INFO] Reconnection attempt 1..."), std::string::npos);
  EXPECT_NE(log.find("[INFO] WebSocket reconnected successfully after 1 attempts"), std::string::npos);
  EXPECT_NE(log.find("[INFO] Message reader restarted after reconnection"), std::string::npos);
}

// A close frame from the server is a read error, then a reconnection; the
// log names the close code, also for a close frame without one.
TEST_F(WebSocketTest, CloseFrameLeadsToReconnection) {
  const std::vector<std::pair<int, std::string>> cases = {{4001, "websocket: close 4001"},
                                                          {1005, "websocket: close 1005 (no status)"}};
  for (const auto& [code, want] : cases) {
    SCOPED_TRACE(code);
    StartSim();
    auto opts = FastOptions();
    opts.base_delay = 100ms;
    ASSERT_NO_FATAL_FAILURE(Connect(opts));
    StartSession();
    sim_->Close(code);
    sim_->WaitConnections(2);
    ASSERT_TRUE(Eventually([&] { return Log().find("Message reader restarted") != std::string::npos; }));
    auto id = sim_->SendCommand({{"action", "X"}});
    sim_->WaitResponse(id);
    const std::string log = Log();
    EXPECT_NE(log.find("[ERROR] WebSocket error: read message error: " + want), std::string::npos) << log;
    EXPECT_EQ(log.find("websocket: close 0"), std::string::npos) << log;
    (void)StopSession();  // only the logged reconnection matters here
    stop_ = ostra::StopSource();
    client_.reset();
    sim_.reset();
  }
}

// Close from another thread while Start runs: the link goes down without a
// close handshake, later writes fail, and cancellation still ends Start.
TEST_F(WebSocketTest, CloseWhileRunning) {
  StartSim();
  auto opts = FastOptions();
  // Keeps a reconnection attempt out of the time the checks below take, so the list of connections
  // holds just the first.
  opts.base_delay = 20s;
  ASSERT_NO_FATAL_FAILURE(Connect(opts));
  StartSession();
  auto id = sim_->SendCommand({{"action", "X"}});
  sim_->WaitResponse(id);
  std::thread closer([&] { EXPECT_TRUE(client_->Close().has_value()); });
  closer.join();
  ASSERT_TRUE(Eventually([&] { return sim_->OpenConnections() == 0; }));
  auto conns = sim_->Connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_NE(conns[0]["close_code"], 1000);  // no close frame came from the agent
  auto sm = client_->SendMessage("USER_REPORT", OrderedJson{{"count", 0}});
  ASSERT_FALSE(sm.has_value());
  // Not "websocket not connected": after Close the client still tells a link that was closed from
  // one that never existed.
  EXPECT_EQ(sm.error().message, "failed to send message: use of closed network connection");
  EXPECT_FALSE(client_->Close().has_value());  // already closed
  auto st = StopSession();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "context canceled");
  EXPECT_EQ(Log().find("WebSocket error:"), std::string::npos);  // the stopped reader ends quietly
}

TEST_F(WebSocketTest, SendMessageFrame) {
  StartSim();
  ASSERT_NO_FATAL_FAILURE(Connect());
  // Filled in the order users, count, and username before session_id, although the frame is
  // expected with sorted keys.
  OrderedJson users = OrderedJson::object();
  users["users"] = OrderedJson::array({OrderedJson{{"username", "a<b"}, {"session_id", "1"}}});
  users["count"] = 1;
  ASSERT_TRUE(client_->SendMessage("USER_REPORT", users).has_value());
  auto frames = sim_->WaitFrames("USER_REPORT");
  std::string text = frames[0]["text"];
  EXPECT_TRUE(std::regex_match(
      text,
      std::regex(
          R"re(\{"data":\{"count":1,"users":\[\{"session_id":"1","username":"a\\u003cb"\}\]\},"timestamp":\d{10},"type":"USER_REPORT"\})re")))
      << text;
  EXPECT_FALSE(frames[0]["binary"].get<bool>());
  EXPECT_NE(Log().find("[INFO] Message sent: type=USER_REPORT"), std::string::npos);
}

// Bad frames of every kind are logged and the session keeps going.
TEST_F(WebSocketTest, RobustAgainstBadFrames) {
  StartSim();
  auto opts = FastOptions();
  opts.max_message_bytes = 1u << 20;
  ASSERT_NO_FATAL_FAILURE(Connect(opts));
  StartSession();
  sim_->SendRaw("not json at all");
  sim_->SendRaw(R"({"id":"no-type"})");
  sim_->SendRaw(R"({"type":7})");
  sim_->SendRaw(R"({"type":"PONG"})");
  sim_->SendRaw(R"({"type":"command","id":"lower"})");
  // Binary frames are commands too.
  sim_->SendRaw(R"({"type":"COMMAND","id":"bin-1","action":"BIN"})", /*binary=*/true);
  EXPECT_EQ(sim_->WaitResponse("bin-1")["data"]["echo"], "BIN");
  // A handler that throws gets an ERROR response.
  EXPECT_EQ(sim_->WaitResponse(sim_->SendCommand({{"action", "FAIL"}}))["error"],
            "command handler failed: handler said no");
  // A 900 kB command within the limit is handled.
  std::string big(900u << 10, 'a');
  sim_->SendRaw(R"({"type":"COMMAND","id":"big-1","action":"BIG","payload":{"blob":")" + big + R"("}})");
  EXPECT_EQ(sim_->WaitResponse("big-1", 30)["status"], "SUCCESS");
  // A 3 MB frame over the limit fails the read: reconnect, no crash.
  std::string huge(3u << 20, 'b');
  // The agent may drop the link before the simulator has finished sending,
  // which the simulator's control call reports as a failure.
  try {
    sim_->SendRaw(R"({"type":"COMMAND","id":"huge","payload":")" + huge + "\"}");
  } catch (const std::runtime_error&) {
  }
  sim_->WaitConnections(2, 30);
  ASSERT_TRUE(Eventually([&] { return Log().find("Message reader restarted") != std::string::npos; }));
  EXPECT_EQ(sim_->WaitResponse(sim_->SendCommand({{"action", "STILL_HERE"}}))["data"]["echo"], "STILL_HERE");

  const std::string log = Log();
  EXPECT_NE(log.find("[ERROR] Failed to handle message: failed to unmarshal message: "), std::string::npos);
  EXPECT_EQ(Count(log, "[ERROR] Failed to handle message: message missing type field"), 2u);
  EXPECT_NE(log.find("[DEBUG] Received PONG"), std::string::npos);
  EXPECT_NE(log.find("[WARN] Unknown message type: command"), std::string::npos);
  EXPECT_NE(log.find("[ERROR] Command handler error: command handler failed: handler said no"), std::string::npos);
  EXPECT_NE(log.find("[ERROR] WebSocket error: read message error: websocket: read limit exceeded"), std::string::npos);
  for (const auto& f : sim_->Frames()) {
    if (f["json"].is_object() && f["json"]["type"] == "RESPONSE") {
      EXPECT_NE(f["json"]["correlation_id"], "lower");
      EXPECT_NE(f["json"]["correlation_id"], "huge");
    }
  }
}

// A peer that completes the upgrade and then never reads: a write that cannot
// finish ends with the write time-out instead of blocking every later write.
TEST_F(WebSocketTest, StuckWriteTimesOut) {
  // A bare socket peer that finishes the upgrade and then stops reading. It binds port 0 and
  // prints the port it was given; its small receive buffer fills early. Afterwards it only waits
  // for the end of its standard input, which is how the test stops it.
  const std::string script = R"py(
import base64, hashlib, socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0)); s.listen(1)
print(s.getsockname()[1], flush=True)
c, _ = s.accept()
c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
req = b""
while b"\r\n\r\n" not in req:
    req += c.recv(4096)
key = [l.split(b":", 1)[1].strip() for l in req.split(b"\r\n") if l.lower().startswith(b"sec-websocket-key:")][0]
acc = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + acc + b"\r\n\r\n")
sys.stdin.read()
)py";
  const std::string path = dir_ + "/stuck.py";
  std::ofstream(path) << script;
  // This pipe never carries data; closing its write end is the signal for the script to finish.
  // The second pipe brings back the port number.
  int to_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  int from_child[2];
  ASSERT_EQ(pipe(from_child), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    // If the child kept this write end, its standard input would never reach end-of-file and the
    // waitpid at the end would hang.
    close(to_child[1]);
    close(from_child[0]);
    execl("/usr/bin/python3", "python3", path.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit leaves without running the exit handlers or flushing
    // the buffers copied from the test process.
    _exit(127);
  }
  close(to_child[0]);
  // With this copy still open, fgets below would wait forever if the script died before printing,
  // since end-of-file needs every write end closed.
  close(from_child[1]);
  FILE* out = fdopen(from_child[0], "r");
  char line[64] = {0};
  // Blocks until the port is printed, which the script does after listen, so the connection
  // attempt cannot come too early.
  ASSERT_NE(fgets(line, sizeof line, out), nullptr);
  auto cfg = Config();
  // atoi stops at the line feed that fgets keeps; left in the address, it would be refused as a
  // control character.
  cfg->CloudService.BaseURL = std::string("http://127.0.0.1:") + std::to_string(std::atoi(line));
  auto opts = FastOptions();
  opts.write_timeout = 500ms;
  auto client = NewWebSocketClient(cfg, opts, tasks_);
  ASSERT_TRUE(client->Connect({}).has_value());
  // At 8 MiB the message is meant to exceed what the socket buffers take in while the peer reads
  // nothing, so the write stalls until the 500 ms time-out.
  OrderedJson big = OrderedJson{{"blob", std::string(8u << 20, 'z')}};
  auto t0 = Clock::now();
  auto st = client->SendMessage("BIG", big);
  auto took = Clock::now() - t0;
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "failed to send message: write: i/o timeout");
  EXPECT_LT(took, 60s);  // a hang check only: building 8 MB of JSON is slow in sanitizer builds
  // The link is gone; later writes fail at once instead of queueing behind it.
  EXPECT_FALSE(client->SendMessage("X", OrderedJson::object()).has_value());
  // Ends the script's read of standard input. It has to come before waitpid, which would otherwise
  // wait for a process that never exits.
  close(to_child[1]);
  fclose(out);
  waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace ostra::client
