#pragma once

// --configure: writes the enrollment token, the cloud service base URL and the
// optional user UPN override into the configuration file, and clears the
// stored device secret so that the service enrolls again with the new token.
//
// Interactive when --token, --base-url and --upn-override are all empty: the
// three values are then asked for on standard output and read as lines from
// standard input (the token without echo when standard input is a terminal).
// Otherwise the three option values are used exactly as passed.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "agent/options.h"
#include "common/error.h"
#include "config/config.h"

namespace ostra::agent {

// Reads lines from a file descriptor through a buffer of 4096 bytes. What was
// read ahead stays in the buffer for the next line, so several prompts can be
// answered from one piped input.
class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;
  // Longest line accepted (the line feed not counted); a longer one is an error.
  static constexpr std::size_t kMaxLine = 1 << 20;

  explicit LineReader(int fd) : fd_(fd) {}

  // The next line with its line feed. At end of input before a line feed, the
  // bytes read so far come back together with the error "EOF"; a read error
  // or an over-long line likewise.
  struct Line {
    std::string text;
    std::optional<Error> error;
  };
  Line ReadLine();

 private:
  int fd_;
  char buf_[kBufferSize];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// What the configure mode works with; the defaults are the process's own.
struct ConfigureEnv {
  int in_fd = 0;                         // answers to the prompts
  std::ostream* out = nullptr;           // prompts and results (std::cout when null)
  std::function<uid_t()> effective_uid;  // geteuid when empty
  std::string default_config_path;       // naming::ConfigPath() when empty
  // Whether `in_fd` is a terminal (isatty when empty); the token is then read
  // with echo switched off.
  std::function<bool(int)> is_terminal;
  std::string config_group = config::kConfigFileGroup;  // may read the written configuration file
};

// The configure mode with explicit collaborators.
Status RunConfigure(config::Config& config, const Flags& flags, const ConfigureEnv& env);

}  // namespace ostra::agent
