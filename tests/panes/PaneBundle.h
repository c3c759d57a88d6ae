#pragma once

// The built sample pane bundle, as the tests load it: through the loader a host uses, with the
// platform's own view loader.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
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

  // The line of the layout's widget named `widget`, or 0 when there is none.
  int layoutLineOf(const std::string& widget) const {
    std::string ui = readFile(resource("PrefPane.ui"));
    auto at = ui.find("name=\"" + widget + "\"");
    if (at == std::string::npos) {
      return 0;
    }
    return 1 + static_cast<int>(std::count(ui.begin(), ui.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
  }

  // Replaces the first `from` in the layout with `to`; fails the case when the layout has none.
  void replaceInLayout(const std::string& from, const std::string& to) const {
    std::string ui = readFile(resource("PrefPane.ui"));
    auto at = ui.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    writeFile(resource("PrefPane.ui"), ui.replace(at, from.size(), to));
  }

  // `text` with every "@" made this copy's path and the first "#" made `line`: messages a table
  // spells before the copy exists.
  std::string expand(std::string text, int line = 0) const {
    for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + path_.size())) {
      text.replace(at, 1, path_);
    }
    if (auto at = text.find('#'); at != std::string::npos) {
      text.replace(at, 1, std::to_string(line));
    }
    return text;
  }

 private:
  TempDir dir_;
  std::string path_;
};

}  // namespace kt::test
