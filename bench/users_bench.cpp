// One presence check with three logged-in users, each resolved only through
// the last source (a Chrome profile), after every Directory Services and
// Mosyle probe has failed: the slowest path. Prints the median wall time and
// the child processes started per check, next to two floors measured in the
// same run: the same number of /bin/true runs through the process runner, and
// of `python3 -c pass` (the macOS tool stand-ins are Python scripts).
//
//   build/release/bench/users_bench [runs]
//
// Runs against a temporary machine: tests/fakes/bin first on PATH (who, dscl,
// defaults, plutil) and the real /usr/bin/sqlite3 on real database files.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/process.h"
#include "diagnostics/users.h"
#include "logger/logger.h"

using namespace ostra;
using SteadyClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

#ifndef OSTRA_BENCH_FAKES_DIR
#define OSTRA_BENCH_FAKES_DIR ""
#endif

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void Plist(const fs::path& p, const std::string& key, const std::string& value) {
  Write(p, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>" + key + "</key><string>" +
               value + "</string></dict></plist>\n");
}

bool Run(const std::vector<std::string>& argv) {
  ProcessOptions po;
  po.argv = argv;
  po.timeout = std::chrono::seconds(30);
  return RunProcess(po).Success();
}

size_t Lines(const fs::path& p) {
  std::ifstream in(p);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += !line.empty();
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 9;
  std::string fakes = getenv("OSTRA_FAKES_DIR") ? getenv("OSTRA_FAKES_DIR") : OSTRA_BENCH_FAKES_DIR;
  if (fakes.empty()) {
    fprintf(stderr, "set OSTRA_FAKES_DIR to tests/fakes/bin\n");
    return 2;
  }
  char tmpl[] = "/tmp/ostra-users-bench-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  const fs::path state = root / "state", bin = root / "bin";
  fs::create_directories(state);
  // sqlite3 through a logging wrapper that execs the real program (same process).
  Write(bin / "sqlite3",
        "#!/bin/sh\necho sqlite3 >> \"$OSTRA_FAKE_STATE/sqlite3.log\"\nexec /usr/bin/sqlite3 \"$@\"\n");
  fs::permissions(bin / "sqlite3", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  setenv("PATH", (bin.string() + ":" + fakes + ":/usr/bin:/bin").c_str(), 1);
  setenv("OSTRA_FAKE_STATE", state.c_str(), 1);
  setenv("OSTRA_FAKE_DEFAULTS_DIR", (root / "defaults").c_str(), 1);
  logger::InitForTest(root.string(), "bench");
  logger::SetLevel(logger::LogLevel::kError);

  diagnostics::UserProbeOptions o;
  o.users_dir = (root / "Users").string();
  o.mosyle_databases = {(root / "db/mosyle.db").string(), (root / "db/auth.db").string()};
  o.mosyle_auth_plist = (root / "mosyle-auth.plist").string();
  o.managed_prefs_dir = (root / "Managed Preferences").string();
  o.current_username = [] { return std::string("agent"); };

  // Every probe before Chrome runs and fails: dscl answers nothing, both
  // databases exist without a row, both preference files exist and neither
  // defaults nor plutil reads them; the domain comes from the global domain.
  Write(state / "who.json",
        "{\"\": {\"stdout\": \"ann console Dec 15 09:00\\nben ttys000 Dec 15 09:01\\ncy ttys001 Dec 15 09:02\\n\"}}");
  for (const auto& db : o.mosyle_databases) {
    fs::create_directories(fs::path(db).parent_path());
    if (!Run({"/usr/bin/sqlite3", db, "CREATE TABLE users (username TEXT, email TEXT);"})) return 1;
  }
  Write(o.mosyle_auth_plist, "not a property list");
  Plist(root / "defaults/com.mosyle.macos.business.plist", "com.mosyle.macos.business.school.schoolName", "Acme");
  for (const char* u : {"ann", "ben", "cy"}) {
    Write(fs::path(o.managed_prefs_dir) / u / "com.mosyle.macos.auth.plist", "not a property list");
    Write(root / "Users" / u / "Library/Application Support/Google/Chrome/Local State",
          std::string("{\"profile\":{\"info_cache\":{\"Default\":{\"user_name\":\"") + u +
              "@acme.com\",\"hosted_domain\":\"acme.com\"},\"Profile 1\":{\"user_name\":\"x@other.example\","
              "\"hosted_domain\":\"other.example\"}}}}");
  }

  std::vector<double> check_ms;
  size_t children = 0;
  for (int i = 0; i < runs; ++i) {
    fs::remove(state / "calls.log");
    fs::remove(state / "sqlite3.log");
    auto t0 = SteadyClock::now();
    diagnostics::LoggedInUsersList list = diagnostics::GetLoggedInUsers(o);
    check_ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
    children = Lines(state / "calls.log") + Lines(state / "sqlite3.log");
    if (list.Count != 3 || list.Users[2].Username != "cy@acme.com") {
      fprintf(stderr, "unexpected result: %lld users\n", static_cast<long long>(list.Count));
      return 1;
    }
  }

  auto floor_of = [&](const std::vector<std::string>& argv) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
      auto t0 = SteadyClock::now();
      for (size_t k = 0; k < children; ++k) Run(argv);
      ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
    }
    return Median(ms);
  };
  const double true_ms = floor_of({"/bin/true"});
  const double python_ms = floor_of({"/usr/bin/python3", "-c", "pass"});

  printf("presence check, 3 users resolved through Chrome (slowest path), %d runs\n", runs);
  printf("  wall time median        %8.1f ms\n", Median(check_ms));
  printf("  child processes started %8zu per check\n", children);
  printf("  floor: %zu x /bin/true   %8.1f ms\n", children, true_ms);
  printf("  floor: %zu x python3 -c pass %8.1f ms (the stand-ins' interpreter start-up)\n", children, python_ms);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
