#include "ScriptedAuthorization.h"

#include <unistd.h>

#include "Security/RootOwnership.h"
#include "Security/ToolLaunch.h"

namespace kt {

namespace {

std::optional<ScriptedAuthorization::Answer> answerNamed(const std::string& word) {
  using Answer = ScriptedAuthorization::Answer;
  static const std::pair<const char*, Answer> kWords[] = {
      {"grant", Answer::Grant},        {"deny", Answer::Deny},
      {"cancel", Answer::Cancel},      {"create-fail", Answer::CreateFail},
      {"exec-fail", Answer::ExecFail},
  };
  for (const auto& [name, answer] : kWords) {
    if (word == name) {
      return answer;
    }
  }
  return std::nullopt;
}

}  // namespace

const char* ScriptedAuthorization::acceptedWords() {
  return "grant, deny, cancel, create-fail, exec-fail, or a comma-separated list of them";
}

Result<std::shared_ptr<ScriptedAuthorization>> ScriptedAuthorization::fromList(const std::string& setting) {
  std::vector<Answer> answers;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = setting.find(',', start);
    // An empty setting, a doubled comma or a trailing one yields an empty word, which is refused.
    // Spaces are not trimmed, so "grant, deny" fails on " deny".
    std::string word = setting.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    auto answer = answerNamed(word);
    if (!answer) {
      return failure("\"" + word + "\" is not an authorization answer");
    }
    answers.push_back(*answer);
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  return std::shared_ptr<ScriptedAuthorization>(new ScriptedAuthorization(setting, std::move(answers)));
}

std::optional<ScriptedAuthorization::Answer> ScriptedAuthorization::take(Call call) {
  Answer head = answers_[next_];
  bool answersCall = false;
  switch (head) {
    case Answer::CreateFail:
      answersCall = call == Call::Create;
      break;
    case Answer::Grant:
    case Answer::Deny:
    case Answer::Cancel:
      answersCall = call == Call::CopyRights;
      break;
    case Answer::ExecFail:
      answersCall = call == Call::Execute;
      break;
  }
  if (!answersCall) {
    return std::nullopt;
  }
  // The last word is never used up and goes on answering: "deny,grant" denies the first request
  // for the right and grants every later one.
  if (next_ + 1 < answers_.size()) {
    ++next_;
  }
  return head;
}

AuthorizationResult<void> ScriptedAuthorization::create() {
  if (take(Call::Create)) {
    return authorizationFailure(errAuthorizationInternal);
  }
  return {};
}

AuthorizationResult<void> ScriptedAuthorization::obtainAdminRight(Interaction interaction) {
  // A head meant for another call counts as a grant: with "exec-fail" the right is obtained and
  // only execute fails.
  switch (take(Call::CopyRights).value_or(Answer::Grant)) {
    case Answer::Deny:
      return authorizationFailure(errAuthorizationDenied);
    case Answer::Cancel:
      // Cancelling takes a dialog, so when interaction is not allowed the same word reports that
      // instead.
      return authorizationFailure(interaction == Interaction::Allowed
                                      ? errAuthorizationCanceled
                                      : errAuthorizationInteractionNotAllowed);
    default:
      return {};
  }
}

AuthorizationResult<pid_t> ScriptedAuthorization::execute(const ToolRequest& request, ToolEndHandler onEnd) {
  if (take(Call::Execute)) {
    return authorizationFailure(errAuthorizationToolExecuteFailure);
  }
  auto account = UserAccount::ofUid(::getuid());
  if (!account) {
    return authorizationFailure(errAuthorizationToolEnvironmentError, account.error().message);
  }
  // Run by root, the tool runs as root: then it must pass the same check as the system's
  // backends, or a list given in the environment would run anyone's script with root's rights.
  if (account->uid == 0) {
    const ToolRequest checked = KT_TRY(checkedForElevation(request));
    return launchTool(checked, *account, ChildProcess::Identity::RealUser, std::move(onEnd));
  }
  return launchTool(request, *account, ChildProcess::Identity::RealUser, std::move(onEnd));
}

}  // namespace kt
