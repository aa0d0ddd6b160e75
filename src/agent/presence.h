#pragma once

// User presence reporting: while the service runs, a task of its own checks
// at a fixed interval who is logged in and sends the cloud a USER_REPORT
// whenever the set of user names changes.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/websocket_client.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "common/stop_token.h"
#include "config/config.h"
#include "diagnostics/users.h"
#include "platform/tools.h"

namespace ostra::agent {

// Lists the logged-in users, given agent.user_upn_override.
using UserLister = std::function<Result<diagnostics::LoggedInUsersList>(const std::string& upnOverride)>;
// Sends one agent message (the WebSocket client's SendMessage).
using MessageSender = std::function<Status(std::string_view type, const OrderedJson& data)>;

struct PresenceOptions {
  // Replaces the configured interval (tests).
  std::optional<std::chrono::nanoseconds> interval;
  // Default: the logged-in users of this computer, tool runs ended by the loop's stop.
  UserLister list_users;
  // The loop's sense of time (its ticks and its waits), also handed to the
  // default lister. Default: SystemClock().
  ClockPtr clock;
  // The tools the default lister asks. Default: the real ones.
  platform::SystemToolsPtr tools;
};

inline constexpr std::chrono::seconds kDefaultUserCheckInterval{60};
// How long a stopping service lets the loop finish (tool runs end at once).
inline constexpr std::chrono::milliseconds kPresenceStopWait{5000};

// agent.user_check_interval seconds, or 60 s when that is zero or negative.
std::chrono::seconds UserCheckInterval(const config::Config& config);

// True when the two lists differ in length or `current` holds a user name
// that `previous` lacks. Order and the other fields do not count.
bool hasUserChanges(const std::vector<diagnostics::LoggedInUser>& previous,
                    const std::vector<diagnostics::LoggedInUser>& current);

// One check: lists the users and reports them when they changed; the listed
// users become `previous` whether or not the report could be sent. A check
// whose `stop` is requested while it lists reports nothing.
void checkAndReportUsers(const MessageSender& send, const config::Config& config,
                         std::vector<diagnostics::LoggedInUser>& previous, const UserLister& listUsers,
                         ostra::StopToken stop = {});

// Runs the loop on the caller's thread until `ctx` is cancelled: a check at
// once, then one per interval. A check that outlasts the interval is followed
// at once by one more; missed periods are not made up.
void startUserChecking(ostra::StopToken ctx, const MessageSender& send, const config::ConfigPtr& config,
                       PresenceOptions options = {});

// The loop on a thread of its own, as the service runs it.
class UserChecking {
 public:
  static std::shared_ptr<UserChecking> Start(ostra::StopToken ctx, const client::WebSocketClientPtr& client,
                                             config::ConfigPtr config, PresenceOptions options = {});
  static std::shared_ptr<UserChecking> Start(ostra::StopToken ctx, MessageSender send, config::ConfigPtr config,
                                             PresenceOptions options = {});

  // After `ctx` was cancelled: waits up to `limit` for the loop to end
  // (its last log line written). True when it ended.
  bool WaitStopped(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

}  // namespace ostra::agent
