// The step-by-step connection check against real servers on 127.0.0.1: the
// cloud simulator with its own CA for TLS, a plain loopback HTTP server, and a
// port nothing listens on.

#include "http/probe.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "common/text.h"
#include "support/cloudsim_process.h"
#include "support/loopback_http.h"

namespace ostra::http {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

std::string PortOf(const std::string& url) { return url.substr(url.rfind(':') + 1); }

// SSL_CERT_FILE for the scope of one test.
class CertFile {
 public:
  // The environment belongs to the whole process, so the object has to be alive while the
  // handshake that should see this file runs.
  explicit CertFile(const std::string& path) {
    if (const char* old = ::getenv("SSL_CERT_FILE")) old_ = old;
    ::setenv("SSL_CERT_FILE", path.c_str(), 1);
  }
  ~CertFile() {
    if (old_.empty()) {
      ::unsetenv("SSL_CERT_FILE");
    } else {
      ::setenv("SSL_CERT_FILE", old_.c_str(), 1);
    }
  }

 private:
  // A copy, since setenv may invalidate the pointer getenv returned. Empty means there is no
  // earlier value to put back.
  std::string old_;
};

TEST(ProbeTest, HttpDates) {
  const auto t = ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->time_since_epoch().count(), 784111777);
  EXPECT_EQ(ParseHttpDate(" Thu, 01 Jan 1970 00:00:00 GMT ")->time_since_epoch().count(), 0);
  // Past what a nanosecond time point holds (year 2262): read and printed whole.
  const auto last = ParseHttpDate("Fri, 31 Dec 9999 23:59:59 GMT");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->time_since_epoch().count(), 253402300799);
  EXPECT_EQ(Rfc3339Utc(*last), "9999-12-31T23:59:59Z");
  for (const char* bad :
       {"", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994", "Sun, 06 Nov 1994 08:49:37 UTC",
        "Sun, 06 Xyz 1994 08:49:37 GMT", "Sun, 32 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:49:37 GMT",
        "Sun, 0x Nov 1994 08:49:37 GMT", "Xyz, 06 Nov 1994 08:49:37 GMT"}) {
    EXPECT_FALSE(ParseHttpDate(bad).has_value()) << bad;
  }
}

TEST(ProbeTest, AnswerHeads) {
  struct Case {
    std::string head;
    int status;  // 0: refused
    std::string date;
  };
  // Field names match in any case and blanks around name and value are dropped, so "DATE :  x  "
  // gives "x": the date stays raw text here and is not checked. The reason phrase may be missing,
  // lines may end in a bare newline, and an absent Date leaves the field empty. A status needs
  // exactly three digits.
  const std::vector<Case> cases = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT", 404,
       "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"HTTP/1.0 200\r\nDATE :  x  ", 200, "x"},
      {"HTTP/1.1 301 Moved\nLocation: /\n", 301, ""},
      {"", 0, ""},
      {"HTTP/2 200 OK", 0, ""},
      {"HTTP/1.1 2x0 OK", 0, ""},
      {"HTTP/1.1 2000 OK", 0, ""},
      {"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n", 0, ""},
  };
  for (const auto& c : cases) {
    auto a = ParseHeadAnswer(c.head);
    if (c.status == 0) {
      ASSERT_FALSE(a.has_value()) << c.head;
      EXPECT_TRUE(StartsWith(a.error().message, "malformed HTTP response: \"")) << a.error().message;
      continue;
    }
    ASSERT_TRUE(a.has_value()) << c.head << ": " << a.error().message;
    EXPECT_EQ(a->status, c.status) << c.head;
    EXPECT_EQ(a->date, c.date) << c.head;
  }
}

TEST(ProbeTest, ResolvesNumericAndLocalNames) {
  Probe numeric("127.0.0.1", "443");
  auto a = numeric.Resolve(2s);
  ASSERT_TRUE(a.has_value()) << a.error().message;
  EXPECT_EQ(*a, std::vector<std::string>{"127.0.0.1"});

  Probe local("localhost", "443");
  auto b = local.Resolve(5s);
  ASSERT_TRUE(b.has_value()) << b.error().message;
  ASSERT_FALSE(b->empty());
  for (const auto& address : *b) {  // /etc/hosts: 127.0.0.1 and, where listed, ::1
    EXPECT_TRUE(StartsWith(address, "127.") || address == "::1") << address;
  }

  Probe spaced("bad host", "443");
  auto c = spaced.Resolve(2s);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message, R"(lookup "bad host": invalid host name)");
}

TEST(ProbeTest, ConnectionRefusedAndStepsOutOfOrder) {
  const int port = testing_support::ClosedLoopbackPort();
  Probe p("127.0.0.1", std::to_string(port));
  // Called before Resolve on purpose: the step reports the missing address, and the same probe can
  // then go through the steps in order.
  EXPECT_EQ(p.Connect(1s).error().message, "dial tcp: no address (name resolution comes first)");
  ASSERT_TRUE(p.Resolve(1s).has_value());
  auto c = p.Connect(2s);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message, "dial tcp 127.0.0.1:" + std::to_string(port) + ": connection refused");
  // The refused connection leaves nothing to shake hands over. Unlike the other steps, Handshake
  // reports failure in the outcome's own fields.
  TlsOutcome tls = p.Handshake(1s);
  EXPECT_FALSE(tls.ok);
  EXPECT_EQ(tls.error, "tls: not connected");
}

TEST(ProbeTest, PlainHeadReadsStatusAndDate) {
  testing_support::LoopbackHttpServer server([](const std::string&) {
    // The field name is in lower case and a body follows the blank line, although the request is a
    // HEAD; neither may disturb the status and date.
    return std::string(
        "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\ndate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\nnot found");
  });
  Probe p("127.0.0.1", std::to_string(server.port()));
  ASSERT_TRUE(p.Resolve(1s).has_value());
  ASSERT_TRUE(p.Connect(2s).has_value());
  auto head = p.Head("/", 5s);
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(head->status, 404);
  EXPECT_EQ(head->date, "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(server.RequestLines(), std::vector<std::string>{"HEAD / HTTP/1.1"});
}

TEST(ProbeTest, HeadThatGetsNoAnswerEndsAtItsLimit) {
  testing_support::LoopbackHttpServer silent([](const std::string&) { return std::string(); });
  Probe p("127.0.0.1", std::to_string(silent.port()));
  ASSERT_TRUE(p.Resolve(1s).has_value());
  ASSERT_TRUE(p.Connect(2s).has_value());
  // The wait is bounded by the 300 ms given here, not by the 2 s that Connect was allowed.
  auto head = p.Head("/", 300ms);
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().message, "read: i/o timeout");
}

TEST(ProbeTest, VerifiedHandshakeWithTheSimulatorsCA) {
  testing::CloudSimOptions options;
  options.tls = true;
  testing::CloudSimProcess sim(options);
  sim.DateOffset(-3600);
  CertFile trust(sim.ca_file());

  Probe p("127.0.0.1", PortOf(sim.base_url()));
  ASSERT_TRUE(p.Resolve(2s).has_value());
  ASSERT_TRUE(p.Connect(5s).has_value());
  TlsOutcome tls = p.Handshake(10s);
  ASSERT_TRUE(tls.ok) << tls.error;
  EXPECT_FALSE(tls.verify_failed);
  ASSERT_TRUE(tls.trust_store.has_value());
  EXPECT_EQ(tls.trust_store->kind, TrustStoreKind::kOverride);
  EXPECT_EQ(tls.trust_store->cert_file, sim.ca_file());
  EXPECT_NE(tls.trust_store->description.find("file " + sim.ca_file() + " (SSL_CERT_FILE)"), std::string::npos)
      << tls.trust_store->description;
  EXPECT_TRUE(StartsWith(tls.protocol, "TLSv1.")) << tls.protocol;
  ASSERT_TRUE(tls.leaf.has_value());
  EXPECT_EQ(tls.leaf->subject, "CN=localhost");
  EXPECT_EQ(tls.leaf->issuer, "CN=Ostra CloudSim Test CA");
  EXPECT_GT(tls.leaf->not_after, system_clock::now());
  EXPECT_LT(tls.leaf->not_before, system_clock::now() + 1h);

  auto head = p.Head("/", 10s);
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(head->status, 404);
  auto server_time = ParseHttpDate(head->date);
  ASSERT_TRUE(server_time.has_value()) << head->date;
  const auto behind = std::chrono::duration_cast<std::chrono::seconds>(system_clock::now() - *server_time);
  EXPECT_NEAR(static_cast<double>(behind.count()), 3600.0, 60.0) << head->date;
}

TEST(ProbeTest, UntrustedCertificateFailsWithTheReasonAndTheCertificate) {
  testing::CloudSimOptions options;
  options.tls = true;
  testing::CloudSimProcess sim(options);
  testing::CloudSimProcess other(options);  // a CA of its own, not the one that signed sim's certificate
  CertFile trust(other.ca_file());

  Probe p("127.0.0.1", PortOf(sim.base_url()));
  ASSERT_TRUE(p.Resolve(2s).has_value());
  ASSERT_TRUE(p.Connect(5s).has_value());
  TlsOutcome tls = p.Handshake(10s);
  EXPECT_FALSE(tls.ok);
  EXPECT_TRUE(tls.verify_failed);
  EXPECT_TRUE(StartsWith(tls.error, "tls: failed to verify certificate: ")) << tls.error;
  ASSERT_TRUE(tls.trust_store.has_value());
  EXPECT_EQ(tls.trust_store->cert_file, other.ca_file());
  ASSERT_TRUE(tls.leaf.has_value());
  EXPECT_EQ(tls.leaf->subject, "CN=localhost");
  EXPECT_EQ(tls.leaf->issuer, "CN=Ostra CloudSim Test CA");
}

}  // namespace
}  // namespace ostra::http
