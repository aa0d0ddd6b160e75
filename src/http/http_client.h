#pragma once

// The agent's HTTP client for its one-off requests (the enrollment POST, the
// latency probe's HEAD): HTTP/1.1 over Boost.Beast and Asio, TLS through
// OpenSSL with the shared trust configuration (tls_setup.h). Each call runs on
// the caller's thread with its own I/O context; nothing stays behind.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "common/stop_token.h"
#include "http/proxy.h"

namespace ostra::http {

struct Request {
  std::string method = "GET";  // "GET", "HEAD", "POST"
  std::string url;             // http:// or https://
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct Options {
  // The whole exchange: name lookup, connection, TLS, request, headers, body
  // and every redirect.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Largest response body read; a larger one fails ("response too large").
  std::size_t max_body_bytes = std::size_t{1} << 20;
  // Redirects (301, 302, 303, 307, 308) followed with the same method; 0 =
  // none (the 3xx answer is returned). Only to http and https.
  int max_redirects = 0;
  // The proxy to go through (proxy.h); unset = direct. Each hop's host is
  // looked up in it, and a proxied hop runs in a CONNECT tunnel (TLS inside
  // it, end to end with the host).
  ProxySetting proxy;
};

struct Response {
  int status = 0;
  std::string body;
};

// Where a request failed: building it (a URL that does not parse), sending it
// and waiting for the answer's headers, or reading the answer's body.
enum class Stage { kCreate, kSend, kRead };

struct Failure {
  Stage stage;
  std::string message;  // e.g. "dial tcp 127.0.0.1:1: Connection refused", "context canceled"
};

// Cancellation of `ctx` ends the exchange with "context canceled".
std::expected<Response, Failure> Do(const Request& request, const Options& options, ostra::StopToken ctx = {});

}  // namespace ostra::http
