// Drives the configurator's logic (ConfigState with its runners) from the
// command line, for the end-to-end tests:
//
//   configurator_driver [--app PATH] [--osascript PATH] check
//   configurator_driver [--app PATH] [--osascript PATH] submit TOKEN BASE_URL UPN
//
// --app names the app's executable (default: this program's path, so an agent
// beside it is found); --osascript the AppleScript runner (default
// /usr/bin/osascript). Both commands run the initial check first and print the
// phase it reached ("alreadyConfigured" or "form"); submit then goes on from
// the form ("Reconfigure" first when already configured), enters the three
// values as typed and prints the final phase, and for a failure its message
// after a line "message:". Exit status 0 when the phases were reached, 1 when
// a phase did not settle within 10 minutes.

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <string>

#include "configurator/config_state.h"

namespace {

using namespace ostra::configurator;

const char* Name(Phase::Kind k) {
  switch (k) {
    case Phase::Kind::checking:
      return "checking";
    case Phase::Kind::alreadyConfigured:
      return "alreadyConfigured";
    case Phase::Kind::form:
      return "form";
    case Phase::Kind::submitting:
      return "submitting";
    case Phase::Kind::success:
      return "success";
    case Phase::Kind::failure:
      return "failure";
  }
  return "?";
}

// Runs the event loop until the phase is no longer `from`.
bool WaitWhile(ConfigState& state, Phase::Kind from) {
  if (state.phase().kind != from) return true;
  QEventLoop loop;
  QObject::connect(&state, &ConfigState::phaseChanged, &loop, [&] {
    if (state.phase().kind != from) loop.quit();
  });
  QTimer::singleShot(10 * 60 * 1000, &loop, &QEventLoop::quit);
  loop.exec();
  return state.phase().kind != from;
}

int Usage() {
  std::fputs("usage: configurator_driver [--app PATH] [--osascript PATH] check | submit TOKEN BASE_URL UPN\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::string app_path = QCoreApplication::applicationFilePath().toStdString();
  std::string osascript = kOsascriptPath;
  int i = 1;
  for (; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--app") {
      app_path = argv[i + 1];
    } else if (opt == "--osascript") {
      osascript = argv[i + 1];
    } else {
      break;
    }
  }
  if (i >= argc) return Usage();
  const std::string command = argv[i];
  if (!(command == "check" && i + 1 == argc) && !(command == "submit" && i + 4 == argc)) return Usage();

  ConfigState state(AgentRunner(AgentPaths::ForExecutable(app_path), osascript));
  state.startInitialCheck();
  if (!WaitWhile(state, Phase::Kind::checking)) return 1;
  std::printf("%s\n", Name(state.phase().kind));
  if (command == "check") return 0;

  if (state.phase().kind == Phase::Kind::alreadyConfigured) state.reconfigure();
  state.setToken(QString::fromUtf8(argv[i + 1]));
  state.setBaseURL(QString::fromUtf8(argv[i + 2]));
  state.setUpnOverride(QString::fromUtf8(argv[i + 3]));
  state.submit();
  if (!WaitWhile(state, Phase::Kind::submitting)) return 1;
  std::printf("%s\n", Name(state.phase().kind));
  if (state.phase().kind == Phase::Kind::failure) {
    std::printf("message:\n%s\n", state.phase().message.toUtf8().constData());
  }
  std::fflush(stdout);
  return 0;
}
