/*
 * Looks up accounts by user ID or name through the reentrant getpw*_r calls. Both lookups pass
 * their call to one template, which owns the buffer, the retries and the error mapping.
 */
#include "platform/accounts.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/fs.h"

namespace ostra::platform {

namespace {

template <typename Lookup>
Result<Account> lookup(Lookup&& call, const std::string& what) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = call(&pw, buf.data(), buf.size(), &found);
    // ERANGE means the buffer was too small; it doubles until it reaches 1 MiB, after which ERANGE
    // is reported as an ordinary error.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return Failf("user: lookup {}: {}", what, ErrnoText(rc));
    // Success with no entry means an unknown user, kept distinct from a failed lookup by
    // kNotFound.
    if (found == nullptr) return Failf(ErrorCode::kNotFound, "user: unknown user {}", what);
    return Account{found->pw_uid, found->pw_name != nullptr ? found->pw_name : ""};
  }
}

}  // namespace

Result<Account> AccountForUid(uid_t uid) {
  return lookup([uid](passwd* pw, char* b, size_t n, passwd** out) { return ::getpwuid_r(uid, pw, b, n, out); },
                "userid " + std::to_string(uid));
}

Result<Account> AccountForName(const std::string& name) {
  return lookup(
      [&name](passwd* pw, char* b, size_t n, passwd** out) { return ::getpwnam_r(name.c_str(), pw, b, n, out); }, name);
}

Result<Account> CurrentAccount() { return AccountForUid(::getuid()); }

}  // namespace ostra::platform
