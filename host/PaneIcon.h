#pragma once

#include <QIcon>

class NSBundle;
class NSView;

// The icon of a pane's window. First the icon theme's icon named by the pane's bundle identifier
// (the name a package installs the pane's icon under in the hicolor theme, so that the menu entry
// and the window look alike), found in the user's theme, in the system's icon folders and in the
// icon folder of the prefix the host runs from (an install that was moved keeps its icon); then
// the first picture the pane's view shows (its banner); else none.
//
// Main thread, with the application object made.
class PaneIcon {
 public:
  static QIcon of(const NSBundle* bundle, const NSView* view);
};
