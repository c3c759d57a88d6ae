#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QAction>
#include <QJsonObject>
#include <QMenu>
#include <QSystemTrayIcon>

#include "Foundation/NSNotificationCenter.h"
#include "Foundation/Registration.h"
#include "PreferencesLauncher.h"

class NSMutableDictionary;

// The product's status icon and its menu (the product's title, "Open Preferences…", "Hide Status
// Menu"), shown while the brand's HideStatusMenu is false or missing and hidden while it is true.
// It follows every KTPreferencesUpdated, so a save by the pane or a file replaced by any program
// shows or hides it as soon as the store has reloaded. Hiding it from its own menu records
// HideStatusMenu true through the store, as the pane's box does, so that the box shows it off
// and turning the box on brings it back; the program itself goes on following the file.
//
// Where the desktop has a status-notifier watcher on the session bus, Qt registers the icon
// there; where it has no status area at all, that is said once on standard error and the
// program keeps following the preferences.
//
// Main thread only, with the application object made.
class StatusMenu {
 public:
  struct Settings {
    std::string brand;
    std::string title;
    std::string hostProgram;
    std::string panePath;
    bool dump = false;
  };
  explicit StatusMenu(Settings settings);
  StatusMenu(const StatusMenu&) = delete;
  StatusMenu& operator=(const StatusMenu&) = delete;

  // Binds the brand's store (once per process), which sets the icon from the stored choice.
  void bindStore();

  // The menu's entries, for automation: "preferences" or "hide".
  QAction* entry(const std::string& name);

 private:
  void follow(const std::shared_ptr<NSMutableDictionary>& prefs);
  void openPreferences();
  void hideStatusMenu();
  void report();
  QJsonObject state() const;

  Settings settings_;
  QMenu menu_;
  QAction* titleEntry_;
  QAction* preferencesEntry_;
  QAction* hideEntry_;
  QSystemTrayIcon icon_;
  PreferencesLauncher launcher_;
  std::optional<bool> hideStatusMenu_;
  bool saidNoStatusArea_ = false;
  std::optional<QJsonObject> lastReported_;
  kt::Registration observation_;
};
