#include "agent/doctor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>

#include "agent/modes.h"
#include "agent/status.h"
#include "client/cloud_proxy.h"
#include "client/websocket_url.h"
#include "common/fs.h"
#include "common/text.h"
#include "config/config.h"
#include "config/keys.h"
#include "http/probe.h"
#include "http/proxy.h"
#include "naming/naming.h"
#include "platform/host.h"
#include "platform/launchd_plist.h"

namespace ostra::agent {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Size limit for the configuration file and the property lists: 1 << 20 is 1048576 bytes.
constexpr int64_t kMaxReadBytes = 1 << 20;

// This name hides the shared function inside this namespace, so the call has to spell out ostra::
// to reach the one that takes a limit.
Result<std::string> ReadSmallFile(const std::string& path) { return ostra::ReadSmallFile(path, kMaxReadBytes); }

DoctorCheck Pass(std::string id, std::string title, std::string finding) {
  DoctorCheck c;
  c.id = std::move(id);
  c.title = std::move(title);
  c.result = CheckResult::kPass;
  c.finding = std::move(finding);
  return c;
}

// The only one of the three builders that takes a fix; the text report prints it after an arrow.
DoctorCheck Failed(std::string id, std::string title, std::string finding, std::string fix) {
  DoctorCheck c;
  c.id = std::move(id);
  c.title = std::move(title);
  c.result = CheckResult::kFail;
  c.finding = std::move(finding);
  c.fix = std::move(fix);
  return c;
}

// The reason for skipping goes into the finding. A skipped check does not count as passed, so it
// also makes the exit status 1.
DoctorCheck Skipped(std::string id, std::string title, std::string why) {
  DoctorCheck c;
  c.id = std::move(id);
  c.title = std::move(title);
  c.result = CheckResult::kSkip;
  c.finding = std::move(why);
  return c;
}

std::string_view ResultName(CheckResult r) {
  switch (r) {
    case CheckResult::kPass:
      return "pass";
    case CheckResult::kFail:
      return "fail";
    case CheckResult::kSkip:
      return "skip";
    case CheckResult::kWarn:
      return "warn";
  }
  return "skip";
}

std::string_view Mark(CheckResult r) {
  switch (r) {
    case CheckResult::kPass:
      return "✓";
    case CheckResult::kFail:
      return "✗";
    case CheckResult::kSkip:
      return "-";
    case CheckResult::kWarn:
      return "!";
  }
  return "-";
}

// Cuts to whole milliseconds before formatting: 12.9 ms is shown as 12 ms.
std::string Ms(SteadyClock::duration d) {
  return DurationText(std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

// The mask drops the file type and keeps the permission and set-ID bits: a regular file's 0100640
// becomes "0640".
std::string ModeText(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

// One decimal, in GiB from 1 GiB upwards and in MiB below: 1610612736 bytes give "1.5 GiB", 524288
// give "0.5 MiB".
std::string Bytes(uint64_t n) {
  if (n >= (uint64_t{1} << 30)) return fmt::format("{:.1f} GiB", static_cast<double>(n) / (1 << 30));
  return fmt::format("{:.1f} MiB", static_cast<double>(n) / (1 << 20));
}

// The environment variable's value when set and non-empty.
std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// ---------------------------------------------------------------- the checks

struct Context {
  const DoctorEnv& env;
  config::Config effective;
  std::optional<BaseURLParts> url;
  std::unique_ptr<http::Probe> probe;
  // The proxy on the way to the cloud host, when one is set and used for it.
  std::optional<http::ProxyEndpoint> proxy;
  bool proxy_set = false;
  bool resolved = false;
  bool tunnelled = false;
  bool connected = false;
  bool tls_ok = false;
  // The running service's answer on its status socket, asked once (as root).
  std::optional<Result<StatusRecord>> answer;
};

bool AsRoot(const Context& ctx) { return (ctx.env.euid ? ctx.env.euid() : ::geteuid()) == 0; }

// The running service's record as it is now (AskRunningService), asked once
// per report.
const Result<StatusRecord>& AskRunningServiceOnce(Context& ctx, const StatusRecord* file) {
  if (!ctx.answer) {
    ctx.answer = AskRunningService(ctx.env.status_path, file, std::min(ctx.env.step_limit, kStatusAnswerLimit));
  }
  return *ctx.answer;
}

// The caller can supply the user ID through env.euid; otherwise the process's effective one
// counts, which is 0 under sudo.
DoctorCheck CheckRoot(Context& ctx) {
  const uid_t uid = ctx.env.euid ? ctx.env.euid() : ::geteuid();
  if (uid == 0) return Pass("root", "Running as root", "yes");
  return Failed("root", "Running as root", fmt::format("no (user ID {})", uid),
                "run it with sudo: the configuration and the state file are readable by root and the admin group "
                "only, and some checks need root");
}

// The configuration file alone (no overrides), or why it cannot be used.
struct FileState {
  // True as soon as stat succeeds. Together with an empty parsed it means that the file is there
  // but could not be used, which CheckValues names as the source of its defaults.
  bool exists = false;
  std::optional<config::Config> parsed;
};

// Goes from stat to read, parse and mode, and returns at the first problem. A missing file is a
// pass, since the agent can take its values from elsewhere; file then stays empty and CheckValues
// starts from the defaults.
DoctorCheck CheckConfigFile(Context& ctx, FileState& file) {
  const std::string& path = ctx.env.config_path;
  const std::string title = "Configuration file";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing file is acceptable. Another stat error, such as a directory that may not be
    // searched, says nothing about the file and is reported as a failure.
    if (errno == ENOENT) {
      return Pass("config", title, path + " does not exist: the defaults, managed preferences and environment apply");
    }
    return Failed("config", title, PathError("stat", path, errno).message, "check the path and its directories");
  }
  file.exists = true;
  auto text = ReadSmallFile(path);
  if (!text) {
    return Failed("config", title, "cannot read it: " + text.error().message,
                  text.error().Is(ErrorCode::kPermission)
                      ? "run with sudo"
                      : "check the file's owner and mode (root, admin group, 0640)");
  }
  auto parsed = config::ParseConfigYAML(*text);
  if (!parsed) {
    return Failed("config", title, path + " cannot be parsed: " + parsed.error().message,
                  "correct the file, or write the values again with --configure");
  }
  // Stored before the mode is judged, so a file with too open a mode fails this check and still
  // supplies the values for the following ones.
  file.parsed = *parsed;
  // Tests the three permission bits for other users: 0640 leaves 0 and passes, 0644 leaves 4 and
  // fails.
  if ((st.st_mode & 0007) != 0) {
    return Failed("config", title,
                  fmt::format("{} is readable by every user (mode {}) and may hold the device secret", path,
                              ModeText(st.st_mode)),
                  fmt::format("sudo chmod 640 '{}'", path));
  }
  return Pass("config", title, fmt::format("{} read and parsed (mode {})", path, ModeText(st.st_mode)));
}

// The effective values, each with the source it came from.
DoctorCheck CheckValues(Context& ctx, const FileState& file) {
  const DoctorEnv& env = ctx.env;
  const std::string base_source = file.parsed ? "file" : (file.exists ? "default (file unusable)" : "default");
  config::Config c = file.parsed ? *file.parsed : *config::GetDefaultConfig();
  const config::ManagedPrefs prefs = config::ReadManagedPrefs(env.managed_prefs_path, env.defaults_limit);

  DoctorCheck check = Pass("values", "Effective configuration", "");
  std::string from_elsewhere;
  // The proxy setting in effect starts from the file's own.
  auto& cs = c.CloudService;
  cs.EffectiveProxyURL = cs.ProxyURL;
  cs.ProxySource = cs.ProxyURL.empty() ? "" : "config";
  // The text keys that do something or can be set from elsewhere, with their
  // values in effect.
  for (const config::ConfigKey& v : config::ConfigKeys()) {
    if (v.text == nullptr || (!v.has_effect && !v.Overridable())) continue;
    const std::string& field = config::ValueOf(v, c);
    std::string source = field.empty() ? std::string() : base_source;
    if (!v.managed_pref.empty()) {
      if (std::string managed = prefs.Get(v.managed_pref); !managed.empty()) {
        config::SetFromElsewhere(v, c, std::move(managed), "managed");
        source = "managed preferences";
      }
    }
    for (std::string_view name : v.env) {
      if (name.empty()) continue;
      const std::string env_name(name);
      if (auto e = Env(env_name.c_str())) {
        config::SetFromElsewhere(v, c, *e, "env");
        source = "environment " + env_name;
      }
    }
    std::string shown;
    if (field.empty()) {
      shown = v.secret ? "unset" : "(empty)";
    } else if (v.secret) {
      shown = "set (" + source + ")";
    } else {
      // A password in a proxy URL is masked: "http://user:***@host:port".
      shown = Quote(ClipForLog(v.url_credentials ? http::RedactProxyValue(field) : field, 200)) + " (" + source + ")";
    }
    check.details.emplace_back(std::string(v.name), shown);
    if (!field.empty() && (StartsWith(source, "managed") || StartsWith(source, "environment"))) {
      from_elsewhere += (from_elsewhere.empty() ? "" : ", ") + std::string(v.name);
    }
  }
  // NO_PROXY is no key of the file; it matters only beside a proxy.
  for (const char* name : config::kNoProxyEnvironmentVariables) {
    if (auto e = Env(name)) cs.NoProxy = *e;
  }
  if (!cs.EffectiveProxyURL.empty()) {
    ctx.proxy_set = true;
    if (!cs.NoProxy.empty()) check.details.emplace_back("NO_PROXY", Quote(ClipForLog(cs.NoProxy, 200)));
  }
  const auto& sec = c.Security;
  check.details.emplace_back("security.allow_scripts", sec.AllowScripts ? "true" : "false");
  check.details.emplace_back("security.rate_limit_rps", std::to_string(sec.RateLimitRPS));
  check.finding = fmt::format("file {}; managed preferences {}", file.parsed ? "read" : "not used",
                              prefs.Any() ? "present" : "none");
  if (!from_elsewhere.empty()) check.finding += "; overridden: " + from_elsewhere;
  ctx.effective = std::move(c);
  return check;
}

// Looks at the effective configuration, where BaseURL takes precedence and Endpoint is used only
// when BaseURL is empty.
DoctorCheck CheckURL(Context& ctx) {
  const std::string title = "Base URL";
  const auto& cs = ctx.effective.CloudService;
  const std::string url = cs.BaseURL.empty() ? cs.Endpoint : cs.BaseURL;
  if (url.empty()) {
    return Failed("url", title, "no base URL is configured",
                  "set BaseURL in the configuration profile, or run --configure --base-url URL");
  }
  auto parts = ParseBaseURL(url);
  if (!parts) {
    return Failed("url", title, fmt::format("{} is not usable: {}", Quote(url), parts.error().message),
                  "correct the base URL (https://host[:port])");
  }
  ctx.url = *parts;
  if (parts->scheme != "https" || !StartsWith(url, "https://")) {
    return Failed("url", title, fmt::format("{} does not use https", Quote(url)),
                  "use the https:// address of the cloud service");
  }
  return Pass("url", title, fmt::format("{} (host {}, port {})", url, parts->host, parts->port));
}

// Shown only when a proxy is set: which proxy the cloud host is reached
// through, or why it goes direct.
DoctorCheck CheckProxy(Context& ctx) {
  const std::string title = "Proxy";
  if (!ctx.url) return Skipped("proxy", title, "no usable base URL");
  http::ProxySetting setting = client::ProxySettingOf(ctx.effective);
  std::vector<std::string> notes;
  setting.warn = [&notes](const std::string& text) { notes.push_back(text); };
  auto route = http::RouteFor(setting, ctx.url->host);
  if (!route) {
    return Failed("proxy", title, route.error().message,
                  "correct the proxy setting: http://[user:password@]host:port, or system");
  }
  std::string origin = route->origin == "env" ? "environment" : route->origin;
  if (!route->proxy) {
    std::string finding = fmt::format("none for {}: {} (setting {} from {})", ctx.url->host, route->why,
                                      Quote(http::RedactProxyValue(setting.value)), origin);
    for (const auto& n : notes) finding += "; " + n;
    return Pass("proxy", title, finding);
  }
  ctx.proxy = route->proxy;
  return Pass("proxy", title, fmt::format("{} (from {})", route->proxy->Redacted(), origin));
}

// CONNECT to the cloud host through the proxy.
DoctorCheck CheckTunnel(Context& ctx) {
  const std::string title = "Proxy tunnel";
  if (!ctx.connected) return Skipped("tunnel", title, "no TCP connection to the proxy");
  const auto t0 = ctx.env.clock->Now();
  auto st = ctx.probe->Tunnel(*ctx.proxy, ctx.url->host, ctx.url->port, ctx.env.step_limit);
  const auto took = ctx.env.clock->Now() - t0;
  DoctorCheck c;
  if (!st) {
    c = Failed("tunnel", title, fmt::format("{} (limit {})", st.error().message, Ms(ctx.env.step_limit)),
               st.error().Is(ErrorCode::kPermission)
                   ? "give the proxy's credentials in the proxy URL (http://user:password@host:port)"
                   : fmt::format("the proxy must allow CONNECT to {} port {}", ctx.url->host, ctx.url->port));
    ctx.connected = false;
  } else {
    ctx.tunnelled = true;
    c = Pass(
        "tunnel", title,
        fmt::format("CONNECT {}:{} through {} ({})", ctx.url->host, ctx.url->port, ctx.proxy->Redacted(), Ms(took)));
  }
  c.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  return c;
}

DoctorCheck CheckDNS(Context& ctx) {
  const std::string title = "Name resolution";
  if (!ctx.url) return Skipped("dns", title, "no usable base URL");
  if (ctx.proxy) {
    ctx.probe = std::make_unique<http::Probe>(ctx.proxy->host, ctx.proxy->port);
  } else {
    ctx.probe = std::make_unique<http::Probe>(ctx.url->host, ctx.url->port);
  }
  const auto t0 = ctx.env.clock->Now();
  auto addresses = ctx.probe->Resolve(ctx.env.step_limit);
  const auto took = ctx.env.clock->Now() - t0;
  DoctorCheck c;
  if (!addresses) {
    c = Failed("dns", title, addresses.error().message,
               "check the host name in the base URL and this computer's DNS settings (scutil --dns)");
  } else {
    ctx.resolved = true;
    std::string list;
    for (size_t i = 0; i < addresses->size() && i < 4; ++i) list += (i ? ", " : "") + (*addresses)[i];
    if (addresses->size() > 4) list += fmt::format(" and {} more", addresses->size() - 4);
    c = Pass("dns", title,
             fmt::format("{}{} is {} ({})", ctx.proxy ? "the proxy " : "", ctx.proxy ? ctx.proxy->host : ctx.url->host,
                         list, Ms(took)));
  }
  c.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  return c;
}

DoctorCheck CheckTCP(Context& ctx) {
  const std::string title = "TCP connection";
  if (!ctx.resolved) return Skipped("tcp", title, "the name did not resolve");
  const auto t0 = ctx.env.clock->Now();
  auto connected = ctx.probe->Connect(ctx.env.step_limit);
  const auto took = ctx.env.clock->Now() - t0;
  DoctorCheck c;
  if (!connected) {
    c = Failed("tcp", title, fmt::format("{} (limit {})", connected.error().message, Ms(ctx.env.step_limit)),
               fmt::format("a firewall, proxy or the network blocks the way: allow outgoing TCP to {} port {}",
                           ctx.url->host, ctx.url->port));
  } else {
    ctx.connected = true;
    c = Pass("tcp", title,
             fmt::format("connected to {}{} port {} ({})", ctx.proxy ? "the proxy " : "", *connected,
                         ctx.proxy ? ctx.proxy->port : ctx.url->port, Ms(took)));
  }
  c.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  return c;
}

// The caller passes the current time in, so the remaining time is measured against the same clock
// as the rest of its finding. Missing names are replaced by a text in brackets.
std::string CertificateText(const http::CertificateInfo& cert, std::chrono::system_clock::time_point now) {
  const auto left = cert.not_after - std::chrono::floor<std::chrono::seconds>(now);
  std::string expiry = Rfc3339Utc(cert.not_after);
  if (left.count() >= 0) {
    // Whole days, rounded down: 172799 seconds left show as 1 day, and less than a day shows as 0
    // days.
    expiry += fmt::format(" (in {} days)", left.count() / 86400);
  } else {
    expiry += " (expired)";
  }
  return fmt::format("certificate {}, issued by {}, expires {}", cert.subject.empty() ? "(no subject)" : cert.subject,
                     cert.issuer.empty() ? "(no issuer)" : cert.issuer, expiry);
}

DoctorCheck CheckTLS(Context& ctx) {
  const std::string title = "TLS handshake";
  if (ctx.proxy && !ctx.tunnelled) return Skipped("tls", title, "no tunnel through the proxy");
  if (!ctx.connected) return Skipped("tls", title, "no TCP connection");
  if (ctx.url->scheme != "https") return Skipped("tls", title, "the base URL does not use https");
  const auto t0 = ctx.env.clock->Now();
  http::TlsOutcome tls = ctx.probe->Handshake(ctx.env.step_limit);
  const auto took = ctx.env.clock->Now() - t0;
  const auto now = ctx.env.clock->WallNow();
  const std::string store =
      "trust store: " + (tls.trust_store ? tls.trust_store->description : std::string("not loaded"));
  DoctorCheck c;
  if (!tls.ok) {
    std::string finding = tls.error;
    if (tls.leaf) finding += "; " + CertificateText(*tls.leaf, now);
    finding += "; " + store;
    c = Failed("tls", title, finding, TlsAdvice(tls.trust_store, tls.verify_failed));
  } else {
    ctx.tls_ok = true;
    c = Pass("tls", title,
             fmt::format("verified, {}; {}; {} ({})", tls.protocol,
                         tls.leaf ? CertificateText(*tls.leaf, now) : std::string("no certificate details"), store,
                         Ms(took)));
  }
  c.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  return c;
}

DoctorCheck CheckClock(Context& ctx) {
  const std::string title = "Clock";
  if (!ctx.connected) return Skipped("clock", title, "no connection to the server");
  if (ctx.url->scheme == "https" && !ctx.tls_ok) return Skipped("clock", title, "no verified TLS connection");
  const auto t0 = ctx.env.clock->Now();
  auto head = ctx.probe->Head("/", ctx.env.step_limit);
  const auto took = ctx.env.clock->Now() - t0;
  const auto local = ctx.env.clock->WallNow() - took / 2;
  DoctorCheck c;
  if (!head) {
    c = Failed("clock", title, "no answer to a HEAD request: " + head.error().message,
               "the server does not answer HTTP: check the base URL and any proxy in between");
  } else if (head->date.empty()) {
    c = Skipped("clock", title, fmt::format("the server's answer (HTTP {}) has no Date header", head->status));
  } else if (auto server = http::ParseHttpDate(head->date); !server) {
    c = Skipped("clock", title,
                fmt::format("the server's Date header {} cannot be read", Quote(ClipForLog(head->date, 80))));
  } else {
    const auto skew = std::chrono::floor<std::chrono::seconds>(local) - *server;
    const auto size = skew.count() < 0 ? -skew : skew;
    const std::string text = skew.count() == 0 ? "matches the server's (Date header, 1 s resolution)"
                                               : fmt::format("is {} {} the server's (Date: {})", DurationText(size),
                                                             skew.count() > 0 ? "ahead of" : "behind", head->date);
    if (size > ctx.env.max_clock_skew) {
      c = Failed("clock", title, "this computer's clock " + text,
                 "set the date and time automatically (System Settings > General > Date & Time), or run "
                 "sudo sntp -sS time.apple.com");
    } else {
      c = Pass("clock", title, "this computer's clock " + text);
    }
  }
  c.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  return c;
}

// The record of the service when it is running; none otherwise. The
// service's own answer when the Service step got one (the state file may lie
// on a full volume that the service could not write).
std::optional<StatusRecord> RunningServiceRecord(Context& ctx) {
  auto loaded = LoadStatusRecord(ctx.env.status_path);
  if (!loaded) return std::nullopt;
  const StatusRecord* file = *loaded ? &**loaded : nullptr;
  if (file != nullptr && !ServiceProcessRunning(*file).first) return std::nullopt;
  if (AsRoot(ctx)) {
    if (const auto& answer = AskRunningServiceOnce(ctx, file)) return *answer;
  }
  return *loaded;
}

std::string SinceText(int64_t t) {
  return t > 0 ? LogTimestamp(std::chrono::system_clock::time_point(std::chrono::seconds(t))) : "an unknown time";
}

DoctorCheck CheckCredentials(Context& ctx) {
  const std::string title = "Credentials";
  if (auto running = RunningServiceRecord(ctx); running && !running->credentials_unsaved.empty()) {
    return Failed("credentials", title,
                  fmt::format("credentials not saved (since {}): {}; the running service holds them in memory and "
                              "saves them again every 30 s",
                              SinceText(running->credentials_unsaved_since), running->credentials_unsaved),
                  fmt::format("free space on the volume of {} and make it writable for root; until the save "
                              "succeeds, a restart enrolls this computer again",
                              DirOf(ctx.env.config_path)));
  }
  const auto& cs = ctx.effective.CloudService;
  if (!cs.DeviceSecret.empty()) {
    return Pass("credentials", title,
                fmt::format("enrolled: device {}, tenant {}, device secret set",
                            ctx.effective.Agent.DeviceID.empty() ? "(no id)" : ctx.effective.Agent.DeviceID,
                            cs.TenantUuid.empty() ? "(none)" : cs.TenantUuid));
  }
  if (!cs.EnrollmentToken.empty()) {
    return Failed("credentials", title, "not enrolled yet; an enrollment token is set",
                  "the running service enrolls with it within 30 s; if it does not, see \"Enrollment failed\" in the "
                  "service log and --status");
  }
  return Failed("credentials", title, "not enrolled and no enrollment token is configured",
                "give it a token: a configuration profile (deploy/macos), --configure --token TOKEN, or "
                "ENROLLMENT_TOKEN");
}

// The parts the running service does without, each named; absent when
// there is none (or no service runs).
std::optional<DoctorCheck> CheckDegraded(Context& ctx) {
  auto running = RunningServiceRecord(ctx);
  if (!running || running->degraded.empty()) return std::nullopt;
  DoctorCheck c;
  c.id = "degraded";
  c.title = "Degraded service";
  c.result = CheckResult::kWarn;
  std::vector<std::string> fixes;
  for (const auto& d : running->degraded) {
    c.finding += fmt::format("{}{} (since {}): {}", c.finding.empty() ? "" : "; ", DegradationText(d.name),
                             SinceText(d.since), d.reason);
    c.details.emplace_back(d.name, d.reason);
    if (d.name == kDegradedIpcServer) {
      fixes.push_back(
          fmt::format("make {} creatable by root, then restart the service (--stop, --start)", ctx.env.ipc_dir));
    } else if (d.name == kDegradedAuditLog) {
      fixes.push_back(fmt::format("make {} writable by root; the service opens the audit log by itself once it can",
                                  ctx.env.log_dir));
    }
  }
  for (const auto& f : fixes) c.fix += (c.fix.empty() ? "" : "; ") + f;
  return c;
}

DoctorCheck CheckService(Context& ctx) {
  const std::string title = "Service";
  const std::string start = fmt::format("sudo '{}' --start", ctx.env.names.StagedProgramPath());
  auto loaded = LoadStatusRecord(ctx.env.status_path);
  if (!loaded) return Failed("service", title, loaded.error().message, "run with sudo, or remove a damaged file");
  if (!*loaded) {
    // No state file, as when the service could not write one on a full
    // volume: a running service still answers on its socket (root only).
    if (AsRoot(ctx)) {
      if (const auto& asked = AskRunningServiceOnce(ctx, nullptr)) {
        return Failed("service", title,
                      fmt::format("running (pid {}), but it has no state file at {}", asked->pid, ctx.env.status_path),
                      fmt::format("free space on the volume of {} and make it writable for root, then see the service "
                                  "log",
                                  DirOf(ctx.env.status_path)));
      }
    }
    return Failed("service", title, "not running: it has not run since it was installed (no state file)",
                  start + "; launchd keeps it running from then on");
  }
  StatusRecord& r = **loaded;
  auto [running, why] = ServiceProcessRunning(r);
  if (!running) {
    return Failed("service", title,
                  fmt::format("not running ({}); last state {}", why, ServiceStateText(r.state)) +
                      (r.last_error.empty() ? "" : ", last error: " + r.last_error),
                  start + ", then see the service log if it stops again");
  }
  // The running service answers with its record as it is now (root only);
  // a service that does not answer is stuck, whatever its file says.
  if (AsRoot(ctx)) {
    const auto& answer = AskRunningServiceOnce(ctx, &r);
    if (!answer) {
      return Failed("service", title,
                    fmt::format("running (pid {}), but it does not answer on {}: {}", r.pid,
                                StatusSocketFor(ctx.env.status_path), answer.error().message),
                    "see the service log; " + start + " after stopping it if it stays so");
    }
    r = *answer;
  }
  return ServiceRecordCheck(r, UnixSeconds(*ctx.env.clock), ctx.env.status_path);
}

DoctorCheck CheckLaunchd(Context& ctx) {
  const std::string title = "launchd property lists";
  const InstallNames& n = ctx.env.names;
  const std::string program = n.StagedProgramPath();
  struct Want {
    const std::string& path;
    const std::string& label;
    std::string second;  // ProgramArguments[1]
  };
  const Want wants[] = {{n.daemon_plist, n.daemon_label, "--config"},
                        {n.helper_plist, n.helper_label, "--user-session"}};
  std::vector<std::string> problems;
  for (const auto& w : wants) {
    struct stat st {};
    if (::lstat(w.path.c_str(), &st) != 0 && errno == ENOENT) {
      problems.push_back(w.path + " is missing");
      continue;
    }
    auto text = ReadSmallFile(w.path);
    if (!text) {
      problems.push_back(text.error().message);
      continue;
    }
    auto plist = platform::ParseLaunchdPlist(*text);
    if (!plist) {
      problems.push_back(w.path + ": " + plist.error().message);
      continue;
    }
    if (plist->label != w.label) {
      problems.push_back(fmt::format("{} has the label {}, not {}", w.path, Quote(plist->label), Quote(w.label)));
    }
    const auto& args = plist->program_arguments;
    if (args.empty() || args[0] != program) {
      problems.push_back(
          fmt::format("{} runs {}, not {}", w.path, args.empty() ? "nothing" : Quote(args[0]), Quote(program)));
    } else if (args.size() < 2 || args[1] != w.second) {
      problems.push_back(fmt::format("{} does not pass {}", w.path, w.second));
    }
  }
  if (::access(program.c_str(), X_OK) != 0) problems.push_back(program + " is missing or not executable");
  if (!problems.empty()) {
    std::string finding;
    for (const auto& p : problems) finding += (finding.empty() ? "" : "; ") + p;
    return Failed("launchd", title, finding, "install the service (again): sudo ./OstraDeviceAgent --install");
  }
  std::string finding = fmt::format("{} and {} run {}", n.daemon_plist, n.helper_plist, program);
  if (auto self = platform::ExecutablePath(); self && *self != program) finding += " (this check runs " + *self + ")";
  return Pass("launchd", title, finding);
}

// Looks for the directory, then for the socket, and finally connects, because a socket file can
// remain after the process that listened on it has gone.
DoctorCheck CheckIPC(Context& ctx) {
  const std::string title = "IPC sockets";
  const std::string& dir = ctx.env.ipc_dir;
  const std::string& path = ctx.env.discovery_socket;
  const std::string fix = "start the service; if it runs, see \"Failed to start IPC server\" in the service log";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Failed("ipc", title, dir + " does not exist: the service's IPC server has not started", fix);
  }
  // lstat does not follow links, so a symbolic link to a socket is refused. It also refills st,
  // whose mode appears in the final message.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    return Failed("ipc", title, path + " is missing or not a socket", fix);
  }
  sockaddr_un addr{};
  // Hence >= and not >: the terminating zero needs room as well, and the copy below includes it by
  // adding 1 to the length.
  if (path.size() >= sizeof(addr.sun_path)) return Failed("ipc", title, path + ": path too long", fix);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // fcntl rather than SOCK_NONBLOCK/SOCK_CLOEXEC, which macOS lacks.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return Failed("ipc", title, "socket: " + ErrnoText(errno), fix);
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Non-blocking, so that connect cannot hang on a server that does not accept; the wait is then
  // limited by poll.
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    // Saved first, because close may change errno before the message is built.
    const int err = errno;
    ::close(fd);
    return Failed("ipc", title, "socket: " + ErrnoText(err), fix);
  }
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  int err = rc == 0 ? 0 : errno;
  if (rc != 0 && (err == EINPROGRESS || err == EAGAIN)) {
    pollfd p{fd, POLLOUT, 0};
    // poll takes its limit as an int in milliseconds, hence the conversion of step_limit.
    const int ms = static_cast<int>(ctx.env.step_limit.count());
    if (::poll(&p, 1, ms) == 1) {
      socklen_t len = sizeof(err);
      // poll also wakes up for a connection that failed, so the real outcome is fetched from
      // SO_ERROR: 0 when connected, otherwise the error number.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    } else {
      err = ETIMEDOUT;
    }
  }
  ::close(fd);  // closed without a word: the server counts it as a check
  if (err != 0) {
    return Failed("ipc", title, fmt::format("{} does not accept connections: {}", path, ErrnoText(err)), fix);
  }
  return Pass("ipc", title, fmt::format("{} (mode {}) accepts connections", path, ModeText(st.st_mode)));
}

DoctorCheck CheckLogs(Context& ctx) {
  const std::string title = "Log directory";
  const std::string& dir = ctx.env.log_dir;
  const std::string fix_dir = fmt::format("sudo mkdir -p '{}' and check that root may write there", dir);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Failed("logs", title, dir + " does not exist", fix_dir);
  }
  if (auto running = RunningServiceRecord(ctx); running && running->audit_state == "failing") {
    return Failed("logs", title,
                  fmt::format("the audit log is failing since {}: {}; {} records wait in memory{}; scripts are "
                              "refused until it works again",
                              SinceText(running->audit_failing_since), running->audit_error, running->audit_pending,
                              running->audit_lost > 0 ? fmt::format(", {} lost", running->audit_lost) : ""),
                  "free space on the log volume; the service writes the waiting records by itself");
  }
  std::string tmpl = dir + "/.doctor-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return Failed("logs", title, PathError("create a file in", dir, errno).message, fix_dir);
  ::close(fd);
  ::unlink(name.data());
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0)
    return Failed("logs", title, PathError("statvfs", dir, errno).message, fix_dir);
  const uint64_t free_bytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
  if (free_bytes < ctx.env.min_free_bytes) {
    return Failed("logs", title,
                  fmt::format("{} is writable, but its volume has only {} free (needs {})", dir, Bytes(free_bytes),
                              Bytes(ctx.env.min_free_bytes)),
                  "free space on that volume");
  }
  return Pass("logs", title, fmt::format("{} is writable; {} free on its volume{}", dir, Bytes(free_bytes), [&] {
                auto running = RunningServiceRecord(ctx);
                return running && running->audit_state == "ok" ? "; audit log ok" : "";
              }()));
}

}  // namespace

DoctorCheck ServiceRecordCheck(const StatusRecord& r, int64_t now, const std::string& status_path) {
  const std::string title = "Service";
  const std::string since = LogTimestamp(std::chrono::system_clock::time_point(std::chrono::seconds(r.state_since)));
  if (std::string stale = StaleStatusTextFor(r, now, status_path); !stale.empty()) {
    return Failed(
        "service", title,
        fmt::format("running (pid {}), but its {}; last recorded state {}", r.pid, stale, ServiceStateText(r.state)),
        fmt::format("free space on the volume of {}, then see the service log", DirOf(status_path)));
  }
  const std::string waiting = r.responses_waiting > 0
                                  ? fmt::format("; {} answer{} waiting for the cloud to confirm them",
                                                r.responses_waiting, r.responses_waiting == 1 ? "" : "s")
                                  : "";
  if (r.state == ServiceStateName(ServiceState::kConnected) && r.unresponsive_since != 0) {
    return Failed("service", title,
                  fmt::format("running (pid {}), connected since {}, but the cloud has not answered a PING since "
                              "{}{}",
                              r.pid, since, SinceText(r.unresponsive_since), waiting),
                  "the service drops a link the cloud no longer answers and connects again; if it stays so, the "
                  "cloud or a proxy on the way holds the connection open without answering: see the network "
                  "checks above");
  }
  if (r.state == ServiceStateName(ServiceState::kConnected)) {
    return Pass("service", title, fmt::format("running (pid {}), connected since {}{}", r.pid, since, waiting));
  }
  std::string fix = "see --status and the service log";
  if (r.state == ServiceStateName(ServiceState::kWaitingForToken)) {
    fix = "give it an enrollment token (see Credentials)";
  }
  if (r.state == ServiceStateName(ServiceState::kReconnecting)) {
    fix = "the link to the cloud is down: see the network checks above";
  }
  return Failed(
      "service", title,
      fmt::format("running (pid {}) but not connected: {} since {}", r.pid, ServiceStateText(r.state), since) +
          (r.last_error.empty() ? "" : "; last error: " + r.last_error) + waiting,
      fix);
}

std::string TlsAdvice(const std::optional<http::TrustStoreInfo>& store, bool verify_failed) {
  if (!store) {
    return "the trust store could not be loaded (see the finding); SSL_CERT_FILE names a CA bundle to use instead";
  }
  if (!verify_failed) {
    return "the TLS handshake did not complete: check that the base URL's port serves HTTPS and that no proxy or "
           "firewall in between breaks TLS";
  }
  switch (store->kind) {
    case http::TrustStoreKind::kKeychain:
      return "the server's certificate is not trusted by this Mac: install the CA that issued it as trusted in the "
             "System keychain (sudo security add-trusted-cert -d -r trustRoot -k /Library/Keychains/System.keychain "
             "ca.pem) or with a configuration profile (Certificate payload) from your device management; behind a "
             "TLS-inspecting proxy that is the proxy's CA (or exempt the host from inspection); the agent reads the "
             "keychain when it starts, so restart the service afterwards (--stop, --start)";
    case http::TrustStoreKind::kOverride: {
      std::vector<std::string> where;
      if (!store->cert_file.empty()) where.push_back(fmt::format("the file {} (SSL_CERT_FILE)", store->cert_file));
      if (!store->cert_dir.empty()) {
        where.push_back(fmt::format("the directory {} (SSL_CERT_DIR, hashed names: c_rehash)", store->cert_dir));
      }
      std::string places;
      for (size_t i = 0; i < where.size(); ++i) places += (i ? " or " : "") + where[i];
      return "the server's certificate is not trusted by the CA bundle this run was told to use: check that " + places +
             " exists and holds, in PEM, the CA that issued it (install the CA that issued it there), or "
             "unset SSL_CERT_FILE / SSL_CERT_DIR to use the system trust store";
    }
    case http::TrustStoreKind::kOpenSslDefault:
      break;
  }
  return "the server's certificate is not trusted here: install the CA that issued it in the operating system's CA "
         "bundle (" +
         http::OpenSslDefaultCertFile() +
         ", e.g. through update-ca-certificates), or name a CA bundle of your own with SSL_CERT_FILE; behind a "
         "TLS-inspecting proxy that is the proxy's CA";
}

// Accepts http as well as https and leaves it to CheckURL to object to http. The host and port
// come from the stream address, so the checks reach for the same place as the agent's connection.
Result<BaseURLParts> ParseBaseURL(const std::string& url) {
  // The agent's own rules: the scheme prefix as written (lower case), then the
  // stream address derived from it, taken apart as the dialer does.
  const bool https = StartsWith(url, "https://");
  if (!https && !StartsWith(url, "http://")) {
    const size_t sep = url.find("://");
    if (sep == std::string::npos) return Fail("it has no scheme (https://...)");
    return Failf("the scheme {} is not https (written in lower case)", Quote(url.substr(0, sep)));
  }
  auto ws = client::ParseWsURL(client::BuildWebSocketURL(url, ""));
  if (!ws) return std::unexpected(ws.error());
  return BaseURLParts{https ? "https" : "http", ws->host, ws->port};
}

std::vector<DoctorCheck> RunDoctorChecks(const DoctorEnv& given) {
  DoctorEnv env = given;
  if (env.config_path.empty()) env.config_path = naming::ConfigPath();
  if (env.status_path.empty()) env.status_path = naming::StatusPath();
  if (env.ipc_dir.empty()) env.ipc_dir = naming::IPCSocketDir();
  if (env.discovery_socket.empty()) env.discovery_socket = naming::IPCDiscoverySocket();
  if (env.log_dir.empty()) env.log_dir = naming::LogDir();
  if (env.managed_prefs_path.empty()) env.managed_prefs_path = naming::ManagedPrefsPath();
  if (!env.clock) env.clock = SystemClock();

  Context ctx{env, {}, std::nullopt, nullptr, std::nullopt, false, false, false, false, false, std::nullopt};
  FileState file;
  std::vector<DoctorCheck> checks;
  checks.push_back(CheckRoot(ctx));
  checks.push_back(CheckConfigFile(ctx, file));
  checks.push_back(CheckValues(ctx, file));
  checks.push_back(CheckURL(ctx));
  if (ctx.proxy_set) checks.push_back(CheckProxy(ctx));
  checks.push_back(CheckDNS(ctx));
  checks.push_back(CheckTCP(ctx));
  if (ctx.proxy) checks.push_back(CheckTunnel(ctx));
  checks.push_back(CheckTLS(ctx));
  checks.push_back(CheckClock(ctx));
  checks.push_back(CheckCredentials(ctx));
  checks.push_back(CheckService(ctx));
  if (auto degraded = CheckDegraded(ctx)) checks.push_back(std::move(*degraded));
  checks.push_back(CheckLaunchd(ctx));
  checks.push_back(CheckIPC(ctx));
  checks.push_back(CheckLogs(ctx));
  return checks;
}

OrderedJson DoctorJson(const std::vector<DoctorCheck>& checks) {
  OrderedJson list = OrderedJson::array();
  bool ok = true;
  for (const auto& c : checks) {
    OrderedJson j = OrderedJson::object();
    j["id"] = c.id;
    j["title"] = c.title;
    j["result"] = ResultName(c.result);
    j["finding"] = c.finding;
    j["fix"] = c.fix;
    OrderedJson details = OrderedJson::object();
    for (const auto& [k, v] : c.details) details[k] = v;
    j["details"] = details;
    j["elapsed_ms"] = c.elapsed_ms;
    list.push_back(j);
    ok = ok && (c.result == CheckResult::kPass || c.result == CheckResult::kWarn);
  }
  OrderedJson out = OrderedJson::object();
  out["passed"] = ok;
  out["checks"] = list;
  return out;
}

int PrintDoctorReport(const std::vector<DoctorCheck>& checks, bool json, std::ostream& out) {
  int passed = 0, failed = 0, skipped = 0, warned = 0;
  for (const auto& c : checks) {
    passed += c.result == CheckResult::kPass;
    failed += c.result == CheckResult::kFail;
    skipped += c.result == CheckResult::kSkip;
    warned += c.result == CheckResult::kWarn;
  }
  const int status = passed + warned == static_cast<int>(checks.size()) ? 0 : 1;
  if (json) {
    OrderedJson j = DoctorJson(checks);
    j["exit_status"] = status;
    out << WriteJson(j) << "\n" << std::flush;
    return status;
  }
  for (const auto& c : checks) {
    out << Mark(c.result) << " " << c.title << ": " << c.finding;
    if ((c.result == CheckResult::kFail || c.result == CheckResult::kWarn) && !c.fix.empty()) out << " -> " << c.fix;
    out << "\n";
    for (const auto& [k, v] : c.details) out << "    " << k << " = " << v << "\n";
  }
  out << fmt::format("{} of {} checks passed", passed, checks.size());
  if (failed > 0) out << fmt::format(", {} failed", failed);
  if (skipped > 0) out << fmt::format(", {} skipped", skipped);
  if (warned > 0) out << fmt::format(", {} with a warning", warned);
  out << "\n" << std::flush;
  return status;
}

int RunDoctorMode(const Flags& flags, std::ostream& out, std::ostream&) {
  DoctorEnv env;
  // An empty option leaves the path empty, and RunDoctorChecks then puts in the standard one; the
  // other paths are not taken from the flags.
  env.config_path = flags.ConfigPath;
  return PrintDoctorReport(RunDoctorChecks(env), flags.JSON, out);
}

}  // namespace ostra::agent
