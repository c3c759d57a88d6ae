#include "PreferencesLauncher.h"

#include "Foundation/ChildProcess.h"

PreferencesLauncher::PreferencesLauncher(std::string hostProgram, std::string panePath,
                                         std::function<void()> onChange)
    : hostProgram_(std::move(hostProgram)), panePath_(std::move(panePath)), onChange_(std::move(onChange)) {}

kt::Result<PreferencesLauncher::Outcome> PreferencesLauncher::open() {
  if (running()) {
    return Outcome::AlreadyRunning;
  }
  kt::ChildProcess child;
  child.argv = {hostProgram_, panePath_};
  child.environment = kt::currentEnvironment();
  // The host's own messages (a pane that cannot be loaded) belong where ours go.
  child.standardError = kt::ChildProcess::StandardError::Inherit;
  // A terminal's ^C meant for this program must not close the user's preferences window.
  child.session = kt::ChildProcess::Session::New;
  std::weak_ptr<pid_t> slot = child_;
  std::function<void()> onChange = onChange_;
  const pid_t pid = KT_TRY(child.start([slot, onChange](pid_t, int) {
    if (auto running = slot.lock()) {
      *running = 0;
      onChange();
    }
  }));
  *child_ = pid;
  onChange_();
  return Outcome::Started;
}
