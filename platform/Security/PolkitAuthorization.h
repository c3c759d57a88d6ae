#pragma once

#include <string>

#include "Security/AuthorizationBackend.h"

namespace kt {

// The system's answer for a process that is not root: polkit decides.
//
// The right is asked for with `pkcheck --action-id ACTION --process PID,START,UID
// [--allow-user-interaction]` on this process, and the call waits for pkcheck: polkit's
// authentication agent may ask the user meanwhile (the password goes to polkit, never here).
// pkcheck(1)'s exit codes: 0 granted; 1 not authorized -> errAuthorizationDenied; 2 no
// authentication agent, or interaction not allowed -> errAuthorizationInteractionNotAllowed;
// 3 the dialog was dismissed -> errAuthorizationCanceled; anything else -> errAuthorizationInternal.
//
// The tool runs as `pkexec --disable-internal-agent TOOL ARGUMENTS...`, pkexec being our direct
// child, so polkit checks this process again; the uninstall action keeps the answer pkcheck got
// (auth_admin_keep), so the user is asked once. pkexec's textual agent stays off: pkexec runs in a
// session of its own with its streams on /dev/null, and any question goes to polkit's
// authentication agent of the user's session. Before pkexec
// starts, the tool and its script must pass checkOnlyRootCanChange, so pkexec never asks for a
// password to run something another user could have changed. The call does not wait for pkexec;
// when the run loop reaps it, its exit code is mapped as pkexec(1) documents: 126 the dialog was
// dismissed -> errAuthorizationCanceled, 127 not authorized or not run -> errAuthorizationDenied,
// anything else is the tool's own exit code -> success. (A tool that itself exits with 126 or 127
// is reported the same way: pkexec leaves no other trace.)
class PolkitAuthorization : public AuthorizationBackend {
 public:
  static constexpr const char* kPkcheck = "/usr/bin/pkcheck";
  static constexpr const char* kPkexec = "/usr/bin/pkexec";

  // The programs' paths are fixed in production (never read from the environment); tests pass
  // recording stand-ins.
  PolkitAuthorization(std::string pkcheckPath, std::string pkexecPath, std::string actionId)
      : pkcheck_(std::move(pkcheckPath)), pkexec_(std::move(pkexecPath)), actionId_(std::move(actionId)) {}

  std::string name() const override { return "polkit"; }
  AuthorizationResult<void> obtainAdminRight(Interaction interaction) override;
  AuthorizationResult<pid_t> execute(const ToolRequest& request, ToolEndHandler onEnd) override;

 private:
  std::string pkcheck_;
  std::string pkexec_;
  std::string actionId_;
};

}  // namespace kt
