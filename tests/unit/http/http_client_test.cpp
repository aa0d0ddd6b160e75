// The HTTP helper against a real server on 127.0.0.1: redirect rules, the
// body cap, the overall time-out and cancellation.

#include "http/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/stop_token.h"
#include "support/loopback_http.h"

namespace ostra::http {
namespace {

using namespace std::chrono_literals;

using Server = testing_support::LoopbackHttpServer;

// Runs Do() against a loopback server whose handler turns a request line into the raw bytes of the
// answer, then compares the status and body, or the stage and message of the error. Handlers pick
// the answer by a substring of the request line, so the path a test asks for selects its scenario.
// The stage tells failures apart: kCreate for a URL that does not parse, kSend for an exchange
// that ends without an answer, kRead for a body over the cap. Redirect() builds a complete 302
// with an empty body.
std::string Redirect(const std::string& location) {
  return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

TEST(HttpClientTest, RedirectRules) {
  Server server([](const std::string& line) {
    // The leading space ties each pattern to the start of the path, as in "HEAD /loop HTTP/1.1". A
    // path none of them matches, such as the /relative/b that the second rule leads to, gets the
    // 200.
    if (line.find(" /loop") != std::string::npos) return Redirect("/loop");
    if (line.find(" /relative/a") != std::string::npos) return Redirect("b?x=1");
    if (line.find(" /to-file") != std::string::npos) return Redirect("file:///etc/passwd");
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  Options follow;
  follow.timeout = 20s;
  follow.max_redirects = 10;

  // A relative Location resolves against the path that answered; HEAD stays HEAD.
  auto relative = Do(Request{"HEAD", server.Url("/relative/a"), {}, ""}, follow);
  ASSERT_TRUE(relative.has_value()) << relative.error().message;
  EXPECT_EQ(relative->status, 200);
  EXPECT_EQ(server.RequestLines(),
            (std::vector<std::string>{"HEAD /relative/a HTTP/1.1", "HEAD /relative/b?x=1 HTTP/1.1"}));

  // Ten redirects are followed, the eleventh is not.
  auto loop = Do(Request{"HEAD", server.Url("/loop"), {}, ""}, follow);
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().message, "stopped after 10 redirects");
  // The server's list grows over the whole test: 2 lines from the relative case, then 11 here, the
  // first request plus ten followed redirects.
  EXPECT_EQ(server.RequestLines().size(), 2u + 11u);

  // Only to http and https.
  auto file = Do(Request{"HEAD", server.Url("/to-file"), {}, ""}, follow);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message, R"(unsupported protocol scheme "file")");

  // Without redirects the 3xx answer itself comes back.
  auto plain = Do(Request{"POST", server.Url("/loop"), {}, "{}"}, Options{});
  // A 3xx status counts as a result, not as an error.
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  EXPECT_EQ(plain->status, 302);
}

TEST(HttpClientTest, UrlsThatDoNotParse) {
  struct Case {
    std::string url;
    Stage stage;
    std::string message;
  };
  // The first four fail in parsing, with the URL quoted in the message; 99999 is above 65535, the
  // highest TCP port. The last two parse, and fail only when the request is to be sent.
  const Case cases[] = {
      {"", Stage::kCreate, R"(parse "": empty url)"},
      {"not a url", Stage::kCreate, R"(parse "not a url": missing protocol scheme)"},
      {"http://exa mple.com/", Stage::kCreate, R"(parse "http://exa mple.com/": invalid character " " in host name)"},
      {"http://127.0.0.1:99999/", Stage::kCreate,
       R"(parse "http://127.0.0.1:99999/": invalid port ":99999" after host)"},
      {"ftp://127.0.0.1/", Stage::kSend, R"(unsupported protocol scheme "ftp")"},
      {"http:///path", Stage::kSend, "no Host in request URL"},
  };
  for (const auto& c : cases) {
    auto r = Do(Request{"GET", c.url, {}, ""}, Options{});
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().stage, c.stage) << c.url;
    EXPECT_EQ(r.error().message, c.message);
  }
}

// A server that accepts and never answers: the overall time-out, or a
// cancellation, ends the exchange as a send failure.
TEST(HttpClientTest, TimeOutAndCancellation) {
  Server server([](const std::string&) { return std::string(); });
  Options quick;
  quick.timeout = 300ms;
  auto timed = Do(Request{"GET", server.Url("/"), {}, ""}, quick);
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(timed.error().stage, Stage::kSend);
  EXPECT_EQ(timed.error().message, "read: i/o timeout");

  ostra::StopSource source;
  ostra::JThread canceller([&] {
    std::this_thread::sleep_for(200ms);
    source.request_stop();
  });
  auto canceled = Do(Request{"GET", server.Url("/"), {}, ""}, Options{}, source.get_token());
  ASSERT_FALSE(canceled.has_value());
  EXPECT_EQ(canceled.error().stage, Stage::kSend);
  EXPECT_EQ(canceled.error().message, "context canceled");
}

TEST(HttpClientTest, BodyCapAndBodyToTheEndOfTheConnection) {
  Server server([](const std::string& line) {
    // 5000 and 100 bytes lie on either side of the 1000-byte cap set below. "/sized-big" matches
    // both this test and the next one, so it gets a long body with its length declared.
    std::string body(line.find("big") != std::string::npos ? 5000 : 100, 'b');
    if (line.find(" /sized") != std::string::npos) {
      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // No Content-Length: the body runs until the server closes.
    return "HTTP/1.1 500 Oops\r\nConnection: close\r\n\r\n" + body;
  });
  Options capped;
  capped.max_body_bytes = 1000;
  auto small = Do(Request{"GET", server.Url("/small"), {}, ""}, capped);
  ASSERT_TRUE(small.has_value()) << small.error().message;
  EXPECT_EQ(small->status, 500);
  EXPECT_EQ(small->body, std::string(100, 'b'));
  // With no declared length, the excess can only show while the body is being read.
  auto big = Do(Request{"GET", server.Url("/big"), {}, ""}, capped);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().stage, Stage::kRead);
  EXPECT_EQ(big.error().message, "response too large");
  for (const char* path : {"/sized-big", "/sized-big-again"}) {
    auto sized = Do(Request{"POST", server.Url(path), {}, "{}"}, capped);
    ASSERT_FALSE(sized.has_value()) << path;
    EXPECT_EQ(sized.error().stage, Stage::kRead);
    EXPECT_EQ(sized.error().message, "response too large");
  }
  auto fits = Do(Request{"POST", server.Url("/sized"), {}, "{}"}, capped);
  ASSERT_TRUE(fits.has_value()) << fits.error().message;
  EXPECT_EQ(fits->body, std::string(100, 'b'));
}

}  // namespace
}  // namespace ostra::http
