#include "configurator/agent_paths.h"

#include <gtest/gtest.h>

namespace ostra::configurator {
namespace {

struct PathCase {
  const char* bundle;
  const char* suffix;
  const char* agent;
};

TEST(AgentPaths, SuffixAndAgentFromTheBundleName) {
  const PathCase cases[] = {
      {"/Applications/OstraAgentConfigurator.app", "", "/Applications/OstraDeviceAgent"},
      {"/Applications/OstraAgentConfigurator-beta.app", "-beta", "/Applications/OstraDeviceAgent-beta"},
      {"/Applications/OstraAgentConfigurator-beta.app/", "-beta", "/Applications/OstraDeviceAgent-beta"},
      // The rest of the name is taken exactly as it follows the prefix.
      {"/opt/x/OstraAgentConfiguratorlab2.app", "lab2", "/opt/x/OstraDeviceAgentlab2"},
      // Where there are no bundles the executable stands for the bundle.
      {"/usr/local/bin/OstraAgentConfigurator", "", "/usr/local/bin/OstraDeviceAgent"},
      {"/usr/local/bin/OstraAgentConfigurator-beta", "-beta", "/usr/local/bin/OstraDeviceAgent-beta"},
      // Another name: the plain agent name.
      {"/Applications/Configurator.app", "", "/Applications/OstraDeviceAgent"},
      {"/Applications/MyOstraAgentConfigurator-beta.app", "", "/Applications/OstraDeviceAgent"},
      {"/Applications/ostraagentconfigurator-beta.app", "", "/Applications/OstraDeviceAgent"},
      // A bare name lies in the current directory.
      {"OstraAgentConfigurator-beta", "-beta", "./OstraDeviceAgent-beta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle);
    AgentPaths paths(c.bundle);
    EXPECT_EQ(paths.instanceSuffix(), c.suffix);
    EXPECT_EQ(paths.agentBinary(), c.agent);
  }
}

TEST(AgentPaths, BundleOfTheRunningExecutable) {
  // Inside a macOS bundle the bundle directory counts, not the executable.
  EXPECT_EQ(BundlePathForExecutable("/Applications/OstraAgentConfigurator-beta.app/Contents/MacOS/"
                                    "OstraAgentConfigurator-beta"),
            "/Applications/OstraAgentConfigurator-beta.app");
  EXPECT_EQ(AgentPaths::ForExecutable("/Applications/OstraAgentConfigurator-beta.app/Contents/MacOS/x").agentBinary(),
            "/Applications/OstraDeviceAgent-beta");
  // Anything else is its own bundle.
  for (const char* exe : {"/opt/ostra/OstraAgentConfigurator-beta", "/opt/Contents/MacOS/OstraAgentConfigurator",
                          "/opt/X.app/MacOS/OstraAgentConfigurator"}) {
    SCOPED_TRACE(exe);
    EXPECT_EQ(BundlePathForExecutable(exe), exe);
  }
  EXPECT_EQ(AgentPaths::ForExecutable("/opt/ostra/OstraAgentConfigurator-beta").agentBinary(),
            "/opt/ostra/OstraDeviceAgent-beta");
}

}  // namespace
}  // namespace ostra::configurator
