#pragma once

#include <array>
#include <string>
#include <string_view>

#include "executor/commands/command.h"

namespace ostra::executor::commands {

// "DEVICE_RUN_CUSTOM_SHELL" and "DEVICE_RUN_CUSTOM_POWERSHELL" (the same
// rules and handler): a script run as root, as the logged-in user, or in a
// user's session through its helper.
struct CustomScriptRequest {
  ScriptRequest script;                   // timeout_seconds: from "max_execution_seconds", 30 by default
  std::string run_as_context = "system";  // or "logged_in_user"
  bool run_in_user_session = false;
};

// The script permission of the configuration first, then the parameters'
// shape and bounds, then the deny lists of script content.
Result<CustomScriptRequest> ParseCustomScript(const Json* params, const config::Config* config);
Result<OrderedJson> RunCustomScript(const CustomScriptRequest& request, const DispatcherDeps& deps);

inline constexpr CommandEntry kCustomShellCommand{
    .Action = "DEVICE_RUN_CUSTOM_SHELL",
    .Prepare = Prepare<CustomScriptRequest, ParseCustomScript, RunCustomScript>,
    .LongRunning = true,
};
inline constexpr CommandEntry kCustomPowerShellCommand{
    .Action = "DEVICE_RUN_CUSTOM_POWERSHELL",
    .Prepare = Prepare<CustomScriptRequest, ParseCustomScript, RunCustomScript>,
    .LongRunning = true,
};

// Refused in every script; matched case-insensitively, the first listed hit
// is named.
inline constexpr std::array<std::string_view, 7> kDangerousCommands = {
    "Format-Volume", "Remove-Item -Recurse -Force", "Stop-Computer", "Restart-Computer", "shutdown", "del /f /s /q",
    "rmdir /s /q",
};

// Refused in scripts of the mode "diagnostic_only", matched the same way.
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

Status CheckScriptContent(std::string_view script);
Status CheckDiagnosticOnlyScript(std::string_view script);

}  // namespace ostra::executor::commands
