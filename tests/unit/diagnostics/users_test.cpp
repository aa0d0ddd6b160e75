// Logged-in users and identity resolution: `who`, `dscl` and `plutil`
// answered in-process, the `defaults` stand-in and the real sqlite3 program on
// real property lists and database files, and real "Local State" files in a
// temporary home directory tree.

#include "diagnostics/users.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/process.h"
#include "common/text.h"
#include "logger/logger.h"
#include "platform/accounts.h"
#include "support/manual_clock.h"
#include "support/read_text.h"
#include "test_support.h"

namespace ostra::diagnostics {
namespace {

using testing_support::ReadText;

using diagtest::FakeTools;
using diagtest::Fixture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Replaces an existing file. The parent directories are created first because ofstream does not
// create them, and the temporary stream closes at the end of its statement, so the text is on disk
// before a child process looks for it.
void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Writes an XML property list holding one string. Key and value go in without XML escaping, so
// neither may contain "&" or "<". A second call for the same path replaces the file and with it
// the earlier key.
void WritePlist(const fs::path& path, const std::string& key, const std::string& value) {
  WriteText(path,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\"><dict><key>" +
                key + "</key><string>" + value + "</string></dict></plist>\n");
}

// Runs the real sqlite3 program on `db` with `sql`.
void Sqlite(const fs::path& db, const std::string& sql) {
  ProcessOptions po;
  po.argv = {"/usr/bin/sqlite3", db.string(), sql};
  po.timeout = 30s;
  ProcessResult r = RunProcess(po);
  // An ASSERT in a void helper only returns from the helper: the calling test is marked as failed
  // but goes on.
  ASSERT_TRUE(r.Success()) << r.ErrorText() << " " << r.err;
}

// Gives one profile entry as raw JSON text. The arguments are not escaped, so they must not
// contain quotes or backslashes.
std::string Profile(const std::string& user, const std::string& domain) {
  return "{\"user_name\":\"" + user + "\",\"gaia_name\":\"Someone\",\"hosted_domain\":\"" + domain + "\"}";
}

// Joins the entries as text, in the order given, because the first candidate wins when nothing
// else decides and the tests rely on that order. Each pair is a profile directory and its raw
// JSON, so {"Default", "{}"} becomes "Default":{}. The keys around info_cache are there to be
// ignored.
std::string LocalState(const std::vector<std::pair<std::string, std::string>>& profiles) {
  std::string cache;
  for (const auto& [dir, info] : profiles) {
    if (!cache.empty()) cache.push_back(',');
    cache.push_back('"');
    cache.append(dir).append("\":").append(info);
  }
  return "{\"browser\":{\"x\":1},\"profile\":{\"info_cache\":{" + cache + "},\"last_used\":\"Default\"}}";
}

// A machine in a temporary directory: home directories, Mosyle files and
// managed preferences at injected paths, the stand-ins on PATH, and the
// service log at DEBUG in a file of its own.
class UsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(tools_.dir()) / "machine";
    fs::create_directories(root_ / "Users");
    fs::create_directories(root_ / "global-defaults");
    setenv("OSTRA_FAKE_DEFAULTS_DIR", (root_ / "global-defaults").c_str(), 1);
    // who, dscl and plutil answer in-process; `defaults` (the stand-in) and
    // the real sqlite3 read the property lists and databases written here.
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (std::string(OSTRA_FAKES_DIR) + ":/usr/bin:/bin").c_str(), 1);
    tools_.sys().PassThrough("defaults");
    tools_.sys().PassThrough("sqlite3");
    opts_.tools = tools_.ptr();
    opts_.users_dir = (root_ / "Users").string();
    opts_.mosyle_databases = {(root_ / "Mosyle/db/mosyle.db").string(), (root_ / "Mosyle/db/auth.db").string()};
    opts_.mosyle_auth_plist = (root_ / "Mosyle/mosyle-login-config/mosyle-auth.plist").string();
    opts_.managed_prefs_dir = (root_ / "Managed Preferences").string();
    opts_.current_username = [] { return std::string("agentuser"); };
    clock_->SetWall(std::chrono::system_clock::time_point(1700000000s));
    opts_.clock = clock_;
    logger::InitForTest(tools_.dir(), "users");
    logger::SetLevel(logger::LogLevel::kDebug);
  }
  void TearDown() override {
    logger::SetLevel(logger::LogLevel::kInfo);
    unsetenv("OSTRA_FAKE_DEFAULTS_DIR");
    setenv("PATH", old_path_.c_str(), 1);
  }

  std::string Log() const { return ReadText(fs::path(tools_.dir()) / "users.log"); }
  std::vector<std::string> CallLines() const {
    std::vector<std::string> out;
    for (const auto& [tool, args] : tools_.Calls()) {
      if (tool == "sqlite3") continue;  // the database queries, checked by their results
      std::string line = tool;
      for (const auto& a : args) line += " " + a;
      out.push_back(line);
    }
    return out;
  }
  fs::path Home(const std::string& user) const { return root_ / "Users" / user; }
  void ChromeState(const std::string& user, const std::string& text) {
    WriteText(Home(user) / "Library/Application Support/Google/Chrome/Local State", text);
  }
  void MosyleDb(const std::string& file, const std::string& rows_sql) {
    fs::create_directories(root_ / "Mosyle/db");
    Sqlite(root_ / "Mosyle/db" / file, "CREATE TABLE users (username TEXT, email TEXT);" + rows_sql);
  }

  FakeTools tools_;
  std::string old_path_;
  fs::path root_;
  UserProbeOptions opts_;
  std::shared_ptr<testing_support::ManualClock> clock_ = std::make_shared<testing_support::ManualClock>();
};

TEST(ParseWho, DistinctNamesConsoleRuleAndBlankLines) {
  struct Case {
    std::string output;
    std::vector<std::pair<std::string, bool>> want;
  };
  // The expected pairs are the name and whether it is on the console, in order of first
  // appearance. In the case with carol, fields are split by tabs or blanks, leading blanks are
  // skipped, erin without a second field counts as not on the console, and the last line adds
  // nothing because carol is already listed.
  const std::vector<Case> cases = {
      {"", {}},
      {"  \n\n \t\n", {}},
      {"alice    console  Dec 15 09:01\nalice    ttys000  Dec 15 09:05\nalice    ttys001  Dec 15 09:06\n",
       {{"alice", true}}},
      // The first line of a name decides: a terminal first, the console later.
      {"bob ttys002 Dec 15 10:00\nbob console Dec 15 08:00\n", {{"bob", false}}},
      {"carol\tconsole\tDec 15\n\n   dave   ttys003\nerin\ncarol ttys9\n",
       {{"carol", true}, {"dave", false}, {"erin", false}}},
      // "console" must be the whole second field.
      {"frank consoleX Dec 15\ngina Console\n", {{"frank", false}, {"gina", false}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& e : ParseWhoOutput(c.output)) got.emplace_back(e.LocalName, e.Console);
    EXPECT_EQ(got, c.want) << Quote(c.output);
  }
}

TEST(UsersJson, FieldOrderAndEmptyList) {
  LoggedInUsersList empty;
  EXPECT_EQ(WriteJson(ToJson(empty)), "{\"users\":[],\"count\":0}");

  // Session state and idle time are left unset on the user below, so the expected "Active" and
  // "0s" are the defaults of the type.
  LoggedInUsersList list;
  LoggedInUser u;
  u.Username = "a@x.example";
  u.SessionID = 1;
  u.LoginTime = std::chrono::system_clock::time_point(1700000000s + 250ms);
  list.Users.push_back(u);
  list.Count = 1;
  // The expected time goes through Rfc3339Local because its text depends on the time zone of the
  // machine. The fraction is checked separately below: 250 ms must appear as ".25".
  const std::string want = "{\"users\":[{\"username\":\"a@x.example\",\"session_id\":1,\"login_time\":\"" +
                           Rfc3339Local(u.LoginTime) +
                           "\",\"session_state\":\"Active\",\"idle_time\":\"0s\"}],\"count\":1}";
  EXPECT_EQ(WriteJson(ToJson(list)), want);
  EXPECT_TRUE(Contains(Rfc3339Local(u.LoginTime), ".25")) << Rfc3339Local(u.LoginTime);
}

TEST_F(UsersTest, OverrideRunsNoToolAndResolvesNothing) {
  // `who` has an answer ready, so it is the empty call list below, not a missing tool, that shows
  // the override skipped it.
  tools_.Answer("who", "", "alice console\n");
  LoggedInUsersList list = GetLoggedInUsersWithOverride("Fixed.UPN@corp.example", opts_);
  ASSERT_EQ(list.Users.size(), 1u);
  EXPECT_EQ(list.Count, 1);
  EXPECT_EQ(list.Users[0].Username, "Fixed.UPN@corp.example");
  EXPECT_EQ(list.Users[0].SessionID, 0u);
  EXPECT_EQ(list.Users[0].SessionState, "Active");
  EXPECT_EQ(list.Users[0].IdleTime, "0s");
  EXPECT_TRUE(tools_.Calls().empty());
  EXPECT_FALSE(Contains(Log(), "Gathering logged-in users"));
}

TEST_F(UsersTest, WhoListResolvedAndUnresolvedInOrder) {
  // Only alice gets a dscl answer. Bob has no address in any source, so his local name must come
  // through as it is.
  tools_.Answer("who", "", "alice console Dec 15 09:01\nbob ttys000 Dec 15 09:02\nalice ttys001 Dec 15 09:03\n");
  tools_.Answer("dscl", ". -read /Users/alice EMailAddress", "EMailAddress: alice@corp.example\n");
  LoggedInUsersList list = GetLoggedInUsersWithOverride("", opts_);
  ASSERT_EQ(list.Count, 2);
  ASSERT_EQ(list.Users.size(), 2u);
  EXPECT_EQ(list.Users[0].Username, "alice@corp.example");
  // The console user has session 1, and bob on a terminal has 0.
  EXPECT_EQ(list.Users[0].SessionID, 1u);
  EXPECT_EQ(list.Users[1].Username, "bob");
  EXPECT_EQ(list.Users[1].SessionID, 0u);
  // The login time is the reading of the clock, not the date in the `who` output.
  EXPECT_EQ(list.Users[1].LoginTime, std::chrono::system_clock::time_point(1700000000s));

  const std::string log = Log();
  EXPECT_TRUE(Contains(log, "[INFO] Gathering logged-in users information (macOS)"));
  EXPECT_TRUE(Contains(log, "[DEBUG] Resolving email/UPN for local user: alice"));
  EXPECT_TRUE(Contains(log, "[DEBUG] Found email via Directory Services: alice@corp.example"));
  EXPECT_TRUE(Contains(log, "[INFO] Resolved user alice to email: alice@corp.example"));
  EXPECT_TRUE(Contains(log, "[DEBUG] Could not resolve email for user bob, using local username"));
  EXPECT_TRUE(Contains(log, "[INFO] Found 2 logged-in users (macOS)"));
  // Each local name is resolved once, although alice has two lines.
  int alice_dscl = 0;
  // The comparison adds 1 for a matching line and 0 for any other.
  for (const auto& line : CallLines()) alice_dscl += line == "dscl . -read /Users/alice EMailAddress";
  EXPECT_EQ(alice_dscl, 1);
}

TEST_F(UsersTest, FallbackToOwnAccountWhenWhoFailsOrListsNobody) {
  struct Case {
    // The setups capture the fixture by reference, so they can change its options as well as the
    // tool answers.
    const char* name;
    std::function<void()> setup;
    const char* why;  // text expected in the DEBUG line, or nullptr when `who` succeeded
  };
  const std::vector<Case> cases = {
      {"fails", [&] { tools_.Answer("who", "", "", 1, "who: boom"); }, "exit status 1"},
      {"prints nothing", [&] { tools_.Answer("who", "", " \n\n"); }, nullptr},
      {"too much output",
       [&] {
         opts_.max_tool_output = 1000;
         tools_.Answer("who", "", std::string(5000, 'x') + " console\n");
       },
       "output exceeds 1000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case lowers this limit, so it is put back before each setup runs. After the setup
    // it would undo the case.
    opts_.max_tool_output = std::size_t{1} << 20;
    c.setup();
    // The answer has no newline at its end, and the address must be found all the same.
    tools_.Answer("dscl", ". -read /Users/agentuser EMailAddress", "EMailAddress: agent@corp.example");
    LoggedInUsersList list = GetLoggedInUsers(opts_);
    ASSERT_EQ(list.Users.size(), 1u);
    EXPECT_EQ(list.Count, 1);
    EXPECT_EQ(list.Users[0].Username, "agent@corp.example");
    // The fallback entry has session 0, as it does not come from a console line.
    EXPECT_EQ(list.Users[0].SessionID, 0u);
    EXPECT_TRUE(Contains(Log(), "Resolved current user agentuser to email: agent@corp.example"));
    if (c.why) {
      EXPECT_TRUE(Contains(
          Log(), "[DEBUG] Failed to run 'who' command: " + std::string(c.why) + ", falling back to current user"))
          << Log();
    }
  }
}

TEST_F(UsersTest, MissingWhoAndFailedAccountLookupGiveEmptyList) {
  tools_.Answer("who", "", "", 1);
  opts_.current_username = [] { return std::string(); };
  LoggedInUsersList list = GetLoggedInUsers(opts_);
  EXPECT_EQ(list.Count, 0);
  EXPECT_EQ(WriteJson(ToJson(list)), "{\"users\":[],\"count\":0}");

  // No `who` at all: the same fallback, never a crash.
  tools_.HideTools();
  opts_.current_username = [] { return std::string("agentuser"); };
  list = GetLoggedInUsers(opts_);
  ASSERT_EQ(list.Users.size(), 1u);
  EXPECT_EQ(list.Users[0].Username, "agentuser");
  EXPECT_TRUE(Contains(Log(), "Failed to run 'who' command: exec: "));
}

TEST(current_username, IsTheProcessAccount) {
  // The unit tests run as root (the end-to-end tests need it); compare with
  // the user database in any case.
  std::string name = getCurrentUsername();
  ASSERT_FALSE(name.empty());
  ProcessOptions po;
  // This test does not use the fixture, so "id" comes from the normal PATH. Its output ends in a
  // newline, which is trimmed before comparing.
  po.argv = {"id", "-un"};
  po.timeout = 30s;
  EXPECT_EQ(name, TrimSpace(RunProcess(po).out));
}

TEST_F(UsersTest, DirectoryServicesRunsInOrderAndSkipsValuesWithoutAt) {
  tools_.Answer("dscl", ". -read /Users/alice EMailAddress", "EMailAddress: not-an-address");
  tools_.Answer("dscl", "/Search -read /Users/alice EMailAddress", "", 56, "eDSRecordNotFound");
  tools_.Answer("dscl", ". -read /Users/alice mail", "mail:alice@nospace.example");
  tools_.Answer("dscl", "/Search -read /Users/alice mail", "  mail:  alice@search.example  \n");
  EXPECT_EQ(getEmailFromDirectoryServices("alice", opts_), "alice@search.example");
  EXPECT_EQ(CallLines(), (std::vector<std::string>{
                             "dscl . -read /Users/alice EMailAddress",
                             "dscl /Search -read /Users/alice EMailAddress",
                             "dscl . -read /Users/alice mail",
                             "dscl /Search -read /Users/alice mail",
                         }));
  EXPECT_EQ(getEmailFromDirectoryServices("nobody", opts_), "");
}

// `dscl . -read /Users/NAME ATTR` as the real tool prints it: several values
// on one line separated by blanks, a value with a blank on the next line
// after a bare "ATTR:", "No such key: ATTR" when absent. The value is the
// first one, wherever it stands.
TEST(DsclValueTable, RealForms) {
  struct {
    const char* name;
    std::string out;
    const char* value;
  } cases[] = {
      {"one value", "EMailAddress: alice@corp.example\n", "alice@corp.example"},
      {"address list", Fixture("dscl_email_list.txt"), "alice@corp.example"},
      {"value with a blank on the next line", Fixture("dscl_value_with_blank.txt"), "Alice Smith"},
      {"home with a blank", Fixture("dscl_home_with_blank.txt"), "/Volumes/Data/Users/Alice Smith"},
      {"bare attribute, address below", "EMailAddress:\n a@b\n", "a@b"},
      {"bare attribute, several values below", "RealName:\n Alice Smith\n A. Smith\n", "Alice Smith"},
      {"native attribute", Fixture("dscl_native_mail.txt"), "alice@corp.example"},
      {"native attribute, bare", "dsAttrTypeNative:mail:\n alice@corp.example", "alice@corp.example"},
      {"no such key", Fixture("dscl_no_such_key.txt"), ""},
      {"bare attribute without a value", "EMailAddress:", ""},
      {"bare attribute followed by another attribute", "EMailAddress:\nRealName: Alice", ""},
      {"blanks around", "  mail:  alice@search.example  \n", "alice@search.example"},
      {"CRLF line ends", "RealName:\r\n Alice Smith\r\n", "Alice Smith"},
      {"colon inside the first value", "x: y: z@w ", "y:"},
      {"no separator", "mail:alice@nospace.example", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DsclValue(c.out), c.value);
  }
}

TEST_F(UsersTest, DirectoryServicesRealForms) {
  // An address list gives its first address.
  tools_.Answer("dscl", ". -read /Users/alice EMailAddress", Fixture("dscl_email_list.txt"));
  EXPECT_EQ(getEmailFromDirectoryServices("alice", opts_), "alice@corp.example");

  // "No such key" (on stderr with a failing status, or on stdout) is absent:
  // the next node and attribute are tried.
  tools_.Answer("dscl", ". -read /Users/carol EMailAddress", "", 181, "No such key: EMailAddress\n");
  tools_.Answer("dscl", "/Search -read /Users/carol EMailAddress", Fixture("dscl_no_such_key.txt"));
  tools_.Answer("dscl", ". -read /Users/carol mail", "No such key: mail\n", 181);
  tools_.Answer("dscl", "/Search -read /Users/carol mail", "dsAttrTypeNative:mail:\n carol@corp.example\n");
  EXPECT_EQ(getEmailFromDirectoryServices("carol", opts_), "carol@corp.example");
  int carol_runs = 0;
  for (const auto& line : CallLines()) carol_runs += Contains(line, "/Users/carol");
  EXPECT_EQ(carol_runs, 4);
}

TEST_F(UsersTest, HangingToolEndsItsSourceAtTheTimeLimit) {
  // Long enough for the other runs on a loaded machine, far below the hang.
  opts_.tool_timeout = 5s;
  tools_.Answer("who", "", "alice console\n");
  tools_.sys().Hang("dscl", "*");
  MosyleDb("mosyle.db", "INSERT INTO users VALUES ('alice', 'alice@mosyle.example');");
  LoggedInUsersList list = GetLoggedInUsers(opts_);
  ASSERT_EQ(list.Users.size(), 1u);
  EXPECT_EQ(list.Users[0].Username, "alice@mosyle.example");
  // One hung run ended Directory Services; the other three were not tried.
  int dscl_runs = 0;
  for (const auto& line : CallLines()) dscl_runs += StartsWith(line, "dscl ");
  EXPECT_EQ(dscl_runs, 1);
  EXPECT_EQ(tools_.sys().clock().Now() - testing_support::ManualClock::kStart, 5s);
  EXPECT_TRUE(Contains(Log(), "[DEBUG] Found email via Mosyle MDM: alice@mosyle.example"));
}

TEST_F(UsersTest, HangingWhoFallsBackToOwnAccount) {
  opts_.tool_timeout = 300ms;
  tools_.Answer("who", "", "alice console\n", 0, "", 600s);
  LoggedInUsersList list = GetLoggedInUsers(opts_);
  ASSERT_EQ(list.Users.size(), 1u);
  EXPECT_EQ(list.Users[0].Username, "agentuser");
  EXPECT_TRUE(Contains(Log(), "Failed to run 'who' command: timed out after 300ms, falling back to current user"));
}

TEST_F(UsersTest, MosyleDatabasesMatchNamesLiterally) {
  // Within these SQL literals a doubled quote stands for one, so the first name is o'brien. The
  // bytes c3 a9 are a UTF-8 "é". The last row matches its name but has no "@", so it must count as
  // no address.
  MosyleDb("mosyle.db",
           "INSERT INTO users VALUES ('o''brien', 'obrien@corp.example');"
           "INSERT INTO users VALUES ('jos\xc3\xa9', 'jose@corp.example');"
           "INSERT INTO users VALUES ('ann smith', 'ann@corp.example');"
           "INSERT INTO users VALUES ('eve', 'eve@corp.example');"
           "INSERT INTO users VALUES ('nomail', 'no address here');");
  struct Case {
    std::string user, want;
  };
  // A name is compared as one literal. For instance, x' OR '1'='1 goes into the query as 'x'' OR
  // ''1''=''1', which equals no username in the table.
  const std::vector<Case> cases = {
      {"o'brien", "obrien@corp.example"},
      {"jos\xc3\xa9", "jose@corp.example"},
      {"ann smith", "ann@corp.example"},
      {"eve", "eve@corp.example"},
      {"nomail", ""},
      {"stranger", ""},
      // Names that would change an unquoted query find nothing.
      {"x' OR '1'='1", ""},
      {"x'; DROP TABLE users; --", ""},
      {"' UNION SELECT 'evil@attacker.example", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(getEmailFromMosyle(c.user, opts_), c.want) << c.user;
  // The table survived the hostile names.
  EXPECT_EQ(getEmailFromMosyle("eve", opts_), "eve@corp.example");
  // Each quote is doubled on its own: the single one becomes two and the pair becomes four.
  EXPECT_EQ(MosyleEmailQuery("a'b''c"), "SELECT email FROM users WHERE username = 'a''b''''c' LIMIT 1;");
}

TEST_F(UsersTest, MosyleFallsThroughDatabasesThenPreferenceFiles) {
  // The first database has no users table, the second has no row for carol.
  fs::create_directories(root_ / "Mosyle/db");
  // sqlite3 exits with 1 on the missing table, which gives the log line checked below. That
  // failure must not keep auth.db from being asked.
  Sqlite(root_ / "Mosyle/db/mosyle.db", "CREATE TABLE other (x TEXT);");
  MosyleDb("auth.db", "INSERT INTO users VALUES ('dave', 'dave@auth.example');");
  // The shared preference file names someone without an address; carol's own
  // managed preferences hold her address, but only plutil can read it.
  WritePlist(opts_.mosyle_auth_plist, "UserEmail", "nobody-here");
  fs::path carol_plist = fs::path(opts_.managed_prefs_dir) / "carol/com.mosyle.macos.auth.plist";
  // This text is no property list, so reading it with `defaults` fails and the address can only
  // come from the plutil answer below.
  WriteText(carol_plist, "binary plist stand-in");
  tools_.Answer("plutil", "-extract UserEmail raw " + carol_plist.string(), "carol@prefs.example\n");

  EXPECT_EQ(getEmailFromMosyle("carol", opts_), "carol@prefs.example");
  EXPECT_EQ(getEmailFromMosyle("dave", opts_), "dave@auth.example");
  const std::string log = Log();
  EXPECT_TRUE(Contains(log, "[DEBUG] Failed to query Mosyle DB " + opts_.mosyle_databases[0] + ": exit status 1"))
      << log;

  std::vector<std::string> carol_calls;
  for (const auto& line : CallLines()) carol_calls.push_back(line);
  // plutil is not run for the shared file: `defaults` could read it, and only its value was
  // unusable.
  EXPECT_EQ(carol_calls, (std::vector<std::string>{
                             "defaults read " + opts_.mosyle_auth_plist + " UserEmail",
                             "defaults read " + carol_plist.string() + " UserEmail",
                             "plutil -extract UserEmail raw " + carol_plist.string(),
                         }));
}

TEST_F(UsersTest, MosyleDatabaseThatIsNotADatabase) {
  WriteText(opts_.mosyle_databases[0], "this is not a database file, just text\n");
  // With a file sqlite3 cannot read as a database, the search is expected to go on to the
  // preference files, and this address must be returned.
  WritePlist(opts_.mosyle_auth_plist, "UserEmail", "shared@corp.example");
  EXPECT_EQ(getEmailFromMosyle("alice", opts_), "shared@corp.example");
  EXPECT_TRUE(Contains(Log(), "Failed to query Mosyle DB " + opts_.mosyle_databases[0]));
}

TEST(ChromeChoice, ProfileRules) {
  struct Case {
    const char* name;
    std::vector<ChromeProfileInfo> profiles;
    std::string user, domain, want;
    // True only when several candidates were left and neither the domain nor the local name
    // decided, so that the first one was taken.
    bool multiple;
  };
  auto P = [](std::string u, std::string d) { return ChromeProfileInfo{std::move(u), "Name", std::move(d)}; };
  // Profiles without a user name or without a hosted domain, and those marked NO_HOSTED_DOMAIN,
  // are not candidates. Among the rest, a match with the organisation's domain comes first, then a
  // local part containing the user's name, then file order. "jane.doe" does not contain "jdoe", so
  // that case ends with the first candidate and the flag set.
  const std::vector<Case> cases = {
      {"none", {}, "alice", "", "", false},
      {"consumer and empty names never chosen",
       {P("alice@gmail.com", "NO_HOSTED_DOMAIN"), P("", "corp.example"), P("x@y.example", "")},
       "alice",
       "",
       "",
       false},
      {"single managed", {P("a.b@corp.example", "corp.example")}, "zed", "", "a.b@corp.example", false},
      {"domain wins, ignoring case",
       {P("alice@other.example", "other.example"), P("ALICE@Corp.Example", "corp.example")},
       "zed",
       "corp.example",
       "ALICE@Corp.Example",
       false},
      {"domain matches nothing, single candidate",
       {P("a@x.example", "x.example")},
       "alice",
       "corp.example",
       "a@x.example",
       false},
      {"candidate without @ never matches the domain",
       {P("corp.example", "corp.example"), P("bob@corp.example", "corp.example")},
       "zed",
       "corp.example",
       "bob@corp.example",
       false},
      {"local part contains the local name",
       {P("someone@a.example", "a.example"), P("Jane.DOE@b.example", "b.example")},
       "jdoe",
       "",
       "someone@a.example",
       true},
      {"local part contains the local name, ignoring case",
       {P("someone@a.example", "a.example"), P("x.Alice.y@b.example", "b.example")},
       "ALICE",
       "",
       "x.Alice.y@b.example",
       false},
      {"the name in the domain part does not count",
       {P("first@alice.example", "alice.example"), P("second@b.example", "b.example")},
       "alice",
       "",
       "first@alice.example",
       true},
      {"a domain with an inner blank matches nothing",
       {P("a@acme.com", "acme.com"), P("b@acme.com", "acme.com")},
       "zed",
       "big acme.com",
       "a@acme.com",
       true},
  };
  for (const auto& c : cases) {
    ChromeChoice got = ChooseChromeAccount(c.profiles, c.user, c.domain);
    EXPECT_EQ(got.Email, c.want) << c.name;
    EXPECT_EQ(got.MultipleFallback, c.multiple) << c.name;
  }
}

TEST(ChromeLocalState, ParsingRules) {
  // Key names match in any letter case, unknown fields are ignored, and a null profile still takes
  // its place as an empty entry, which makes three in all.
  auto ok = ParseChromeLocalState(
      "{\"Profile\":{\"INFO_CACHE\":{\"Profile 2\":{\"User_Name\":\"b@x\",\"hosted_domain\":\"x\"},"
      "\"Default\":{\"user_name\":\"a@x\",\"gaia_name\":\"A\",\"hosted_domain\":\"x\",\"extra\":[1,2]},"
      "\"Profile 3\":null}}}");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  ASSERT_EQ(ok->size(), 3u);
  // "Profile 2" precedes "Default" in the text, so a parser that sorts its keys would fail here.
  EXPECT_EQ((*ok)[0].UserName, "b@x");  // the order of the file
  EXPECT_EQ((*ok)[1].UserName, "a@x");
  EXPECT_EQ((*ok)[1].GaiaName, "A");
  EXPECT_EQ((*ok)[2].UserName, "");

  // A level that is absent, null or empty means that there are no profiles, which is not an error.
  for (const char* empty :
       {"{}", "null", "{\"profile\":null}", "{\"profile\":{}}", "{\"profile\":{\"info_cache\":{}}}"}) {
    auto r = ParseChromeLocalState(empty);
    ASSERT_TRUE(r.has_value()) << empty;
    EXPECT_TRUE(r->empty()) << empty;
  }
  // In contrast to the list above, a value of the wrong type is an error for the whole file, even
  // when it is deep inside a single profile.
  for (const char* bad : {"", "not json", "{\"profile\":", "[1,2]", "{\"profile\":[]}",
                          "{\"profile\":{\"info_cache\":{\"Default\":{\"user_name\":5}}}}",
                          "{\"profile\":{\"info_cache\":{\"Default\":\"x\"}}}", "\xff\xfe{"}) {
    EXPECT_FALSE(ParseChromeLocalState(bad).has_value()) << Quote(bad);
  }
}

TEST(ChromeLocalState, DeepNestingIsRefusedWithoutACrash) {
  // A parser that calls itself for each level could run out of stack at this depth. The text is
  // tried both balanced and with its closing brackets missing.
  const size_t depth = 200000;
  std::string deep = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_FALSE(ParseChromeLocalState(deep).has_value());
  EXPECT_FALSE(ParseChromeLocalState(std::string(depth, '[')).has_value());
  // The JSON reader refuses such depth anywhere in the file.
  auto inside = ParseChromeLocalState(
      "{\"profile\":{\"info_cache\":{\"Default\":{\"user_name\":\"a@x\","
      "\"hosted_domain\":\"x\",\"deep\":" +
      deep + "}}}}");
  EXPECT_FALSE(inside.has_value());
  // Modest nesting in a field nobody reads must still be accepted, so the refusal is about depth
  // and not about the unknown field.
  auto shallow = ParseChromeLocalState(
      "{\"profile\":{\"info_cache\":{\"Default\":{\"user_name\":\"a@x\","
      "\"deep\":[[[[{\"a\":[1]}]]]]}}}}");
  ASSERT_TRUE(shallow.has_value()) << shallow.error().message;
  EXPECT_EQ((*shallow)[0].UserName, "a@x");
}

TEST_F(UsersTest, ChromeProfileWithOrganisationDomain) {
  fs::create_directories(Home("alice"));
  // The first profile is a consumer account and drops out. Neither remaining local part contains
  // "alice", so the domain has to decide between the two.
  ChromeState("alice", LocalState({{"Default", Profile("alice@gmail.com", "NO_HOSTED_DOMAIN")},
                                   {"Profile 1", Profile("a.smith@partner.example", "partner.example")},
                                   {"Profile 2", Profile("asmith@acme.com", "acme.com")}}));
  // The business name in the agent account's own preferences gives acme.com.
  WritePlist(Home("agentuser") / "Library/Preferences/com.mosyle.macos.business.plist",
             "com.mosyle.macos.business.school.schoolName", "  ACME \n");
  // The business name "  ACME \n" is trimmed, put in lower case and given ".com". The resulting
  // acme.com picks the third profile although partner.example comes earlier in the file.
  EXPECT_EQ(getEmailFromChrome("alice", opts_), "asmith@acme.com");
  EXPECT_TRUE(Contains(Log(), "[DEBUG] MDM organization domain (from Mosyle): acme.com"));

  // Without it, the machine-wide domain counts.
  fs::remove_all(Home("agentuser"));
  // This directory is the one SetUp names in OSTRA_FAKE_DEFAULTS_DIR, standing for the
  // machine-wide preferences.
  WritePlist(root_ / "global-defaults/com.mosyle.macos.business.plist", "com.mosyle.macos.business.school.schoolName",
             "Partner.Example");
  // "partner.example.com" is no candidate's domain and neither local part
  // holds "alice": the first candidate is taken.
  EXPECT_EQ(getEmailFromChrome("alice", opts_), "a.smith@partner.example");
  EXPECT_TRUE(Contains(Log(), "[DEBUG] MDM organization domain (from Mosyle global): partner.example.com"));
}

TEST_F(UsersTest, ChromeHomeFromDirectoryServices) {
  // No /Users/<name>: the home directory comes from NFSHomeDirectory.
  fs::path home = root_ / "elsewhere/ben";
  WriteText(home / "Library/Application Support/Google/Chrome/Local State",
            LocalState({{"Default", Profile("ben@corp.example", "corp.example")}}));
  tools_.Answer("dscl", ". -read /Users/ben NFSHomeDirectory", "NFSHomeDirectory: " + home.string() + "\n");
  EXPECT_EQ(getEmailFromChrome("ben", opts_), "ben@corp.example");

  // A home directory with a blank stands on the line below a bare attribute.
  fs::path spaced = root_ / "elsewhere/Ben Two";
  WriteText(spaced / "Library/Application Support/Google/Chrome/Local State",
            LocalState({{"Default", Profile("ben2@corp.example", "corp.example")}}));
  tools_.Answer("dscl", ". -read /Users/ben2 NFSHomeDirectory", "NFSHomeDirectory:\n " + spaced.string() + "\n");
  EXPECT_EQ(getEmailFromChrome("ben2", opts_), "ben2@corp.example");

  // A failed lookup ends the Chrome probe.
  EXPECT_EQ(getEmailFromChrome("nobody", opts_), "");
  EXPECT_FALSE(Contains(Log(), "Chrome Local State not found for user nobody"));
}

TEST_F(UsersTest, ChromeLocalStateFaults) {
  fs::create_directories(Home("u1"));                    // no Local State at all
  ChromeState("u2", "{\"profile\": {\"info_cache\": ");  // truncated JSON
  // The explicit length of 10 is needed because the text starts with a NUL byte: built from the
  // pointer alone, the string would be empty.
  ChromeState("u3", std::string("\x00\x01\x02 binary", 10));
  // A huge file is refused by its size, not read.
  opts_.max_local_state_bytes = 4096;
  // The blanks after the JSON take the file over the limit of 4096 bytes without making it
  // invalid, so the same file can be read at the end of the test once the limit is raised.
  ChromeState("u4", LocalState({{"Default", Profile("big@corp.example", "corp.example")}}) + std::string(8192, ' '));
  // A FIFO in its place would block a plain read for ever.
  fs::create_directories(Home("u5") / "Library/Application Support/Google/Chrome");
  // mkfifo does not create directories, hence the line before it.
  ASSERT_EQ(mkfifo((Home("u5") / "Library/Application Support/Google/Chrome/Local State").c_str(), 0644), 0);
  // A directory in its place.
  fs::create_directories(Home("u6") / "Library/Application Support/Google/Chrome/Local State");

  for (const char* user : {"u1", "u2", "u3", "u4", "u5", "u6"}) EXPECT_EQ(getEmailFromChrome(user, opts_), "") << user;
  const std::string log = Log();
  EXPECT_TRUE(Contains(log, "[DEBUG] Chrome Local State not found for user u1: open ")) << log;
  EXPECT_TRUE(Contains(log, "[DEBUG] Failed to parse Chrome Local State for user u2: ")) << log;
  EXPECT_TRUE(Contains(log, "[DEBUG] Failed to parse Chrome Local State for user u3: ")) << log;
  EXPECT_TRUE(Contains(log, "[DEBUG] Chrome Local State not found for user u4: ")) << log;
  EXPECT_TRUE(Contains(log, "file too large")) << log;
  EXPECT_TRUE(Contains(log, "[DEBUG] Chrome Local State not found for user u5: ")) << log;
  EXPECT_TRUE(Contains(log, "not a regular file")) << log;
  EXPECT_TRUE(Contains(log, "[DEBUG] Chrome Local State not found for user u6: ")) << log;
  // None of them got as far as the domain lookup.
  for (const auto& line : CallLines()) EXPECT_FALSE(StartsWith(line, "defaults")) << line;

  // A "Local State" within the limit is read.
  opts_.max_local_state_bytes = 1 << 20;
  // The same file that was refused above now gives its address, so size was the only obstacle.
  EXPECT_EQ(getEmailFromChrome("u4", opts_), "big@corp.example");
}

TEST_F(UsersTest, ChromeLocalStateIsReadOnlyWithoutLinksAndFromItsOwner) {
  // "daemon" and "bin" are real accounts of the system: the file's owner is
  // checked against the user database. Links are made where a user could
  // make them, below the home directory.
  const auto daemon = platform::AccountForName("daemon");
  const auto bin = platform::AccountForName("bin");
  // The cases below dereference both accounts, so the test has to stop here if either is missing.
  ASSERT_TRUE(daemon.has_value() && bin.has_value()) << "the system accounts daemon and bin are needed";
  const fs::path chrome = "Library/Application Support/Google/Chrome";
  const std::string state = LocalState({{"Default", Profile("work@corp.example", "corp.example")}});
  // A proper file elsewhere, for the links to point at.
  const fs::path elsewhere = root_ / "elsewhere";
  WriteText(elsewhere / chrome / "Local State", state);

  struct Case {
    std::string user;
    // Called after a proper state file has been written to the home directory, so each case
    // changes only the one thing it tests.
    std::function<void(const fs::path& home)> lay;
    std::string refusal;  // empty: the file is read
  };
  // Giving a file to another account requires root. A failed ASSERT leaves only this lambda, and
  // the case then goes on with the old owner.
  auto chownTo = [](const fs::path& p, uid_t uid) { ASSERT_EQ(::chown(p.c_str(), uid, 0), 0) << p; };
  // The state files belong to the account running the test, so the cases that do not call chownTo
  // rely on that being root. The same daemon-owned file is accepted for the user daemon and
  // refused for bin. In the hard link case the second name raises the link count to 2.
  const Case cases[] = {
      {"daemon", [&](const fs::path& home) { chownTo(home / chrome / "Local State", daemon->Uid); }, ""},
      // Root's own file (laid by the system or an administrator) is read for anyone.
      {"noaccount", [](const fs::path&) {}, ""},
      {"bin", [&](const fs::path& home) { chownTo(home / chrome / "Local State", daemon->Uid); },
       "refused: owned by UID " + std::to_string(daemon->Uid) + ", not by bin or root"},
      {"hardlinked",
       [&](const fs::path& home) { fs::create_hard_link(home / chrome / "Local State", home / "another name"); },
       "refused: a file of root's with 2 links"},
      {"file-link",
       [&](const fs::path& home) {
         // The three link cases move the link upwards: first the file itself, then the Chrome
         // directory, then Library. Each target leads to a proper state file, so only the link can
         // cause the refusal, and the message must name the path component that is the link.
         fs::remove(home / chrome / "Local State");
         fs::create_symlink(elsewhere / chrome / "Local State", home / chrome / "Local State");
       },
       "/Google/Chrome/Local State: a symbolic link, not followed"},
      {"dir-link",
       [&](const fs::path& home) {
         fs::remove_all(home / chrome);
         fs::create_directory_symlink(elsewhere / chrome, home / chrome);
       },
       "/Google/Chrome: a symbolic link, not followed"},
      {"library-link",
       [&](const fs::path& home) {
         fs::remove_all(home / "Library");
         fs::create_directory_symlink(elsewhere / "Library", home / "Library");
       },
       "/Library: a symbolic link, not followed"},
  };
  for (const Case& c : cases) {
    ChromeState(c.user, state);
    c.lay(Home(c.user));
    const std::string email = getEmailFromChrome(c.user, opts_);
    if (c.refusal.empty()) {
      EXPECT_EQ(email, "work@corp.example") << c.user;
      continue;
    }
    EXPECT_EQ(email, "") << c.user;
    const std::string line = "[DEBUG] Chrome Local State not found for user " + c.user + ": ";
    const std::string log = Log();
    // The log grows from case to case, so the refusal is looked for only in the line for this
    // user. If no newline follows, substr stops at the end of the log.
    const auto at = log.find(line);
    ASSERT_NE(at, std::string::npos) << c.user << "\n" << log;
    const std::string text = log.substr(at, log.find('\n', at) - at);
    EXPECT_TRUE(Contains(text, c.refusal)) << text;
  }
}

TEST_F(UsersTest, ResolutionOrderAndTheMultipleLine) {
  // Every source knows dora; Directory Services comes first.
  tools_.Answer("dscl", ". -read /Users/dora EMailAddress", "EMailAddress: dora@ds.example");
  MosyleDb("mosyle.db",
           "INSERT INTO users VALUES ('dora', 'dora@mosyle.example');"
           "INSERT INTO users VALUES ('mo', 'mo@mosyle.example');");
  ChromeState("dora", LocalState({{"Default", Profile("dora@chrome.example", "chrome.example")}}));
  ChromeState("mo", LocalState({{"Default", Profile("mo@chrome.example", "chrome.example")}}));
  // Neither domain nor name can decide for kim: no organisation domain is set, and neither "x" nor
  // "y" contains "kim". The first profile is taken, and the log says so.
  ChromeState("kim", LocalState({{"Default", Profile("x@one.example", "one.example")},
                                 {"Profile 1", Profile("y@two.example", "two.example")}}));
  EXPECT_EQ(resolveUserEmail("dora", opts_), "dora@ds.example");
  // Directory Services has no answer for mo, so Mosyle is next, ahead of the Chrome profile that
  // mo also has.
  EXPECT_EQ(resolveUserEmail("mo", opts_), "mo@mosyle.example");
  EXPECT_EQ(resolveUserEmail("kim", opts_), "x@one.example");
  const std::string log = Log();
  EXPECT_TRUE(Contains(log, "[DEBUG] Found email via Mosyle MDM: mo@mosyle.example"));
  EXPECT_TRUE(Contains(log, "[DEBUG] Multiple work emails found, using first: x@one.example"));
  EXPECT_TRUE(Contains(log, "[DEBUG] Found email via Chrome profile: x@one.example"));
}

TEST_F(UsersTest, NamesThatWouldLeaveTheirDirectory) {
  // A Local State two levels up must not be found through "..".
  ChromeState("victim", LocalState({{"Default", Profile("victim@corp.example", "corp.example")}}));
  // Joined to users_dir, "../Users/victim" would lead back to the victim's home directory. The
  // other names would give the directory itself, its parent or a nested path.
  for (const std::string name : {"..", ".", "../Users/victim", "a/b", ""}) {
    EXPECT_EQ(resolveUserEmail(name, opts_), "") << name;
  }
  // The names are turned down before any tool runs, so not even dscl is asked about them.
  EXPECT_TRUE(tools_.Calls().empty());
  // The proper name finds the same file, which shows that the refusals above were not due to a
  // faulty setup.
  EXPECT_EQ(resolveUserEmail("victim", opts_), "victim@corp.example");
}

TEST_F(UsersTest, GarbageToolOutputNeverResolves) {
  tools_.Answer("who", "", "\xff\xfe\x01 \x80garbage\n\t\t\n");
  tools_.Answer("dscl", "*", "\x01\x02\x03 no separator\xff");
  // This answer does contain an "@", but it must not end up as anyone's address.
  tools_.Answer("plutil", "*", "\xff@");
  LoggedInUsersList list = GetLoggedInUsers(opts_);
  ASSERT_EQ(list.Users.size(), 1u);
  // The first field of the first line is kept as the name byte for byte, and the line of tabs adds
  // no second user.
  EXPECT_EQ(list.Users[0].Username, "\xff\xfe\x01");
  // The wire form stays valid JSON (invalid bytes become U+FFFD).
  EXPECT_TRUE(ParseJson(WriteJson(ToJson(list))).has_value());
}

}  // namespace
}  // namespace ostra::diagnostics
