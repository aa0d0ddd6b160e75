#pragma once

// A connection to the cloud taken apart into its steps, each with a time limit
// of its own, so a check can say which step failed and why: name resolution,
// the TCP connection, the TLS handshake (with the trust configuration of every
// other TLS connection, tls_setup.h) and one HEAD request for the server's
// clock. Plain POSIX sockets and OpenSSL; no Asio.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "http/proxy.h"
#include "http/trust_store.h"

namespace ostra::http {

// The leaf certificate the server presented.
struct CertificateInfo {
  std::string subject;  // RFC 2253 form, e.g. "CN=localhost"
  std::string issuer;
  // Whole seconds: a certificate may say 9999-12-31, past what a
  // nanosecond time point holds.
  std::chrono::sys_seconds not_before;
  std::chrono::sys_seconds not_after;
};

struct TlsOutcome {
  bool ok = false;
  std::string error;                    // when not ok, e.g. "tls: failed to verify certificate: ..."
  std::optional<CertificateInfo> leaf;  // also after a failed verification
  std::string protocol;                 // e.g. "TLSv1.3" when ok
  // The trust store the handshake verified against; none when it could not
  // be loaded (then `error` says why).
  std::optional<TrustStoreInfo> trust_store;
  // The server's certificate chain was checked and not trusted.
  bool verify_failed = false;
};

struct HeadAnswer {
  int status = 0;
  std::string date;  // the Date header as sent, empty when absent
};

// An HTTP date (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT"); none when the
// text is not one. Whole seconds, so that any four-digit year fits.
std::optional<std::chrono::sys_seconds> ParseHttpDate(const std::string& text);

// The status and Date header of an HTTP/1.x answer's head (the bytes before
// its blank line); an error for anything that is not one.
Result<HeadAnswer> ParseHeadAnswer(std::string_view head);

class Probe {
 public:
  // `host` without brackets; `port` numeric.
  Probe(std::string host, std::string port);
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // The host's addresses (a numeric host needs no lookup). Past `limit` fails
  // with "lookup <host>: i/o timeout" (the lookup itself ends in the
  // background).
  Result<std::vector<std::string>> Resolve(std::chrono::milliseconds limit);

  // Connects to the first address that answers, all within `limit`; returns
  // the address connected to. Needs Resolve first.
  Result<std::string> Connect(std::chrono::milliseconds limit);

  // CONNECT through the proxy this probe is connected to, to host:port,
  // within `limit`; from then on the TLS handshake and the HEAD request go to
  // that host (its name for SNI and the certificate check) inside the tunnel.
  Status Tunnel(const ProxyEndpoint& proxy, const std::string& host, const std::string& port,
                std::chrono::milliseconds limit);

  // TLS over the connection, verified against the trust store with the host
  // name (or IP address) check.
  TlsOutcome Handshake(std::chrono::milliseconds limit);

  // "HEAD <target>" over the connection (TLS when Handshake succeeded) and
  // the answer's status and Date header. One request per connection.
  Result<HeadAnswer> Head(const std::string& target, std::chrono::milliseconds limit);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace ostra::http
