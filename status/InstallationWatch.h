#pragma once

#include <functional>
#include <memory>
#include <string>

class FileWatcher;

// Ends the status menu with the package it came with. It watches this program's own file and the
// pane bundle's Info.plist by their names: when the program's file is replaced (a package
// upgrade), the new program takes this one's place, started with the same arguments; when the
// program or the pane is gone and nothing has taken its place (the pane's Uninstall), `leave` is
// called, so no icon of an uninstalled package stays behind, for any user that runs one.
//
// A pane that is not there when this starts (a --pane naming nothing) is not watched.
//
// Main thread only; lives as long as the program.
class InstallationWatch {
 public:
  // `argv`: the program's own, for the upgraded program. Watches nothing where no watcher can be
  // made or the program's file cannot be found.
  InstallationWatch(std::string panePath, char** argv, std::function<void()> leave);
  ~InstallationWatch();
  InstallationWatch(const InstallationWatch&) = delete;
  InstallationWatch& operator=(const InstallationWatch&) = delete;

 private:
  class Delegate;
  void changed(const std::string& path);

  std::string program_;
  std::string paneInfo_;
  char** argv_;
  std::function<void()> leave_;
  std::shared_ptr<FileWatcher> watcher_;
  std::shared_ptr<Delegate> delegate_;
};
