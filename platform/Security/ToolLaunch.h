#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "Foundation/ChildProcess.h"
#include "Foundation/Result.h"
#include "Security/AuthorizationBackend.h"

namespace kt {

// The account a tool runs as, from the password database.
struct UserAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;

  static Result<UserAccount> ofUid(uid_t uid);
};

// The environment pkexec(1) gives the program it runs for `account` when `callerUid` asked:
// PATH fixed, HOME/USER/LOGNAME of the account, PKEXEC_UID, and the few inherited variables whose
// values pass pkexec's checks (SHELL listed in /etc/shells; the locale and terminal variables
// without "/", "%" or ".."). `inherited` is the environment to pick from ("NAME=value").
std::vector<std::string> toolEnvironment(const UserAccount& account, uid_t callerUid,
                                         const std::vector<std::string>& inherited);

// Starts a tool directly, without pkexec, the way pkexec would start it for `account`: argv
// `tool arguments...`, toolEnvironment(), the account's home folder as working folder ("/" when it
// is missing), streams on /dev/null, a session of its own. The run loop reaps it and calls onEnd
// with a success status: how the tool itself ended is no concern of the authorization.
// `identity` RealUser drops any effective ids above the real ones.
AuthorizationResult<pid_t> launchTool(const ToolRequest& request, const UserAccount& account,
                                      ChildProcess::Identity identity, ToolEndHandler onEnd);

}  // namespace kt
