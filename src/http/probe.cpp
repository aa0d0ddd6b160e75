#include "http/probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "common/fs.h"
#include "common/text.h"
#include "http/resolve.h"
#include "http/tls_setup.h"

namespace ostra::http {

namespace {

using SteadyClock = std::chrono::steady_clock;

#ifdef __linux__
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE on the socket
#endif

// Milliseconds left until `deadline`, at least 0.
int RemainingMs(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

// Waits until `fd` is ready for `events` or the deadline passes; false on time-out.
bool WaitFor(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, RemainingMs(deadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // the next call reports the error
  }
}

std::chrono::sys_seconds FromAsn1(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::sys_seconds(std::chrono::seconds(::timegm(&tm)));
}

std::string NameText(const X509_NAME* name) {
  if (name == nullptr) return "";
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return "";
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out = n > 0 && data != nullptr ? std::string(data, static_cast<size_t>(n)) : std::string();
  BIO_free(bio);
  return out;
}

CertificateInfo Describe(X509* cert) {
  CertificateInfo info;
  info.subject = NameText(X509_get_subject_name(cert));
  info.issuer = NameText(X509_get_issuer_name(cert));
  info.not_before = FromAsn1(X509_get0_notBefore(cert));
  info.not_after = FromAsn1(X509_get0_notAfter(cert));
  return info;
}

// The text of the OpenSSL error queue's first entry, emptying the queue.
std::string OpenSslErrorText() {
  unsigned long e = ERR_get_error();
  std::string out;
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    out = buf;
  }
  ERR_clear_error();
  return out;
}

}  // namespace

std::optional<std::chrono::sys_seconds> ParseHttpDate(const std::string& text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string s = TrimSpace(text);
  if (s.size() != 29 || s[3] != ',' || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || s[25] != ' ' || s.substr(26) != "GMT") {
    return std::nullopt;
  }
  auto num = [&](size_t pos, size_t len, int& out) {
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  std::tm tm{};
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  bool day_name = false;
  for (const char* d : kDays) day_name = day_name || s.compare(0, 3, d) == 0;
  if (!day_name) return std::nullopt;
  int mon = -1;
  for (int i = 0; i < 12; ++i) {
    if (s.compare(8, 3, kMonths[i]) == 0) mon = i;
  }
  int day = 0, year = 0, h = 0, m = 0, sec = 0;
  if (mon < 0 || !num(5, 2, day) || !num(12, 4, year) || !num(17, 2, h) || !num(20, 2, m) || !num(23, 2, sec)) {
    return std::nullopt;
  }
  if (day < 1 || day > 31 || h > 23 || m > 59 || sec > 60 || year < 1970) return std::nullopt;
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  return std::chrono::sys_seconds(std::chrono::seconds(::timegm(&tm)));
}

Result<HeadAnswer> ParseHeadAnswer(std::string_view head) {
  auto lines = Split(head, '\n');
  const std::string status_line = lines.empty() ? std::string() : TrimSpace(lines[0]);
  auto malformed = [&] { return Failf("malformed HTTP response: {}", Quote(ClipForLog(status_line, 80))); };
  // "HTTP/1.1 404 Not Found"
  if (!StartsWith(status_line, "HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ') return malformed();
  if (status_line.size() > 12 && status_line[12] != ' ') return malformed();
  HeadAnswer answer;
  for (size_t i = 9; i < 12; ++i) {
    const char c = status_line[i];
    if (c < '0' || c > '9') return malformed();
    answer.status = answer.status * 10 + (c - '0');
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string line = TrimSpace(lines[i]);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (ToLower(TrimSpace(line.substr(0, colon))) == "date") answer.date = TrimSpace(line.substr(colon + 1));
  }
  return answer;
}

struct Probe::State {
  std::string host;
  std::string port;
  std::vector<SocketAddress> addresses;
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  bool tls = false;  // the handshake succeeded
  std::optional<CertificateInfo> leaf;

  ~State() {
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }

  std::string Authority() const {
    return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  }

  // Records the certificate the server presented, whether or not it verifies.
  static int VerifyCallback(int preverify_ok, X509_STORE_CTX* store) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl != nullptr ? static_cast<State*>(SSL_get_app_data(ssl)) : nullptr;
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (self != nullptr && !self->leaf && leaf != nullptr) self->leaf = Describe(leaf);
    return preverify_ok;
  }

  // Sends all of `data` before the deadline.
  Status Send(const std::string& data, SteadyClock::time_point deadline) {
    size_t off = 0;
    while (off < data.size()) {
      if (tls) {
        size_t n = 0;
        int rc = SSL_write_ex(ssl, data.data() + off, data.size() - off, &n);
        if (rc == 1) {
          off += n;
          continue;
        }
        int err = SSL_get_error(ssl, rc);
        short ev = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (ev == 0) return Fail("write: " + OpenSslErrorText());
        if (!WaitFor(fd, ev, deadline)) return Fail("write: i/o timeout");
      } else {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, kSendFlags);
        if (n >= 0) {
          off += static_cast<size_t>(n);
          continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Failf("write: {}", ErrnoText(errno));
        if (!WaitFor(fd, POLLOUT, deadline)) return Fail("write: i/o timeout");
      }
    }
    return Ok();
  }

  // Reads some bytes; 0 at the end of the stream.
  Result<size_t> ReceiveSome(char* buf, size_t size, SteadyClock::time_point deadline) {
    for (;;) {
      if (tls) {
        size_t n = 0;
        int rc = SSL_read_ex(ssl, buf, size, &n);
        if (rc == 1) return n;
        int err = SSL_get_error(ssl, rc);
        if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
        if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return size_t{0};  // closed without close_notify
        short ev = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (ev == 0) return Fail("read: " + OpenSslErrorText());
        if (!WaitFor(fd, ev, deadline)) return Fail("read: i/o timeout");
      } else {
        ssize_t n = ::recv(fd, buf, size, 0);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Failf("read: {}", ErrnoText(errno));
        if (!WaitFor(fd, POLLIN, deadline)) return Fail("read: i/o timeout");
      }
    }
  }
};

Probe::Probe(std::string host, std::string port) : s_(std::make_unique<State>()) {
  s_->host = std::move(host);
  s_->port = std::move(port);
}

Probe::~Probe() = default;

Result<std::vector<std::string>> Probe::Resolve(std::chrono::milliseconds limit) {
  s_->addresses.clear();
  const std::string& host = s_->host;
  if (host.empty()) return Fail("lookup: no host name");
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return Failf("lookup {}: invalid host name", Quote(host));
  }
  auto found = ResolveStream(host, s_->port, SteadyClock::now() + limit);
  if (!found) return std::unexpected(found.error());
  s_->addresses = std::move(*found);
  std::vector<std::string> out;
  for (const auto& a : s_->addresses) out.push_back(a.text);
  return out;
}

Result<std::string> Probe::Connect(std::chrono::milliseconds limit) {
  if (s_->addresses.empty()) return Fail("dial tcp: no address (name resolution comes first)");
  const auto deadline = SteadyClock::now() + limit;
  std::string last;
  for (const auto& a : s_->addresses) {
    const std::string where = a.addr.ss_family == AF_INET6 ? "[" + a.text + "]:" + s_->port : a.text + ":" + s_->port;
    int fd = NewStreamSocket(a.addr.ss_family);
    if (fd < 0) {
      last = fmt::format("dial tcp {}: {}", where, ErrnoText(errno));
      continue;
    }
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len);
    int err = rc == 0 ? 0 : errno;
    if (rc != 0 && (err == EINPROGRESS || err == EINTR)) {
      if (!WaitFor(fd, POLLOUT, deadline)) {
        ::close(fd);
        last = fmt::format("dial tcp {}: i/o timeout", where);
        if (SteadyClock::now() >= deadline) break;
        continue;
      }
      socklen_t len = sizeof(err);
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err != 0) {
      ::close(fd);
      last = fmt::format("dial tcp {}: {}", where, ErrnoText(err));
      if (SteadyClock::now() >= deadline) break;
      continue;
    }
    s_->fd = fd;
    return a.text;
  }
  return Fail(last);
}

Status Probe::Tunnel(const ProxyEndpoint& proxy, const std::string& host, const std::string& port,
                     std::chrono::milliseconds limit) {
  if (s_->fd < 0) return Fail("proxy CONNECT: not connected to the proxy");
  if (auto st = EstablishTunnel(s_->fd, proxy, host, port, SteadyClock::now() + limit); !st) return st;
  s_->host = host;
  s_->port = port;
  return Ok();
}

TlsOutcome Probe::Handshake(std::chrono::milliseconds limit) {
  TlsOutcome out;
  auto fail = [&](std::string why) {
    out.ok = false;
    out.error = std::move(why);
    out.leaf = s_->leaf;
    return out;
  };
  if (s_->fd < 0) return fail("tls: not connected");
  ERR_clear_error();
  s_->ctx = SSL_CTX_new(TLS_client_method());
  if (s_->ctx == nullptr) return fail("tls: " + OpenSslErrorText());
  auto trust = ConfigureClientTls(s_->ctx);
  if (!trust) return fail("tls: cannot load the trust store: " + trust.error().message);
  out.trust_store = *trust;
  SSL_CTX_set_verify(s_->ctx, SSL_CTX_get_verify_mode(s_->ctx), &State::VerifyCallback);
  s_->ssl = SSL_new(s_->ctx);
  if (s_->ssl == nullptr) return fail("tls: " + OpenSslErrorText());
  SSL_set_app_data(s_->ssl, s_.get());
  if (!SetTlsPeerName(s_->ssl, s_->host)) return fail("tls: invalid server name");
  if (SSL_set_fd(s_->ssl, s_->fd) != 1) return fail("tls: " + OpenSslErrorText());

  const auto deadline = SteadyClock::now() + limit;
  for (;;) {
    int rc = SSL_connect(s_->ssl);
    if (rc == 1) break;
    int err = SSL_get_error(s_->ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(s_->fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
        return fail("tls handshake: i/o timeout");
      }
      continue;
    }
    std::string verify = TlsVerifyError(s_->ssl);
    if (!verify.empty()) {
      ERR_clear_error();
      out.verify_failed = true;
      return fail(verify);
    }
    std::string why = OpenSslErrorText();
    if (why.empty()) why = err == SSL_ERROR_SYSCALL ? "connection closed by the server" : "handshake failed";
    return fail("tls handshake: " + why);
  }
  s_->tls = true;
  if (!s_->leaf) {
    if (X509* peer = SSL_get1_peer_certificate(s_->ssl)) {
      s_->leaf = Describe(peer);
      X509_free(peer);
    }
  }
  out.ok = true;
  out.leaf = s_->leaf;
  out.protocol = SSL_get_version(s_->ssl);
  return out;
}

Result<HeadAnswer> Probe::Head(const std::string& target, std::chrono::milliseconds limit) {
  if (s_->fd < 0) return Fail("not connected");
  const auto deadline = SteadyClock::now() + limit;
  const std::string request = "HEAD " + target + " HTTP/1.1\r\nHost: " + s_->Authority() +
                              "\r\nUser-Agent: OstraDeviceAgent-doctor\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  if (auto st = s_->Send(request, deadline); !st) return std::unexpected(st.error());

  constexpr size_t kMaxHeader = 64 * 1024;
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    if (got.size() > kMaxHeader) return Fail("read: response header too large");
    auto n = s_->ReceiveSome(buf, sizeof(buf), deadline);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      if (got.empty()) return Fail("read: connection closed without an answer");
      break;
    }
    got.append(buf, *n);
  }
  return ParseHeadAnswer(std::string_view(got).substr(0, got.find("\r\n\r\n")));
}

}  // namespace ostra::http
