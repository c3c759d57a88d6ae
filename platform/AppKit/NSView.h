#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "AppKit/NSControl.h"

class NSWindow;

// A pane's main view: the controls of its layout, in layout order, each known by its identifier
// (the outlet's name), and the window it is shown in. The view owns its controls; it observes
// its window, which owns it in turn (NSWindow::setContentView).
//
// Main thread only.
class NSView : public NSObject {
 public:
  void addSubview(std::shared_ptr<NSControl> control);
  const std::vector<std::shared_ptr<NSControl>>& subviews() const { return subviews_; }

  // The control whose identifier is name, or null.
  std::shared_ptr<NSControl> viewWithIdentifier(std::string_view name) const;
  // The same, as a control of kind T; null when it is of another kind.
  template <class T>
  std::shared_ptr<T> viewWithIdentifier(std::string_view name) const {
    return std::dynamic_pointer_cast<T>(viewWithIdentifier(name));
  }

  // The window showing the view, or null while none does.
  std::shared_ptr<NSWindow> window() const { return window_.lock(); }

 private:
  friend class NSWindow;
  std::vector<std::shared_ptr<NSControl>> subviews_;
  std::weak_ptr<NSWindow> window_;
};
