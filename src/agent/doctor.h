#pragma once

// --doctor: one check after the other, each one line with its finding and,
// when it fails, what to do. It looks at the installation, the configuration
// and the way to the cloud (name, TCP, TLS, the server's clock), reads the
// service's state file, and never opens a WebSocket session with the device's
// credentials, so a running service is not disturbed. Every network step has
// a short time limit of its own.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/install.h"
#include "agent/status.h"
#include "common/clock.h"
#include "common/json.h"
#include "http/trust_store.h"

namespace ostra::agent {

// A warning names something that works only in part (the running service
// does without one of its parts); it does not fail the report.
enum class CheckResult { kPass, kFail, kSkip, kWarn };

struct DoctorCheck {
  std::string id;     // stable, for scripts: "root", "config", "values", "url", "dns", "tcp", "tls", ...
  std::string title;  // for people
  CheckResult result = CheckResult::kSkip;
  std::string finding;  // what was found
  std::string fix;      // what to do; set when the check fails
  // Extra lines under the check: the effective values with their sources.
  std::vector<std::pair<std::string, std::string>> details;
  int64_t elapsed_ms = 0;
};

// What the checks look at; the defaults are the product's own paths.
struct DoctorEnv {
  InstallNames names = InstallNames::Default();
  std::string config_path;  // --config; default naming::ConfigPath()
  std::string status_path;  // default naming::StatusPath()
  std::string ipc_dir;      // default naming::IPCSocketDir()
  std::string discovery_socket;
  std::string log_dir;             // default naming::LogDir()
  std::string managed_prefs_path;  // default naming::ManagedPrefsPath()
  // Each network step (lookup, TCP, TLS, the HEAD request) and the local
  // socket check.
  std::chrono::milliseconds step_limit{4000};
  // Each `defaults read` of a managed preference.
  std::chrono::milliseconds defaults_limit{3000};
  // The largest difference from the server's clock that passes.
  std::chrono::seconds max_clock_skew{300};
  // Free space the log volume needs: the log with its five backups and room
  // for the audit log.
  uint64_t min_free_bytes = uint64_t{100} << 20;
  std::function<uid_t()> euid;  // default geteuid
  // The time for timings, the certificate's dates, the server's clock and the
  // state file's age.
  ClockPtr clock = SystemClock();
};

// Runs every check, in order.
std::vector<DoctorCheck> RunDoctorChecks(const DoctorEnv& env);

// The Service step's verdict on the record `r` of a running service (its own
// answer, or its state file) at `now` (Unix seconds): connected and answered,
// connected but unanswered, stale, or not connected; answers waiting in its
// outbox are named.
DoctorCheck ServiceRecordCheck(const StatusRecord& r, int64_t now, const std::string& status_path);

// The report; returns the exit status: 0 when every check passed (or only
// warned), else 1.
int PrintDoctorReport(const std::vector<DoctorCheck>& checks, bool json, std::ostream& out);

// The checks' JSON form.
OrderedJson DoctorJson(const std::vector<DoctorCheck>& checks);

// What to do when the TLS check fails, fitting the trust store the handshake
// used (none: it could not be loaded) and whether the server's certificate
// was the reason.
std::string TlsAdvice(const std::optional<http::TrustStoreInfo>& store, bool verify_failed);

// The parts of a base URL the network checks need, by the agent's own rules
// (the stream address derived from it, taken apart as the dialer does); an
// error says what is wrong with it.
struct BaseURLParts {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::string port;    // numeric, the scheme's default when absent
};
Result<BaseURLParts> ParseBaseURL(const std::string& url);

}  // namespace ostra::agent
