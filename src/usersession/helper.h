#pragma once

// The user session helper: the agent program run with --user-session in a
// user's login session. It keeps one IPC client connected to the service and
// answers the commands relayed to it, until SIGINT or SIGTERM.

#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/stop_token.h"
#include "ipc/client.h"
#include "ipc/protocol.h"

namespace ostra::usersession {

// The command handler. On macOS no action is carried out yet: every command
// is answered with "NOT_IMPLEMENTED".
class Actions {
 public:
  ipc::ResponsePayload HandleCommand(const std::string& commandID, const ipc::CommandPayload& command) const;
};

struct HelperOptions {
  ipc::ClientOptions client;
  // Pause of the client's reconnect loop after a failed attempt.
  std::chrono::milliseconds retry_delay = std::chrono::seconds(5);
  // Subscribe to SIGINT and SIGTERM (blocked in the calling thread and every
  // thread it starts afterwards).
  bool handle_signals = true;
};

class Helper {
 public:
  Helper(std::unique_ptr<ipc::Client> client, ostra::StopSource cancel, HelperOptions options);

  // Runs until a signal, Shutdown, or an error of the reconnect loop.
  Status Run();
  // Cancels the helper's token and closes the client; always succeeds.
  Status Shutdown();

  ipc::Client& client() { return *client_; }

 private:
  std::shared_ptr<ipc::Client> client_;
  ostra::StopSource cancel_;
  HelperOptions options_;
};

Result<std::unique_ptr<Helper>> NewHelper(HelperOptions options = HelperOptions());

// The entry point of the --user-session mode.
Status RunHelper(HelperOptions options = HelperOptions());

// Opens the helper's log: ~/Library/Logs of the helper's user (from the user
// database, not $HOME), the file named by naming::HelperLogBaseName; standard
// error only when that is not the user's own. `why` receives the reason when
// no file could be opened (empty otherwise).
void OpenHelperLog(std::string* why);

// The lean helper program (naming::HelperBinaryName) is started by the agent
// program's --user-session mode with these arguments: the mode, then the
// service log's level by name.
inline constexpr std::string_view kLeanHelperModeArg = "--user-session";
inline constexpr std::string_view kLeanHelperLevelArg = "--log-level=";

}  // namespace ostra::usersession
