// WebSocket connections on Boost.Beast. Every socket operation of a connection
// runs asynchronously on that connection's strand, driven by the one
// io_context thread that the dialer owns; the blocking calls of WsConnection
// post work to the strand and wait for its completion. At most one async_read
// is pending per connection at any time; frames are read a little ahead. This is the only file that includes
// Beast: it is expensive to compile.

#include "client/websocket_connection.h"

// Asio uses std::atomic_thread_fence, which GCC flags under ThreadSanitizer;
// Asio's own synchronisation is mutex based, so the warning is noise here.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "client/websocket_url.h"
#include "common/json.h"
#include "common/scope_guard.h"
#include "common/stop_token.h"
#include "common/text.h"
#include "http/tls_setup.h"
#include "logger/logger.h"

namespace ostra::client {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using Strand = net::strand<net::io_context::executor_type>;
using namespace std::chrono_literals;

namespace {

// A one-shot result slot that one thread fills and another waits for.
template <typename T>
class Waiter {
 public:
  void Set(T value) {
    {
      std::lock_guard lock(mu_);
      if (value_) return;
      value_.emplace(std::move(value));
    }
    cv_.notify_all();
  }
  // nullopt only when `stop` fired first.
  std::optional<T> Wait(ostra::StopToken stop = {}) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return value_.has_value(); });
    if (!value_) return std::nullopt;
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  ostra::ConditionVariableAny cv_;
  std::optional<T> value_;
};

// ---------------------------------------------------------------------------
// Errors in the words the rest of the agent uses.

std::string CloseCodeName(uint16_t code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension missing";
    case 1011:
      return "internal server error";
    case 1012:
      return "service restart";
    case 1013:
      return "try again later";
    case 1015:
      return "TLS handshake error";
    default:
      return "";
  }
}

// Code 1001 with the reason "bye" gives "websocket: close 1001 (going away): bye". A code that
// CloseCodeName does not know, such as 4000, gives "websocket: close 4000" without brackets.
std::string CloseText(const websocket::close_reason& reason) {
  // A close frame without a status code carries none on the wire; it reads as
  // the code reserved for exactly that case.
  const uint16_t code = reason.code == websocket::close_code::none ? uint16_t{1005} : uint16_t(reason.code);
  std::string s = fmt::format("websocket: close {}", static_cast<unsigned>(code));
  std::string name = CloseCodeName(code);
  if (!name.empty()) s += " (" + name + ")";
  if (!reason.reason.empty()) s += ": " + SanitizeUtf8(std::string_view(reason.reason.data(), reason.reason.size()));
  return s;
}

// A cloud that vanishes without a FIN or RST (a cut link, a host gone) is
// noticed in about a minute (with the default limits) instead of after the
// kernel's retransmission limit (about 15 minutes): keep-alive probes for an
// idle link, and a bound on how long written data may stay unacknowledged.
// Best effort: a socket that refuses an option keeps the kernel's default.
struct DeadPeerLimits {
  int idle_s;
  int interval_s;
  int probes;
  int64_t unacked_ms;
};

void EnableDeadPeerDetection(int fd, const DeadPeerLimits& limits) {
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  const int idle_s = limits.idle_s, interval_s = limits.interval_s, probes = limits.probes;
#if defined(__linux__)
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
#else  // macOS names the idle time TCP_KEEPALIVE
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &idle_s, sizeof idle_s);
#endif
#if defined(TCP_KEEPINTVL)
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
#endif
#if defined(TCP_KEEPCNT)
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
#endif
#if defined(__linux__)
  const auto unacked_ms = static_cast<unsigned int>(limits.unacked_ms);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacked_ms, sizeof unacked_ms);
#elif defined(TCP_RXT_CONNDROPTIME)
  const int unacked_s = static_cast<int>((limits.unacked_ms + 999) / 1000);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_RXT_CONNDROPTIME, &unacked_s, sizeof unacked_s);
#endif
}

bool IsEof(const boost::system::error_code& ec) {
  // These are the ways a peer disappears without a websocket close frame. stream_truncated is the
  // TLS case, where the TCP stream ended without a TLS shutdown message.
  return ec == net::error::eof || ec == ssl::error::stream_truncated || ec == net::error::connection_reset ||
         ec == net::error::broken_pipe;
}

// The result of one dial, filled by FinishDial. The status stays 0 when the failure is not an HTTP
// answer, and Dial then leaves it out of the error text.
struct DialOutcome {
  bool ok = false;
  unsigned status = 0;  // HTTP status when the server answered other than 101
  std::string cause;
};

struct DialParams {
  WsURL url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds handshake_timeout;
  std::size_t max_message_bytes;
  DeadPeerLimits dead_peer;
  int tunnel_fd = -1;  // a socket already tunnelled through a proxy to the host
};

// ---------------------------------------------------------------------------
// One network connection.

class Conn : public WsConnection {
 public:
  // Returns at once; `done` receives exactly one outcome, on failure and cancellation too, as long
  // as the I/O thread runs. Call it once per connection, because the dial state is never reset.
  virtual void StartDial(DialParams params, std::shared_ptr<Waiter<DialOutcome>> done) = 0;
  // Aborts a dial in progress (cancellation).
  virtual void AbortDial() = 0;
};

template <bool kTls>
class ConnT final : public Conn, public std::enable_shared_from_this<ConnT<kTls>> {
  using Stream = std::conditional_t<kTls, websocket::stream<beast::ssl_stream<beast::tcp_stream>>,
                                    websocket::stream<beast::tcp_stream>>;

 public:
  ConnT(net::io_context& ioc, std::shared_ptr<ssl::context> tls, std::chrono::milliseconds write_timeout)
      : write_timeout_(write_timeout),
        strand_(net::make_strand(ioc)),
        tls_(std::move(tls)),
        ws_(MakeStream()),
        resolver_(strand_),
        dial_timer_(strand_),
        write_timer_(strand_),
        wake_timer_(strand_) {}

  void StartDial(DialParams params, std::shared_ptr<Waiter<DialOutcome>> done) override {
    net::post(strand_, [self = this->shared_from_this(), params = std::move(params), done]() mutable {
      self->params_ = std::move(params);
      self->dial_done_ = std::move(done);
      self->deadline_ = std::chrono::steady_clock::now() + self->params_.handshake_timeout;
      // Backstop for the resolver, which has no time limit of its own; the
      // socket stages use the stream's expiry and the handshake time-out.
      self->dial_timer_.expires_at(self->deadline_);
      self->dial_timer_.async_wait([self](boost::system::error_code ec) {
        if (ec || self->dialing_finished_) return;
        self->timed_out_ = true;
        self->resolver_.cancel();
        beast::get_lowest_layer(self->ws_).close();
      });
      if (self->params_.tunnel_fd >= 0) return self->AdoptTunnel();
      if (self->aborted_) return self->FinishDial({});
      self->resolver_.async_resolve(
          self->params_.url.host, self->params_.url.port,
          [self](boost::system::error_code ec, tcp::resolver::results_type results) { self->OnResolve(ec, results); });
    });
  }

  // Closing the socket makes the current stage fail, and that stage's handler delivers the
  // outcome. aborted_ is set first so that StageError names the cancellation. After the dial has
  // finished this leaves the connection open, so a late cancel cannot cut an established session.
  void AbortDial() override {
    net::post(strand_, [self = this->shared_from_this()] {
      self->aborted_ = true;
      if (self->dialing_finished_) return;
      self->resolver_.cancel();
      beast::get_lowest_layer(self->ws_).close();
    });
  }

  // Frames are read ahead on the I/O thread (up to kReadAhead of them, and
  // while they hold less than kReadAheadBytes): a read completes and the next
  // one starts there at once, so a frame costs the reader one wake-up and the
  // I/O thread none of its own. Large frames are not piled up in memory: the
  // reader's back-pressure reaches the socket as before.
  std::optional<Result<std::string>> Read(ostra::StopToken stop) override {
    std::unique_lock lock(inbox_mu_);
    if (!read_started_) {
      read_started_ = true;
      net::post(strand_, [self = this->shared_from_this()] { self->StartRead(); });
    }
    inbox_cv_.wait(lock, stop, [&] { return !inbox_.empty(); });
    if (inbox_.empty()) return std::nullopt;
    Result<std::string> out = std::move(inbox_.front());
    inbox_.pop_front();
    if (out) inbox_bytes_ -= out->size();
    if (read_paused_ && RoomLocked()) {
      read_paused_ = false;
      net::post(strand_, [self = this->shared_from_this()] { self->StartRead(); });
    }
    return out;
  }

  // Queues the frame and returns. `done` is called on the strand after the write succeeds or
  // fails, so it must be quick and must not call Read or CloseNetwork, which would block the very
  // thread they wait for.
  void AsyncWrite(std::string text, std::function<void(Status)> done) override {
    net::post(strand_, [self = this->shared_from_this(), text = std::move(text), done = std::move(done)]() mutable {
      // Posting to one strand keeps frames in the order in which they were queued. A non-empty
      // queue means that a write is under way, so a frame starts the writer only when it is idle.
      self->write_queue_.push_back(PendingWrite{std::move(text), std::move(done)});
      if (!self->writing_) self->StartNextWrite();
    });
  }

  Status CloseNetwork() override {
    auto waiter = std::make_shared<Waiter<Status>>();
    net::post(strand_, [self = this->shared_from_this(), waiter] {
      if (self->closed_) return waiter->Set(Fail("use of closed network connection"));
      self->closed_ = true;
      boost::system::error_code ec;
      auto& sock = beast::get_lowest_layer(self->ws_).socket();
      if (sock.is_open()) sock.shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->ws_).close();
      self->write_timer_.cancel();
      self->wake_timer_.cancel();
      self->wake_fn_ = nullptr;
      // A pending read ends with its own error; without one the reader learns it here.
      if (!self->reading_) self->EndReads(Fail("use of closed network connection"));
      waiter->Set(Ok());
    });
    auto r = waiter->Wait();
    return r ? *r : Ok();
  }

  void ScheduleWake(Clock::Duration delay, std::function<void()> fn) override {
    net::post(strand_, [self = this->shared_from_this(), delay, fn = std::move(fn)]() mutable {
      if (self->closed_) return;
      // Re-arming ends the earlier wait, whose handler then sees a newer turn.
      const uint64_t turn = ++self->wake_turn_;
      self->wake_fn_ = std::move(fn);
      self->wake_timer_.expires_after(std::max(delay, Clock::Duration::zero()));
      self->wake_timer_.async_wait([self, turn](boost::system::error_code ec) {
        if (ec || turn != self->wake_turn_ || !self->wake_fn_) return;
        auto run = std::move(self->wake_fn_);
        self->wake_fn_ = nullptr;
        run();
      });
    });
  }

  void SetFrameFilter(std::function<bool(const std::string&)> consume) override {
    std::lock_guard lock(inbox_mu_);
    filter_ = std::move(consume);
  }

 private:
  struct PendingWrite {
    std::string text;
    std::function<void(Status)> done;
  };

  static constexpr std::size_t kReadAhead = 64;
  static constexpr std::size_t kReadAheadBytes = std::size_t{1} << 20;

  // Whether another frame may be read ahead. inbox_mu_ held.
  bool RoomLocked() const { return inbox_.size() < kReadAhead && inbox_bytes_ < kReadAheadBytes; }

  // Starts the next read unless one is pending or the reads ended. Strand only.
  void StartRead() {
    if (reading_ || read_ended_) return;
    if (closed_) return EndReads(Fail("use of closed network connection"));
    reading_ = true;
    ws_.async_read(read_buf_, [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
      self->reading_ = false;
      if (ec) return self->EndReads(Fail(self->ReadErrorText(ec)));
      Result<std::string> frame(beast::buffers_to_string(self->read_buf_.data()));
      self->read_buf_.consume(self->read_buf_.size());
      // Set before the first read: reading it here needs no lock.
      if (self->filter_ && self->filter_(*frame)) return self->StartRead();
      bool more = false;
      {
        std::lock_guard lock(self->inbox_mu_);
        self->inbox_bytes_ += frame->size();
        self->inbox_.push_back(std::move(frame));
        more = self->RoomLocked();
        self->read_paused_ = !more;
      }
      self->inbox_cv_.notify_all();
      if (more) self->StartRead();
    });
  }

  // The last thing the reader gets: the error that ended the stream. Strand only.
  void EndReads(Status error) {
    if (read_ended_) return;
    read_ended_ = true;
    read_buf_.consume(read_buf_.size());
    {
      std::lock_guard lock(inbox_mu_);
      inbox_.push_back(std::unexpected(error.error()));
    }
    inbox_cv_.notify_all();
  }

  // Writes the frame at the head of the queue; one write is outstanding at a
  // time, the others wait their turn. Strand only.
  void StartNextWrite() {
    while (!write_queue_.empty() && closed_) {
      auto item = std::move(write_queue_.front());
      write_queue_.pop_front();
      item.done(Fail("use of closed network connection"));
    }
    if (write_queue_.empty()) return;
    auto self = this->shared_from_this();
    write_timed_out_ = false;
    write_started_ = std::chrono::steady_clock::now();
    writing_ = true;
    // One timer watches the writes: armed when none is, it looks at the
    // write outstanding when it fires and waits again for that write's own
    // deadline. Setting and cancelling it for every frame cost two timer
    // updates (a system call each) per answer.
    if (write_timeout_ > 0ms && !write_timer_armed_) ArmWriteTimer(write_started_ + write_timeout_);
    ws_.text(true);
    ws_.async_write(net::buffer(write_queue_.front().text),
                    [self](boost::system::error_code ec, std::size_t) { self->OnWritten(ec); });
  }

  // Strand only.
  void ArmWriteTimer(std::chrono::steady_clock::time_point at) {
    write_timer_armed_ = true;
    write_timer_.expires_at(at);
    write_timer_.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
      self->write_timer_armed_ = false;
      if (ec || !self->writing_ || self->closed_) return;
      const auto deadline = self->write_started_ + self->write_timeout_;
      if (std::chrono::steady_clock::now() < deadline) {
        self->ArmWriteTimer(deadline);  // a later write: its own deadline
        return;
      }
      self->write_timed_out_ = true;
      beast::get_lowest_layer(self->ws_).close();
    });
  }

  void OnWritten(boost::system::error_code ec) {
    writing_ = false;
    auto item = std::move(write_queue_.front());
    write_queue_.pop_front();
    Status st = Ok();
    if (ec) {
      if (write_timed_out_) {
        st = Fail(ErrorCode::kTimedOut, "write: i/o timeout");
      } else if (closed_ || ec == net::error::operation_aborted) {
        st = Fail("use of closed network connection");
      } else {
        st = Fail(IsEof(ec) ? std::string("write: broken pipe") : ec.message());
      }
    }
    item.done(std::move(st));
    StartNextWrite();
  }

  Stream MakeStream() {
    if constexpr (kTls) {
      return Stream(strand_, *tls_);
    } else {
      return Stream(strand_);
    }
  }

  // What is left of the dial's single deadline, so the stages cannot add up to more than the
  // limit. With 30 s allowed and 12 s spent on lookup and connect, TLS gets 18 s. A deadline
  // already passed yields 1 ms, so the next stage expires almost at once instead of getting a zero
  // or negative time.
  std::chrono::steady_clock::duration Remaining() const {
    auto left = deadline_ - std::chrono::steady_clock::now();
    return left > std::chrono::steady_clock::duration::zero() ? left : std::chrono::steady_clock::duration(1ms);
  }

  std::string ReadErrorText(const boost::system::error_code& ec) {
    // A close frame from the peer, whatever happened during the teardown after it.
    if (ec == websocket::error::closed || ws_.reason().code != websocket::close_code::none) {
      return CloseText(ws_.reason());
    }
    // A local close comes before the codes below, since closing our own side can also surface as
    // an end of file or a reset, which would read as a lost peer.
    if (closed_ || ec == net::error::operation_aborted) return "use of closed network connection";
    if (ec == websocket::error::message_too_big) return "websocket: read limit exceeded";
    if (ec == websocket::error::bad_frame_payload) return "websocket: invalid UTF-8 in text frame";
    if (IsEof(ec)) return "websocket: close 1006 (abnormal closure): unexpected EOF";
    return ec.message();
  }

  // The cause text of a failed stage.
  std::string StageError(const boost::system::error_code& ec, std::string_view stage) {
    // Cancellation outranks the time-out and both outrank the error code, which at that point only
    // says that the operation was aborted, or is even success when the flag was set after the
    // stage completed.
    if (aborted_) return "context canceled";
    if (timed_out_ || ec == beast::error::timeout) return fmt::format("{}: i/o timeout", stage);
    return fmt::format("{}: {}", stage, ec.message());
  }

  // The single exit of a dial, for success and failure; a second call does nothing. A failed dial
  // also closes the socket and sets closed_, so later reads and writes on this object fail at
  // once.
  void FinishDial(DialOutcome outcome) {
    if (dialing_finished_) return;
    dialing_finished_ = true;
    dial_timer_.cancel();
    if (!outcome.ok) {
      if (aborted_ && outcome.cause.empty()) outcome.cause = "context canceled";
      beast::get_lowest_layer(ws_).close();
      closed_ = true;
    }
    if (dial_done_) dial_done_->Set(std::move(outcome));
  }

  void FailStage(const boost::system::error_code& ec, std::string_view stage) {
    FinishDial(DialOutcome{false, 0, StageError(ec, stage)});
  }

  // The proxy's tunnel takes the place of the TCP connection. Strand only.
  void AdoptTunnel() {
    const int fd = std::exchange(params_.tunnel_fd, -1);
    if (aborted_) {
      ::close(fd);
      return FinishDial({});
    }
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().assign(http::IsIPv6Socket(fd) ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return FailStage(ec, "proxy tunnel");
    }
    OnConnect({});
  }

  void OnResolve(boost::system::error_code ec, const tcp::resolver::results_type& results) {
    // The flags are tested even without an error: an abort or expiry can arrive after the lookup
    // succeeded but before this handler runs. The later stages repeat the test for the same
    // reason.
    if (ec || aborted_ || timed_out_) return FailStage(ec, "dial tcp " + params_.url.host_header);
    auto& lowest = beast::get_lowest_layer(ws_);
    // This expiry belongs to the TCP stream and covers connecting to the whole list of resolved
    // addresses, not each address by itself.
    lowest.expires_after(Remaining());
    lowest.async_connect(results, [self = this->shared_from_this()](boost::system::error_code e, const tcp::endpoint&) {
      self->OnConnect(e);
    });
  }

  void OnConnect(boost::system::error_code ec) {
    if (ec || aborted_ || timed_out_) return FailStage(ec, "dial tcp " + params_.url.host_header);
    EnableDeadPeerDetection(beast::get_lowest_layer(ws_).socket().native_handle(), params_.dead_peer);
    if constexpr (kTls) {
      if (!http::SetTlsPeerName(ws_.next_layer().native_handle(), params_.url.host)) {
        return FinishDial(DialOutcome{false, 0, "tls: cannot set server name"});
      }
      beast::get_lowest_layer(ws_).expires_after(Remaining());
      ws_.next_layer().async_handshake(
          ssl::stream_base::client,
          [self = this->shared_from_this()](boost::system::error_code e) { self->OnTlsHandshake(e); });
    } else {
      OnTlsHandshake({});
    }
  }

  void OnTlsHandshake(boost::system::error_code ec) {
    if (ec || aborted_ || timed_out_) {
      if constexpr (kTls) {
        std::string verify = http::TlsVerifyError(ws_.next_layer().native_handle());
        // The certificate check's own text says more than the general handshake error, so it
        // replaces it, but not when the dial was cancelled or timed out.
        if (ec && !aborted_ && !timed_out_ && ec != beast::error::timeout && !verify.empty()) {
          return FinishDial(DialOutcome{false, 0, verify});
        }
      }
      return FailStage(ec, "tls handshake");
    }
    // The stream's own expiry must be off while the websocket time-out runs.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout opt{};
    // The upgrade gets the rest of the dial's deadline. Beast's idle time-out and its own pings
    // stay off, so a quiet connection is not closed by the stream; the session sends its own
    // heartbeat.
    opt.handshake_timeout = Remaining();
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    ws_.set_option(opt);
    // Beast runs this while it builds the upgrade request, so the headers are copied into the
    // lambda. `set` replaces a field of the same name: of two entries with one name, the last is
    // sent.
    ws_.set_option(websocket::stream_base::decorator([headers = params_.headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    ws_.read_message_max(params_.max_message_bytes);
    // Each message goes out as one frame instead of being split to the size of the write buffer.
    ws_.auto_fragment(false);
    ws_.async_handshake(response_, params_.url.host_header, params_.url.target,
                        [self = this->shared_from_this()](boost::system::error_code e) { self->OnHandshake(e); });
  }

  void OnHandshake(boost::system::error_code ec) {
    if (!ec && !aborted_ && !timed_out_) return FinishDial(DialOutcome{true, 0, {}});
    // An HTTP answer other than 101 is passed on with its status: a 403 becomes "websocket dial
    // failed with status 403: websocket: bad handshake". A 101 whose contents fail the protocol
    // check is a bad handshake too, reported without a status.
    unsigned status = response_.result_int();
    if (!aborted_ && !timed_out_ && status != 0 && status != 101) {
      return FinishDial(DialOutcome{false, status, "websocket: bad handshake"});
    }
    if (!aborted_ && !timed_out_ && ec != beast::error::timeout && status == 101) {
      return FinishDial(DialOutcome{false, 0, "websocket: bad handshake"});
    }
    FailStage(ec, "websocket handshake");
  }

  const std::chrono::milliseconds write_timeout_;
  Strand strand_;
  std::shared_ptr<ssl::context> tls_;
  Stream ws_;
  tcp::resolver resolver_;
  net::steady_timer dial_timer_;
  net::steady_timer write_timer_;
  net::steady_timer wake_timer_;
  std::function<void()> wake_fn_;  // strand only
  uint64_t wake_turn_ = 0;         // strand only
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
  bool read_ended_ = false;

  // Frames read and not yet taken by the reader, oldest first, then the error
  // that ended the stream; guarded by inbox_mu_.
  std::mutex inbox_mu_;
  ostra::ConditionVariableAny inbox_cv_;
  std::deque<Result<std::string>> inbox_;
  std::size_t inbox_bytes_ = 0;                     // of the frames in inbox_
  std::function<bool(const std::string&)> filter_;  // set under inbox_mu_ before the first read
  bool read_started_ = false;
  bool read_paused_ = false;  // the inbox is full: reading resumes when the reader takes one
  bool writing_ = false;
  bool write_timed_out_ = false;
  bool write_timer_armed_ = false;
  std::chrono::steady_clock::time_point write_started_{};
  std::deque<PendingWrite> write_queue_;
};

class BeastDialer final : public WsDialer {
 public:
  explicit BeastDialer(BeastDialerOptions options)
      : work_(net::make_work_guard(ioc_)), opts_(std::move(options)), io_thread_([this] { RunIo(); }) {}

  // stop() makes run() return even while operations are pending, and their handlers no longer run.
  // Connections must therefore be finished with before the dialer goes: a blocking call made
  // afterwards would get no answer.
  ~BeastDialer() override {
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

  Result<WsConnectionPtr> Dial(const std::string& url, const HeaderList& headers, ostra::StopToken ctx) override {
    auto parsed = ParseWsURL(url);
    if (!parsed) return FailWrap("websocket dial failed", parsed.error());

    std::shared_ptr<Conn> conn;
    try {
      if (parsed->tls) {
        auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
        // The system trust store (or SSL_CERT_FILE / SSL_CERT_DIR), as for every TLS link.
        if (!http::ConfigureClientTls(tls->native_handle())) {
          return Fail("websocket dial failed: tls: cannot load the trust store");
        }
        conn = std::make_shared<ConnT<true>>(ioc_, std::move(tls), opts_.write_timeout);
      } else {
        conn = std::make_shared<ConnT<false>>(ioc_, nullptr, opts_.write_timeout);
      }
    } catch (const std::exception& e) {
      return Failf("websocket dial failed: {}", e.what());
    }

    const DeadPeerLimits limits{static_cast<int>(opts_.keepalive_idle.count()),
                                static_cast<int>(opts_.keepalive_interval.count()), opts_.keepalive_probes,
                                static_cast<int64_t>(opts_.unacked_limit.count())};
    auto params = DialParams{*parsed, headers, opts_.handshake_timeout, opts_.max_message_bytes, limits};
    if (opts_.proxy.Set()) {
      auto tunnel = OpenProxyTunnel(*parsed, ctx);
      if (!tunnel) return FailWrap("websocket dial failed", tunnel.error());
      params.tunnel_fd = tunnel->fd;
      params.handshake_timeout = tunnel->time_left;
    }
    auto done = std::make_shared<Waiter<DialOutcome>>();
    conn->StartDial(std::move(params), done);
    DialOutcome outcome;
    {
      ostra::StopCallback on_cancel(ctx, [conn] { conn->AbortDial(); });
      outcome = std::move(*done->Wait());
    }
    if (!outcome.ok) {
      if (outcome.status != 0) return Failf("websocket dial failed with status {}: {}", outcome.status, outcome.cause);
      return Failf("websocket dial failed: {}", outcome.cause);
    }
    return WsConnectionPtr(std::move(conn));
  }

 private:
  struct Tunnel {
    int fd = -1;  // -1: the route is direct
    std::chrono::milliseconds time_left{};
  };
  // A CONNECT tunnel to the URL's host when the proxy setting routes it
  // through a proxy; the time it took comes off the handshake time-out.
  Result<Tunnel> OpenProxyTunnel(const WsURL& url, const ostra::StopToken& ctx) {
    const auto start = std::chrono::steady_clock::now();
    auto route = http::RouteFor(opts_.proxy, url.host);
    if (!route) return std::unexpected(route.error());
    if (!route->proxy) return Tunnel{-1, opts_.handshake_timeout};
    logger::Info("Connecting through proxy {} ({})", route->proxy->Redacted(), route->why);
    auto fd = http::OpenTunnel(*route->proxy, url.host, url.port, start + opts_.handshake_timeout, ctx);
    if (!fd) return std::unexpected(fd.error());
    auto left = opts_.handshake_timeout -
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return Tunnel{*fd, std::max(left, std::chrono::milliseconds(1))};
  }

  void RunIo() {
    // OpenSSL keeps per-thread state (its error queue) for every thread that
    // used it; this thread ends with the dialer, so release it here.
    ScopeGuard release([] { OPENSSL_thread_stop(); });
    for (;;) {
      // An exception from a handler leaves run() without stopping the io_context, so the loop logs
      // it and goes on serving the other connections. A normal return means that the destructor
      // stopped the context.
      try {
        ioc_.run();
        return;
      } catch (const std::exception& e) {
        logger::Error("WebSocket I/O error: {}", e.what());
      }
    }
  }

  // Declared first so it is destroyed last.
  net::io_context ioc_;
  // Keeps run() from returning while nothing is pending, as before the first dial or between two
  // dials.
  net::executor_work_guard<net::io_context::executor_type> work_;
  BeastDialerOptions opts_;
  // Declared last, so the thread starts only after the members it uses have been built.
  std::thread io_thread_;
};

}  // namespace

WsDialerPtr NewBeastDialer(BeastDialerOptions options) { return std::make_shared<BeastDialer>(std::move(options)); }

}  // namespace ostra::client
