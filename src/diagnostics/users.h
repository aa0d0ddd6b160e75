#pragma once

// The users logged in to the computer, each local account resolved to a work
// e-mail address where the machine holds one: Directory Services, the Mosyle
// MDM agent's databases and preference files, or a managed Google Chrome
// profile. An administrator can replace detection with a fixed UPN.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "common/stop_token.h"
#include "logger/logger.h"
#include "platform/tools.h"

namespace ostra::diagnostics {

struct LoggedInUser {
  std::string Username;                             // username
  uint32_t SessionID = 0;                           // session_id: 1 when first seen on the console
  std::chrono::system_clock::time_point LoginTime;  // login_time: the time of the query
  std::string SessionState = "Active";              // session_state
  std::string IdleTime = "0s";                      // idle_time
};

struct LoggedInUsersList {
  std::vector<LoggedInUser> Users;  // users (never null on the wire)
  int64_t Count = 0;                // count
};

OrderedJson ToJson(const LoggedInUser& user);
OrderedJson ToJson(const LoggedInUsersList& list);

// Where the probes look and how they run tools. The defaults are the macOS
// locations; tests point them into temporary directories.
struct UserProbeOptions {
  // Every tool run is bounded; a run that times out counts as its source failing.
  std::chrono::nanoseconds tool_timeout = std::chrono::seconds(30);
  // Most bytes of a tool's output kept; a longer output counts as a failed run.
  std::size_t max_tool_output = std::size_t{1} << 20;
  // A Chrome "Local State" file larger than this is refused unread.
  std::size_t max_local_state_bytes = std::size_t{8} << 20;
  // Parent of the users' home directories.
  std::string users_dir = "/Users";
  std::vector<std::string> mosyle_databases = {"/Library/Application Support/Mosyle/db/mosyle.db",
                                               "/Library/Application Support/Mosyle/db/auth.db"};
  std::string mosyle_auth_plist = "/Library/Application Support/Mosyle/mosyle-login-config/mosyle-auth.plist";
  // Per-user managed preferences: <dir>/<user>/com.mosyle.macos.auth.plist.
  std::string managed_prefs_dir = "/Library/Managed Preferences";
  // The account the agent runs as; empty when the lookup fails.
  std::function<std::string()> current_username;
  // Its wall time is stamped on each entry.
  ClockPtr clock = SystemClock();
  // Cancels tool runs in progress (they then count as failed).
  ostra::StopToken stop;
  // The tools the probes ask (who, dscl, sqlite3, defaults, plutil).
  platform::SystemToolsPtr tools = platform::DefaultSystemTools();
  // The level of the lines that narrate a run (gathering, resolved, found):
  // INFO for a command's run; the presence loop's periodic check uses DEBUG,
  // so that an idle service does not log the same lines every minute.
  logger::LogLevel narration_level = logger::LogLevel::kInfo;
};

UserProbeOptions DefaultUserProbeOptions();

// The fixed UPN as the only user when `upnOverride` is set (no tool runs),
// else GetLoggedInUsers(). Never fails.
LoggedInUsersList GetLoggedInUsersWithOverride(const std::string& upnOverride,
                                               const UserProbeOptions& options = DefaultUserProbeOptions());
// One entry per distinct local name in `who`, resolved where possible; the
// agent's own account when `who` fails or lists nobody.
LoggedInUsersList GetLoggedInUsers(const UserProbeOptions& options = DefaultUserProbeOptions());
// The agent's own account as a one-entry list; empty when the lookup fails.
LoggedInUsersList getCurrentUserAsList(const UserProbeOptions& options = DefaultUserProbeOptions());

// The e-mail address of a local account; empty when none was found.
std::string resolveUserEmail(const std::string& localUser, const UserProbeOptions& options = DefaultUserProbeOptions());
std::string getEmailFromDirectoryServices(const std::string& localUser,
                                          const UserProbeOptions& options = DefaultUserProbeOptions());
std::string getEmailFromMosyle(const std::string& localUser,
                               const UserProbeOptions& options = DefaultUserProbeOptions());
std::string getEmailFromChrome(const std::string& localUser,
                               const UserProbeOptions& options = DefaultUserProbeOptions());
// The organisation's mail domain from the Mosyle business name; empty when none.
std::string getMDMOrganizationDomain(const UserProbeOptions& options = DefaultUserProbeOptions());
// The name of the account the process runs as; empty when the lookup fails.
std::string getCurrentUsername();

// ---- Pure parts, exposed for tests ----

struct WhoEntry {
  std::string LocalName;
  bool Console = false;
};
// The distinct local names of `who` output in order of first appearance, each
// with whether its first line is on the console.
std::vector<WhoEntry> ParseWhoOutput(std::string_view output);

// The SQL that looks up one user's e-mail in a Mosyle database; the name is an
// SQL string literal with every single quote doubled.
std::string MosyleEmailQuery(const std::string& localUser);

// The first value of a `dscl -read RECORD ATTR` answer; empty when it has
// none. dscl prints "ATTR: v1 v2" (values separated by blanks; the value is
// v1, so an address list gives its first address), or, when a value holds a
// blank, a bare "ATTR:" followed by one value per line, each indented by one
// blank (the value is the first such line, trimmed). "No such key: ATTR"
// means absent. Lines before the attribute's line are skipped; a native
// attribute's "dsAttrTypeNative:NAME:" prefix is part of its name.
std::string DsclValue(std::string_view output);

struct ChromeProfileInfo {
  std::string UserName;      // user_name
  std::string GaiaName;      // gaia_name
  std::string HostedDomain;  // hosted_domain
};
// The profiles of profile.info_cache in file order; an error when the text is
// not JSON or a field has the wrong type.
Result<std::vector<ChromeProfileInfo>> ParseChromeLocalState(std::string_view text);

struct ChromeChoice {
  std::string Email;              // empty: no managed account
  bool MultipleFallback = false;  // several candidates, none preferred: the first
};
// Chooses the work account among the profiles for `localUser` given the
// organisation's domain (possibly empty).
ChromeChoice ChooseChromeAccount(const std::vector<ChromeProfileInfo>& profiles, const std::string& localUser,
                                 const std::string& domain);

}  // namespace ostra::diagnostics
