// A helper-side process for the IPC tests, run as another (throw-away) user:
//   ipc_peer DISCOVERY_PATH [--sid SID] [--name NAME] [--hold]
// Connects as its own user (or claims the given identity), prints
// "connected" or "error: <text>" on one line, and with --hold serves the link
// (answering every command with its own user name) until standard input ends.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "ipc/client.h"
#include "logger/logger.h"

int main(int argc, char** argv) {
  using namespace ostra;
  if (argc < 2) return 2;
  // Silent: standard output carries the result line alone.
  logger::SetLevel(static_cast<logger::LogLevel>(4));
  ipc::ClientOptions opts;
  opts.discovery_path = argv[1];
  opts.discovery_attempts = 1;
  opts.discovery_spacing = std::chrono::milliseconds(10);
  bool hold = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--sid" && i + 1 < argc)
      opts.user_sid = argv[++i];
    else if (a == "--name" && i + 1 < argc)
      opts.user_name = argv[++i];
    else if (a == "--hold")
      hold = true;
  }
  std::string me;
  auto client = ipc::NewClient(
      [&me](const std::string&, const ipc::CommandPayload& cmd) {
        ipc::ResponsePayload r;
        r.Status = "success";
        r.Data = Json{{"user", me}, {"action", cmd.Action}};
        return r;
      },
      opts);
  if (!client) {
    std::printf("error: %s\n", client.error().message.c_str());
    return 1;
  }
  me = (*client)->UserName();
  auto st = (*client)->Connect();
  std::printf(st ? "connected\n" : "error: %s\n", st ? "" : st.error().message.c_str());
  std::fflush(stdout);
  if (!st) return 1;
  if (hold) {
    std::thread([&] { (void)(*client)->Start(); }).detach();
    char buf[64];
    while (::read(0, buf, sizeof(buf)) > 0) {
    }
    (void)(*client)->Close();
  }
  std::fflush(stdout);
  std::_Exit(0);
}
