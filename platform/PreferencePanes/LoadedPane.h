#pragma once

#include <memory>

class NSBundle;
class NSPreferencePane;
class NSView;
class NSWindow;

// A pane that has been loaded and set up: its bundle, its controller and the controller's view.
// The window is the front end's to make and set; until then it is null and the pane can show no
// sheet. The pane's library stays loaded for the rest of the process.
struct LoadedPane {
  std::shared_ptr<NSBundle> bundle;
  std::shared_ptr<NSPreferencePane> controller;
  std::shared_ptr<NSView> view;
  std::shared_ptr<NSWindow> window;
};
