#include "http/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "common/fs.h"
#include "common/json.h"
#include "common/process.h"
#include "common/text.h"
#include "http/resolve.h"
#include "platform/tools.h"

namespace ostra::http {

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool BadChar(char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded; an error for a broken escape or a decoded control character.
Result<std::string> PercentDecode(std::string_view s, const char* what) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return Failf(ErrorCode::kInvalidInput, "proxy URL: invalid escape in the {}", what);
    const int hi = HexValue(s[i + 1]);
    const int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return Failf(ErrorCode::kInvalidInput, "proxy URL: invalid escape in the {}", what);
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  for (char c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Failf(ErrorCode::kInvalidInput, "proxy URL: the {} holds a control character", what);
    }
  }
  return out;
}

bool ValidPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const int n = std::stoi(std::string(port));
  return n >= 1 && n <= 65535;
}

bool ValidHostName(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
  });
}

bool ValidIPv6(std::string_view host) {
  in6_addr a{};
  return inet_pton(AF_INET6, std::string(host).c_str(), &a) == 1;
}

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string JoinAuthority(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// An IPv4 address in dotted form, or in the short network form of scutil's
// exceptions ("169.254" = 169.254.0.0) when `short_ok`.
std::optional<uint32_t> ParseIPv4(std::string_view s, bool short_ok) {
  auto parts = Split(s, '.');
  if (parts.empty() || parts.size() > 4 || (!short_ok && parts.size() != 4)) return std::nullopt;
  uint32_t out = 0;
  for (size_t i = 0; i < 4; ++i) {
    uint32_t v = 0;
    if (i < parts.size()) {
      const std::string& p = parts[i];
      if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
      }
      v = static_cast<uint32_t>(std::stoi(p));
      if (v > 255) return std::nullopt;
    }
    out = (out << 8) | v;
  }
  return out;
}

bool MatchesEntry(std::string entry, const std::string& host) {
  if (entry == "*") return true;
  if (const auto slash = entry.find('/'); slash != std::string::npos) {
    const std::string bits_text = entry.substr(slash + 1);
    auto net = ParseIPv4(std::string_view(entry).substr(0, slash), true);
    auto addr = ParseIPv4(host, false);
    if (!net || !addr || bits_text.empty() || bits_text.size() > 2 ||
        !std::all_of(bits_text.begin(), bits_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    const int bits = std::stoi(bits_text);
    if (bits > 32) return false;
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return (*net & mask) == (*addr & mask);
  }
  if (!entry.empty() && entry.front() == '[') {
    const auto close = entry.find(']');
    entry = close == std::string::npos ? entry.substr(1) : entry.substr(1, close - 1);
    return entry == host;
  }
  // "host:port": the port is not looked at.
  if (const auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon &&
                                           colon + 1 < entry.size() &&
                                           std::all_of(entry.begin() + static_cast<std::ptrdiff_t>(colon) + 1,
                                                       entry.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    entry.resize(colon);
  }
  if (StartsWith(entry, "*.")) entry.erase(0, 1);
  if (!entry.empty() && entry.back() == '.') entry.pop_back();
  if (entry.empty()) return false;
  if (entry.front() == '.') {
    return host == std::string_view(entry).substr(1) ||
           (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0);
  }
  if (host == entry) return true;
  return host.size() > entry.size() + 1 && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
         host[host.size() - entry.size() - 1] == '.';
}

// Milliseconds to wait in one poll: until the deadline, in slices, so a stop
// request is seen soon.
int SliceMs(SteadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 50));
}

enum class Wait { kReady, kTimedOut, kStopped };

Wait WaitFor(int fd, short events, SteadyClock::time_point deadline, const ostra::StopToken& stop) {
  for (;;) {
    if (stop.stop_requested()) return Wait::kStopped;
    if (SteadyClock::now() >= deadline) return Wait::kTimedOut;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, SliceMs(deadline));
    if (rc > 0) return Wait::kReady;
    if (rc < 0 && errno != EINTR) return Wait::kReady;  // the next call reports the error
  }
}

#ifdef __linux__
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE on the socket
#endif

std::unexpected<Error> WaitFailure(Wait w, std::string_view what) {
  if (w == Wait::kStopped) return Fail(ErrorCode::kCancelled, "context canceled");
  return Failf(ErrorCode::kTimedOut, "{}: i/o timeout", what);
}

// Restores a descriptor's file status flags when it goes out of scope.
class FlagsRestorer {
 public:
  explicit FlagsRestorer(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
    if (flags_ >= 0) (void)::fcntl(fd, F_SETFL, flags_ | O_NONBLOCK);
  }
  ~FlagsRestorer() {
    if (flags_ >= 0) (void)::fcntl(fd_, F_SETFL, flags_);
  }
  FlagsRestorer(const FlagsRestorer&) = delete;
  FlagsRestorer& operator=(const FlagsRestorer&) = delete;

 private:
  int fd_;
  int flags_;
};

}  // namespace

std::string ProxyEndpoint::Authority() const { return JoinAuthority(host, port); }

std::string ProxyEndpoint::Redacted() const {
  if (!has_credentials) return "http://" + Authority();
  // The user name is outside text: keep it printable and short.
  return fmt::format("http://{}:***@{}", ClipForLog(user, 64), Authority());
}

Result<ProxyEndpoint> ParseProxyURL(std::string_view url) {
  if (url.empty()) return Fail(ErrorCode::kInvalidInput, "proxy URL: empty");
  for (char c : url) {
    if (BadChar(c)) return Fail(ErrorCode::kInvalidInput, "proxy URL: invalid control character or space");
  }
  std::string_view rest = url;
  if (const auto sep = url.find("://"); sep != std::string_view::npos) {
    const std::string scheme = ToLower(url.substr(0, sep));
    if (scheme != "http") {
      return Failf(ErrorCode::kInvalidInput, "proxy URL: scheme {} is not supported (only http://)", Quote(scheme));
    }
    rest = url.substr(sep + 3);
  }
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    if (slash + 1 != rest.size()) return Fail(ErrorCode::kInvalidInput, "proxy URL: a path is not allowed");
    rest = rest.substr(0, slash);
  }
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return Fail(ErrorCode::kInvalidInput, "proxy URL: a query or fragment is not allowed");
  }
  ProxyEndpoint out;
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const auto colon = userinfo.find(':');
    auto user = PercentDecode(userinfo.substr(0, colon), "user name");
    if (!user) return std::unexpected(user.error());
    std::string password;
    if (colon != std::string_view::npos) {
      auto p = PercentDecode(userinfo.substr(colon + 1), "password");
      if (!p) return std::unexpected(p.error());
      password = std::move(*p);
    }
    if (user->empty()) return Fail(ErrorCode::kInvalidInput, "proxy URL: empty user name");
    if (user->find(':') != std::string::npos) {
      return Fail(ErrorCode::kInvalidInput, "proxy URL: the user name holds a colon");
    }
    out.has_credentials = true;
    out.user = std::move(*user);
    out.password = std::move(password);
  }
  std::string_view host = rest;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return Fail(ErrorCode::kInvalidInput, "proxy URL: missing ']' in host");
    const std::string_view after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!ValidIPv6(host)) return Fail(ErrorCode::kInvalidInput, "proxy URL: invalid IPv6 address");
    if (!after.empty()) {
      if (after.front() != ':') return Fail(ErrorCode::kInvalidInput, "proxy URL: invalid text after the host");
      port = after.substr(1);
      if (port.empty()) return Fail(ErrorCode::kInvalidInput, "proxy URL: empty port");
    }
  } else {
    if (const auto colon = host.find(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
      if (port.empty()) return Fail(ErrorCode::kInvalidInput, "proxy URL: empty port");
    }
    if (host.empty()) return Fail(ErrorCode::kInvalidInput, "proxy URL: no host");
    if (!ValidHostName(host)) return Fail(ErrorCode::kInvalidInput, "proxy URL: invalid host name");
  }
  if (!port.empty() && !ValidPort(port)) return Fail(ErrorCode::kInvalidInput, "proxy URL: invalid port");
  out.host = ToLower(host);
  out.port = port.empty() ? std::string(kDefaultProxyPort) : std::string(port);
  return out;
}

std::string RedactProxyValue(std::string_view value) {
  if (value == kSystemProxy) return std::string(kSystemProxy);
  auto parsed = ParseProxyURL(value);
  if (!parsed) return "(invalid proxy URL)";
  return parsed->Redacted();
}

bool MatchesNoProxy(std::string_view list, std::string_view host_in) {
  std::string host = ToLower(host_in);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return false;
  std::string entry;
  auto flush = [&]() {
    const bool hit = !entry.empty() && MatchesEntry(ToLower(entry), host);
    entry.clear();
    return hit;
  };
  for (char c : list) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (flush()) return true;
    } else {
      entry += c;
    }
  }
  return flush();
}

Result<SystemProxySettings> ParseScutilProxy(std::string_view output) {
  SystemProxySettings out;
  int depth = 0;
  bool started = false;
  bool closed = false;
  std::string array;  // the top-level array being read
  for (const std::string& raw : Split(output, '\n')) {
    const std::string line = TrimSpace(raw);
    if (line.empty()) continue;
    if (!started) {
      if (line != "<dictionary> {") return Fail(ErrorCode::kInvalidInput, "scutil --proxy: not a dictionary");
      started = true;
      depth = 1;
      continue;
    }
    if (closed) return Fail(ErrorCode::kInvalidInput, "scutil --proxy: text after the dictionary");
    if (line == "}") {
      --depth;
      if (depth == 1) array.clear();
      if (depth == 0) closed = true;
      continue;
    }
    const auto sep = line.find(" : ");
    if (sep == std::string::npos) continue;
    const std::string key = TrimSpace(line.substr(0, sep));
    const std::string value = TrimSpace(line.substr(sep + 3));
    if (value == "<array> {" || value == "<dictionary> {") {
      if (depth == 1 && value == "<array> {") array = key;
      ++depth;
      continue;
    }
    if (depth == 2 && array == "ExceptionsList") {
      out.exceptions.push_back(value);
      continue;
    }
    if (depth != 1) continue;
    if (key == "HTTPSEnable") out.https_enabled = value == "1";
    if (key == "HTTPSProxy") out.https_host = value;
    if (key == "HTTPSPort") out.https_port = value;
    if (key == "ExcludeSimpleHostnames") out.exclude_simple_hostnames = value == "1";
    if (key == "ProxyAutoConfigEnable") out.pac_enabled = value == "1";
    if (key == "ProxyAutoConfigURLString") out.pac_url = value;
  }
  if (!started) return Fail(ErrorCode::kInvalidInput, "scutil --proxy: no output");
  if (!closed) return Fail(ErrorCode::kInvalidInput, "scutil --proxy: the dictionary is not closed");
  return out;
}

Result<std::string> ReadScutilProxy() {
  platform::ToolLimits limits;
  limits.timeout = kScutilTimeout;
  limits.max_output_bytes = kMaxChildOutput;
  ProcessResult r = platform::DefaultSystemTools()->Scutil({"--proxy"}, limits);
  if (!r.Success()) return Failf("scutil --proxy: {}", r.ErrorText());
  return r.out;
}

Result<ProxyRoute> RouteFor(const ProxySetting& setting, std::string_view host) {
  ProxyRoute route;
  route.origin = setting.source;
  if (!setting.Set()) {
    route.why = "no proxy is set";
    return route;
  }
  auto warn = [&](const std::string& text) {
    if (setting.warn) setting.warn(text);
  };
  if (setting.value == kSystemProxy) {
    route.origin = "system";
    auto text = setting.read_system ? setting.read_system() : ReadScutilProxy();
    Result<SystemProxySettings> sys =
        text ? ParseScutilProxy(*text) : Result<SystemProxySettings>(std::unexpected(text.error()));
    if (!sys) {
      warn(fmt::format("Cannot read the system proxy settings ({}); connecting directly", sys.error().message));
      route.why = "the system proxy settings cannot be read: " + sys.error().message;
      return route;
    }
    if (!sys->https_enabled || sys->https_host.empty()) {
      if (sys->pac_enabled) {
        warn(fmt::format(
            "The system proxy settings use only an automatic configuration file ({}), which is not supported; "
            "connecting directly",
            ClipForLog(sys->pac_url, 200)));
        route.why = "the system uses only an automatic proxy configuration file (not supported)";
      } else {
        route.why = "the system has no HTTPS proxy";
      }
      return route;
    }
    const std::string port = sys->https_port.empty() ? std::string(kDefaultProxyPort) : sys->https_port;
    auto endpoint = ParseProxyURL("http://" + JoinAuthority(sys->https_host, port));
    if (!endpoint) return FailWrap("system proxy settings", endpoint.error());
    std::string exceptions;
    for (const auto& e : sys->exceptions) exceptions += e + ",";
    const bool simple = sys->exclude_simple_hostnames && host.find('.') == std::string_view::npos &&
                        host.find(':') == std::string_view::npos;
    if (MatchesNoProxy(exceptions, host) || simple) {
      route.why = fmt::format("the system proxy settings except {}", host);
      return route;
    }
    if (MatchesNoProxy(setting.no_proxy, host)) {
      route.why = fmt::format("NO_PROXY lists {}", host);
      return route;
    }
    route.proxy = std::move(*endpoint);
    route.why = "the system's HTTPS proxy (scutil --proxy)";
    return route;
  }
  auto endpoint = ParseProxyURL(setting.value);
  if (!endpoint) {
    return FailWrap(setting.source.empty() ? "proxy setting" : "proxy setting from " + setting.source,
                    endpoint.error());
  }
  if (MatchesNoProxy(setting.no_proxy, host)) {
    route.why = fmt::format("NO_PROXY lists {}", host);
    return route;
  }
  route.proxy = std::move(*endpoint);
  route.why = "proxy from " + setting.source;
  return route;
}

Status EstablishTunnel(int fd, const ProxyEndpoint& proxy, std::string_view host, std::string_view port,
                       SteadyClock::time_point deadline, ostra::StopToken stop) {
  FlagsRestorer nonblocking(fd);
  const std::string target = JoinAuthority(host, port);
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
  if (proxy.has_credentials) {
    request += "Proxy-Authorization: Basic " + Base64(proxy.user + ":" + proxy.password) + "\r\n";
  }
  request += "\r\n";

  size_t off = 0;
  while (off < request.size()) {
    const ssize_t n = ::send(fd, request.data() + off, request.size() - off, kSendFlags);
    if (n >= 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return Failf(ErrorCode::kIo, "proxy CONNECT: write: {}", ErrnoText(errno));
    if (auto w = WaitFor(fd, POLLOUT, deadline, stop); w != Wait::kReady) return WaitFailure(w, "proxy CONNECT");
  }

  // The answer head, one byte at a time: whatever follows it is the tunnel's.
  std::string head;
  while (!head.ends_with("\r\n\r\n") && !head.ends_with("\n\n")) {
    if (head.size() >= kMaxProxyAnswerHead) return Fail(ErrorCode::kIo, "proxy CONNECT: answer head too large");
    char c = 0;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n == 1) {
      head += c;
      continue;
    }
    if (n == 0) {
      return Fail(ErrorCode::kIo, head.empty() ? "proxy CONNECT: the proxy closed the connection without an answer"
                                               : "proxy CONNECT: the proxy closed the connection mid-answer");
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return Failf(ErrorCode::kIo, "proxy CONNECT: read: {}", ErrnoText(errno));
    if (auto w = WaitFor(fd, POLLIN, deadline, stop); w != Wait::kReady) return WaitFailure(w, "proxy CONNECT");
  }
  // "HTTP/1.1 200 Connection established"
  std::string status_line = head.substr(0, head.find('\n'));
  status_line = TrimSpace(status_line);
  const auto bad = [&] {
    return Failf(ErrorCode::kIo, "proxy CONNECT: malformed answer {}", Quote(ClipForLog(status_line, 80)));
  };
  if (!StartsWith(status_line, "HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ') return bad();
  if (status_line.size() > 12 && status_line[12] != ' ') return bad();
  int status = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (status_line[i] < '0' || status_line[i] > '9') return bad();
    status = status * 10 + (status_line[i] - '0');
  }
  if (status >= 200 && status <= 299) return Ok();
  const std::string reason =
      ClipForLog(SanitizeUtf8(TrimSpace(status_line.substr(std::min<size_t>(12, status_line.size())))), 80);
  const std::string answer = reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
  if (status == 407) {
    if (proxy.has_credentials) {
      return Failf(ErrorCode::kPermission, "proxy refused the credentials for {} ({})", proxy.Redacted(), answer);
    }
    return Failf(ErrorCode::kPermission, "proxy requires authentication ({}): give the credentials in the proxy URL",
                 answer);
  }
  return Failf(ErrorCode::kIo, "proxy refused the tunnel to {}: {}", target, answer);
}

bool IsIPv6Socket(int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.ss_family == AF_INET6;
}

Result<int> OpenTunnel(const ProxyEndpoint& proxy, std::string_view host, std::string_view port,
                       SteadyClock::time_point deadline, ostra::StopToken stop) {
  auto addresses = ResolveStream(proxy.host, proxy.port, deadline, stop);
  if (!addresses) {
    if (addresses.error().Is(ErrorCode::kCancelled)) return std::unexpected(addresses.error());
    return FailWrap("proxyconnect tcp", addresses.error());
  }
  const std::string where = "dial tcp " + proxy.Authority();
  std::string last;
  ErrorCode last_code = ErrorCode::kIo;
  int fd = -1;
  for (const SocketAddress& a : *addresses) {
    fd = NewStreamSocket(a.addr.ss_family);
    if (fd < 0) {
      last = fmt::format("{}: {}", where, ErrnoText(errno));
      continue;
    }
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len);
    int err = rc == 0 ? 0 : errno;
    if (rc != 0 && (err == EINPROGRESS || err == EINTR)) {
      const Wait w = WaitFor(fd, POLLOUT, deadline, stop);
      if (w != Wait::kReady) {
        ::close(fd);
        fd = -1;
        if (w == Wait::kStopped) return Fail(ErrorCode::kCancelled, "context canceled");
        last = where + ": i/o timeout";
        last_code = ErrorCode::kTimedOut;
        break;
      }
      socklen_t len = sizeof(err);
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err == 0) break;
    ::close(fd);
    fd = -1;
    last = fmt::format("{}: {}", where, ErrnoText(err));
  }
  if (fd < 0) return Failf(last_code, "proxyconnect tcp: {}", last);
  if (auto st = EstablishTunnel(fd, proxy, host, port, deadline, stop); !st) {
    ::close(fd);
    return std::unexpected(st.error());
  }
  return fd;
}

}  // namespace ostra::http
