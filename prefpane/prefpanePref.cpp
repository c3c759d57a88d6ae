#include "prefpanePref.h"

#include "AppKit/NSButton.h"
#include "AppKit/NSImageView.h"
#include "AppKit/NSTextField.h"
#include "AppKit/NSWorkspace.h"
#include "AppKit/OutletTable.h"
#include "AppKit/SelectorTable.h"
#include "Foundation/NSBundle.h"
#include "Foundation/NSMutableDictionary.h"
#include "Foundation/NSString.h"
#include "Foundation/PlistValue.h"
#include "PreferencePanes/PaneClassRegistry.h"
#include "PreferencesFile.h"

namespace {

using Store = com_KelTorn_PreferencesFile_VAKm;
using Pane = com_keltorn_PrefPaneVAKm;

constexpr const char* kHideStatusMenu = "HideStatusMenu";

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
  kt::send(menuVisibleChk, &NSButton::setTarget, weak_from_this());
  kt::send(menuVisibleChk, &NSButton::setAction, "setMenuVisible:");

  auto prefs = kt::ask(Store::preferenceFileForBrand(product), &Store::prefs);
  const PlistValue* hide = prefs ? prefs->objectForKey(kHideStatusMenu) : nullptr;
  kt::send(menuVisibleChk, &NSButton::setState,
           hide && boolValue(*hide) ? NSControlStateValueOff : NSControlStateValueOn);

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
  bool hide = kt::ask(menuVisibleChk, &NSButton::state) != NSControlStateValueOn;
  kt::send(prefs, &NSMutableDictionary::setObject, NSNumber::numberWithBool(hide), kHideStatusMenu);
  kt::send(store, &Store::save);
}

void com_keltorn_PrefPaneVAKm::uninstalledState() {
  // FIXME: the uninstalled state (show uninstalledText, disable uninstallButton) comes with the
  // privileged uninstall, which is not built yet.
}

void com_keltorn_PrefPaneVAKm::uninstallAlertEnded(NSAlert&, std::int64_t, void*) {
  // FIXME: the privileged run of uninstall.sh comes with the Security framework's
  // authorization, which is not built yet.
}

void com_keltorn_PrefPaneVAKm::onUninstallClick(NSObject*) {
  // FIXME: the confirmation sheet comes with the privileged uninstall, which is not built yet.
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
      {"uninstallButton", &Pane::uninstallButton}, {"uninstalledText", &Pane::uninstalledText},
      {"menuVisibleChk", &Pane::menuVisibleChk},   {"driverVersion", &Pane::driverVersion},
      {"softwareVersion", &Pane::softwareVersion}, {"titleText", &Pane::titleText},
      {"bannerImage", &Pane::bannerImage},
  };
  return outlets.connect(*this, name, object);
}
