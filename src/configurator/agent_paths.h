#pragma once

// Where the configurator finds the agent program: beside its own bundle, with
// the instance suffix taken from the bundle's name.

#include <string>

namespace ostra::configurator {

inline constexpr char kAppBaseName[] = "OstraAgentConfigurator";
inline constexpr char kAgentBaseName[] = "OstraDeviceAgent";

class AgentPaths {
 public:
  // `bundle_path`: the app's bundle (X.app on macOS); where there are no
  // bundles, the app's own executable stands for it.
  explicit AgentPaths(std::string bundle_path) : bundle_path_(std::move(bundle_path)) {}

  // The bundle of the running program, from the path of its executable.
  static AgentPaths ForExecutable(const std::string& executable_path);

  const std::string& bundlePath() const { return bundle_path_; }

  // The rest of the bundle's base name after "OstraAgentConfigurator" (dash
  // included, e.g. "-beta"), or empty when the name does not begin with it.
  std::string instanceSuffix() const;

  // The directory holding the bundle, joined with "OstraDeviceAgent" + suffix.
  std::string agentBinary() const;

 private:
  std::string bundle_path_;
};

// The bundle an executable belongs to: for .../X.app/Contents/MacOS/prog the
// directory X.app, otherwise the executable itself.
std::string BundlePathForExecutable(const std::string& executable_path);

}  // namespace ostra::configurator
