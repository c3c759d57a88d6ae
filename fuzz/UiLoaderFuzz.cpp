#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <unistd.h>

#include "AppKit/NSButton.h"
#include "AppKit/NSImageView.h"
#include "AppKit/NSTextField.h"
#include "AppKit/NSView.h"
#include "AppKit/OutletTable.h"
#include "AppKit/SelectorTable.h"
#include "FuzzTargets.h"
#include "PreferencePanes/UiViewLoader.h"

namespace kt::fuzz {

namespace {

// An owner shaped like the pane's controller: its seven outlets and its three operations, which
// only count their calls.
class Owner : public NSObject {
 public:
  std::shared_ptr<NSButton> uninstallButton;
  std::shared_ptr<NSTextField> uninstalledText;
  std::shared_ptr<NSButton> menuVisibleChk;
  std::shared_ptr<NSTextField> driverVersion;
  std::shared_ptr<NSTextField> softwareVersion;
  std::shared_ptr<NSTextField> titleText;
  std::shared_ptr<NSImageView> bannerImage;
  int calls = 0;

  void setMenuVisible(NSObject*) { ++calls; }
  void onUninstallClick(NSObject*) { ++calls; }
  void openEditor() { ++calls; }

  bool respondsToSelector(std::string_view selector) const override { return selectors().contains(selector); }
  void performSelector(std::string_view selector, NSObject* sender) override {
    selectors().perform(*this, selector, sender);
  }
  OutletConnection connectOutlet(std::string_view name, const std::shared_ptr<NSObject>& object) override {
    return outlets().connect(*this, name, object);
  }

  // Fails the input when an outlet holds a control made for another name.
  void checkOutlets() const {
    auto check = [](std::string_view name, const std::shared_ptr<NSControl>& control) {
      if (control && control->identifier() != name) {
        fail("outlet \"" + std::string(name) + "\" holds the control \"" + control->identifier() + "\"");
      }
    };
    check("uninstallButton", uninstallButton);
    check("uninstalledText", uninstalledText);
    check("menuVisibleChk", menuVisibleChk);
    check("driverVersion", driverVersion);
    check("softwareVersion", softwareVersion);
    check("titleText", titleText);
    check("bannerImage", bannerImage);
  }

 private:
  static const SelectorTable<Owner>& selectors() {
    static const auto& table = *new SelectorTable<Owner>{{"setMenuVisible:", &Owner::setMenuVisible},
                                                         {"onUninstallClick:", &Owner::onUninstallClick},
                                                         {"openEditor", &Owner::openEditor}};
    return table;
  }
  static const OutletTable<Owner>& outlets() {
    static const auto& table = *new OutletTable<Owner>{
        {"uninstallButton", &Owner::uninstallButton}, {"uninstalledText", &Owner::uninstalledText},
        {"menuVisibleChk", &Owner::menuVisibleChk},   {"driverVersion", &Owner::driverVersion},
        {"softwareVersion", &Owner::softwareVersion}, {"titleText", &Owner::titleText},
        {"bannerImage", &Owner::bannerImage}};
    return table;
  }
};

// A fresh folder holding the input as Pane.ui, removed when this goes (see BundleInfoFuzz.cpp).
class ScratchLayout {
 public:
  ScratchLayout(const std::uint8_t* data, std::size_t size) {
    folder_ = (std::filesystem::temp_directory_path() / "kt-fuzz-ui-XXXXXX").string();
    if (!::mkdtemp(folder_.data())) {
      fail("mkdtemp failed");
    }
    path_ = folder_ + "/Pane.ui";
    std::FILE* out = std::fopen(path_.c_str(), "wb");
    bool written = out && std::fwrite(data, 1, size, out) == size;
    if (!out || std::fclose(out) != 0 || !written) {
      fail("cannot write " + path_);
    }
  }
  ~ScratchLayout() {
    // A leftover temporary folder is no finding, so failures here are ignored.
    ::unlink(path_.c_str());
    ::rmdir(folder_.c_str());
  }
  ScratchLayout(const ScratchLayout&) = delete;
  ScratchLayout& operator=(const ScratchLayout&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string folder_;
  std::string path_;
};

}  // namespace

int uiLoader(const std::uint8_t* data, std::size_t size) {
  ScratchLayout layout(data, size);
  auto owner = std::make_shared<Owner>();
  auto loaded = UiViewLoader().loadView(layout.path(), owner);
  if (!loaded) {
    return 0;
  }
  owner->checkOutlets();
  // Each control that names an action must name one of the owner's, aimed at the owner, and a
  // click on any control must be safe.
  for (const auto& control : loaded->view->subviews()) {
    if (!control->action().empty() &&
        (!owner->respondsToSelector(control->action()) || control->target() != owner)) {
      fail("control \"" + control->identifier() + "\" sends \"" + control->action() + "\" past the owner");
    }
    control->performClick();
  }
  return 0;
}

}  // namespace kt::fuzz
