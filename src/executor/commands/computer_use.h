#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "executor/commands/command.h"

namespace ostra::executor::commands {

// "COMPUTER_USE": one action relayed to the helper in a user's session.
struct ComputerUseRequest {
  std::string action;  // one of kComputerUseActions
  std::string initiator_upn;
  std::string device_id;
  std::string target_upn;
  int64_t timeout_ms = 30000;        // from "timeout_ms", at most 60000
  Json parameters = Json::object();  // "parameters" when it is an object
};

Result<ComputerUseRequest> ParseComputerUse(const Json* params, const config::Config* config);
Result<OrderedJson> RunComputerUse(const ComputerUseRequest& request, const DispatcherDeps& deps);

inline constexpr CommandEntry kComputerUseCommand{
    .Action = "COMPUTER_USE",
    .Prepare = Prepare<ComputerUseRequest, ParseComputerUse, RunComputerUse>,
    .LongRunning = true,
};

// The actions a user-session helper carries out.
inline constexpr std::array<std::string_view, 15> kComputerUseActions = {
    "screenshot",      "mouse_move",    "mouse_click",  "mouse_down",    "mouse_up",
    "mouse_scroll",    "keyboard_type", "keyboard_key", "keyboard_down", "keyboard_up",
    "get_window_info", "list_windows",  "focus_window", "clipboard_get", "clipboard_set",
};

}  // namespace ostra::executor::commands
