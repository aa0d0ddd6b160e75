#include "usersession/helper.h"

#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "common/signal_waiter.h"
#include "common/stop_token.h"
#include "common/text.h"
#include "logger/logger.h"

namespace ostra::usersession {

namespace {

// The three things Run waits for; each is kept once, so neither the signal
// waiter nor the reconnect loop ever blocks when posting.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  int signal = 0;
  std::optional<Status> loopResult;
  bool cancelled = false;

  void post(auto&& change) {
    {
      std::lock_guard lock(mu);
      change();
    }
    cv.notify_all();
  }
};

}  // namespace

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

Status Helper::Run() {
  logger::Info("User Session Helper starting...");
  auto events = std::make_shared<Events>();
  if (options_.handle_signals) {
    StartSignalWaiter({SIGINT, SIGTERM}, [events](int signo) {
      events->post([&] {
        if (events->signal == 0) events->signal = signo;
      });
    });
  }

  ostra::StopCallback onCancel(cancel_.get_token(), [events] { events->post([&] { events->cancelled = true; }); });

  auto client = client_;
  const auto retry = options_.retry_delay;
  std::thread([client, retry, events] {
    Status result = client->ReconnectLoop(retry);
    events->post([&] {
      if (!events->loopResult) events->loopResult = std::move(result);
    });
  }).detach();

  std::unique_lock lock(events->mu);
  events->cv.wait(lock, [&] { return events->cancelled || events->signal != 0 || events->loopResult.has_value(); });
  if (events->cancelled) {
    lock.unlock();
    logger::Info("Context cancelled");
    return Shutdown();
  }
  if (events->loopResult) {
    Status result = *events->loopResult;
    lock.unlock();
    if (!result && !result.error().Is(ErrorCode::kCancelled)) {
      logger::Error("IPC client error: {}", result.error());
      return result;
    }
    return Shutdown();
  }
  lock.unlock();
  logger::Info("Received shutdown signal");
  return Shutdown();
}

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
