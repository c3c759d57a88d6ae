#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "Foundation/NSNotificationCenter.h"
#include "Foundation/Registration.h"
#include "Foundation/RunLoop.h"
#include "PreferencePanes/NSPreferencePane.h"

struct SaveFailure;

class NSAlert;
class NSButton;
class NSImageView;
class NSTextField;

// The pane's controller, the bundle's principal class. Set-up fills the view from the bundle's
// Info.plist (Product, ProductTitle, CFBundleVersion, DriverVersion) and the check box from the
// brand's HideStatusMenu; a click on the box records the choice in the brand's preferences.
// The uninstall button asks for confirmation on a sheet, then for the administrator right, and
// has /bin/sh run the installed pane's uninstall.sh with it.
//
// The controller holds no reference to the preferences store or its dictionary: each operation
// asks the store class for the brand's store and drops it when it returns, since the store puts
// a new dictionary in place whenever it reloads the file.
//
// Main thread only.
class com_keltorn_PrefPaneVAKm : public NSPreferencePane {
 public:
  explicit com_keltorn_PrefPaneVAKm(std::shared_ptr<NSBundle> bundle);

  void mainViewDidLoad() override;
  // The check box's action: stores whether the status menu is to be hidden (unless the box is on)
  // under HideStatusMenu and saves the brand's preferences. The sender is not looked at.
  //
  // The box never shows a choice that was not saved: when the save fails, for whatever reason,
  // the box goes back to what the preferences file holds and preferencesProblemText says why.
  // While another program holds the file's writers' lock the save waits without holding up the
  // window, and after a second the pane says whom it waits for.
  void setMenuVisible(NSObject* sender);
  // Shows uninstalledText and disables uninstallButton and the editor's button, for the rest of
  // the controller's life.
  void uninstalledState();
  // The confirmation sheet's end: on NSAlertSecondButtonReturn ("Uninstall") acquires the
  // administrator right (the system may ask for an administrator's password meanwhile) and has
  // /bin/sh run <system root>/Library/PreferencePanes/<ProductTitle>.prefPane/Contents/Resources/
  // uninstall.sh, its only argument, without waiting for it; once the run has started, enters the
  // uninstalled state. Any failure (no title, a path over 999 bytes, the right not granted, the
  // run not started) leaves the pane as it was, with nothing shown. The alert and context are
  // not looked at.
  void uninstallAlertEnded(NSAlert& alert, std::int64_t returnCode, void* contextInfo);
  // The uninstall button's action: shows the confirmation sheet (texts from the bundle's
  // InfoPlist strings table) on the main view's window and returns before it is answered. The
  // sender is not looked at.
  void onUninstallClick(NSObject* sender);
  // Starts the product's editor, /Applications/<ProductTitle>.app under the system root; the
  // layout's "Open Editor" button calls it. A failed start is not reported.
  void openEditor();

  bool respondsToSelector(std::string_view selector) const override;
  void performSelector(std::string_view selector, NSObject* sender) override;
  OutletConnection connectOutlet(std::string_view name, const std::shared_ptr<NSObject>& object) override;

 private:
  // Filled by the view layout; any of them may be missing, and then every step on it does nothing.
  std::shared_ptr<NSButton> uninstallButton;
  std::shared_ptr<NSTextField> uninstalledText;
  std::shared_ptr<NSButton> menuVisibleChk;
  std::shared_ptr<NSTextField> driverVersion;
  std::shared_ptr<NSTextField> softwareVersion;
  std::shared_ptr<NSTextField> titleText;
  std::shared_ptr<NSImageView> bannerImage;
  // The layout's "Open Editor…" button, disabled with the software it starts.
  std::shared_ptr<NSButton> openEditorButton;
  // Says beside the uninstalled text when the uninstall script ended with an error.
  std::shared_ptr<NSTextField> uninstallProblemText;
  // Where the pane says why the status-menu choice cannot be changed or was not saved.
  std::shared_ptr<NSTextField> preferencesProblemText;
  // Written once, by set-up; empty when Info.plist lacks the key.
  std::optional<std::string> product;
  std::optional<std::string> productTitle;
  // The installed pane's resources folder. The banner is shown from the loaded bundle's own
  // resources instead, so a pane shown from anywhere (a build tree, a staged install) has it.
  std::optional<std::string> prefpaneResourcePath;

  // A store without a dictionary (its file cannot be read) disables the box and says why; when a
  // readable file arrives, the box shows its value and works again.
  void showPreferencesState();
  // A reload of the file: moves the box only when the pane is waiting for the file's value.
  void preferencesReloaded();
  void saveSettled(const tl::expected<void, SaveFailure>& result);
  void uninstallScriptHasEnded(const NSNotification& ended);
  void sayWhoHoldsTheSave();
  std::string localized(const char* key, std::initializer_list<std::string_view> arguments) const;

  kt::Registration preferencesUpdated;
  // Until the uninstall script has ended.
  kt::Registration uninstallScriptEnded;
  // Saves asked for and not yet settled, and the timer that says whom they wait for.
  int savesInFlight = 0;
  // Whether the next reload brings what the box is to show: the file was still being made at
  // set-up, or a save failed because another program kept replacing the file.
  bool boxFollowsNextReload = false;
  kt::Registration saveWaitingNotice;
};
