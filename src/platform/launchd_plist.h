#pragma once

// The launchd property lists the product installs (the service's
// LaunchDaemon and the user-session helper's LaunchAgent): the job they
// describe, the XML text written for it and the reader `--doctor` checks an
// installed file with. Keys as in Apple's launchd.plist(5) manual page.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ostra::platform {

// The keys of a launchd job that the product writes. Empty strings are keys
// the job does not have; the two flags are always written.
struct LaunchdJob {
  std::string label;
  std::vector<std::string> program_arguments;
  bool run_at_load = false;
  bool keep_alive = false;
  std::string limit_load_to_session_type;
  std::string standard_out_path;
  std::string standard_error_path;
  std::string working_directory;

  bool operator==(const LaunchdJob&) const = default;
};

// The XML property list of `job`: the XML declaration and Apple's DOCTYPE,
// one tab-indented key per line in the order of the record's fields, text
// with "&", "<" and ">" escaped.
std::string LaunchdPlistText(const LaunchdJob& job);

// The job an XML property list describes. Keys the record does not have, and
// keys of the record holding a value of another type, are skipped; "Label"
// must be a string and "ProgramArguments" an array of strings. A binary
// property list, text that is not a property list or one whose elements are
// damaged (unclosed, unknown, nested too deeply) is an error saying so.
Result<LaunchdJob> ParseLaunchdPlist(std::string_view xml);

}  // namespace ostra::platform
