#include "http/proxy.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.h"
#include "support/loopback_http.h"

namespace ostra::http {
namespace {

using namespace std::chrono_literals;
using testing_support::BindLoopback;
using testing_support::ClosedLoopbackPort;

TEST(ProxyURLTest, Parses) {
  struct Case {
    std::string url, host, port, user, password;
    bool creds;
  };
  const std::vector<Case> cases = {
      {"http://proxy.example.com:3128", "proxy.example.com", "3128", "", "", false},
      {"http://proxy.example.com", "proxy.example.com", "80", "", "", false},
      {"http://proxy.example.com/", "proxy.example.com", "80", "", "", false},
      {"proxy.example.com:8080", "proxy.example.com", "8080", "", "", false},
      {"HTTP://Proxy.Example.COM:1", "proxy.example.com", "1", "", "", false},
      {"http://10.0.0.1:65535", "10.0.0.1", "65535", "", "", false},
      {"http://[::1]:3128", "::1", "3128", "", "", false},
      {"http://[fe80::1]", "fe80::1", "80", "", "", false},
      {"http://alice:s3cret@proxy:3128", "proxy", "3128", "alice", "s3cret", true},
      {"http://alice@proxy:3128", "proxy", "3128", "alice", "", true},
      {"http://al%20ice:p%40ss%3Aw%2Fd@proxy:3128", "proxy", "3128", "al ice", "p@ss:w/d", true},
      {"http://a:b@c@proxy:3128", "proxy", "3128", "a", "b@c", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto p = ParseProxyURL(c.url);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->host, c.host);
    EXPECT_EQ(p->port, c.port);
    EXPECT_EQ(p->has_credentials, c.creds);
    EXPECT_EQ(p->user, c.user);
    EXPECT_EQ(p->password, c.password);
  }
}

TEST(ProxyURLTest, Refuses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty"},
      {"https://proxy:3128", "only http://"},
      {"socks5://proxy:1080", "only http://"},
      {"http://proxy:3128/path", "path"},
      {"http://proxy:3128?x=1", "query"},
      {"http://pro xy:3128", "control character or space"},
      {"http://proxy:3128\n", "control character or space"},
      {" http://proxy:3128", "control character or space"},
      {"http://proxy:0", "invalid port"},
      {"http://proxy:65536", "invalid port"},
      {"http://proxy:31a8", "invalid port"},
      {"http://proxy:", "empty port"},
      {"http://:3128", "no host"},
      {"http://", "no host"},
      {"http://prox;y:1", "invalid host name"},
      {"http://[::1:3128", "missing ']'"},
      {"http://[zz::1]:3128", "invalid IPv6"},
      {"http://u:p%4@proxy:1", "invalid escape"},
      {"http://u:p%zz@proxy:1", "invalid escape"},
      {"http://u:p%0A@proxy:1", "control character"},
      {"http://:pw@proxy:1", "empty user name"},
      {"http://u%3Av:pw@proxy:1", "colon"},
  };
  for (const auto& [url, why] : cases) {
    SCOPED_TRACE(url);
    auto p = ParseProxyURL(url);
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().message.find(why), std::string::npos) << p.error().message;
    EXPECT_TRUE(p.error().Is(ErrorCode::kInvalidInput));
    // An error never repeats the value (it may hold a password).
    if (url.find("p%") != std::string::npos) {
      EXPECT_EQ(p.error().message.find("p%"), std::string::npos);
    }
  }
}

TEST(ProxyURLTest, RedactionNeverShowsThePassword) {
  EXPECT_EQ(RedactProxyValue("http://alice:s3cret@proxy:3128"), "http://alice:***@proxy:3128");
  EXPECT_EQ(RedactProxyValue("http://proxy"), "http://proxy:80");
  EXPECT_EQ(RedactProxyValue("http://[::1]:8"), "http://[::1]:8");
  EXPECT_EQ(RedactProxyValue("system"), "system");
  EXPECT_EQ(RedactProxyValue("https://alice:s3cret@proxy"), "(invalid proxy URL)");
  EXPECT_EQ(RedactProxyValue("http://alice:s3 cret@proxy"), "(invalid proxy URL)");
}

TEST(NoProxyTest, Matching) {
  struct Case {
    std::string list, host;
    bool match;
  };
  const std::vector<Case> cases = {
      {"", "cloud.example.com", false},
      {"*", "cloud.example.com", true},
      {"example.com", "example.com", true},
      {"example.com", "cloud.example.com", true},
      {"example.com", "badexample.com", false},
      {".example.com", "cloud.example.com", true},
      {".example.com", "example.com", true},
      {"*.example.com", "cloud.example.com", true},
      {"*.example.com", "example.com", true},
      {"*.local", "mac.local", true},
      {"*.local", "local.example", false},
      {"other.org, example.com", "a.example.com", true},
      {"other.org,,  example.com ", "a.example.com", true},
      {"other.org", "example.com", false},
      {"EXAMPLE.com", "Cloud.Example.COM", true},
      {"example.com.", "cloud.example.com.", true},
      {"example.com:443", "example.com", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"localhost", "127.0.0.1", false},  // only the list decides: no loopback rule
      {"169.254/16", "169.254.10.20", true},
      {"169.254/16", "169.255.10.20", false},
      {"10.0.0.0/8", "10.200.1.1", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "ten.example", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"10.0.0.0/33", "10.0.0.1", false},
      {"::1", "::1", true},
      {"[::1]", "[::1]", true},
      {"::1", "::2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list + " / " + c.host);
    EXPECT_EQ(MatchesNoProxy(c.list, c.host), c.match);
  }
}

constexpr const char* kScutilFull =
    "<dictionary> {\n"
    "  ExceptionsList : <array> {\n"
    "    0 : *.local\n"
    "    1 : 169.254/16\n"
    "  }\n"
    "  FTPPassive : 1\n"
    "  HTTPEnable : 1\n"
    "  HTTPPort : 8080\n"
    "  HTTPProxy : web.example.com\n"
    "  HTTPSEnable : 1\n"
    "  HTTPSPort : 3128\n"
    "  HTTPSProxy : proxy.example.com\n"
    "  __SCOPED__ : <dictionary> {\n"
    "    en0 : <dictionary> {\n"
    "      HTTPSEnable : 0\n"
    "      HTTPSProxy : scoped.example.com\n"
    "    }\n"
    "  }\n"
    "}\n";

TEST(ScutilProxyTest, Parses) {
  auto s = ParseScutilProxy(kScutilFull);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_TRUE(s->https_enabled);
  EXPECT_EQ(s->https_host, "proxy.example.com");
  EXPECT_EQ(s->https_port, "3128");
  EXPECT_EQ(s->exceptions, (std::vector<std::string>{"*.local", "169.254/16"}));
  EXPECT_FALSE(s->pac_enabled);

  auto pac = ParseScutilProxy(
      "<dictionary> {\n  ProxyAutoConfigEnable : 1\n  ProxyAutoConfigURLString : http://wpad/wpad.dat\n"
      "  ExcludeSimpleHostnames : 1\n}\n");
  ASSERT_TRUE(pac) << pac.error().message;
  EXPECT_FALSE(pac->https_enabled);
  EXPECT_TRUE(pac->pac_enabled);
  EXPECT_EQ(pac->pac_url, "http://wpad/wpad.dat");
  EXPECT_TRUE(pac->exclude_simple_hostnames);

  auto off = ParseScutilProxy("<dictionary> {\n  HTTPSEnable : 0\n  HTTPSProxy : p\n}");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->https_enabled);

  auto empty = ParseScutilProxy("<dictionary> {\n}\n");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->https_enabled);
  EXPECT_TRUE(empty->exceptions.empty());
}

TEST(ScutilProxyTest, RefusesWhatIsNotADictionary) {
  for (const char* text :
       {"", "\n\n", "No proxy settings\n", "<dictionary> {\n  HTTPSEnable : 1\n", "<dictionary> {\n}\n}\n"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseScutilProxy(text));
  }
}

ProxySetting SystemSetting(std::string scutil_output, std::vector<std::string>* warnings) {
  ProxySetting s;
  s.value = "system";
  s.source = "config";
  s.read_system = [out = std::move(scutil_output)]() -> Result<std::string> {
    if (out == "fail") return Fail("scutil --proxy: exit status 1");
    return out;
  };
  s.warn = [warnings](const std::string& w) { warnings->push_back(w); };
  return s;
}

TEST(ProxyRouteTest, Routes) {
  std::vector<std::string> warnings;
  ProxySetting none;
  auto direct = RouteFor(none, "cloud.example.com");
  ASSERT_TRUE(direct);
  EXPECT_FALSE(direct->proxy);

  ProxySetting url;
  url.value = "http://u:p@proxy:3128";
  url.source = "env";
  url.no_proxy = ".internal";
  auto via = RouteFor(url, "cloud.example.com");
  ASSERT_TRUE(via);
  ASSERT_TRUE(via->proxy);
  EXPECT_EQ(via->proxy->Authority(), "proxy:3128");
  EXPECT_EQ(via->origin, "env");
  auto bypass = RouteFor(url, "cloud.internal");
  ASSERT_TRUE(bypass);
  EXPECT_FALSE(bypass->proxy);
  EXPECT_NE(bypass->why.find("NO_PROXY"), std::string::npos);

  url.value = "http://u:pass word@proxy";
  auto bad = RouteFor(url, "cloud.example.com");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.find("pass"), std::string::npos) << bad.error().message;
  EXPECT_NE(bad.error().message.find("proxy setting from env"), std::string::npos);

  auto sys = RouteFor(SystemSetting(kScutilFull, &warnings), "cloud.example.com");
  ASSERT_TRUE(sys);
  ASSERT_TRUE(sys->proxy);
  EXPECT_EQ(sys->proxy->Authority(), "proxy.example.com:3128");
  EXPECT_EQ(sys->origin, "system");
  auto excepted = RouteFor(SystemSetting(kScutilFull, &warnings), "printer.local");
  ASSERT_TRUE(excepted);
  EXPECT_FALSE(excepted->proxy);
  EXPECT_TRUE(warnings.empty());

  auto pac = RouteFor(SystemSetting("<dictionary> {\n  ProxyAutoConfigEnable : 1\n  ProxyAutoConfigURLString : "
                                    "http://wpad/wpad.dat\n}\n",
                                    &warnings),
                      "cloud.example.com");
  ASSERT_TRUE(pac);
  EXPECT_FALSE(pac->proxy);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("not supported"), std::string::npos);
  EXPECT_NE(warnings[0].find("http://wpad/wpad.dat"), std::string::npos);

  warnings.clear();
  auto failing = RouteFor(SystemSetting("fail", &warnings), "cloud.example.com");
  ASSERT_TRUE(failing);
  EXPECT_FALSE(failing->proxy);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("connecting directly"), std::string::npos);
}

// A proxy on loopback that answers every connection's first head with
// `answer`; with `serve`, it then reads one request inside the "tunnel" and
// answers it itself (HTTP 204).
class FakeProxy {
 public:
  FakeProxy(std::string answer, bool serve, int connections = 1) {
    fd_ = BindLoopback(&port_);
    ::listen(fd_, 4);
    thread_ = std::thread([this, answer = std::move(answer), serve, connections] {
      for (int i = 0; i < connections; ++i) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        heads_.push_back(ReadHead(c));
        if (!answer.empty()) (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        if (serve) {
          tunnelled_.push_back(ReadHead(c));
          const std::string reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
          (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        } else if (answer.empty()) {
          std::this_thread::sleep_for(600ms);  // says nothing
        } else {
          std::this_thread::sleep_for(100ms);
        }
        ::close(c);
      }
    });
  }
  ~FakeProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  int port() const { return port_; }
  // Valid after the destructor's join or once the client is done.
  std::vector<std::string> heads_;
  std::vector<std::string> tunnelled_;

 private:
  static std::string ReadHead(int c) {
    std::string head;
    char ch = 0;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(c, &ch, 1, 0) == 1) head += ch;
    return head;
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

ProxyEndpoint Endpoint(int port, const std::string& creds = "") {
  auto p = ParseProxyURL("http://" + creds + "127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(p);
  return *p;
}

TEST(ProxyTunnelTest, OpensOn2xxAndSendsTheConnectRequest) {
  std::vector<std::string> heads;
  {
    FakeProxy proxy("HTTP/1.1 200 Connection established\r\nVia: test\r\n\r\nEXTRA", false);
    auto fd = OpenTunnel(Endpoint(proxy.port(), "al%20ice:p%40ss@"), "cloud.example.com", "443",
                         std::chrono::steady_clock::now() + 3s);
    ASSERT_TRUE(fd) << fd.error().message;
    // Nothing past the answer head was taken: it belongs to the tunnel.
    char buf[16] = {};
    std::string rest;
    for (int i = 0; i < 100 && rest.size() < 5; ++i) {
      const ssize_t n = ::recv(*fd, buf, sizeof buf, 0);
      if (n > 0) rest.append(buf, static_cast<size_t>(n));
      if (n <= 0) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(rest, "EXTRA");
    ::close(*fd);
    heads = proxy.heads_;
  }
  ASSERT_EQ(heads.size(), 1u);
  // "al ice:p@ss" in base64.
  EXPECT_EQ(heads[0],
            "CONNECT cloud.example.com:443 HTTP/1.1\r\nHost: cloud.example.com:443\r\n"
            "Proxy-Authorization: Basic YWwgaWNlOnBAc3M=\r\n\r\n");
}

TEST(ProxyTunnelTest, IPv6TargetInBracketsAndNoCredentialsNoHeader) {
  std::vector<std::string> heads;
  {
    FakeProxy proxy("HTTP/1.0 204 OK\r\n\r\n", false);
    auto fd = OpenTunnel(Endpoint(proxy.port()), "::1", "8443", std::chrono::steady_clock::now() + 3s);
    ASSERT_TRUE(fd) << fd.error().message;
    ::close(*fd);
    heads = proxy.heads_;
  }
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0], "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n");
}

TEST(ProxyTunnelTest, Refusals) {
  struct Case {
    std::string answer, creds, want;
    ErrorCode code;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", "",
       "proxy requires authentication (407 Proxy Authentication Required)", ErrorCode::kPermission},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "bob:wrong@",
       "proxy refused the credentials for http://bob:***@127.0.0.1:", ErrorCode::kPermission},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", "", "proxy refused the tunnel to cloud.example.com:443: 403 Forbidden",
       ErrorCode::kIo},
      {"HTTP/1.1 502\r\n\r\n", "", "proxy refused the tunnel to cloud.example.com:443: 502", ErrorCode::kIo},
      {"SSH-2.0-OpenSSH\r\n\r\n", "", "malformed answer", ErrorCode::kIo},
      {"HTTP/1.1 200 OK\r\n" + std::string(kMaxProxyAnswerHead, 'x'), "", "answer head too large", ErrorCode::kIo},
      {"HTTP/1.1 20", "", "closed the connection mid-answer", ErrorCode::kIo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    FakeProxy proxy(c.answer, false);
    auto fd =
        OpenTunnel(Endpoint(proxy.port(), c.creds), "cloud.example.com", "443", std::chrono::steady_clock::now() + 3s);
    ASSERT_FALSE(fd);
    EXPECT_NE(fd.error().message.find(c.want), std::string::npos) << fd.error().message;
    EXPECT_EQ(fd.error().message.find("wrong"), std::string::npos);
    EXPECT_TRUE(fd.error().Is(c.code)) << fd.error().message;
  }
}

TEST(ProxyTunnelTest, DeadlineCancellationAndRefusedProxy) {
  {
    FakeProxy silent("", false);
    auto fd = OpenTunnel(Endpoint(silent.port()), "cloud.example.com", "443", std::chrono::steady_clock::now() + 200ms);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().message, "proxy CONNECT: i/o timeout");
    EXPECT_TRUE(fd.error().Is(ErrorCode::kTimedOut));
  }
  {
    FakeProxy silent("", false);
    ostra::StopSource stop;
    std::thread canceller([&] {
      std::this_thread::sleep_for(100ms);
      stop.request_stop();
    });
    auto fd = OpenTunnel(Endpoint(silent.port()), "cloud.example.com", "443", std::chrono::steady_clock::now() + 5s,
                         stop.get_token());
    canceller.join();
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().message, "context canceled");
    EXPECT_TRUE(fd.error().Is(ErrorCode::kCancelled));
  }
  const int closed = ClosedLoopbackPort();
  auto fd = OpenTunnel(Endpoint(closed), "cloud.example.com", "443", std::chrono::steady_clock::now() + 2s);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().message.rfind("proxyconnect tcp: dial tcp 127.0.0.1:" + std::to_string(closed) + ": ", 0), 0u)
      << fd.error().message;
}

TEST(ProxyTunnelTest, HttpClientGoesThroughTheTunnelUnlessNoProxySaysSo) {
  std::vector<std::string> heads, tunnelled;
  {
    FakeProxy proxy("HTTP/1.1 200 Connection established\r\n\r\n", true);
    Request request;
    request.method = "GET";
    request.url = "http://cloud.example.invalid:8080/api/x";
    Options options;
    options.timeout = 3s;
    options.proxy.value = "http://127.0.0.1:" + std::to_string(proxy.port());
    options.proxy.source = "env";
    auto answer = Do(request, options);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 204);
    heads = proxy.heads_;
    tunnelled = proxy.tunnelled_;
  }
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].rfind("CONNECT cloud.example.invalid:8080 HTTP/1.1\r\n", 0), 0u) << heads[0];
  ASSERT_EQ(tunnelled.size(), 1u);
  EXPECT_EQ(tunnelled[0].rfind("GET /api/x HTTP/1.1\r\n", 0), 0u) << tunnelled[0];

  // NO_PROXY: direct, so the name (which does not exist) fails to resolve,
  // and the proxy is never dialled.
  Request request;
  request.url = "http://cloud.example.invalid:8080/";
  Options options;
  options.timeout = 3s;
  options.proxy.value = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort());
  options.proxy.no_proxy = "example.invalid";
  auto direct = Do(request, options);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message.find("proxyconnect"), std::string::npos) << direct.error().message;

  options.proxy.no_proxy.clear();
  auto refused = Do(request, options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.rfind("proxyconnect tcp: ", 0), 0u) << refused.error().message;
  EXPECT_EQ(refused.error().stage, Stage::kSend);
}

}  // namespace
}  // namespace ostra::http
