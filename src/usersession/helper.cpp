#include "usersession/helper.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "common/signal_waiter.h"
#include "common/stop_token.h"
#include "common/text.h"
#include "logger/logger.h"
#include "naming/naming.h"

namespace ostra::usersession {

namespace {

// Why Run's reconnect loop ended besides an error of its own: a signal or the
// helper's cancellation (each kept once; the first one wins).
struct Ending {
  std::mutex mu;
  int signal = 0;
  bool cancelled = false;
};

// The user's home directory from the user database (not $HOME).
std::string homeOfCurrentUser() {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return "";
  }
  return found->pw_dir;
}

}  // namespace

void OpenHelperLog(std::string* why) {
  const std::string home = homeOfCurrentUser();
  std::string problem = "the user has no home directory";
  if (!home.empty() && home != "/") {
    logger::InitUserLog(home + "/Library/Logs", naming::HelperLogBaseName(), &problem);
  } else {
    logger::InitUserLog("", naming::HelperLogBaseName(), nullptr);
  }
  if (why != nullptr) *why = problem;
}

ipc::ResponsePayload Actions::HandleCommand(const std::string&, const ipc::CommandPayload& command) const {
  logger::Info("Handling action on macOS (stub): {}", command.Action);
  ipc::ResponsePayload r;
  r.Status = "error";
  r.ErrorMessage = "computer use action " + Quote(command.Action) + " not yet implemented on macOS";
  r.ErrorCode = std::string(ipc::kCodeNotImplemented);
  return r;
}

Helper::Helper(std::unique_ptr<ipc::Client> client, ostra::StopSource cancel, HelperOptions options)
    : client_(std::move(client)), cancel_(std::move(cancel)), options_(std::move(options)) {}

Result<std::unique_ptr<Helper>> NewHelper(HelperOptions options) {
  ostra::StopSource cancel;
  auto actions = std::make_shared<Actions>();
  auto client = ipc::NewClient(
      [actions](const std::string& id, const ipc::CommandPayload& cmd) { return actions->HandleCommand(id, cmd); },
      options.client);
  if (!client) {
    cancel.request_stop();
    return FailWrap("failed to create IPC client", client.error());
  }
  return std::make_unique<Helper>(std::move(*client), std::move(cancel), std::move(options));
}

// The reconnect loop runs on the calling thread; a signal or the
// cancellation closes the client, which ends it. Connected and idle, the
// helper has this thread and the signal waiter's.
Status Helper::Run() {
  logger::Info("User Session Helper starting...");
  auto ending = std::make_shared<Ending>();
  auto client = client_;
  if (options_.handle_signals) {
    StartSignalWaiter({SIGINT, SIGTERM}, [ending, client](int signo) {
      {
        std::lock_guard lock(ending->mu);
        if (ending->signal == 0 && !ending->cancelled) ending->signal = signo;
      }
      (void)client->Close();
    });
  }
  ostra::StopCallback onCancel(cancel_.get_token(), [ending, client] {
    {
      std::lock_guard lock(ending->mu);
      if (ending->signal == 0) ending->cancelled = true;
    }
    (void)client->Close();
  });

  Status result = client->ReconnectLoop(options_.retry_delay);
  bool cancelled = false;
  int signal = 0;
  {
    std::lock_guard lock(ending->mu);
    cancelled = ending->cancelled;
    signal = ending->signal;
  }
  if (cancelled) {
    logger::Info("Context cancelled");
    return Shutdown();
  }
  if (signal != 0) {
    logger::Info("Received shutdown signal");
    return Shutdown();
  }
  if (!result && !result.error().Is(ErrorCode::kCancelled)) {
    logger::Error("IPC client error: {}", result.error());
    return result;
  }
  return Shutdown();
}

// Called from another thread, this wakes Run, which calls Shutdown again, so Close has to tolerate
// a second call.
Status Helper::Shutdown() {
  logger::Info("User Session Helper shutting down...");
  cancel_.request_stop();
  (void)client_->Close();
  logger::Info("User Session Helper stopped");
  return Ok();
}

Status RunHelper(HelperOptions options) {
  logger::Info("User session helper mode starting");
  auto helper = NewHelper(std::move(options));
  if (!helper) return FailWrap("failed to create helper", helper.error());
  return (*helper)->Run();
}

}  // namespace ostra::usersession
