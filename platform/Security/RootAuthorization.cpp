/*
 * Grants the right without asking, and starts a tool under root's account only after the elevation
 * check has accepted the request.
 */
#include "RootAuthorization.h"

#include <unistd.h>

#include "Security/RootOwnership.h"
#include "Security/ToolLaunch.h"

namespace kt {

AuthorizationResult<void> RootAuthorization::obtainAdminRight(Interaction) {
  return {};
}

AuthorizationResult<pid_t> RootAuthorization::execute(const ToolRequest& request, ToolEndHandler onEnd) {
  const ToolRequest checked = KT_TRY(checkedForElevation(request));
  auto root = UserAccount::ofUid(0);
  if (!root) {
    return authorizationFailure(errAuthorizationToolEnvironmentError, root.error().message);
  }
  // Launches the checked copy, not the request; Inherit fits because this process already runs as
  // root.
  return launchTool(checked, *root, ChildProcess::Identity::Inherit, std::move(onEnd));
}

}  // namespace kt
