/*
 * Starts the agent program for the configurator and turns what comes back into a result or a
 * readable failure. A configure run nests its values in layers: each is quoted for the shell, the
 * command line is escaped into an AppleScript literal, and the script goes to the AppleScript
 * runner as one argument. Error output is then checked as UTF-8, trimmed and wrapped in a failure
 * whose description picks the final wording. The configuration check takes a shorter path,
 * starting the agent directly and looking only at success.
 */
#include "configurator/agent_runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include "common/process.h"
#include "common/text.h"
#include "common/utf8.h"

namespace ostra::configurator {

namespace {

// Output that is collected only to be thrown away is kept to this size.
constexpr std::size_t kDiscardedOutputLimit = 64 * 1024;
// The runner's error output is kept up to this size.
constexpr std::size_t kCollectedOutputLimit = 1024 * 1024;

// Zero-width characters such as U+200B fall just past the 0x2000 to 0x200A range and are not white
// space here, so trimming stops at them.
bool IsUnicodeWhitespace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// True when the whole text is well-formed UTF-8.
bool ValidUtf8(std::string_view s) {
  while (!s.empty()) {
    const utf8::Decoded d = utf8::DecodeRune(s);
    if (!d.valid) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

// The S_ISREG test matters because a searchable directory also passes access() with X_OK. stat
// follows links, so a symlink to an executable file is accepted.
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

ConfigureError ConfigureError::osascriptFailed(int32_t code, std::string stderr_text) {
  ConfigureError e;
  e.kind = Kind::osascriptFailed;
  e.code = code;
  e.stderrText = std::move(stderr_text);
  return e;
}

ConfigureError ConfigureError::binaryMissing(std::string path) {
  ConfigureError e;
  e.kind = Kind::binaryMissing;
  e.path = std::move(path);
  return e;
}

std::string ConfigureError::description() const {
  switch (kind) {
    case Kind::binaryMissing:
      return "Agent binary not found at " + path + ". Re-install the package and try again.";
    case Kind::osascriptFailed:
      // AppleScript reports a dismissed password prompt as error -128. Either the phrase or the
      // number is enough, so the number still matches when the wording differs.
      if (Contains(stderrText, "User canceled") || Contains(stderrText, "(-128)")) {
        return "Authorization canceled.";
      }
      return "Configuration command failed:\n" + (stderrText.empty() ? std::string("(no error output)") : stderrText);
  }
  return "";
}

std::string ConfigureFailure::description() const {
  if (const auto* own = std::get_if<ConfigureError>(&error)) return own->description();
  return std::get<Error>(error).message;
}

// The two passes must stay in this order. The text \" becomes \\" after the first and \\\" after
// the second. With quotes done first, the backslash added for a quote would itself be doubled and
// the quote would end the literal early.
std::string AppleScriptEscape(const std::string& text) {
  std::string backslashes;
  for (char c : text) {
    if (c == '\\') backslashes += '\\';
    backslashes += c;
  }
  std::string out;
  for (char c : backslashes) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

// The result is shell text, not yet fit for an AppleScript literal; AdministratorScript adds that
// layer. All three flags are written even when a value is empty.
std::string ConfigureCommand(const std::string& agent_path, const std::string& token, const std::string& base_url,
                             const std::string& upn_override) {
  return ShellQuote(agent_path) + " --configure --token " + ShellQuote(token) + " --base-url " + ShellQuote(base_url) +
         " --upn-override " + ShellQuote(upn_override);
}

std::string AdministratorScript(const std::string& command) {
  return "do shell script \"" + AppleScriptEscape(command) + "\" with administrator privileges";
}

std::string TrimWhitespaceAndNewlines(const std::string& text) {
  std::string_view s(text);
  // Leading: decode forwards.
  while (!s.empty()) {
    const utf8::Decoded d = utf8::DecodeRune(s);
    if (!d.valid || !IsUnicodeWhitespace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  // Trailing: find the start of the last sequence (at most 4 bytes back).
  while (!s.empty()) {
    // Steps back over continuation bytes (10xxxxxx) to a lead byte. For text ending in C2 A0, a
    // no-break space, start moves from A0 to C2 and both bytes are removed together.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    const utf8::Decoded d = utf8::DecodeRune(s.substr(start));
    // The decoded sequence must reach exactly to the end; otherwise the tail is not one whole
    // character and is left alone.
    if (!d.valid || start + d.size != s.size() || !IsUnicodeWhitespace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return std::string(s);
}

ConfigureResult AgentRunner::runConfigure(const std::string& token, const std::string& base_url,
                                          const std::string& upn_override) const {
  const std::string agent = paths_.agentBinary();
  // Checked before the script runs, so a missing agent is reported without first asking for an
  // administrator password.
  if (!IsExecutableFile(agent)) {
    return std::unexpected(ConfigureFailure{ConfigureError::binaryMissing(agent)});
  }
  const std::string script = AdministratorScript(ConfigureCommand(agent, token, base_url, upn_override));

  ProcessOptions options;
  options.argv = {osascript_path_, "-e", script};
  options.new_process_group = false;  // stays with the app, which waits for it
  options.max_output_bytes = kCollectedOutputLimit;
  const ProcessResult r = RunProcess(options);
  // Without a started process there is no exit status to report, so the system's own error is
  // passed on instead of an osascriptFailed.
  if (!r.started) {
    return std::unexpected(ConfigureFailure{Error(r.start_error)});
  }
  if (r.Success()) return {};

  // Output that is not well-formed UTF-8 is dropped whole, and description() then shows "(no error
  // output)".
  const std::string err = ValidUtf8(r.err) ? TrimWhitespaceAndNewlines(r.err) : std::string();
  return std::unexpected(ConfigureFailure{ConfigureError::osascriptFailed(r.ExitCode(), err)});
}

bool AgentRunner::agentHasConfig() const {
  ProcessOptions options;
  // Separate arguments with no shell between, so the path is not quoted here as it is in
  // ConfigureCommand.
  options.argv = {paths_.agentBinary(), "--has-config"};
  options.timeout = has_config_timeout_;
  options.max_output_bytes = kDiscardedOutputLimit;
  const ProcessResult r = RunProcess(options);
  return r.Success();
}

}  // namespace ostra::configurator
