#pragma once

// The local user database: account names for user IDs and the process's own
// identity.

#include <sys/types.h>

#include <string>

#include "common/error.h"

namespace ostra::platform {

struct Account {
  uid_t Uid = 0;
  std::string Name;  // the account (short) name
};

// The account of `uid`; an error when the user database has no such user.
Result<Account> AccountForUid(uid_t uid);
// The account named `name`; an error when there is none.
Result<Account> AccountForName(const std::string& name);
// The account of the process's real user ID.
Result<Account> CurrentAccount();

}  // namespace ostra::platform
