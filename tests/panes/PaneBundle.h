#pragma once

// The built sample pane bundle, as the tests load it: through the loader a host uses, with the
// platform's own view loader.

#include <filesystem>
#include <functional>
#include <string>

#include "Foundation/NSMutableDictionary.h"
#include "Foundation/Result.h"
#include "PreferencePanes/LoadedPane.h"
#include "PreferencePanes/PreferencePaneLoader.h"
#include "PreferencePanes/UiViewLoader.h"
#include "test_support.h"

namespace kt::test {

inline const std::string kBuiltPane = KT_PANE_BUNDLE_DIR;

inline kt::Result<LoadedPane> loadPane(const std::string& bundlePath = kBuiltPane) {
  UiViewLoader viewLoader;
  return PreferencePaneLoader::loadPane(bundlePath, viewLoader);
}

// A copy of the built bundle, under its own name in a folder of its own, for a case that varies
// what the bundle holds.
class PaneBundleCopy {
 public:
  PaneBundleCopy() : path_(dir_ / std::filesystem::path(kBuiltPane).filename().string()) {
    std::filesystem::copy(kBuiltPane, path_, std::filesystem::copy_options::recursive);
  }
  const std::string& path() const { return path_; }
  std::string infoPlist() const { return path_ + "/Contents/Info.plist"; }
  std::string resource(const std::string& name) const { return path_ + "/Contents/Resources/" + name; }

  void editInfo(const std::function<void(NSMutableDictionary&)>& edit) const {
    auto info = NSMutableDictionary::dictionaryWithContentsOfFile(infoPlist());
    ASSERT_TRUE(info);
    edit(*info);
    ASSERT_TRUE(info->writeToFile(infoPlist(), true));
  }

 private:
  TempDir dir_;
  std::string path_;
};

}  // namespace kt::test
