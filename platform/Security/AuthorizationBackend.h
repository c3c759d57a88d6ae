#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "Security/Authorization.h"

namespace kt {

// Why an authorization call failed: the status it returns and, for failures that are not the
// user's answer, a reason in words (written to standard error and the authorization log).
struct AuthorizationError {
  OSStatus status = errAuthorizationInternal;
  std::string reason;
};

template <class T>
using AuthorizationResult = tl::expected<T, AuthorizationError>;

inline tl::unexpected<AuthorizationError> authorizationFailure(OSStatus status, std::string reason = {}) {
  return tl::unexpected<AuthorizationError>(AuthorizationError{status, std::move(reason)});
}

enum class Interaction { Allowed, NotAllowed };

// A tool to run with the administrator right: its path and its arguments (argv[1] onwards).
struct ToolRequest {
  std::string tool;
  std::vector<std::string> arguments;
};

// How a started tool ended: its wait status, and what that means for the authorization (a
// privileged run that pkexec refused after the call had returned ends with a failure status).
struct ToolEnd {
  pid_t pid = 0;
  int waitStatus = 0;
  OSStatus status = errAuthorizationSuccess;
};
using ToolEndHandler = std::function<void(const ToolEnd&)>;

// Who answers the authorization calls: the system (root or polkit) or a scripted list for tests.
// One backend serves every authorization made while its setting holds; all calls on the main
// thread.
class AuthorizationBackend {
 public:
  virtual ~AuthorizationBackend() = default;

  // The backend for a value of KT_AUTHORIZATION (nullopt: unset), or errAuthorizationInternal
  // with a reason that lists the accepted values.
  static AuthorizationResult<std::shared_ptr<AuthorizationBackend>> forSetting(
      const std::optional<std::string>& setting);

  // The name the log gives this backend: "root", "polkit" or the scripted list.
  virtual std::string name() const = 0;

  // Answers whether an authorization may be made.
  virtual AuthorizationResult<void> create() { return {}; }

  // Asks for kAuthorizationRightExecute; may hold the thread while the user answers.
  virtual AuthorizationResult<void> obtainAdminRight(Interaction interaction) = 0;

  // Starts the tool with the right and returns its process id without waiting for it. The run loop
  // reaps it and then calls onEnd. Only called once the right was granted.
  virtual AuthorizationResult<pid_t> execute(const ToolRequest& request, ToolEndHandler onEnd) = 0;
};

}  // namespace kt
