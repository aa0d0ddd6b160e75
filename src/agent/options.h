#pragma once

// The agent program's command line: the Flags record and its parser.
//
// Options are long names with one or two leading dashes. A string option takes
// its value after "=" or from the next argument; a boolean option is set by its
// presence or by an explicit "=true"/"=false" (also 1/0, t/f, TRUE/FALSE, True/False).
// Parsing stops at the first argument that is not an option ("-" alone is not
// an option; "--" ends the options and is consumed).

#include <string>
#include <string_view>
#include <vector>

namespace ostra::agent {

struct Flags {
  bool Install = false;          // --install
  bool Uninstall = false;        // --uninstall
  bool Start = false;            // --start
  bool Stop = false;             // --stop
  std::string ConfigPath;        // --config
  bool Version = false;          // --version
  bool UserSessionMode = false;  // --user-session
  bool Configure = false;        // --configure
  std::string ConfigureToken;    // --token
  std::string ConfigureURL;      // --base-url
  std::string ConfigureUPN;      // --upn-override
  bool HasConfig = false;        // --has-config
  bool Status = false;           // --status
  bool Doctor = false;           // --doctor
  bool JSON = false;             // --json (with --status or --doctor)
};

struct OptionInfo {
  std::string name;  // without dashes
  bool is_bool;
  std::string help;
};

// The options in registration order, with their help texts.
const std::vector<OptionInfo>& Options();

struct ParseResult {
  enum class Kind { kOk, kHelp, kError };
  Kind kind = Kind::kOk;
  Flags flags;
  std::string error;              // set for kError, e.g. "flag provided but not defined: -foo"
  std::vector<std::string> rest;  // arguments after the options (ignored by the program)
};

// Parses the arguments that follow the program name.
ParseResult ParseFlags(const std::vector<std::string>& args);

// "Usage of <program>:" followed by every option and its help text.
std::string Usage(std::string_view program);

// Go's strconv.ParseBool: 1 t T TRUE true True / 0 f F FALSE false False.
bool ParseBoolText(std::string_view text, bool& out);

}  // namespace ostra::agent
