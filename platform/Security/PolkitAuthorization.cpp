#include "PolkitAuthorization.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

#include "Foundation/ChildProcess.h"
#include "Security/RootOwnership.h"

namespace kt {

namespace {

// Field 22 of /proc/self/stat (proc(5)): when this process started, in clock ticks after boot,
// which polkit uses with the pid to tell this process from a later one with the same pid.
Result<std::string> processStartTime() {
  std::ifstream in("/proc/self/stat");
  std::stringstream text;
  text << in.rdbuf();
  std::string stat = text.str();
  // The command name (field 2) is in parentheses and may hold spaces and parentheses itself.
  auto close = stat.rfind(')');
  if (close == std::string::npos) {
    return failure("cannot read /proc/self/stat");
  }
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int n = 3; n <= 22; ++n) {
    if (!(fields >> field)) {
      return failure("/proc/self/stat has fewer than 22 fields");
    }
  }
  return field;
}

AuthorizationResult<void> pkcheckAnswer(int waitStatus) {
  if (WIFEXITED(waitStatus)) {
    switch (WEXITSTATUS(waitStatus)) {
      case 0:
        return {};
      case 1:
        return authorizationFailure(errAuthorizationDenied);
      case 2:
        return authorizationFailure(errAuthorizationInteractionNotAllowed);
      case 3:
        return authorizationFailure(errAuthorizationCanceled);
    }
  }
  return authorizationFailure(errAuthorizationInternal, "pkcheck could not check the authorization (" +
                                                            describeWaitStatus(waitStatus) + ")");
}

OSStatus pkexecEnd(int waitStatus) {
  if (WIFEXITED(waitStatus)) {
    switch (WEXITSTATUS(waitStatus)) {
      case 126:
        return errAuthorizationCanceled;
      case 127:
        return errAuthorizationDenied;
    }
  }
  return errAuthorizationSuccess;
}

}  // namespace

AuthorizationResult<void> PolkitAuthorization::obtainAdminRight(Interaction interaction) {
  auto start = processStartTime();
  if (!start) {
    return authorizationFailure(errAuthorizationInternal, start.error().message);
  }
  ChildProcess pkcheck;
  pkcheck.argv = {pkcheck_, "--action-id", actionId_, "--process",
                  std::to_string(::getpid()) + "," + *start + "," + std::to_string(::getuid())};
  if (interaction == Interaction::Allowed) {
    pkcheck.argv.push_back("--allow-user-interaction");
  }
  pkcheck.environment = currentEnvironment();
  // Its diagnostics (no agent, not authorized) are the only account of why the right was refused.
  pkcheck.standardError = ChildProcess::StandardError::Inherit;
  auto ended = pkcheck.runToEnd();
  if (!ended) {
    return authorizationFailure(errAuthorizationInternal, ended.error().message);
  }
  return pkcheckAnswer(*ended);
}

AuthorizationResult<pid_t> PolkitAuthorization::execute(const ToolRequest& request, ToolEndHandler onEnd) {
  const ToolRequest checked = KT_TRY(checkedForElevation(request));
  ChildProcess pkexec;
  pkexec.argv = {pkexec_, "--disable-internal-agent", checked.tool};
  pkexec.argv.insert(pkexec.argv.end(), checked.arguments.begin(), checked.arguments.end());
  // pkexec makes the tool's environment itself, from what it is given.
  pkexec.environment = currentEnvironment();
  pkexec.session = ChildProcess::Session::New;
  std::string tool = checked.tool;
  auto started = pkexec.start([tool, onEnd = std::move(onEnd)](pid_t pid, int waitStatus) {
    OSStatus status = pkexecEnd(waitStatus);
    if (status != errAuthorizationSuccess) {
      std::fprintf(stderr, "pkexec did not run %s with administrator rights (%s: %s)\n", tool.c_str(),
                   describeWaitStatus(waitStatus).c_str(),
                   status == errAuthorizationCanceled ? "the authentication dialog was dismissed"
                                                      : "not authorized, or the tool could not be run");
    }
    if (onEnd) {
      onEnd(ToolEnd{pid, waitStatus, status});
    }
  });
  if (!started) {
    return authorizationFailure(errAuthorizationToolExecuteFailure, started.error().message);
  }
  return *started;
}

}  // namespace kt
