#include "agent/presence.h"

#include <set>
#include <thread>

#include "common/stop_token.h"
#include "common/text.h"
#include "logger/logger.h"

namespace ostra::agent {

namespace {

UserLister DefaultLister(ostra::StopToken stop, const ClockPtr& clock, const platform::SystemToolsPtr& tools) {
  return [stop, clock, tools](const std::string& upnOverride) -> Result<diagnostics::LoggedInUsersList> {
    diagnostics::UserProbeOptions options = diagnostics::DefaultUserProbeOptions();
    options.stop = stop;
    options.clock = clock;
    if (tools) options.tools = tools;
    // Checked every minute: only what changed is worth a line by default.
    options.narration_level = logger::LogLevel::kDebug;
    return diagnostics::GetLoggedInUsersWithOverride(upnOverride, options);
  };
}

}  // namespace

std::chrono::seconds UserCheckInterval(const config::Config& config) {
  if (config.Agent.UserCheckInterval <= 0) return kDefaultUserCheckInterval;
  return std::chrono::seconds(config.Agent.UserCheckInterval);
}

bool hasUserChanges(const std::vector<diagnostics::LoggedInUser>& previous,
                    const std::vector<diagnostics::LoggedInUser>& current) {
  if (previous.size() != current.size()) return true;
  std::set<std::string> names;
  for (const auto& u : previous) names.insert(u.Username);
  for (const auto& u : current) {
    if (!names.contains(u.Username)) return true;
  }
  return false;
}

void checkAndReportUsers(const MessageSender& send, const config::Config& config,
                         std::vector<diagnostics::LoggedInUser>& previous, const UserLister& listUsers,
                         ostra::StopToken stop) {
  auto current = listUsers(config.Agent.UserUPNOverride);
  if (!current) {
    logger::Error("Failed to get logged-in users: {}", current.error());
    return;
  }
  // Tool runs cut short by the shutdown give no true picture: report nothing.
  if (stop.stop_requested()) return;
  logger::Debug("Detected {} logged-in users", current->Count);
  for (const auto& u : current->Users) {
    logger::Debug("  User: {} (session {}, state: {})", ClipForLog(u.Username), u.SessionID, u.SessionState);
  }
  if (!hasUserChanges(previous, current->Users)) return;
  logger::Info("User changes detected, reporting to server ({} users)", current->Count);
  if (auto sent = send("USER_REPORT", diagnostics::ToJson(*current)); !sent) {
    logger::Error("Failed to send user report: {}", sent.error());
  } else {
    logger::Info("User report sent successfully");
  }
  previous = std::move(current->Users);
}

void startUserChecking(ostra::StopToken ctx, const MessageSender& send, const config::ConfigPtr& config,
                       PresenceOptions options) {
  std::chrono::nanoseconds interval = options.interval.value_or(UserCheckInterval(*config));
  if (interval <= std::chrono::nanoseconds::zero()) interval = UserCheckInterval(*config);
  if (!options.clock) options.clock = SystemClock();
  if (!options.list_users) options.list_users = DefaultLister(ctx, options.clock, options.tools);
  Clock& clock = *options.clock;

  logger::Info("Starting user checking loop (interval: {})", DurationText(interval));
  if (!config->Agent.UserUPNOverride.empty()) {
    logger::Info("User detection bypassed: reporting fixed UPN override {}", Quote(config->Agent.UserUPNOverride));
  }

  std::vector<diagnostics::LoggedInUser> previous;
  // A periodic timer that holds at most one pending expiry: ticks fall on
  // start + k * interval; ticks that pass while a check runs collapse into one.
  const auto start = clock.Now();
  auto next_tick = start + interval;
  checkAndReportUsers(send, *config, previous, options.list_users, ctx);
  while (!ctx.stop_requested()) {
    const auto now = clock.Now();
    if (now >= next_tick) {
      // The pending expiry is taken now; the next one is the first tick after now.
      const auto periods = (now - start) / interval + 1;
      next_tick = start + periods * interval;
    } else {
      if (!clock.SleepUntil(next_tick, ctx)) break;
      next_tick += interval;
    }
    checkAndReportUsers(send, *config, previous, options.list_users, ctx);
  }
  logger::Info("User checking stopped");
}

std::shared_ptr<UserChecking> UserChecking::Start(ostra::StopToken ctx, const client::WebSocketClientPtr& client,
                                                  config::ConfigPtr config, PresenceOptions options) {
  MessageSender send = [client](std::string_view type, const OrderedJson& data) {
    return client->SendMessage(type, data);
  };
  return Start(std::move(ctx), std::move(send), std::move(config), std::move(options));
}

std::shared_ptr<UserChecking> UserChecking::Start(ostra::StopToken ctx, MessageSender send, config::ConfigPtr config,
                                                  PresenceOptions options) {
  auto self = std::make_shared<UserChecking>();
  // Detached: the service does not wait for the loop, but WaitStopped lets it
  // finish its last line; the thread keeps what it uses alive.
  std::thread([self, ctx, send = std::move(send), config = std::move(config), options = std::move(options)] {
    startUserChecking(ctx, send, config, options);
    {
      std::lock_guard lock(self->mu_);
      self->done_ = true;
    }
    self->cv_.notify_all();
  }).detach();
  return self;
}

bool UserChecking::WaitStopped(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return done_; });
}

}  // namespace ostra::agent
