#pragma once

#include "Security/AuthorizationBackend.h"

namespace kt {

// The system's answer when this process already runs as root: the right is granted without
// asking, and the tool runs directly as root, with the environment pkexec gives, provided only
// root could change the tool and its script (checkOnlyRootCanChange).
class RootAuthorization : public AuthorizationBackend {
 public:
  std::string name() const override { return "root"; }
  AuthorizationResult<void> obtainAdminRight(Interaction interaction) override;
  AuthorizationResult<pid_t> execute(const ToolRequest& request, ToolEndHandler onEnd) override;
};

}  // namespace kt
