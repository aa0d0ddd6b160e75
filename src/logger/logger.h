#pragma once

// The process-wide service log: levelled lines "YYYY/MM/DD HH:MM:SS [LEVEL] msg"
// written to standard output and to a size-rotated file.
//
// Messages are formatted with fmt ("{}" placeholders). Use ostra::Quote() for
// a %q value and ostra::DurationText() for a duration.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace ostra::logger {

enum class LogLevel : int { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// Opens the log (creating the log directory, falling back to the working
// directory, then to stderr only). Called once at process start; later calls
// are no-ops. Logging before Init also initialises with the defaults.
void Init();
// Opens the log of a process that runs as an ordinary user (the session
// helper) as `dir`/`file_base`.log instead: `dir` (created 0700 when missing,
// inside a parent that is the user's own) must be a directory of the process's
// user, reached without following a symbolic link, and the file is opened
// without following one and must be a regular file of that user. When any of
// that fails the log goes to standard error only (and `why`, if given, says
// why). Replaces whatever log was open.
void InitUserLog(const std::string& dir, const std::string& file_base, std::string* why = nullptr);
// Test hook: (re)open the log in `dir` with the given file base name and rotation threshold.
void InitForTest(const std::string& dir, const std::string& file_base, int64_t max_size = 10485760);
// Test hook: the start-up sequence of Init with an explicit log directory
// (created with its parents, else the working directory, else stderr only).
void InitInForTest(const std::string& log_dir, const std::string& file_base, int64_t max_size = 10485760);

void SetLevel(LogLevel level);
LogLevel Level();
bool Enabled(LogLevel level);
void Close();

// Writes one line at `level` (a no-op below the current level).
void Write(LogLevel level, std::string_view message);

template <typename... Args>
void Debug(fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(LogLevel::kDebug)) Write(LogLevel::kDebug, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Info(fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(LogLevel::kInfo)) Write(LogLevel::kInfo, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Warn(fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(LogLevel::kWarn)) Write(LogLevel::kWarn, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Error(fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(LogLevel::kError)) Write(LogLevel::kError, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace ostra::logger
