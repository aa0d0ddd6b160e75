// HTTP/1.1 requests over Boost.Beast. Every step is asynchronous on an I/O
// context of the call's own, run on the caller's thread until the step is done
// or the deadline passes; cancellation posts an abort into that context.

#include "http/http_client.h"

// Asio uses std::atomic_thread_fence, which GCC flags under ThreadSanitizer;
// Asio's own synchronisation is mutex based, so the warning is noise here.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>

#include "common/scope_guard.h"
#include "common/stop_token.h"
#include "http/proxy.h"
#include "http/tls_setup.h"

namespace ostra::http {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

struct Url {
  bool tls = false;
  std::string scheme;
  std::string host;       // without brackets
  std::string port;       // numeric
  std::string authority;  // as written: the Host header
  std::string target;     // path plus query
};

std::string QuoteUrl(std::string_view url) {
  std::string out = "\"";
  for (char c : url) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::unexpected<Failure> Fail(Stage stage, std::string message) {
  return std::unexpected(Failure{stage, std::move(message)});
}

bool BadChar(char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }

// http:// and https:// URLs. Anything that does not parse is a build-stage
// failure; a scheme other than http or https fails when sending.
std::expected<Url, Failure> ParseUrl(std::string_view url) {
  const std::string prefix = "parse " + QuoteUrl(url) + ": ";
  if (url.empty()) return Fail(Stage::kCreate, prefix + "empty url");
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return Fail(Stage::kCreate, prefix + "missing protocol scheme");
  std::string scheme(url.substr(0, sep));
  for (char& c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return Fail(Stage::kCreate, prefix + "first path segment in URL cannot contain colon");
    }
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = url.substr(sep + 3);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  for (char c : authority) {
    if (BadChar(c))
      return Fail(Stage::kCreate, prefix + "invalid character " + QuoteUrl(std::string(1, c)) + " in host name");
  }
  for (char c : tail) {
    if (BadChar(c)) return Fail(Stage::kCreate, prefix + "invalid control character or space in URL");
  }
  if (authority.find('@') != std::string_view::npos) {
    return Fail(Stage::kCreate, prefix + "user information in the URL is not supported");
  }
  Url out;
  out.scheme = scheme;
  out.authority = std::string(authority);
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return Fail(Stage::kCreate, prefix + "missing ']' in host");
    std::string_view after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail(Stage::kCreate, prefix + "invalid port " + QuoteUrl(after) + " after host");
      port = after.substr(1);
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (!port.empty() &&
      (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
       std::stoi(std::string(port)) > 65535)) {
    return Fail(Stage::kCreate, prefix + "invalid port " + QuoteUrl(":" + std::string(port)) + " after host");
  }
  if (scheme != "http" && scheme != "https")
    return Fail(Stage::kSend, "unsupported protocol scheme " + QuoteUrl(scheme));
  if (host.empty()) return Fail(Stage::kSend, "no Host in request URL");
  out.tls = scheme == "https";
  out.host = std::string(host);
  out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
  out.target = std::string(tail);
  if (out.target.empty() || out.target.front() == '?') out.target.insert(0, "/");
  return out;
}

// The target of a redirect, relative to the URL that answered it.
std::expected<Url, Failure> ResolveLocation(const Url& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return ParseUrl(location);
  if (location.starts_with("//")) return ParseUrl(base.scheme + ":" + location);
  std::string path;
  if (location.starts_with("/")) {
    path = location;
  } else {
    std::string dir = base.target.substr(0, base.target.find('?'));
    dir = dir.substr(0, dir.rfind('/') + 1);
    path = dir + location;
  }
  return ParseUrl(base.scheme + "://" + base.authority + path);
}

// Runs the call's I/O context step by step within the overall deadline.
class Runner {
 public:
  explicit Runner(SteadyClock::time_point deadline) : deadline_(deadline) {}

  net::io_context& ioc() { return ioc_; }
  bool canceled() const { return canceled_; }
  bool timed_out() const { return timed_out_; }
  // What closes the step in flight (resolver, socket).
  void SetAbort(std::function<void()> abort) { abort_ = std::move(abort); }

  // From any thread: ends the exchange with "context canceled".
  void Cancel() {
    net::post(ioc_, [this] {
      canceled_ = true;
      if (abort_) abort_();
    });
  }

  // Runs until `done`; past the deadline the step is aborted and its handler
  // still awaited, so nothing refers to the call's objects afterwards.
  void Await(const bool& done) {
    ioc_.restart();
    while (!done) {
      if (ioc_.run_one_until(deadline_) == 0 && !done) {
        if (SteadyClock::now() >= deadline_) {
          timed_out_ = true;
          if (abort_) abort_();
          ioc_.restart();
          while (!done) ioc_.run_one();
          return;
        }
        ioc_.restart();
      }
    }
  }

  // The failure text of a step: cancellation and time-out win over the code.
  std::optional<std::string> Problem(const error_code& ec, const std::string& what) const {
    if (canceled_) return "context canceled";
    if (timed_out_) return what + ": i/o timeout";
    if (ec) return what + ": " + ec.message();
    return std::nullopt;
  }

 private:
  net::io_context ioc_{1};
  SteadyClock::time_point deadline_;
  std::function<void()> abort_;
  bool canceled_ = false;
  bool timed_out_ = false;
};

struct Answer {
  int status = 0;
  std::string body;
  std::string location;
};

template <typename Stream>
std::expected<Answer, Failure> Transfer(Runner& r, Stream& stream, tcp::socket& sock,
                                        const tcp::resolver::results_type& endpoints, const Url& url,
                                        const Request& request, const Options& options) {
  r.SetAbort([&sock] {
    error_code ignored;
    sock.close(ignored);
  });
  bool done = false;
  error_code ec;
  if (!sock.is_open()) {  // else a proxy tunnel is open already
    const std::string dial = "dial tcp " + url.authority;
    net::async_connect(sock, endpoints, [&](const error_code& e, const tcp::endpoint&) {
      ec = e;
      done = true;
    });
    r.Await(done);
    if (auto p = r.Problem(ec, dial)) return Fail(Stage::kSend, *p);
  }

  if constexpr (!std::is_same_v<Stream, tcp::socket>) {
    done = false;
    stream.async_handshake(ssl::stream_base::client, [&](const error_code& e) {
      ec = e;
      done = true;
    });
    r.Await(done);
    if (ec && !r.canceled() && !r.timed_out()) {
      std::string verify = TlsVerifyError(stream.native_handle());
      if (!verify.empty()) return Fail(Stage::kSend, verify);
    }
    if (auto p = r.Problem(ec, "tls handshake")) return Fail(Stage::kSend, *p);
  }

  bhttp::request<bhttp::string_body> req;
  req.method_string(request.method);
  req.target(url.target);
  req.version(11);
  req.set(bhttp::field::host, url.authority);
  for (const auto& [name, value] : request.headers) req.set(name, value);
  req.set(bhttp::field::connection, "close");
  if (!request.body.empty() || request.method == "POST") {
    req.body() = request.body;
    req.prepare_payload();
  }
  done = false;
  bhttp::async_write(stream, req, [&](const error_code& e, std::size_t) {
    ec = e;
    done = true;
  });
  r.Await(done);
  if (auto p = r.Problem(ec, "write")) return Fail(Stage::kSend, *p);

  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(64 * 1024);
  if (request.method == "HEAD") {
    parser.skip(true);  // the headers announce a body that never comes
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  } else {
    parser.body_limit(options.max_body_bytes);
  }
  boost::beast::flat_buffer buffer;
  done = false;
  bhttp::async_read_header(stream, buffer, parser, [&](const error_code& e, std::size_t) {
    ec = e;
    done = true;
  });
  r.Await(done);
  if (!ec && request.method != "HEAD" && parser.content_length() && *parser.content_length() > options.max_body_bytes) {
    // Refused on the announced length, before any of the body is read.
    return Fail(Stage::kRead, "response too large");
  }
  if (!ec && !parser.is_done()) {
    done = false;
    bhttp::async_read(stream, buffer, parser, [&](const error_code& e, std::size_t) {
      ec = e;
      done = true;
    });
    r.Await(done);
  }
  if (ec == ssl::error::stream_truncated && parser.is_header_done() && !r.canceled() && !r.timed_out()) {
    // A body that runs to the end of the connection, closed without a TLS
    // close_notify: complete when the message says so.
    error_code eof;
    parser.put_eof(eof);
    if (!eof && parser.is_done()) ec = {};
  }
  if (ec == bhttp::error::body_limit && !r.canceled() && !r.timed_out()) {
    return Fail(Stage::kRead, "response too large");
  }
  // The overall time-out counts as a failed send, wherever it struck.
  const Stage stage = parser.is_header_done() && !r.timed_out() && !r.canceled() ? Stage::kRead : Stage::kSend;
  if (auto p = r.Problem(ec, "read")) return Fail(stage, *p);
  auto& res = parser.get();
  return Answer{static_cast<int>(res.result_int()), std::move(res.body()), std::string(res[bhttp::field::location])};
}

// A socket over the proxy's tunnel to the hop's host, when the setting sends
// that host through a proxy; -1 for a direct hop.
std::expected<int, Failure> TunnelFor(const Url& url, const Options& options, SteadyClock::time_point deadline,
                                      const ostra::StopToken& ctx) {
  if (!options.proxy.Set()) return -1;
  auto route = RouteFor(options.proxy, url.host);
  if (!route) return Fail(Stage::kSend, route.error().message);
  if (!route->proxy) return -1;
  auto fd = OpenTunnel(*route->proxy, url.host, url.port, deadline, ctx);
  if (!fd) return Fail(Stage::kSend, fd.error().message);
  return *fd;
}

// Hands a tunnelled socket to Asio (which closes it from then on).
bool Adopt(tcp::socket& sock, int fd) {
  error_code ec;
  sock.assign(IsIPv6Socket(fd) ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) ::close(fd);
  return !ec;
}

std::expected<Answer, Failure> OneHop(Runner& r, const Url& url, const Request& request, const Options& options,
                                      SteadyClock::time_point deadline, const ostra::StopToken& ctx) {
  auto tunnel = TunnelFor(url, options, deadline, ctx);
  if (!tunnel) return std::unexpected(tunnel.error());
  bool done = false;
  error_code ec;
  tcp::resolver::results_type endpoints;
  if (*tunnel < 0) {
    tcp::resolver resolver(r.ioc());
    r.SetAbort([&resolver] { resolver.cancel(); });
    resolver.async_resolve(url.host, url.port, [&](const error_code& e, tcp::resolver::results_type results) {
      ec = e;
      endpoints = std::move(results);
      done = true;
    });
    r.Await(done);
    r.SetAbort(nullptr);
    if (auto p = r.Problem(ec, "dial tcp " + url.authority)) return Fail(Stage::kSend, *p);
  }
  const int fd = *tunnel;
  bool handed_over = fd < 0;
  ScopeGuard close_unused([&] {
    if (!handed_over) ::close(fd);
  });
  auto adopt = [&](tcp::socket& sock) {
    if (handed_over) return true;
    handed_over = true;
    return Adopt(sock, fd);
  };

  if (!url.tls) {
    tcp::socket sock(r.ioc());
    if (!adopt(sock)) return Fail(Stage::kSend, "proxy tunnel: cannot use the socket");
    auto out = Transfer(r, sock, sock, endpoints, url, request, options);
    r.SetAbort(nullptr);
    return out;
  }
  try {
    ssl::context tls(ssl::context::tls_client);
    if (auto trust = ConfigureClientTls(tls.native_handle()); !trust) {
      return Fail(Stage::kSend, "tls: cannot load the trust store: " + trust.error().message);
    }
    ssl::stream<tcp::socket> stream(r.ioc(), tls);
    if (!adopt(stream.next_layer())) return Fail(Stage::kSend, "proxy tunnel: cannot use the socket");
    if (!SetTlsPeerName(stream.native_handle(), url.host)) return Fail(Stage::kSend, "tls: invalid server name");
    auto out = Transfer(r, stream, stream.next_layer(), endpoints, url, request, options);
    r.SetAbort(nullptr);
    return out;
  } catch (const std::exception& e) {
    r.SetAbort(nullptr);
    return Fail(Stage::kSend, std::string("tls: ") + e.what());
  }
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::expected<Response, Failure> Do(const Request& request, const Options& options, ostra::StopToken ctx) {
  auto url = ParseUrl(request.url);
  if (!url) return std::unexpected(url.error());
  if (ctx.stop_requested()) return Fail(Stage::kSend, "context canceled");

  const auto deadline = SteadyClock::now() + options.timeout;
  Runner runner(deadline);
  ostra::StopCallback on_cancel(ctx, [&runner] { runner.Cancel(); });
  for (int hop = 0;; ++hop) {
    auto answer = OneHop(runner, *url, request, options, deadline, ctx);
    if (!answer) return std::unexpected(answer.error());
    if (options.max_redirects > 0 && IsRedirect(answer->status) && !answer->location.empty()) {
      if (hop >= options.max_redirects) {
        return Fail(Stage::kSend, "stopped after " + std::to_string(options.max_redirects) + " redirects");
      }
      auto next = ResolveLocation(*url, answer->location);
      if (!next) return Fail(Stage::kSend, next.error().message);
      url = std::move(next);
      continue;
    }
    return Response{answer->status, std::move(answer->body)};
  }
}

}  // namespace ostra::http
