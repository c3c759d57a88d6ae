#pragma once

#include <memory>

#include "AppKit/NSObject.h"

class NSBundle;
class NSView;

// The base of a preference pane's controller, the bundle's principal class. A host makes the
// controller through the class registry (PaneClassRegistry) with the pane's own bundle, has a
// view loader build the view and connect the outlets, sets the view and calls mainViewDidLoad()
// once (PreferencePaneLoader does all of this).
//
// Main thread only.
class NSPreferencePane : public NSObject {
 public:
  explicit NSPreferencePane(std::shared_ptr<NSBundle> bundle);
  ~NSPreferencePane() override;

  // The pane's own bundle, never the host application's; never null.
  const std::shared_ptr<NSBundle>& bundle() const { return bundle_; }

  // The view built from the bundle's layout; null until the host has loaded it.
  const std::shared_ptr<NSView>& mainView() const { return mainView_; }
  void setMainView(std::shared_ptr<NSView> view) { mainView_ = std::move(view); }

  // Called by the host once the view is loaded and its outlets connected.
  virtual void mainViewDidLoad();

 private:
  std::shared_ptr<NSBundle> bundle_;
  std::shared_ptr<NSView> mainView_;
};
