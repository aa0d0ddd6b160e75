// The WebSocket session on Boost.Beast. Every socket operation of a connection
// runs asynchronously on that connection's strand, driven by the one io_context
// thread that the client owns; the blocking API of this file posts work to the
// strand and waits for its completion. At most one async_read is pending per
// connection at any time.

#include "client/websocket_client.h"

// Asio uses std::atomic_thread_fence, which GCC flags under ThreadSanitizer;
// Asio's own synchronisation is mutex based, so the warning is noise here.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/bounded_queue.h"
#include "common/task_runner.h"
#include "common/text.h"
#include "logger/logger.h"

namespace ostra::client {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using Strand = net::strand<net::io_context::executor_type>;
using namespace std::chrono_literals;

// Doubles the delay for each attempt after the first, up to `cap`. With a base of 5 s and a cap of
// 60 s, attempts 1 to 5 wait 5, 10, 20, 40 and 60 s, the last being 80 s cut down. The loop ends
// once the cap is reached, so a high attempt number does not keep doubling.
std::chrono::milliseconds ReconnectDelay(std::chrono::milliseconds base, int attempt, std::chrono::milliseconds cap) {
  if (attempt <= 1) return base;
  auto d = base;
  for (int i = 1; i < attempt && d < cap; ++i) d *= 2;
  return std::min(d, cap);
}

namespace {

// A one-shot result slot that one thread fills and another waits for.
template <typename T>
class Waiter {
 public:
  // The first value wins and later calls do nothing, so competing completion paths may each call
  // Set.
  void Set(T value) {
    {
      std::lock_guard lock(mu_);
      if (value_) return;
      value_.emplace(std::move(value));
    }
    cv_.notify_all();
  }
  // nullopt only when `stop` fired first.
  std::optional<T> Wait(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return value_.has_value(); });
    if (!value_) return std::nullopt;
    // The value is moved out but the slot stays filled, so a Waiter serves one successful Wait. A
    // value that is already there wins over a stop request.
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> value_;
};

// ---------------------------------------------------------------------------
// URL

struct WsURL {
  bool tls = false;
  std::string host;         // for DNS / SNI / certificate check (no brackets)
  std::string port;         // numeric
  std::string host_header;  // authority as written in the URL
  std::string target;       // path plus query
};

bool IEqualsPrefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// Splits the URL without any network access. After the scheme, `host:8443?a=1#x` gives host
// `host`, port `8443`, host header `host:8443` and target `/?a=1`.
Result<WsURL> ParseWsURL(std::string_view url) {
  WsURL out;
  std::string_view rest;
  if (IEqualsPrefix(url, "wss://")) {
    out.tls = true;
    rest = url.substr(6);
  } else if (IEqualsPrefix(url, "ws://")) {
    rest = url.substr(5);
  } else {
    return Fail("malformed ws or wss URL");
  }
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // User information is not supported; refusing '@' keeps it from ending up in the host name or
  // the Host header.
  if (authority.find('@') != std::string_view::npos) return Fail("malformed ws or wss URL");
  // A fragment is not part of an HTTP request target, so it is cut off.
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  std::string target(tail);
  if (target.empty() || target[0] == '?') target.insert(0, "/");
  out.target = target;
  out.host_header = std::string(authority);

  std::string_view host = authority;
  std::string_view port;
  // Brackets enclose an IPv6 literal, whose own colons would otherwise be taken for the port
  // separator. They are removed for the resolver and the certificate check but stay in
  // host_header.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Fail("malformed ws or wss URL");
    std::string_view after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail("malformed ws or wss URL");
      port = after.substr(1);
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return Fail("missing address");
  if (!port.empty()) {
    // The order of these tests matters: at most five characters, all digits, is what lets
    // std::stoi run without throwing. "70000" passes both and is then refused by the 65535 limit.
    // An empty port, as in `host:`, skips the block and gets the scheme's default.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(port)) > 65535) {
      return Failf("invalid port {}", Quote(port));
    }
  }
  out.host = std::string(host);
  out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
  return out;
}

// Separates address literals from names, because OnConnect sends a TLS server name for names only.
bool IsIPAddress(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// ---------------------------------------------------------------------------
// Errors in the words the rest of the agent uses.

std::string CloseCodeName(uint16_t code) {
  // An empty result makes CloseText leave out the parentheses, as for an application code such as
  // 4000.
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake error";
    default: return "";
  }
}

// Code 1001 with the reason "bye" gives "websocket: close 1001 (going away): bye". The reason is
// text chosen by the peer, so it goes through SanitizeUtf8 before it reaches errors and logs.
std::string CloseText(const websocket::close_reason& reason) {
  std::string s = fmt::format("websocket: close {}", static_cast<unsigned>(reason.code));
  std::string name = CloseCodeName(reason.code);
  if (!name.empty()) s += " (" + name + ")";
  if (!reason.reason.empty()) s += ": " + SanitizeUtf8(std::string_view(reason.reason.data(), reason.reason.size()));
  return s;
}

// The forms in which a peer that went away without a close frame shows up. stream_truncated is a
// TLS stream that ended without its closing notification.
bool IsEof(const boost::system::error_code& ec) {
  return ec == net::error::eof || ec == ssl::error::stream_truncated || ec == net::error::connection_reset ||
         ec == net::error::broken_pipe;
}

struct DialOutcome {
  bool ok = false;
  unsigned status = 0;  // HTTP status when the server answered other than 101
  std::string cause;
};

struct DialParams {
  WsURL url;
  std::vector<std::pair<std::string, std::string>> headers;
  // One budget for the whole dial: resolving, connecting, TLS and the upgrade share it through
  // `deadline_`.
  std::chrono::milliseconds handshake_timeout;
  std::size_t max_message_bytes;
};

// ---------------------------------------------------------------------------
// One network connection.

class Conn {
 public:
  // Read, Write and CloseNetwork block until a handler on the I/O thread answers them, so they
  // must not be called from that thread: it would wait for itself.
  virtual ~Conn() = default;
  virtual void StartDial(DialParams params, std::shared_ptr<Waiter<DialOutcome>> done) = 0;
  // Aborts a dial in progress (cancellation).
  virtual void AbortDial() = 0;
  // Next data message (text or binary). nullopt when `stop` fired first.
  virtual std::optional<Result<std::string>> Read(std::stop_token stop) = 0;
  // A time-out of zero or less means no limit. A write that times out closes the connection, so
  // the connection is of no use afterwards.
  virtual Status Write(std::string text, std::chrono::milliseconds timeout) = 0;
  // Closes the network connection without a close handshake.
  virtual Status CloseNetwork() = 0;
};

// One body for both wss and ws. The public methods only post to the strand, which is why the state
// below needs no mutex, and the handlers hold a shared_ptr to the object so that it outlives the
// operations still pending.
template <bool kTls>
class ConnT final : public Conn, public std::enable_shared_from_this<ConnT<kTls>> {
  using Stream = std::conditional_t<kTls, websocket::stream<beast::ssl_stream<beast::tcp_stream>>,
                                    websocket::stream<beast::tcp_stream>>;

 public:
  ConnT(net::io_context& ioc, std::shared_ptr<ssl::context> tls)
      : strand_(net::make_strand(ioc)), tls_(std::move(tls)), ws_(MakeStream()), resolver_(strand_),
        dial_timer_(strand_), write_timer_(strand_) {}

  // Starts a chain of stages: resolve, connect, TLS handshake, websocket handshake. Each
  // completion handler starts the next one, and success or failure is reported through FinishDial,
  // which fills `done`.
  void StartDial(DialParams params, std::shared_ptr<Waiter<DialOutcome>> done) override {
    net::post(strand_, [self = this->shared_from_this(), params = std::move(params), done]() mutable {
      self->params_ = std::move(params);
      self->dial_done_ = std::move(done);
      // The end time is fixed once here; the later stages get whatever Remaining() has left of it.
      self->deadline_ = std::chrono::steady_clock::now() + self->params_.handshake_timeout;
      // Backstop for the resolver, which has no time limit of its own; the
      // socket stages use the stream's expiry and the handshake time-out.
      self->dial_timer_.expires_at(self->deadline_);
      self->dial_timer_.async_wait([self](boost::system::error_code ec) {
        // Cancelling a timer does not recall a handler that is already queued. Without the
        // dialing_finished_ test such a late handler would close a connection that has just been
        // established.
        if (ec || self->dialing_finished_) return;
        // Set before the socket is closed, so that the operation this aborts is reported as a
        // time-out.
        self->timed_out_ = true;
        self->resolver_.cancel();
        beast::get_lowest_layer(self->ws_).close();
      });
      if (self->aborted_) return self->FinishDial({});
      self->resolver_.async_resolve(
          self->params_.url.host, self->params_.url.port,
          [self](boost::system::error_code ec, tcp::resolver::results_type results) { self->OnResolve(ec, results); });
    });
  }

  void AbortDial() override {
    net::post(strand_, [self = this->shared_from_this()] {
      // The flag is set even if nothing is there to cancel, because each later stage tests it and
      // ends the dial. Once the dial has finished, a late cancellation leaves the connection
      // alone.
      self->aborted_ = true;
      if (self->dialing_finished_) return;
      self->resolver_.cancel();
      beast::get_lowest_layer(self->ws_).close();
    });
  }

  // Stopping a Read gives up only the wait. Its async_read stays pending, and the next Read puts
  // its own waiter in place to receive that result.
  std::optional<Result<std::string>> Read(std::stop_token stop) override {
    auto waiter = std::make_shared<Waiter<Result<std::string>>>();
    net::post(strand_, [self = this->shared_from_this(), waiter] {
      if (self->closed_) {
        waiter->Set(Fail("use of closed network connection"));
        return;
      }
      self->read_waiter_ = waiter;
      if (self->reading_) return;  // the pending read will deliver to this waiter
      self->reading_ = true;
      self->ws_.async_read(self->read_buf_, [self](boost::system::error_code ec, std::size_t) {
        self->reading_ = false;
        // The waiter is looked up when the read completes, not when it starts, since a later Read
        // may have replaced it in between.
        auto w = std::move(self->read_waiter_);
        self->read_waiter_.reset();
        Result<std::string> out = ec ? Result<std::string>(Fail(self->ReadErrorText(ec)))
                                     : Result<std::string>(beast::buffers_to_string(self->read_buf_.data()));
        // async_read appends to the buffer, so without this the next message would begin with the
        // previous one.
        self->read_buf_.consume(self->read_buf_.size());
        if (w) w->Set(std::move(out));
      });
    });
    return waiter->Wait(stop);
  }

  Status Write(std::string text, std::chrono::milliseconds timeout) override {
    auto waiter = std::make_shared<Waiter<Status>>();
    // async_write does not copy the text. The completion handler shares ownership of the buffer,
    // which keeps it valid until the write has ended.
    auto buf = std::make_shared<std::string>(std::move(text));
    net::post(strand_, [self = this->shared_from_this(), waiter, buf, timeout] {
      if (self->closed_) {
        waiter->Set(Fail("use of closed network connection"));
        return;
      }
      // Ties the timer to one write. If the timer handler of write 1 runs late, it finds
      // write_gen_ at 2 and returns, so it does not close the connection under write 2.
      const uint64_t gen = ++self->write_gen_;
      self->write_timed_out_ = false;
      if (timeout > 0ms) {
        self->write_timer_.expires_after(timeout);
        self->write_timer_.async_wait([self, gen](boost::system::error_code ec) {
          if (ec || self->write_gen_ != gen || !self->writing_) return;
          self->write_timed_out_ = true;
          // Closing the socket is what makes the pending async_write complete; its handler then
          // finds write_timed_out_ set and reports the time-out.
          beast::get_lowest_layer(self->ws_).close();
        });
      }
      self->writing_ = true;
      self->ws_.text(true);
      self->ws_.async_write(net::buffer(*buf), [self, waiter, buf](boost::system::error_code ec, std::size_t) {
        self->writing_ = false;
        self->write_timer_.cancel();
        if (!ec) return waiter->Set(Ok());
        // Tested before the closed case, because closing the socket on a time-out can also
        // complete the write with operation_aborted.
        if (self->write_timed_out_) return waiter->Set(Fail("write: i/o timeout"));
        if (self->closed_ || ec == net::error::operation_aborted) {
          return waiter->Set(Fail("use of closed network connection"));
        }
        waiter->Set(Fail(IsEof(ec) ? std::string("write: broken pipe") : ec.message()));
      });
    });
    auto r = waiter->Wait();
    return r ? *r : Fail("write abandoned");
  }

  // The first call closes; a further one returns an error. Pending reads and writes then complete
  // with an error, which wakes the threads waiting for them.
  Status CloseNetwork() override {
    auto waiter = std::make_shared<Waiter<Status>>();
    net::post(strand_, [self = this->shared_from_this(), waiter] {
      if (self->closed_) return waiter->Set(Fail("use of closed network connection"));
      // Set before the socket is closed, so that the handlers of the aborted operations report a
      // local close.
      self->closed_ = true;
      boost::system::error_code ec;
      auto& sock = beast::get_lowest_layer(self->ws_).socket();
      // The error is dropped on purpose: shutdown fails when the peer is already gone, and the
      // socket is closed next in either case.
      if (sock.is_open()) sock.shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->ws_).close();
      self->write_timer_.cancel();
      waiter->Set(Ok());
    });
    auto r = waiter->Wait();
    return r ? *r : Ok();
  }

 private:
  // The TLS stream needs the context as well as the strand, so the two kinds are built
  // differently. `tls_` must not be null when kTls is true.
  Stream MakeStream() {
    if constexpr (kTls) {
      return Stream(strand_, *tls_);
    } else {
      return Stream(strand_);
    }
  }

  // The result is never zero or negative. With a budget of 30 s of which 12 s are used it is 18 s;
  // with the budget spent it is 1 ms, so the next stage starts and fails through its ordinary
  // time-out path.
  std::chrono::steady_clock::duration Remaining() const {
    auto left = deadline_ - std::chrono::steady_clock::now();
    return left > std::chrono::steady_clock::duration::zero() ? left : std::chrono::steady_clock::duration(1ms);
  }

  std::string ReadErrorText(const boost::system::error_code& ec) {
    // A close frame from the peer, whatever happened during the teardown after it.
    if (ec == websocket::error::closed || ws_.reason().code != websocket::close_code::none) {
      return CloseText(ws_.reason());
    }
    if (closed_ || ec == net::error::operation_aborted) return "use of closed network connection";
    if (ec == websocket::error::message_too_big) return "websocket: read limit exceeded";
    if (ec == websocket::error::bad_frame_payload) return "websocket: invalid UTF-8 in text frame";
    if (IsEof(ec)) return "websocket: close 1006 (abnormal closure): unexpected EOF";
    return ec.message();
  }

  // The cause text of a failed stage.
  std::string StageError(const boost::system::error_code& ec, std::string_view stage) {
    // Cancellation and time-out both work by closing the socket, so `ec` would only tell of the
    // aborted operation. The flags hold the real cause and go first; `ec` may even be free of
    // error if the stage succeeded just before a flag was set.
    if (aborted_) return "context canceled";
    if (timed_out_ || ec == beast::error::timeout) return fmt::format("{}: i/o timeout", stage);
    return fmt::format("{}: {}", stage, ec.message());
  }

  // The single end of a dial. The first call decides the outcome and later ones are ignored. A
  // failure also sets closed_, so a later Read or Write on this object is refused at once.
  void FinishDial(DialOutcome outcome) {
    if (dialing_finished_) return;
    dialing_finished_ = true;
    dial_timer_.cancel();
    if (!outcome.ok) {
      // StartDial passes an empty outcome when the dial was cancelled before it began; this gives
      // it its text.
      if (aborted_ && outcome.cause.empty()) outcome.cause = "context canceled";
      beast::get_lowest_layer(ws_).close();
      closed_ = true;
    }
    if (dial_done_) dial_done_->Set(std::move(outcome));
  }

  void FailStage(const boost::system::error_code& ec, std::string_view stage) {
    FinishDial(DialOutcome{false, 0, StageError(ec, stage)});
  }

  void OnResolve(boost::system::error_code ec, const tcp::resolver::results_type& results) {
    if (ec || aborted_ || timed_out_) return FailStage(ec, "dial tcp " + params_.url.host_header);
    auto& lowest = beast::get_lowest_layer(ws_);
    // Covers the whole async_connect, which tries the resolved endpoints in turn, so several dead
    // addresses together cannot exceed the budget.
    lowest.expires_after(Remaining());
    lowest.async_connect(results, [self = this->shared_from_this()](boost::system::error_code e,
                                                                     const tcp::endpoint&) { self->OnConnect(e); });
  }

  void OnConnect(boost::system::error_code ec) {
    if (ec || aborted_ || timed_out_) return FailStage(ec, "dial tcp " + params_.url.host_header);
    if constexpr (kTls) {
      SSL* ssl_handle = ws_.next_layer().native_handle();
      const std::string& host = params_.url.host;
      // The server may choose its certificate by this name, so it has to be set before the
      // handshake. The extension carries host names only, hence the exception for address
      // literals.
      if (!IsIPAddress(host) && SSL_set_tlsext_host_name(ssl_handle, host.c_str()) != 1) {
        return FinishDial(DialOutcome{false, 0, "tls: cannot set server name"});
      }
      ws_.next_layer().set_verify_mode(ssl::verify_peer);
      // The chain check alone would accept a valid certificate issued for another host. This
      // callback also requires it to match the host in the URL.
      ws_.next_layer().set_verify_callback(ssl::host_name_verification(host));
      beast::get_lowest_layer(ws_).expires_after(Remaining());
      ws_.next_layer().async_handshake(ssl::stream_base::client,
                                       [self = this->shared_from_this()](boost::system::error_code e) {
                                         self->OnTlsHandshake(e);
                                       });
    } else {
      // A plain connection has no TLS stage and enters the next step as if it had succeeded.
      OnTlsHandshake({});
    }
  }

  void OnTlsHandshake(boost::system::error_code ec) {
    if (ec || aborted_ || timed_out_) {
      if constexpr (kTls) {
        long verify = SSL_get_verify_result(ws_.next_layer().native_handle());
        // The handshake error itself is generic, so the verification result is used for a text
        // that names the reason. It is consulted only when neither cancellation nor a time-out
        // explains the failure.
        if (ec && !aborted_ && !timed_out_ && ec != beast::error::timeout && verify != X509_V_OK) {
          return FinishDial(DialOutcome{false, 0,
                                        fmt::format("tls: failed to verify certificate: {}",
                                                    X509_verify_cert_error_string(verify))});
        }
      }
      return FailStage(ec, "tls handshake");
    }
    // The stream's own expiry must be off while the websocket time-out runs.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = Remaining();
    // Beast neither drops a quiet connection nor sends control pings of its own. Start sends the
    // PING messages instead, and a write that fails there leads to a reconnection.
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    ws_.set_option(opt);
    // The decorator edits the upgrade request, so it has to be installed before async_handshake.
    // It owns a copy of the headers, and `set` replaces a field that already has the same name.
    ws_.set_option(websocket::stream_base::decorator([headers = params_.headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    // A larger incoming message fails the read, which ReadErrorText words as "websocket: read
    // limit exceeded".
    ws_.read_message_max(params_.max_message_bytes);
    // Each outgoing message is sent as one frame and is not split up.
    ws_.auto_fragment(false);
    ws_.async_handshake(response_, params_.url.host_header, params_.url.target,
                        [self = this->shared_from_this()](boost::system::error_code e) { self->OnHandshake(e); });
  }

  void OnHandshake(boost::system::error_code ec) {
    if (!ec && !aborted_ && !timed_out_) return FinishDial(DialOutcome{true, 0, {}});
    unsigned status = response_.result_int();
    // A server that answers 401, for example, hands that status on, and Connect reports "websocket
    // dial failed with status 401: websocket: bad handshake".
    if (!aborted_ && !timed_out_ && status != 0 && status != 101) {
      return FinishDial(DialOutcome{false, status, "websocket: bad handshake"});
    }
    // The server agreed to switch protocols but its answer did not pass the handshake checks. The
    // status is left at 0 so that Connect does not print 101 as the cause.
    if (!aborted_ && !timed_out_ && ec != beast::error::timeout && status == 101) {
      return FinishDial(DialOutcome{false, 0, "websocket: bad handshake"});
    }
    FailStage(ec, "websocket handshake");
  }

  // The order of these members matters: MakeStream builds ws_ from strand_ and tls_, so both have
  // to be declared before it.
  Strand strand_;
  std::shared_ptr<ssl::context> tls_;
  Stream ws_;
  tcp::resolver resolver_;
  net::steady_timer dial_timer_;
  net::steady_timer write_timer_;
  beast::flat_buffer read_buf_;
  websocket::response_type response_;

  // Strand-only state.
  DialParams params_{};
  std::shared_ptr<Waiter<DialOutcome>> dial_done_;
  std::chrono::steady_clock::time_point deadline_{};
  bool aborted_ = false;
  bool timed_out_ = false;
  bool dialing_finished_ = false;
  bool closed_ = false;
  bool reading_ = false;
  // Belongs to the latest Read; the waiter of an earlier, stopped Read is replaced here.
  std::shared_ptr<Waiter<Result<std::string>>> read_waiter_;
  bool writing_ = false;
  bool write_timed_out_ = false;
  uint64_t write_gen_ = 0;
};

// Header values end up on the wire verbatim; a CR, LF or NUL would split the request.
bool ValidHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// ---------------------------------------------------------------------------
// The client.

struct Queues {
  BoundedQueue<std::string> messages{10};
  // One place is enough, since a reader ends after its first error and the session loop drains the
  // queue before it starts the next reader.
  BoundedQueue<Error> errors{1};
};

class WebSocketClientImpl final : public WebSocketClient,
                                  public std::enable_shared_from_this<WebSocketClientImpl> {
 public:
  // A null config is replaced by a default one, so the other methods can use config_ without a
  // test.
  WebSocketClientImpl(config::ConfigPtr config, WebSocketOptions options)
      : work_(net::make_work_guard(ioc_)), config_(std::move(config)), opts_(std::move(options)) {
    if (!config_) config_ = std::make_shared<config::Config>();
    // These four values are copied once, so reconnections keep using them. The instance ID, the
    // fallback endpoint and the retry delay are read from config_ each time they are needed.
    deviceID_ = config_->Agent.DeviceID;
    deviceSecret_ = config_->CloudService.DeviceSecret;
    tenantUuid_ = config_->CloudService.TenantUuid;
    baseURL_ = config_->CloudService.BaseURL;
    // Started last, when the members it uses are set up. The work guard keeps its run() from
    // returning while no connection exists.
    io_thread_ = std::thread([this] { RunIo(); });
  }

  ~WebSocketClientImpl() override {
    // Has to come before the I/O context is stopped: CloseNetwork waits for a handler that only
    // the running I/O thread can execute.
    stopReaderAndDropConnection();
    work_.reset();
    ioc_.stop();
    if (io_thread_.joinable()) {
      if (io_thread_.get_id() == std::this_thread::get_id()) {
        io_thread_.detach();
      } else {
        io_thread_.join();
      }
    }
  }

  // A configured base URL wins over the endpoint. Only the scheme is swapped, https for wss and
  // http for ws; a base that starts otherwise is left as it is, and ParseWsURL refuses it later
  // unless it is a ws or wss URL.
  std::string BuildWebSocketURL() const override {
    std::string base = baseURL_.empty() ? config_->CloudService.Endpoint : baseURL_;
    if (base.starts_with("https")) {
      base = "wss" + base.substr(5);
    } else if (base.starts_with("http")) {
      base = "ws" + base.substr(4);
    }
    return base + "/api/device-agent/stream";
  }

  // Dials and stores the connection in conn_ only on success; a failure leaves conn_ as it was. No
  // reader is started here: that is up to Start, both at first and after a reconnection.
  Status Connect(std::stop_token ctx) override {
    const std::string url = BuildWebSocketURL();
    std::vector<std::pair<std::string, std::string>> headers;
    headers.emplace_back("Authorization", "Bearer " + deviceSecret_);
    headers.emplace_back("X-Device-ID", deviceID_);
    const std::string instance = config_->Agent.InstanceID;
    if (!instance.empty()) headers.emplace_back("X-Instance-ID", instance);
    if (!tenantUuid_.empty()) headers.emplace_back("X-Tenant-ID", tenantUuid_);

    logger::Info("Connecting to WebSocket: {}", url);

    for (const auto& [name, value] : headers) {
      if (!ValidHeaderValue(value)) {
        // The message names the header but leaves out its value, which for Authorization is the
        // device secret.
        return Failf("websocket dial failed: net/http: invalid header field value for {}", Quote(name));
      }
    }
    auto parsed = ParseWsURL(url);
    if (!parsed) return FailWrap("websocket dial failed", parsed.error());

    std::shared_ptr<Conn> conn;
    // Creating and configuring the TLS context can throw; callers expect a Status, so the
    // exception is turned into one.
    try {
      if (parsed->tls) {
        auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
        // The system trust store; OpenSSL also honours SSL_CERT_FILE / SSL_CERT_DIR here.
        tls->set_default_verify_paths();
        tls->set_verify_mode(ssl::verify_peer);
        SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
        conn = std::make_shared<ConnT<true>>(ioc_, std::move(tls));
      } else {
        conn = std::make_shared<ConnT<false>>(ioc_, nullptr);
      }
    } catch (const std::exception& e) {
      return Failf("websocket dial failed: {}", e.what());
    }

    auto done = std::make_shared<Waiter<DialOutcome>>();
    conn->StartDial(DialParams{*parsed, std::move(headers), opts_.handshake_timeout, opts_.max_message_bytes}, done);
    DialOutcome outcome;
    {
      // StartDial has already been posted, so the abort runs after it on the strand. If `ctx` is
      // already stopped, the callback runs right here in the constructor.
      std::stop_callback on_cancel(ctx, [conn] { conn->AbortDial(); });
      // Without a stop token Wait returns only with a value, so the dereference is valid.
      // Cancellation also arrives as a value, the failed outcome set by FinishDial.
      outcome = std::move(*done->Wait());
    }
    if (!outcome.ok) {
      if (outcome.status != 0) return Failf("websocket dial failed with status {}: {}", outcome.status, outcome.cause);
      return Failf("websocket dial failed: {}", outcome.cause);
    }
    {
      std::lock_guard lock(connMu_);
      conn_ = std::move(conn);
    }
    logger::Info("WebSocket connection established");
    return Ok();
  }

  // Runs the session on the calling thread until `ctx` is cancelled, and so does not return Ok.
  // Connect must have succeeded before. Network failures are not returned but answered with a
  // reconnection.
  Status Start(std::stop_token ctx, CommandHandler handler) override {
    {
      std::lock_guard lock(connMu_);
      if (!conn_) return Fail("websocket not connected");
    }
    auto queues = std::make_shared<Queues>();
    startMessageReader(queues);
    // The minimum of 1 ms matters: with an interval of zero the catch-up loop below would never
    // get past the current time.
    const auto interval = std::max<std::chrono::milliseconds>(opts_.ping_interval, 1ms);
    auto next_tick = std::chrono::steady_clock::now() + interval;

    // Reconnection steps; an error means ctx was cancelled during back-off.
    auto reconnect_steps = [&]() -> Status {
      if (auto st = reconnect(ctx); !st) return st;
      // reconnect has joined the old reader, so no further error can come from it. One left in the
      // queue would tear down the new connection at once. Queued messages are kept and still
      // handled.
      drainErrChan(*queues);
      startMessageReader(queues);
      logger::Info("Message reader restarted after reconnection");
      return Ok();
    };

    while (true) {
      {
        std::unique_lock lock(evMu_);
        evCv_.wait_until(lock, ctx, next_tick,
                         [&] { return queues->errors.size() > 0 || queues->messages.size() > 0; });
      }
      if (ctx.stop_requested()) {
        logger::Info("Stopping WebSocket client");
        return Fail(std::string(kContextCanceled));
      }
      // An error is dealt with before a due PING, and a PING before a message, so that a
      // connection known to be broken is replaced before anything is written to it.
      if (auto err = queues->errors.TryPop()) {
        logger::Error("WebSocket error: {}", *err);
        if (auto st = reconnect_steps(); !st) return st;
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      // With an interval of 30 s and a tick due at 30, a loop that gets here at 100 moves the tick
      // to 120 and sends one PING, not three.
      if (now >= next_tick) {
        // Ticks are not queued: missed ones collapse into this one.
        while (next_tick <= now) next_tick += interval;
        if (auto st = writeMessage(std::string(kPingFrame)); !st) {
          logger::Error("Failed to send PING: {}, reconnecting...", st.error());
          if (auto rs = reconnect_steps(); !rs) return rs;
        } else {
          logger::Debug("PING sent");
        }
        continue;
      }
      // Takes one frame per pass. If more are queued, the wait above returns at once, so
      // cancellation, errors and PINGs get their turn in between.
      if (auto frame = queues->messages.TryPop()) {
        spawnFrameTask(std::move(*frame), handler);
      }
    }
  }

  // May be called from several threads, as writeMessage lets one write through at a time. A
  // failure is only returned: there is no retry here.
  Status SendMessage(std::string_view type, const OrderedJson& data) override {
    auto message = BuildAgentMessage(type, data, UnixSeconds());
    if (!message) return std::unexpected(message.error());
    if (auto st = writeMessage(std::move(*message)); !st) return FailWrap("failed to send message", st.error());
    logger::Info("Message sent: type={}", type);
    return Ok();
  }

  // Makes a single attempt; sendResponseWithRetry repeats it for command responses.
  Status SendResponse(const CommandResponse& response) override {
    std::string frame = BuildResponseFrame(response);
    if (auto st = writeMessage(std::move(frame)); !st) return FailWrap("failed to send response", st.error());
    logger::Info("Response sent for command {}", response.CorrelationID);
    return Ok();
  }

  // Stops the reader and closes the connection but does not end Start, which runs until its `ctx`
  // is cancelled. Must not be called on the reader thread, because it joins that thread.
  Status Close() override {
    std::optional<std::jthread> reader;
    {
      std::lock_guard lock(stopMu_);
      reader = std::move(stopReader_);
      // A moved-from optional still counts as filled, here with an empty thread, so it has to be
      // reset for later tests of stopReader_ to be right.
      stopReader_.reset();
    }
    if (reader) reader->request_stop();  // fired once: this thread owns it now
    reader.reset();
    std::shared_ptr<Conn> conn;
    {
      std::lock_guard lock(connMu_);
      conn = conn_;  // left in place: later writes fail with the connection's error
    }
    if (!conn) return Ok();
    return conn->CloseNetwork();
  }

 private:
  void RunIo() {
    // OpenSSL keeps per-thread state (its error queue) for every thread that
    // used it; this thread ends with the client, so release it here.
    struct ThreadStateRelease {
      ~ThreadStateRelease() { OPENSSL_thread_stop(); }
    } release;
    // An exception thrown by a handler leaves run() while other operations are still pending, so
    // run() is entered again. It returns normally once the destructor has stopped the context.
    for (;;) {
      try {
        ioc_.run();
        return;
      } catch (const std::exception& e) {
        logger::Error("WebSocket I/O error: {}", e.what());
      }
    }
  }

  // The queues are not guarded by evMu_. Taking the lock for a moment makes sure the loop is
  // either before its test of the queues or already waiting; otherwise the notification could fall
  // between the two and be lost until the next tick.
  void notifyLoop() {
    { std::lock_guard lock(evMu_); }
    evCv_.notify_all();
  }

  void startMessageReader(const std::shared_ptr<Queues>& queues) {
    std::optional<std::jthread> old;
    {
      std::lock_guard lock(stopMu_);
      if (stopReader_) {
        stopReader_->request_stop();
        old = std::move(stopReader_);
        stopReader_.reset();
      }
      // The thread uses a plain `this`. That holds because the destructor joins the reader before
      // any member is destroyed.
      stopReader_.emplace([this, queues](std::stop_token stop) { readerLoop(stop, queues); });
    }
    old.reset();  // the stopped reader ends at once; join it outside the lock
  }

  // Moves messages from the connection to the queue until it is stopped or a read fails. It does
  // not reconnect: it queues the error and ends, and the session loop does the rest.
  void readerLoop(std::stop_token stop, std::shared_ptr<Queues> queues) {
    while (true) {
      std::shared_ptr<Conn> conn;
      {
        std::lock_guard lock(connMu_);
        // The copy keeps the connection alive during the blocking Read, even if conn_ is replaced
        // meanwhile.
        conn = conn_;
      }
      if (!conn) {
        if (stop.stop_requested()) return;
        if (queues->errors.Push(Error("websocket connection is nil"), stop)) notifyLoop();
        return;
      }
      auto got = conn->Read(stop);
      // The stop request is tested again after the read, so that a failure caused by a deliberate
      // teardown is not queued as an error and does not set off a reconnection.
      if (!got || stop.stop_requested()) return;
      if (!*got) {
        if (queues->errors.Push(wrap("read message error", got->error()), stop)) notifyLoop();
        return;
      }
      if (!queues->messages.Push(std::move(**got), stop)) return;  // stopped: frame dropped
      notifyLoop();
    }
  }

  void drainErrChan(Queues& queues) {
    while (queues.errors.TryPop()) {
    }
  }

  // The task holds a shared_ptr to the client, which keeps it alive until the frame is handled.
  // Frames run side by side, so a response may go out before that of an earlier command.
  void spawnFrameTask(std::string frame, const CommandHandler& handler) {
    // Every frame runs at once on a task of its own; the runner reuses the
    // threads of finished tasks instead of creating one per frame.
    bool started = TaskRunner::Shared().Spawn([self = shared_from_this(), frame = std::move(frame), handler] {
      if (auto st = self->handleMessage(frame, handler); !st) {
        logger::Error("Failed to handle message: {}", st.error());
      }
    });
    if (!started) logger::Error("Failed to handle message: {}", "cannot start a task for the frame");
  }

  Status handleMessage(const std::string& bytes, const CommandHandler& handler) {
    auto decoded = DecodeFrame(bytes);
    if (!decoded) return std::unexpected(decoded.error());
    // Only a Command leads to an action; any other frame that decodes is accepted without a reply.
    if (auto* cmd = std::get_if<Command>(&*decoded)) return handleCommand(*cmd, handler);
    return Ok();
  }

  // A missing handler, an error it returns and an exception it throws all become handler_error, so
  // the server gets a response in each case.
  Status handleCommand(const Command& command, const CommandHandler& handler) {
    logger::Info("Received command: ID={}, Action={}", command.ID, command.Action);
    CommandResponse response;
    std::optional<Error> handler_error;
    if (!handler) {
      handler_error = Error("no command handler");
    } else {
      try {
        std::tie(response, handler_error) = handler(command);
      } catch (const std::exception& e) {
        handler_error = Error(fmt::format("command handler failed: {}", e.what()));
      } catch (...) {
        handler_error = Error("command handler failed");
      }
    }
    response = CompleteResponse(std::move(response), handler_error, command.ID, UnixSeconds());
    return sendResponseWithRetry(response);
  }

  // Blocks the frame's own task, not the session loop. Each attempt looks up the current
  // connection, so a response that failed on a broken one can go out after a reconnection. With 3
  // attempts there are 2 pauses, none after the last.
  Status sendResponseWithRetry(const CommandResponse& response) {
    const int attempts = std::max(1, opts_.response_attempts);
    for (int n = 1; n <= attempts; ++n) {
      auto st = SendResponse(response);
      if (st) return Ok();
      logger::Warn("Failed to send response for {} (attempt {}/{}): {}", response.CorrelationID, n, attempts,
                   st.error());
      if (n < attempts) std::this_thread::sleep_for(opts_.response_retry_delay);
    }
    logger::Error("Gave up sending response for command {} after {} attempts", response.CorrelationID, attempts);
    return Failf("failed to send response after {} attempts", attempts);
  }

  Status writeMessage(std::string bytes) {
    // Held for the whole write, because a Beast stream allows one async_write at a time. connMu_
    // is held only to copy the pointer, so a reconnection can still close the connection under a
    // stalled write.
    std::lock_guard write_lock(writeMu_);
    std::shared_ptr<Conn> conn;
    {
      std::lock_guard lock(connMu_);
      conn = conn_;
    }
    if (!conn) return Fail("websocket not connected");
    return conn->Write(std::move(bytes), opts_.write_timeout);
  }

  // An explicit option wins, even if it is zero; then the configured seconds; and 5 s when those
  // are zero or negative.
  std::chrono::milliseconds baseDelay() const {
    if (opts_.base_delay) return *opts_.base_delay;
    int64_t secs = config_->CloudService.RetryDelay;
    if (secs <= 0) return 5s;
    // 2^40 s is about 1.1e15 ms, well below the 64-bit limit of about 9.2e18.
    constexpr int64_t kMaxSecs = int64_t{1} << 40;  // keeps the millisecond count in range
    return std::chrono::seconds(std::min(secs, kMaxSecs));
  }

  // Ends the current reader (firing its stop signal once) and closes and
  // forgets the current connection, without a close handshake.
  void stopReaderAndDropConnection() {
    std::optional<std::jthread> reader;
    {
      std::lock_guard lock(stopMu_);
      reader = std::move(stopReader_);
      stopReader_.reset();
    }
    // The reader is stopped and joined before the connection is closed, so it ends through its
    // stop signal and does not report the closing as a read error.
    if (reader) reader->request_stop();
    reader.reset();
    std::shared_ptr<Conn> old;
    {
      std::lock_guard lock(connMu_);
      old = std::move(conn_);
      conn_.reset();
    }
    // The result is ignored, as the connection may have been closed already, for instance by
    // Close.
    if (old) (void)old->CloseNetwork();
  }

  // Has no limit on attempts: it returns Ok once connected, or an error when `ctx` is cancelled.
  // conn_ is empty meanwhile, so writes from other threads fail with "websocket not connected". On
  // success the caller still has to start a reader.
  Status reconnect(std::stop_token ctx) {
    logger::Info("Attempting to reconnect WebSocket...");
    stopReaderAndDropConnection();

    const auto base = baseDelay();
    for (int n = 1;; ++n) {
      logger::Info("Reconnection attempt {}...", n);
      // The wait comes before every attempt, the first one included, which gives the server a
      // pause after a drop.
      const auto wait = ReconnectDelay(base, n, opts_.backoff_cap);
      if (n >= 2) logger::Info("Waiting {} before next reconnection attempt...", DurationText(wait));
      {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // Nothing notifies this local condition variable and the predicate stays false, so the
        // wait ends only when the time is up or `ctx` is cancelled.
        cv.wait_for(lock, ctx, wait, [] { return false; });
      }
      // Also covers a cancellation during Connect: that attempt fails, the next wait returns at
      // once, and the loop ends here.
      if (ctx.stop_requested()) return Fail(std::string(kContextCanceled));
      auto st = Connect(ctx);
      if (st) {
        logger::Info("WebSocket reconnected successfully after {} attempts", n);
        return Ok();
      }
      logger::Warn("Reconnection attempt {} failed: {}", n, st.error());
    }
  }

  // Declared first so it is destroyed last.
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::thread io_thread_;

  config::ConfigPtr config_;
  WebSocketOptions opts_;
  // Not changed after the constructor, which is why they are read without a lock.
  std::string deviceID_;
  std::string deviceSecret_;
  std::string tenantUuid_;
  std::string baseURL_;

  // Guards conn_ only and is held just long enough to copy or swap the pointer, never during
  // network operations.
  std::mutex connMu_;
  std::shared_ptr<Conn> conn_;
  std::mutex writeMu_;
  // Guards stopReader_. The thread is moved out under the lock and joined after it is released, so
  // a slow join does not block others.
  std::mutex stopMu_;
  std::optional<std::jthread> stopReader_;

  // Wakes the session loop when the reader queued something.
  std::mutex evMu_;
  std::condition_variable_any evCv_;
};

}  // namespace

WebSocketClientPtr NewWebSocketClient(config::ConfigPtr config) {
  return NewWebSocketClient(std::move(config), WebSocketOptions{});
}

WebSocketClientPtr NewWebSocketClient(config::ConfigPtr config, WebSocketOptions options) {
  // The client has to be owned by a shared_ptr, because spawnFrameTask calls shared_from_this.
  return std::make_shared<WebSocketClientImpl>(std::move(config), std::move(options));
}

}  // namespace ostra::client
