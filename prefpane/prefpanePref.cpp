#include "prefpanePref.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "AppKit/NSAlert.h"
#include "AppKit/NSButton.h"
#include "AppKit/NSImageView.h"
#include "AppKit/NSTextField.h"
#include "AppKit/NSView.h"
#include "AppKit/NSWindow.h"
#include "AppKit/NSWorkspace.h"
#include "AppKit/OutletTable.h"
#include "AppKit/SelectorTable.h"
#include "Foundation/NSBundle.h"
#include "Foundation/NSFileManager.h"
#include "Foundation/NSMutableDictionary.h"
#include "Foundation/NSString.h"
#include "Foundation/PlistValue.h"
#include "PreferencePanes/PaneClassRegistry.h"
#include "PreferencesFile.h"
#include "Security/Authorization.h"

namespace {

using Store = com_KelTorn_PreferencesFile_VAKm;
using Pane = com_keltorn_PrefPaneVAKm;

constexpr const char* kHideStatusMenu = "HideStatusMenu";

// The uninstall's process-wide values: one of each per process, shared by every controller,
// touched on the main thread only. They outlive every controller and are never destroyed.

// Made by the first confirmed attempt whose creation succeeds and kept until the process ends,
// with whatever rights it has been granted.
AuthorizationRef gAuthorizationRef = nullptr;

// The right asked for on every attempt: running the shell with administrator rights.
char myShellPath[] = "/bin/sh";
AuthorizationItem myItems[] = {{kAuthorizationRightExecute, sizeof myShellPath - 1, myShellPath, 0}};

// The shell's argument vector: slot 0 points at the script path of the latest attempt that reached
// the run, which `scriptPath` owns (a new attempt frees the one before); slot 1 stays null and ends
// the vector, so the shell gets the script path as its only argument.
struct ScriptArguments {
  std::unique_ptr<char[]> scriptPath;
  std::array<char*, 2> vector{};
};

ScriptArguments& myArguments() {
  static auto& arguments = *new ScriptArguments();
  return arguments;
}

// The script path is formed in a buffer of this size, terminator included.
constexpr std::size_t kScriptPathCapacity = 1000;

// The installed pane's uninstall script for the title, resolved under the system root. Nothing
// when there is no title, when the title holds a NUL byte (the path would end there and name
// another pane's script), or when the path would not fit its buffer (a title over 933 UTF-8
// bytes): a cut path names some other file.
std::unique_ptr<char[]> uninstallScriptPath(const std::optional<std::string>& title) {
  if (!title || title->find('\0') != std::string::npos) {
    return nullptr;
  }
  // The title is an argument, never the format: its bytes go in verbatim.
  std::array<char, kScriptPathCapacity> formed;
  int length =
      std::snprintf(formed.data(), formed.size(),
                    "/Library/PreferencePanes/%s.prefPane/Contents/Resources/uninstall.sh", title->c_str());
  if (length < 0 || static_cast<std::size_t>(length) >= formed.size()) {
    return nullptr;
  }
  std::string resolved = kt::underSystemRoot(formed.data());
  auto path = std::make_unique<char[]>(resolved.size() + 1);
  std::memcpy(path.get(), resolved.c_str(), resolved.size() + 1);
  return path;
}

// The administrator right on the process's authorization, made first when there is none yet.
// Asked for on every attempt: after a cancelled or refused request the authorization exists but
// holds no right, and asking again is the only way to learn whether it does now (a right already
// granted is answered at once, without asking the user).
bool acquireAdminRight() {
  if (!gAuthorizationRef &&
      AuthorizationCreate(nullptr, kAuthorizationEmptyEnvironment, kAuthorizationFlagDefaults,
                          &gAuthorizationRef) != errAuthorizationSuccess) {
    return false;
  }
  AuthorizationRights rights{1, myItems};
  AuthorizationFlags flags =
      kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize;
  return AuthorizationCopyRights(gAuthorizationRef, &rights, kAuthorizationEmptyEnvironment, flags,
                                 nullptr) == errAuthorizationSuccess;
}

// How long a save may wait for another writer before the pane says whom it waits for.
constexpr std::chrono::seconds kSaveWaitingNoticeAfter{1};

// The box's state for the stored choice: off when HideStatusMenu reads true, on in every other
// case, an absent key or dictionary included.
NSControlStateValue boxStateFor(const NSMutableDictionary* prefs) {
  const PlistValue* hide = prefs ? prefs->objectForKey(kHideStatusMenu) : nullptr;
  return hide && boolValue(*hide) ? NSControlStateValueOff : NSControlStateValueOn;
}

std::string secondsOf(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) {
    return std::to_string(duration.count() / 1000);
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(duration.count()) / 1000.0);
  return text;
}

// The system's own words for a failed call, in the user's language where the C library has them.
std::string systemReason(const kt::Error& error) {
  return error.code != 0 ? std::string(std::strerror(error.code)) : error.message;
}

const PaneClassRegistrar<Pane> registrar("com_keltorn_PrefPaneVAKm");

// The operations a control may call, by a layout's `action` or set-up's wiring.
const SelectorTable<Pane>& selectors() {
  static const auto& table = *new SelectorTable<Pane>{
      {"setMenuVisible:", &Pane::setMenuVisible},
      {"onUninstallClick:", &Pane::onUninstallClick},
      {"openEditor", &Pane::openEditor},
  };
  return table;
}

}  // namespace

com_keltorn_PrefPaneVAKm::com_keltorn_PrefPaneVAKm(std::shared_ptr<NSBundle> bundle)
    : NSPreferencePane(std::move(bundle)) {}

void com_keltorn_PrefPaneVAKm::mainViewDidLoad() {
  // A key missing from Info.plist leaves its string empty and its label blank; a missing Product
  // gives no store, so the box shows on and clicks write nothing.
  product = bundle()->stringForInfoDictionaryKey("Product");
  productTitle = bundle()->stringForInfoDictionaryKey("ProductTitle");
  kt::send(titleText, &NSTextField::setStringValue,
           productTitle ? stringWithFormat("%@ Software", {*productTitle}) : std::string());
  kt::send(uninstallButton, &NSButton::setTarget, weak_from_this());
  kt::send(uninstallButton, &NSButton::setAction, "onUninstallClick:");
  kt::send(uninstalledText, &NSTextField::setHidden, true);
  kt::send(uninstallProblemText, &NSTextField::setHidden, true);
  kt::send(menuVisibleChk, &NSButton::setTarget, weak_from_this());
  kt::send(menuVisibleChk, &NSButton::setAction, "setMenuVisible:");

  auto store = Store::preferenceFileForBrand(product);
  kt::send(menuVisibleChk, &NSButton::setState, boxStateFor(kt::ask(store, &Store::prefs).get()));
  kt::send(preferencesProblemText, &NSTextField::setHidden, true);
  if (store) {
    // Only to tell a file that cannot be read from one that can: a change another program makes
    // to a readable file does not move the box.
    preferencesUpdated = NSNotificationCenter::defaultCenter().addObserverForName(
        KTPreferencesUpdated, store.get(), [weak = weak_from_this()](const NSNotification&) {
          if (auto self = std::static_pointer_cast<Pane>(weak.lock())) {
            self->preferencesReloaded();
          }
        });
    showPreferencesState();
    // The missing file waits for another writer to finish: whatever file comes is what to show.
    boxFollowsNextReload = store->isSavePending();
  }

  auto version = bundle()->stringForInfoDictionaryKey("CFBundleVersion");
  kt::send(softwareVersion, &NSTextField::setStringValue, version.value_or(""));
  // The driver ships with its own version when the bundle names one.
  auto driver = bundle()->stringForInfoDictionaryKey("DriverVersion");
  kt::send(driverVersion, &NSTextField::setStringValue, driver.value_or(version.value_or("")));

  if (product) {
    prefpaneResourcePath =
        stringWithFormat("/Library/PreferencePanes/%@VAK.prefPane/Contents/Resources", {*product});
    if (auto banner = bundle()->pathForResource(*product + "Banner", "png")) {
      kt::send(bannerImage, &NSImageView::setImagePath, banner);
    }
  }
}

void com_keltorn_PrefPaneVAKm::setMenuVisible(NSObject*) {
  auto store = Store::preferenceFileForBrand(product);
  auto prefs = kt::ask(store, &Store::prefs);
  if (!prefs) {
    // Nothing to change or to save: the box goes back to what the file would give.
    kt::send(menuVisibleChk, &NSButton::setState, NSControlStateValueOn);
    showPreferencesState();
    return;
  }
  bool hide = kt::ask(menuVisibleChk, &NSButton::state) != NSControlStateValueOn;
  prefs->setObject(NSNumber::numberWithBool(hide), kHideStatusMenu);
  boxFollowsNextReload = false;
  ++savesInFlight;
  store->save([weak = weak_from_this()](const SaveResult& result) {
    if (auto self = std::static_pointer_cast<Pane>(weak.lock())) {
      self->saveSettled(result);
    }
  });
  if (store->isSavePending() && !saveWaitingNotice.isActive()) {
    saveWaitingNotice =
        kt::RunLoop::main().scheduleAfter(kSaveWaitingNoticeAfter, [this] { sayWhoHoldsTheSave(); });
  }
}

void com_keltorn_PrefPaneVAKm::saveSettled(const SaveResult& result) {
  if (--savesInFlight > 0) {
    return;
  }
  saveWaitingNotice.reset();
  auto store = Store::preferenceFileForBrand(product);
  auto prefs = kt::ask(store, &Store::prefs);
  if (result || !prefs) {
    showPreferencesState();
    if (prefs) {
      kt::send(preferencesProblemText, &NSTextField::setHidden, true);
    }
    return;
  }
  // The store has put back what the file holds.
  kt::send(menuVisibleChk, &NSButton::setState, boxStateFor(prefs.get()));
  const SaveFailure& failure = result.error();
  const std::string path = store->filePath().value_or("");
  std::string message;
  switch (failure.reason) {
    case SaveFailure::Reason::Locked:
      message = failure.holder
                    ? localized("SaveFailedLocked",
                                {failure.holder->program.empty() ? "?" : failure.holder->program,
                                 std::to_string(failure.holder->pid), secondsOf(Store::saveLimit())})
                    : localized("SaveFailedLockedUnknown", {secondsOf(Store::saveLimit())});
      break;
    case SaveFailure::Reason::UnwritableValue:
      message = localized("SaveFailedValue", {failure.error.message});
      break;
    case SaveFailure::Reason::FileUnreadable:
      message = localized("SaveFailedUnreadable", {path, failure.error.message});
      break;
    case SaveFailure::Reason::Overtaken:
      message = localized("SaveFailedOvertaken", {path});
      // The other program's file is on its way in as a reload; that is what the file holds.
      boxFollowsNextReload = true;
      break;
    case SaveFailure::Reason::NotFlushed:
      message = localized("SaveNotFlushed", {systemReason(failure.error)});
      break;
    case SaveFailure::Reason::WriteFailed:
    case SaveFailure::Reason::Unbound:
    case SaveFailure::Reason::NoDictionary:
      message = localized("SaveFailedWrite", {path, systemReason(failure.error)});
      break;
  }
  kt::send(preferencesProblemText, &NSTextField::setStringValue, message);
  kt::send(preferencesProblemText, &NSTextField::setHidden, false);
}

void com_keltorn_PrefPaneVAKm::sayWhoHoldsTheSave() {
  auto store = Store::preferenceFileForBrand(product);
  if (savesInFlight == 0 || !store || !store->isSavePending()) {
    return;
  }
  auto holder = store->writersLockHolder();
  std::string message =
      holder && !holder->program.empty()
          ? localized("SaveWaiting", {holder->program + " (" + std::to_string(holder->pid) + ")"})
          : localized("SaveWaitingUnknown", {});
  kt::send(preferencesProblemText, &NSTextField::setStringValue, message);
  kt::send(preferencesProblemText, &NSTextField::setHidden, false);
}

void com_keltorn_PrefPaneVAKm::preferencesReloaded() {
  auto prefs = kt::ask(Store::preferenceFileForBrand(product), &Store::prefs);
  if (boxFollowsNextReload && savesInFlight == 0 && prefs) {
    boxFollowsNextReload = false;
    kt::send(menuVisibleChk, &NSButton::setState, boxStateFor(prefs.get()));
  }
  showPreferencesState();
}

void com_keltorn_PrefPaneVAKm::showPreferencesState() {
  auto store = Store::preferenceFileForBrand(product);
  if (!store) {
    return;
  }
  if (auto prefs = store->prefs()) {
    if (!kt::ask(menuVisibleChk, &NSButton::isEnabled)) {
      // A readable file has taken the unreadable one's place: the one time a reload moves the box.
      kt::send(menuVisibleChk, &NSButton::setState, boxStateFor(prefs.get()));
      kt::send(menuVisibleChk, &NSButton::setEnabled, true);
      kt::send(preferencesProblemText, &NSTextField::setHidden, true);
    }
    return;
  }
  const std::string reason = store->readProblem() ? store->readProblem()->message : std::string();
  kt::send(menuVisibleChk, &NSButton::setState, NSControlStateValueOn);
  kt::send(menuVisibleChk, &NSButton::setEnabled, false);
  kt::send(preferencesProblemText, &NSTextField::setStringValue,
           localized("PreferencesUnreadable", {store->filePath().value_or(""), reason}));
  kt::send(preferencesProblemText, &NSTextField::setHidden, false);
}

std::string com_keltorn_PrefPaneVAKm::localized(const char* key,
                                                std::initializer_list<std::string_view> arguments) const {
  return stringWithFormat(bundle()->localizedStringForKey(key, "", "InfoPlist"), arguments);
}

void com_keltorn_PrefPaneVAKm::uninstalledState() {
  kt::send(uninstalledText, &NSTextField::setHidden, false);
  kt::send(uninstallButton, &NSButton::setEnabled, false);
  kt::send(openEditorButton, &NSButton::setEnabled, false);
}

void com_keltorn_PrefPaneVAKm::uninstallAlertEnded(NSAlert&, std::int64_t returnCode, void*) {
  if (returnCode != NSAlertSecondButtonReturn) {
    return;
  }
  // Formed before anyone is asked for a password: without a script to run there is nothing to
  // authorize.
  auto scriptPath = uninstallScriptPath(productTitle);
  if (!scriptPath || !acquireAdminRight()) {
    return;
  }
  ScriptArguments& arguments = myArguments();
  arguments.scriptPath = std::move(scriptPath);
  arguments.vector = {arguments.scriptPath.get(), nullptr};
  // No stream to the script is kept: the pane never reads its output, and the script must never
  // wait on a pane that does not read. The script is reaped by the main run loop.
  FILE* communicationsPipe = nullptr;
  // The system never says how the script ended; ours does, and a failure is worth a line.
  uninstallScriptEnded = NSNotificationCenter::defaultCenter().addObserverForName(
      KTPrivilegedToolEnded, nullptr, [weak = weak_from_this()](const NSNotification& ended) {
        if (auto self = std::static_pointer_cast<Pane>(weak.lock())) {
          self->uninstallScriptHasEnded(ended);
        }
      });
  if (AuthorizationExecuteWithPrivileges(gAuthorizationRef, myShellPath, kAuthorizationFlagDefaults,
                                         arguments.vector.data(),
                                         &communicationsPipe) != errAuthorizationSuccess) {
    // Nothing ran: the button stays usable for another try.
    uninstallScriptEnded.reset();
    return;
  }
  uninstalledState();
}

void com_keltorn_PrefPaneVAKm::uninstallScriptHasEnded(const NSNotification& ended) {
  uninstallScriptEnded.reset();
  auto number = [&](const char* key) -> std::optional<std::int64_t> {
    const PlistValue* value = ended.userInfo ? ended.userInfo->objectForKey(key) : nullptr;
    const PlistInteger* integer = value ? value->get<PlistInteger>() : nullptr;
    return integer ? std::optional<std::int64_t>(integer->asSigned()) : std::nullopt;
  };
  std::string message;
  if (auto signal = number("signal")) {
    message = localized("UninstallStopped", {std::to_string(*signal)});
  } else if (auto status = number("exitStatus"); status && *status != 0) {
    message = localized("UninstallFailed", {std::to_string(*status)});
  } else {
    return;
  }
  kt::send(uninstallProblemText, &NSTextField::setStringValue, message);
  kt::send(uninstallProblemText, &NSTextField::setHidden, false);
}

void com_keltorn_PrefPaneVAKm::onUninstallClick(NSObject*) {
  auto text = [this](const char* key) { return bundle()->localizedStringForKey(key, "", "InfoPlist"); };
  auto alert = NSAlert::alloc()->init();
  alert->addButtonWithTitle(text("Cancel"));
  alert->addButtonWithTitle(text("Uninstall"));
  alert->setMessageText(text("UninstallConfirmation"));
  alert->setInformativeText(text("UninstallInformation"));
  alert->setAlertStyle(NSAlertStyle::Warning);
  auto window = kt::ask(mainView(), &NSView::window);
  alert->beginSheetModalForWindow(window.get(), shared_from_this(), &Pane::uninstallAlertEnded, nullptr);
}

void com_keltorn_PrefPaneVAKm::openEditor() {
  // Without a title there is no application to name.
  if (!productTitle) {
    return;
  }
  // Whether it started is of no use here: the pane has nothing to show for a failed launch.
  (void)NSWorkspace::sharedWorkspace().launchApplication(
      stringWithFormat("/Applications/%@.app", {*productTitle}));
}

bool com_keltorn_PrefPaneVAKm::respondsToSelector(std::string_view selector) const {
  return selectors().contains(selector);
}

void com_keltorn_PrefPaneVAKm::performSelector(std::string_view selector, NSObject* sender) {
  selectors().perform(*this, selector, sender);
}

NSObject::OutletConnection com_keltorn_PrefPaneVAKm::connectOutlet(std::string_view name,
                                                                   const std::shared_ptr<NSObject>& object) {
  static const auto& outlets = *new OutletTable<Pane>{
      {"uninstallButton", &Pane::uninstallButton},
      {"uninstalledText", &Pane::uninstalledText},
      {"menuVisibleChk", &Pane::menuVisibleChk},
      {"driverVersion", &Pane::driverVersion},
      {"softwareVersion", &Pane::softwareVersion},
      {"titleText", &Pane::titleText},
      {"bannerImage", &Pane::bannerImage},
      {"preferencesProblemText", &Pane::preferencesProblemText},
      {"openEditorButton", &Pane::openEditorButton},
      {"uninstallProblemText", &Pane::uninstallProblemText},
  };
  return outlets.connect(*this, name, object);
}
