/*
 * Picks who answers the authorization calls: with no setting the effective uid decides between
 * root and polkit, while a given value must parse as a scripted list, and one that doesn't becomes
 * an error instead of falling through to the system backends.
 */
#include "AuthorizationBackend.h"

#include <unistd.h>

#include "Security/PolkitAuthorization.h"
#include "Security/RootAuthorization.h"
#include "Security/ScriptedAuthorization.h"

namespace kt {

AuthorizationResult<std::shared_ptr<AuthorizationBackend>> AuthorizationBackend::forSetting(
    const std::optional<std::string>& setting) {
  // Tests for presence, not content: an empty string still goes to the list parser below.
  if (!setting) {
    if (::geteuid() == 0) {
      return std::make_shared<RootAuthorization>();
    }
    return std::make_shared<PolkitAuthorization>(PolkitAuthorization::kPkcheck, PolkitAuthorization::kPkexec,
                                                 KT_POLKIT_ACTION_ID);
  }
  auto scripted = ScriptedAuthorization::fromList(*setting);
  if (!scripted) {
    return authorizationFailure(errAuthorizationInternal,
                                "KT_AUTHORIZATION=\"" + *setting + "\" is not understood (" +
                                    scripted.error().message + "); it takes " +
                                    ScriptedAuthorization::acceptedWords() + ", or is unset for the system");
  }
  return std::shared_ptr<AuthorizationBackend>(std::move(*scripted));
}

}  // namespace kt
