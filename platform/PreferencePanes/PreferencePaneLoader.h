#pragma once

#include <string>

#include "Foundation/Result.h"
#include "PreferencePanes/LoadedPane.h"

class ViewLoader;

// Loads a .prefPane bundle the way the preference-pane host does:
//  1. reads Contents/Info.plist;
//  2. loads the library CFBundleExecutable names (RTLD_NOW | RTLD_LOCAL, never unloaded);
//  3. makes the controller from the class NSPrincipalClass names;
//  4. has viewLoader build Resources/<NSMainNibFile>.ui and connect it to the controller;
//  5. gives the controller its view and calls mainViewDidLoad().
// Any failure stops the load and says what failed and where, in a form fit to show the user:
// the missing or broken file, dlerror() for a library that does not load, the class a library
// did not register, or every problem of the layout, one per line. A library that loaded stays
// loaded even when a later step fails.
//
// Main thread only.
class PreferencePaneLoader {
 public:
  static kt::Result<LoadedPane> loadPane(const std::string& bundlePath, ViewLoader& viewLoader);
};
