#pragma once

#include <chrono>
#include <optional>
#include <string>

// Whether the display that Qt's platform plugin is about to connect to can be reached, asked
// before the application object is made: when Qt cannot connect it ends the process with
// abort(), after several lines of its own, rather than returning.
//
// The platforms are the ones Qt tries, in its order: QT_QPA_PLATFORM when set, else Wayland in a
// Wayland session (XDG_SESSION_TYPE) and X11 otherwise. X11 is asked with a real connection
// (libxcb, as Qt's plugin connects, so a server that refuses this user counts as unreachable);
// Wayland by connecting to the compositor's socket. Platforms that need no display, or that this
// does not know, are taken as reachable.
//
// Main thread, before QApplication.
class DisplayProbe {
 public:
  // Why none of the platforms can be used, one line, or nothing when one of them can. A display
  // that has not answered within `patience` counts as unreachable.
  static std::optional<std::string> problem(std::chrono::milliseconds patience);
};
