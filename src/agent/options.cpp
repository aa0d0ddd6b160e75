#include "agent/options.h"

#include <fmt/format.h>

#include "common/text.h"
#include "config/config.h"

namespace ostra::agent {
namespace {

struct OptionDef {
  OptionInfo info;
  bool Flags::*bool_field = nullptr;
  std::string Flags::*string_field = nullptr;
};

const std::vector<OptionDef>& Defs() {
  static const std::vector<OptionDef> defs = [] {
    std::vector<OptionDef> d;
    auto boolean = [&d](const char* name, bool Flags::*field, std::string help) {
      d.push_back(OptionDef{OptionInfo{name, true, std::move(help)}, field, nullptr});
    };
    auto text = [&d](const char* name, std::string Flags::*field, std::string help) {
      d.push_back(OptionDef{OptionInfo{name, false, std::move(help)}, nullptr, field});
    };
    boolean("install", &Flags::Install, "Install the service");
    boolean("uninstall", &Flags::Uninstall, "Uninstall the service");
    boolean("start", &Flags::Start, "Start the service");
    boolean("stop", &Flags::Stop, "Stop the service");
    text("config", &Flags::ConfigPath, "Path to configuration file");
    boolean("version", &Flags::Version, "Show version");
    boolean("user-session", &Flags::UserSessionMode, "Run as user session helper (internal use)");
    boolean("configure", &Flags::Configure, "Interactively configure enrollment token / base URL / UPN override");
    text("token", &Flags::ConfigureToken, "Enrollment token (with --configure, skips the prompt)");
    text("base-url", &Flags::ConfigureURL,
         std::string("Cloud service base URL (with --configure, defaults to ") + config::kDefaultBaseURL + ")");
    text("upn-override", &Flags::ConfigureUPN, "Optional user UPN override (with --configure)");
    boolean("has-config", &Flags::HasConfig, "Exit 0 iff an enrollment token is configured from any source");
    boolean("status", &Flags::Status,
            "Show whether the service runs and what it does (exit 0 connected, 3 not running, 4 not connected)");
    boolean("doctor", &Flags::Doctor,
            "Check the installation, configuration and the way to the cloud (exit 0 all pass)");
    boolean("json", &Flags::JSON, "With --status or --doctor: print JSON");
    return d;
  }();
  return defs;
}

const OptionDef* Find(std::string_view name) {
  for (const auto& d : Defs()) {
    if (d.info.name == name) return &d;
  }
  return nullptr;
}

ParseResult Failed(ParseResult r, std::string message) {
  r.kind = ParseResult::Kind::kError;
  r.error = std::move(message);
  return r;
}

}  // namespace

const std::vector<OptionInfo>& Options() {
  static const std::vector<OptionInfo> infos = [] {
    std::vector<OptionInfo> v;
    for (const auto& d : Defs()) v.push_back(d.info);
    return v;
  }();
  return infos;
}

bool ParseBoolText(std::string_view text, bool& out) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") {
    out = true;
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") {
    out = false;
    return true;
  }
  return false;
}

ParseResult ParseFlags(const std::vector<std::string>& args) {
  ParseResult r;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option (including "-")
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Failed(std::move(r), "bad flag syntax: " + arg);
    }
    ++i;
    bool has_value = false;
    std::string_view value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const OptionDef* def = Find(name);
    if (def == nullptr) {
      if (name == "h" || name == "help") {
        r.kind = ParseResult::Kind::kHelp;
        return r;
      }
      return Failed(std::move(r), fmt::format("flag provided but not defined: -{}", name));
    }
    if (def->info.is_bool) {
      bool v = true;
      if (has_value && !ParseBoolText(value, v)) {
        return Failed(std::move(r), fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name));
      }
      r.flags.*(def->bool_field) = v;
    } else {
      if (!has_value && i < args.size()) {
        value = args[i];
        ++i;
        has_value = true;
      }
      if (!has_value) {
        return Failed(std::move(r), fmt::format("flag needs an argument: -{}", name));
      }
      r.flags.*(def->string_field) = std::string(value);
    }
  }
  r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::string Usage(std::string_view program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& o : Options()) {
    out += fmt::format("  -{}{}\n    \t{}\n", o.name, o.is_bool ? "" : " string", o.help);
  }
  return out;
}

}  // namespace ostra::agent
