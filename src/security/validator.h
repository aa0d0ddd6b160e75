#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "config/config.h"
#include "protocol/protocol.h"
#include "security/rate_limiter.h"

namespace ostra::security {

// The checks of one action's arguments. `config` is the agent's configuration
// (may be null); only rules that depend on policy read it.
using ArgumentRule = Status (*)(const Json* args, const config::Config* config);

class Validator {
 public:
  Validator(config::ConfigPtr config, std::shared_ptr<RateLimiter> rate_limit);
  // No error: the command may run. Otherwise the first failed rule's message.
  // The rules are the rate limit, the command type, then the action: `rule`
  // is the action's argument check, null when the action is not one the agent
  // runs (the executor's command table supplies it).
  Status ValidateCommand(const protocol::Command& command, ArgumentRule rule) const;

 private:
  config::ConfigPtr config_;
  std::shared_ptr<RateLimiter> rateLimit_;
};

std::shared_ptr<Validator> NewValidator(config::ConfigPtr config, std::shared_ptr<RateLimiter> rate_limit);

// The argument rules of the actions, usable on their own.
Status validateNoArguments(const Json* arguments, const config::Config* config);
Status validateDiskSpace(const Json* arguments, const config::Config* config);
Status validateCustomScript(const Json* arguments, const config::Config* config);
Status validateCaptureScreenshot(const Json* arguments);
Status validateComputerUse(const Json* arguments);
Status validateScriptContent(std::string_view script);
Status validateDiagnosticOnlyScript(std::string_view script);

inline constexpr std::array<std::string_view, 15> kComputerUseActions = {
    "screenshot",      "mouse_move",    "mouse_click",  "mouse_down",    "mouse_up",
    "mouse_scroll",    "keyboard_type", "keyboard_key", "keyboard_down", "keyboard_up",
    "get_window_info", "list_windows",  "focus_window", "clipboard_get", "clipboard_set",
};

inline constexpr std::array<std::string_view, 7> kDangerousCommands = {
    "Format-Volume", "Remove-Item -Recurse -Force", "Stop-Computer", "Restart-Computer", "shutdown", "del /f /s /q",
    "rmdir /s /q",
};

inline constexpr std::array<std::string_view, 27> kDiagnosticOnlyBlocked = {
    "Set-",
    "New-",
    "Remove-",
    "Add-",
    "Clear-",
    "Move-",
    "Copy-",
    "Rename-",
    "Start-Process",
    "Stop-Process",
    "Start-Service",
    "Stop-Service",
    "Restart-Service",
    "Install-",
    "Uninstall-",
    "Enable-",
    "Disable-",
    "Register-",
    "Unregister-",
    "Update-",
    "Invoke-WebRequest",
    "Invoke-RestMethod",
    "Out-File",
    "Export-",
    "Write-Output",
    ">>",
    ">",
};

}  // namespace ostra::security
