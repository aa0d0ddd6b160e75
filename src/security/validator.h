#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "common/numeric.h"
#include "config/config.h"
#include "protocol/protocol.h"
#include "security/rate_limiter.h"

namespace ostra::security {

class Validator {
 public:
  Validator(config::ConfigPtr config, std::shared_ptr<RateLimiter> rate_limit);
  // No error: the command may run. Otherwise the first failed rule's message.
  Status ValidateCommand(const protocol::Command& command) const;

 private:
  Status validateAPICommand(const protocol::Command& command) const;
  Status validateCustomPowerShell(const Json* arguments) const;

  config::ConfigPtr config_;
  std::shared_ptr<RateLimiter> rateLimit_;
};

std::shared_ptr<Validator> NewValidator(config::ConfigPtr config, std::shared_ptr<RateLimiter> rate_limit);

// Content rules, usable on their own.
Status validateCaptureScreenshot(const Json* arguments);
Status validateComputerUse(const Json* arguments);
Status validateScriptContent(std::string_view script);
Status validateDiagnosticOnlyScript(std::string_view script);

inline constexpr std::array<std::string_view, 8> kAPIActions = {
    "DIAGNOSTIC_DISK_SPACE",
    "GET_SYSTEM_INFO",
    "CLEAN_CACHE",
    "DEVICE_STATE_DIAGNOSTICS",
    "DEVICE_RUN_CUSTOM_POWERSHELL",
    "DEVICE_RUN_CUSTOM_SHELL",
    "DEVICE_CAPTURE_SCREENSHOT",
    "COMPUTER_USE",
};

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

// Reading command parameters. The argument map of a command is its Payload, or
// its Parameters when the Payload is absent (not sent or JSON null); a present
// payload, even {}, is used unchanged. A value counts only with the expected
// JSON type; anything else reads as absent. Lookups in a missing map or a
// value that is not an object find nothing.
namespace params {

const Json* CommandArguments(const protocol::Command& command);
bool Has(const Json* args, const std::string& key);
const Json* Get(const Json* args, const std::string& key);
std::optional<std::string> String(const Json* args, const std::string& key);
// The string, or "" when absent or not a string.
std::string StringOr(const Json* args, const std::string& key, std::string fallback = "");
std::optional<double> Number(const Json* args, const std::string& key);
std::optional<bool> Bool(const Json* args, const std::string& key);
// Truncates toward zero, saturating at the int64 range (NaN gives 0).
using ostra::TruncToInt64;

}  // namespace params

}  // namespace ostra::security
