#include "configurator/agent_paths.h"

#include <filesystem>

namespace ostra::configurator {

namespace fs = std::filesystem;

namespace {

// The last component of a path, ignoring trailing slashes ("/a/X.app/" -> "X.app").
fs::path LastComponent(const std::string& path) {
  fs::path p(path);
  while (!p.empty() && !p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p.filename();
}

fs::path WithoutTrailingSlash(const std::string& path) {
  fs::path p(path);
  while (!p.empty() && !p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

}  // namespace

std::string BundlePathForExecutable(const std::string& executable_path) {
  const fs::path exe(executable_path);
  const fs::path macos_dir = exe.parent_path();
  const fs::path contents = macos_dir.parent_path();
  const fs::path bundle = contents.parent_path();
  if (macos_dir.filename() == "MacOS" && contents.filename() == "Contents" && bundle.extension() == ".app" &&
      bundle.has_stem()) {
    return bundle.string();
  }
  return executable_path;
}

AgentPaths AgentPaths::ForExecutable(const std::string& executable_path) {
  return AgentPaths(BundlePathForExecutable(executable_path));
}

std::string AgentPaths::instanceSuffix() const {
  // The base name is the file name without its extension ("X.app" -> "X").
  const std::string base = LastComponent(bundle_path_).stem().string();
  const std::string prefix = kAppBaseName;
  if (base.compare(0, prefix.size(), prefix) != 0) return "";
  return base.substr(prefix.size());
}

std::string AgentPaths::agentBinary() const {
  fs::path dir = WithoutTrailingSlash(bundle_path_).parent_path();
  if (dir.empty()) dir = ".";  // a bare name lies in the current directory
  return (dir / (std::string(kAgentBaseName) + instanceSuffix())).string();
}

}  // namespace ostra::configurator
