// Logged-in users and the resolution of local accounts to e-mail addresses.

#include "diagnostics/users.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <system_error>

#include "common/error.h"
#include "common/fs.h"
#include "common/scope_guard.h"
#include "common/text.h"
#include "logger/logger.h"
#include "platform/accounts.h"
#include "platform/tools.h"

namespace ostra::diagnostics {

namespace {

void Narrate(const UserProbeOptions& options, std::string_view line) {
  if (logger::Enabled(options.narration_level)) logger::Write(options.narration_level, line);
}

// Tests six ASCII characters by value, independent of the locale. The bytes of a multi-byte UTF-8
// character never match, so Fields cannot split a name inside one.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits on runs of whitespace, so the padding between columns yields no empty fields: "sam
// console " gives "sam" and "console".
std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    // Trailing whitespace leaves i equal to start on the last pass; without this test that pass
    // would add an empty field.
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

std::chrono::system_clock::time_point Now(const UserProbeOptions& options) {
  // A caller may have set the clock to null; the system clock then stands in.
  return (options.clock ? options.clock : SystemClock())->WallNow();
}

// An injected lookup replaces the platform's entirely: an empty name from it is returned as it is,
// with no second try through getCurrentUsername.
std::string CurrentName(const UserProbeOptions& options) {
  return options.current_username ? options.current_username() : getCurrentUsername();
}

// How one tool run ended.
struct ToolRun {
  bool ok = false;
  bool timed_out = false;  // the time limit (or a stop) ended it
  std::string out;         // trimmed standard output when ok
  std::string error;       // why it failed
};

ToolRun RunTool(platform::Tool tool, const std::vector<std::string>& args, const UserProbeOptions& options) {
  platform::ToolLimits limits;
  limits.timeout = options.tool_timeout;
  limits.stop = options.stop;
  limits.max_output_bytes = options.max_tool_output;
  ToolRun run;
  if (!options.tools) {
    run.error = "no system tools";
    return run;
  }
  ProcessResult r = options.tools->Run(tool, args, limits);
  run.timed_out = r.timed_out;
  if (!r.Success()) {
    run.error = r.timed_out ? fmt::format("timed out after {}", DurationText(options.tool_timeout)) : r.ErrorText();
    return run;
  }
  if (r.out_truncated) {
    run.error = fmt::format("output exceeds {} bytes", options.max_tool_output);
    return run;
  }
  run.ok = true;
  run.out = TrimSpace(r.out);
  return run;
}

// A name that can stand in a path component: the probes that build paths from
// it (home directory, per-user preferences, Directory Services records) must
// not be led elsewhere by "/" or "..".
bool UsableAccountName(const std::string& name) {
  // An empty name would turn a per-user path into its parent directory, and a NUL would end the
  // path early in a system call. Only the whole names "." and ".." are refused; "a..b" stays
  // within one path component and passes.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Reads the regular file open on `fd` (named `path` in errors, `st` its
// status) when it holds at most `limit` bytes.
Result<std::string> ReadBoundedFd(int fd, const std::string& path, const struct stat& st, std::size_t limit) {
  // Refuses a large file before reading any of it and bounds the reserve below. The size can still
  // change after the status was taken, so the loop checks again.
  if (static_cast<uint64_t>(st.st_size) > limit) {
    return Failf("read {}: file too large ({} bytes, limit {})", path, st.st_size, limit);
  }
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the call before it read anything, so nothing is lost by trying again.
      if (errno == EINTR) continue;
      return Failf("read {}: {}", path, ErrnoText(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // Catches a file that grew after its status was taken; at most one buffer, 65536 bytes, is
    // held beyond the limit before the read is given up.
    if (data.size() > limit) return Failf("read {}: file too large (limit {} bytes)", path, limit);
  }
  return data;
}

// Opens `name` in the directory open on `dir` (`path` is its full name for
// errors) without following it when it is a symbolic link.
Result<int> OpenBelow(int dir, const char* name, const std::string& path, int flags) {
  const int fd = ::openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  // Saved at once, because the fstatat below can overwrite errno.
  const int err = errno;
  struct stat st;
  // Only chooses the clearer message: the open has already failed, whatever this second look
  // finds.
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return Failf("open {}: a symbolic link, not followed", path);
  }
  return Failf("open {}: {}", path, ErrnoText(err));
}

// Chrome's "Local State" of `localUser` below `home`. A user can change
// everything below the home directory, and the service reads it as root, so:
// no symbolic link below the home directory is followed (each directory is
// opened relative to the one before it), the file must be a regular file
// owned by that user or by root (a root-owned one with a single link, so no
// hard link to another file of root's stands in for it), at most `limit`
// bytes; a FIFO or device is refused without blocking.
Result<std::string> ReadLocalState(const std::string& home, const std::string& localUser, std::size_t limit) {
  // Opened without O_NOFOLLOW, so a home directory that is itself a link still works; the refusal
  // of links starts one level below.
  int dir = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Failf("open {}: {}", home, ErrnoText(errno));
  // Captures dir by reference: the loop replaces the descriptor at each level, and the guard must
  // close the one held at exit, not the first.
  ScopeGuard closeDir([&dir] { ::close(dir); });
  std::string path = home;
  for (const char* name : {"Library", "Application Support", "Google", "Chrome"}) {
    path.append("/").append(name);
    auto next = OpenBelow(dir, name, path, O_RDONLY | O_DIRECTORY);
    if (!next) return std::unexpected(next.error());
    ::close(dir);
    // The parent is closed only once the child is open, and dir takes over the child's descriptor
    // right away. If OpenBelow fails, dir still holds the parent for the guard to close.
    dir = *next;
  }
  path.append("/Local State");
  // O_NONBLOCK lets the open of a FIFO return without waiting for a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one; the type checks below then turn both away.
  auto opened = OpenBelow(dir, "Local State", path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) return std::unexpected(opened.error());
  const int file = *opened;
  ScopeGuard closeFile([file] { ::close(file); });
  struct stat st;
  // Examines the open descriptor rather than the path, so the file checked is the file read even
  // when the name is replaced in between.
  if (::fstat(file, &st) != 0) return Failf("stat {}: {}", path, ErrnoText(errno));
  if (S_ISDIR(st.st_mode)) return Failf("read {}: is a directory", path);
  if (!S_ISREG(st.st_mode)) return Failf("read {}: not a regular file", path);
  const auto account = platform::AccountForName(localUser);
  // When the account lookup finds nothing this is false, and only a root-owned file with a single
  // link can pass.
  const bool ownedByUser = account && st.st_uid == account->Uid;
  if (!ownedByUser && st.st_uid == 0 && st.st_nlink > 1) {
    return Failf("read {}: refused: a file of root's with {} links", path, st.st_nlink);
  }
  if (!ownedByUser && st.st_uid != 0) {
    return Failf("read {}: refused: owned by UID {}, not by {} or root", path, st.st_uid, localUser);
  }
  return ReadBoundedFd(file, path, st, limit);
}

bool EqualFoldAscii(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

// Session state and idle time keep the defaults of LoggedInUser, "Active" and "0s"; nothing here
// measures them.
LoggedInUser Entry(std::string name, uint32_t session, const UserProbeOptions& options) {
  LoggedInUser u;
  u.Username = std::move(name);
  u.SessionID = session;
  u.LoginTime = Now(options);
  return u;
}

// The value of `key` in `object`, matched without regard to case; with
// several matches the last one in the object wins. Null when absent.
const OrderedJson* FieldFold(const OrderedJson& object, std::string_view key) {
  const OrderedJson* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFoldAscii(it.key(), key)) found = &it.value();
  }
  return found;
}

// An absent or null field leaves `out` untouched, so it keeps its empty default and
// ChooseChromeAccount sees it as unset. Only a value of another type is an error.
Status StringField(const OrderedJson& object, std::string_view key, std::string& out) {
  const OrderedJson* v = FieldFold(object, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) {
    return Failf("json: cannot unmarshal {} into field chromeProfileInfo.{} of type string", v->type_name(), key);
  }
  out = v->get<std::string>();
  return Ok();
}

}  // namespace

OrderedJson ToJson(const LoggedInUser& user) {
  OrderedJson j = OrderedJson::object();
  j["username"] = user.Username;
  j["session_id"] = user.SessionID;
  j["login_time"] = Rfc3339Local(user.LoginTime);
  j["session_state"] = user.SessionState;
  j["idle_time"] = user.IdleTime;
  return j;
}

OrderedJson ToJson(const LoggedInUsersList& list) {
  // Starts as an array, so an empty list is written as [] and not as null.
  OrderedJson users = OrderedJson::array();
  for (const auto& u : list.Users) users.push_back(ToJson(u));
  OrderedJson j = OrderedJson::object();
  j["users"] = std::move(users);
  // Taken from the record, not from the array's size: whoever fills Users must set Count as well.
  j["count"] = list.Count;
  return j;
}

UserProbeOptions DefaultUserProbeOptions() { return UserProbeOptions{}; }

std::string getCurrentUsername() {
  auto account = platform::CurrentAccount();
  return account ? account->Name : std::string();
}

std::vector<WhoEntry> ParseWhoOutput(std::string_view output) {
  std::vector<WhoEntry> entries;
  std::set<std::string> seen;
  for (const std::string& line : Split(TrimSpace(output), '\n')) {
    std::vector<std::string> fields = Fields(line);
    if (fields.empty()) continue;
    // Later lines of a known name are dropped whole. "sam console", "sam ttys001" and "kim
    // ttys002" give sam with Console true and kim with Console false; had sam's terminal line come
    // first, both would be false.
    if (!seen.insert(fields[0]).second) continue;
    entries.push_back(WhoEntry{fields[0], fields.size() > 1 && fields[1] == "console"});
  }
  return entries;
}

// The name a'b becomes the literal 'a''b', so a quote inside the name cannot end the literal and
// let the rest be read as SQL.
std::string MosyleEmailQuery(const std::string& localUser) {
  std::string literal;
  // Room for the two enclosing quotes; doubled quotes may make the string grow beyond it.
  literal.reserve(localUser.size() + 2);
  literal.push_back('\'');
  for (char c : localUser) {
    if (c == '\'') literal.push_back('\'');
    literal.push_back(c);
  }
  literal.push_back('\'');
  return "SELECT email FROM users WHERE username = " + literal + " LIMIT 1;";
}

std::string DsclValue(std::string_view output) {
  const std::vector<std::string> lines = Split(TrimSpace(output), '\n');
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string header = TrimSpace(lines[i]);
    if (StartsWith(header, "No such key:")) return "";
    // "ATTR: v1 v2 ...": the values of one line are separated by blanks.
    if (size_t pos = header.find(": "); pos != std::string::npos) {
      std::vector<std::string> values = Fields(std::string_view(header).substr(pos + 2));
      return values.empty() ? "" : values.front();
    }
    // A bare "ATTR:": each value on a line of its own, indented by one blank
    // (so a value may hold blanks). A line that is not indented is the next
    // attribute, not a value.
    if (!header.empty() && header.back() == ':') {
      if (i + 1 < lines.size() && !lines[i + 1].empty() && lines[i + 1].front() == ' ') {
        return TrimSpace(lines[i + 1]);
      }
      return "";
    }
  }
  return "";
}

// A null or absent level on the way to the profiles means there are none and is a success. A level
// or field of another type fails the whole parse, so a partial list is never returned.
Result<std::vector<ChromeProfileInfo>> ParseChromeLocalState(std::string_view text) {
  auto parsed = ParseOrderedJson(text);
  if (!parsed) return std::unexpected(parsed.error());
  const OrderedJson& root = *parsed;
  std::vector<ChromeProfileInfo> profiles;
  if (root.is_null()) return profiles;
  if (!root.is_object())
    return Failf("json: cannot unmarshal {} into Go value of type chromeLocalState", root.type_name());
  const OrderedJson* profile = FieldFold(root, "profile");
  if (profile == nullptr || profile->is_null()) return profiles;
  if (!profile->is_object())
    return Failf("json: cannot unmarshal {} into field chromeLocalState.profile", profile->type_name());
  const OrderedJson* cache = FieldFold(*profile, "info_cache");
  if (cache == nullptr || cache->is_null()) return profiles;
  if (!cache->is_object()) return Failf("json: cannot unmarshal {} into field profile.info_cache", cache->type_name());
  for (auto it = cache->begin(); it != cache->end(); ++it) {
    const OrderedJson& info = it.value();
    ChromeProfileInfo p;
    // A null entry still adds a profile, with empty fields, which ChooseChromeAccount passes over.
    if (!info.is_null()) {
      if (!info.is_object()) {
        return Failf("json: cannot unmarshal {} into value of type chromeProfileInfo", info.type_name());
      }
      if (auto s = StringField(info, "user_name", p.UserName); !s) return std::unexpected(s.error());
      if (auto s = StringField(info, "gaia_name", p.GaiaName); !s) return std::unexpected(s.error());
      if (auto s = StringField(info, "hosted_domain", p.HostedDomain); !s) return std::unexpected(s.error());
    }
    profiles.push_back(std::move(p));
  }
  return profiles;
}

// Keeps the profiles that have a user name and a real hosted domain, then prefers in this order:
// an address in `domain`, a sole candidate, a local part that contains localUser, the first in
// file order. Only the last sets MultipleFallback. Without a domain, localUser "jdoe" and the
// local parts "office" and "jdoe.admin" lead to the second.
ChromeChoice ChooseChromeAccount(const std::vector<ChromeProfileInfo>& profiles, const std::string& localUser,
                                 const std::string& domain) {
  std::vector<std::string> candidates;
  for (const auto& p : profiles) {
    if (p.UserName.empty() || p.HostedDomain.empty() || p.HostedDomain == "NO_HOSTED_DOMAIN") continue;
    candidates.push_back(p.UserName);
  }
  if (candidates.empty()) return {};
  if (!domain.empty()) {
    for (const auto& c : candidates) {
      size_t at = c.find('@');
      // Compares everything after the first @, so an address at "mail.example.com" does not match
      // the domain "example.com".
      if (at != std::string::npos && EqualFoldAscii(std::string_view(c).substr(at + 1), domain)) return {c, false};
    }
  }
  if (candidates.size() == 1) return {candidates[0], false};
  const std::string needle = ToLower(localUser);
  for (const auto& c : candidates) {
    // Without an @, find returns npos and substr keeps the whole name.
    std::string local = ToLower(std::string_view(c).substr(0, c.find('@')));
    if (Contains(local, needle)) return {c, false};
  }
  return {candidates[0], true};
}

std::string getEmailFromDirectoryServices(const std::string& localUser, const UserProbeOptions& options) {
  for (const char* attribute : {"EMailAddress", "mail"}) {
    for (const char* node : {".", "/Search"}) {
      ToolRun run = RunTool(platform::Tool::kDscl, {node, "-read", "/Users/" + localUser, attribute}, options);
      if (run.timed_out) {
        logger::Debug("Directory Services lookup for {} stopped: dscl {}", ClipForLog(localUser), run.error);
        return "";
      }
      if (!run.ok) continue;
      std::string value = DsclValue(run.out);
      if (Contains(value, "@")) return value;
    }
  }
  return "";
}

std::string getEmailFromMosyle(const std::string& localUser, const UserProbeOptions& options) {
  const std::string query = MosyleEmailQuery(localUser);
  for (const auto& db : options.mosyle_databases) {
    if (!PathExists(db)) continue;
    ToolRun run = RunTool(platform::Tool::kSqlite3, {db, query}, options);
    if (!run.ok) {
      logger::Debug("Failed to query Mosyle DB {}: {}", db, ClipForLog(run.error));
      if (run.timed_out) return "";
      continue;
    }
    if (Contains(run.out, "@")) return run.out;
  }
  const std::vector<std::string> plists = {
      options.mosyle_auth_plist, options.managed_prefs_dir + "/" + localUser + "/com.mosyle.macos.auth.plist"};
  for (const auto& plist : plists) {
    if (!PathExists(plist)) continue;
    ToolRun run = RunTool(platform::Tool::kDefaults, {"read", plist, "UserEmail"}, options);
    if (run.timed_out) return "";
    if (!run.ok) {
      run = RunTool(platform::Tool::kPlutil, {"-extract", "UserEmail", "raw", plist}, options);
      if (run.timed_out) return "";
      if (!run.ok) continue;
    }
    if (Contains(run.out, "@")) return run.out;
  }
  return "";
}

std::string getMDMOrganizationDomain(const UserProbeOptions& options) {
  const std::string key = "com.mosyle.macos.business.school.schoolName";
  const std::string user = CurrentName(options);
  ToolRun run = RunTool(
      platform::Tool::kDefaults,
      {"read", options.users_dir + "/" + user + "/Library/Preferences/com.mosyle.macos.business", key}, options);
  if (run.ok && !run.out.empty()) {
    std::string domain = ToLower(run.out) + ".com";
    logger::Debug("MDM organization domain (from Mosyle): {}", ClipForLog(domain));
    return domain;
  }
  if (run.timed_out) return "";
  run = RunTool(platform::Tool::kDefaults, {"read", "com.mosyle.macos.business", key}, options);
  if (run.ok && !run.out.empty()) {
    std::string domain = ToLower(run.out) + ".com";
    logger::Debug("MDM organization domain (from Mosyle global): {}", ClipForLog(domain));
    return domain;
  }
  return "";
}

std::string getEmailFromChrome(const std::string& localUser, const UserProbeOptions& options) {
  std::string home = options.users_dir + "/" + localUser;
  if (!PathExists(home)) {
    ToolRun run = RunTool(platform::Tool::kDscl, {".", "-read", "/Users/" + localUser, "NFSHomeDirectory"}, options);
    if (!run.ok) return "";
    if (std::string value = DsclValue(run.out); !value.empty()) home = value;
  }
  auto text = ReadLocalState(home, localUser, options.max_local_state_bytes);
  if (!text) {
    logger::Debug("Chrome Local State not found for user {}: {}", ClipForLog(localUser),
                  ClipForLog(text.error().message));
    return "";
  }
  auto profiles = ParseChromeLocalState(*text);
  if (!profiles) {
    logger::Debug("Failed to parse Chrome Local State for user {}: {}", ClipForLog(localUser),
                  ClipForLog(profiles.error().message));
    return "";
  }
  const std::string domain = getMDMOrganizationDomain(options);
  ChromeChoice choice = ChooseChromeAccount(*profiles, localUser, domain);
  if (choice.MultipleFallback) logger::Debug("Multiple work emails found, using first: {}", ClipForLog(choice.Email));
  return choice.Email;
}

// The first source with a non-empty answer ends the search, so the tools of the later ones do not
// run. On an empty result the callers here keep the local name.
std::string resolveUserEmail(const std::string& localUser, const UserProbeOptions& options) {
  logger::Debug("Resolving email/UPN for local user: {}", ClipForLog(localUser));
  // Has to come before the lookups, which build file paths and record names from the name.
  if (!UsableAccountName(localUser)) {
    logger::Debug("Could not resolve email for user {}, using local username", ClipForLog(localUser));
    return "";
  }
  if (std::string email = getEmailFromDirectoryServices(localUser, options); !email.empty()) {
    logger::Debug("Found email via Directory Services: {}", ClipForLog(email));
    return email;
  }
  if (std::string email = getEmailFromMosyle(localUser, options); !email.empty()) {
    logger::Debug("Found email via Mosyle MDM: {}", ClipForLog(email));
    return email;
  }
  if (std::string email = getEmailFromChrome(localUser, options); !email.empty()) {
    logger::Debug("Found email via Chrome profile: {}", ClipForLog(email));
    return email;
  }
  logger::Debug("Could not resolve email for user {}, using local username", ClipForLog(localUser));
  return "";
}

LoggedInUsersList getCurrentUserAsList(const UserProbeOptions& options) {
  LoggedInUsersList list;
  std::string name = CurrentName(options);
  if (name.empty()) return list;
  std::string username = name;
  if (std::string email = resolveUserEmail(name, options); !email.empty()) {
    Narrate(options, fmt::format("Resolved current user {} to email: {}", ClipForLog(name), ClipForLog(email)));
    username = email;
  }
  list.Users.push_back(Entry(std::move(username), 0, options));
  list.Count = 1;
  return list;
}

LoggedInUsersList GetLoggedInUsers(const UserProbeOptions& options) {
  Narrate(options, "Gathering logged-in users information (macOS)");
  ToolRun who = RunTool(platform::Tool::kWho, {}, options);
  if (!who.ok) {
    logger::Debug("Failed to run 'who' command: {}, falling back to current user", ClipForLog(who.error));
    return getCurrentUserAsList(options);
  }
  LoggedInUsersList list;
  for (const WhoEntry& w : ParseWhoOutput(who.out)) {
    LoggedInUser entry = Entry(w.LocalName, w.Console ? 1 : 0, options);
    if (std::string email = resolveUserEmail(w.LocalName, options); !email.empty()) {
      Narrate(options, fmt::format("Resolved user {} to email: {}", ClipForLog(w.LocalName), ClipForLog(email)));
      entry.Username = email;
    }
    list.Users.push_back(std::move(entry));
  }
  if (list.Users.empty()) return getCurrentUserAsList(options);
  list.Count = static_cast<int64_t>(list.Users.size());
  Narrate(options, fmt::format("Found {} logged-in users (macOS)", list.Count));
  return list;
}

// The override is taken as given, without a check of its form, and gets session 0.
LoggedInUsersList GetLoggedInUsersWithOverride(const std::string& upnOverride, const UserProbeOptions& options) {
  if (upnOverride.empty()) return GetLoggedInUsers(options);
  LoggedInUsersList list;
  list.Users.push_back(Entry(upnOverride, 0, options));
  list.Count = 1;
  return list;
}

}  // namespace ostra::diagnostics
