#pragma once

#include <string>
#include <vector>

#include "Foundation/Result.h"
#include "Security/AuthorizationBackend.h"

namespace kt {

// Answers from a list given in KT_AUTHORIZATION, for tests and demonstrations (the words and how
// calls take them are described in Authorization.h). Nobody is asked and nothing is elevated: a
// tool runs as the calling user with pkexec's environment.
class ScriptedAuthorization : public AuthorizationBackend {
 public:
  enum class Answer { Grant, Deny, Cancel, CreateFail, ExecFail };

  // The list in `setting`, or the reason it is not one.
  static Result<std::shared_ptr<ScriptedAuthorization>> fromList(const std::string& setting);
  // "grant, deny, cancel, create-fail, exec-fail, or a comma-separated list of them"
  static const char* acceptedWords();

  std::string name() const override { return setting_; }
  AuthorizationResult<void> create() override;
  AuthorizationResult<void> obtainAdminRight(Interaction interaction) override;
  AuthorizationResult<pid_t> execute(const ToolRequest& request, ToolEndHandler onEnd) override;

 private:
  enum class Call { Create, CopyRights, Execute };
  ScriptedAuthorization(std::string setting, std::vector<Answer> answers)
      : setting_(std::move(setting)), answers_(std::move(answers)) {}
  // The head word when it answers `call` (and the list moves on), else nothing.
  std::optional<Answer> take(Call call);

  std::string setting_;
  std::vector<Answer> answers_;  // never empty
  std::size_t next_ = 0;
};

}  // namespace kt
