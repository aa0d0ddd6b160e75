/*
 * Turns the configured base address into the stream URL, splits a ws or wss URL into host, port,
 * request target and Host header, and decides whether credentials may travel over a given URL. The
 * functions share no state and report bad input through their results. The session's Connect
 * builds the URL first, then runs the transport check and the header value check, and dials only
 * when both pass.
 */
#include "client/websocket_url.h"

#include <algorithm>
#include <cctype>

#include "common/text.h"

namespace ostra::client {

namespace {

bool IEqualsPrefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string BuildWebSocketURL(std::string_view base_url, std::string_view endpoint) {
  std::string base(base_url.empty() ? endpoint : base_url);
  if (base.starts_with("https")) {
    base = "wss" + base.substr(5);
  } else if (base.starts_with("http")) {
    base = "ws" + base.substr(4);
  }
  return base + "/api/device-agent/stream";
}

Result<WsURL> ParseWsURL(std::string_view url) {
  WsURL out;
  std::string_view rest;
  if (IEqualsPrefix(url, "wss://")) {
    out.tls = true;
    rest = url.substr(6);
  } else if (IEqualsPrefix(url, "ws://")) {
    rest = url.substr(5);
  } else {
    return Fail(ErrorCode::kInvalidInput, "malformed ws or wss URL");
  }
  // The authority and the target go into the upgrade request as written: a
  // line feed or other control character would end its line early and start
  // a header of the URL's choosing; a space would split the request line.
  for (char c : rest) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      return Fail(ErrorCode::kInvalidInput, "invalid control character or space in URL");
  }
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // substr(npos) would throw, so a URL with nothing after the authority gets an empty tail here.
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return Fail(ErrorCode::kInvalidInput, "malformed ws or wss URL");
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  std::string target;
  // A request target must start with a slash: "?a=1" becomes "/?a=1" and an empty tail becomes
  // "/".
  if (tail.empty() || tail.front() == '?') target.push_back('/');
  target.append(tail);
  out.target = target;
  out.host_header = std::string(authority);

  std::string_view host = authority;
  std::string_view port;
  // Colons inside brackets belong to an IPv6 address, so the port is sought only after the
  // bracket: "[::1]:8080" gives host "::1" and port "8080".
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Fail(ErrorCode::kInvalidInput, "malformed ws or wss URL");
    std::string_view after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail(ErrorCode::kInvalidInput, "malformed ws or wss URL");
      port = after.substr(1);
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return Fail(ErrorCode::kInvalidInput, "missing address");
  if (!port.empty()) {
    // The length and digit tests run before std::stoi, which therefore neither throws nor
    // overflows.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(port)) > 65535) {
      return Failf(ErrorCode::kInvalidInput, "invalid port {}", Quote(port));
    }
  }
  out.host = std::string(host);
  out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (ToLower(host) == "localhost" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  // A dotted IPv4 address inside 127.0.0.0/8, nothing else (not "127.evil.example").
  int parts = 0;
  size_t start = 0;
  // With <=, a trailing dot still yields one last, empty part, so "127.0.0.1." is rejected.
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    std::string_view part = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(part)) > 255) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

Status CheckCredentialTransport(std::string_view url) {
  std::string_view rest;
  if (IEqualsPrefix(url, "http://")) {
    rest = url.substr(7);
  } else if (IEqualsPrefix(url, "ws://")) {
    rest = url.substr(5);
  } else {
    return Ok();
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    // Brackets stay on because IsLoopbackHost strips a matched pair itself; without a closing one
    // the whole text is kept and does not count as loopback.
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (IsLoopbackHost(host)) return Ok();
  return Failf(
      "refusing to send device credentials in clear text to {}: use https (plain http and ws are "
      "accepted only for a loopback host)",
      Quote(host));
}

// CR or LF in a value would end its header line early. An empty value passes.
bool ValidHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace ostra::client
