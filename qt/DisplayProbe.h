#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

// Whether the display that Qt's platform plugin is about to connect to can be reached, asked
// before the application object is made: when Qt cannot connect it ends the process with
// abort(), after several lines of its own, rather than returning.
//
// The platforms are the ones QT_QPA_PLATFORM names, in its order; unset, Qt's own first choice
// (Wayland in a Wayland session (XDG_SESSION_TYPE) but for GNOME, X11 otherwise) and then the
// other one, which, when it is the one that answers, is named in QT_QPA_PLATFORM for Qt. A
// platform whose Qt plugin is not installed counts as unreachable. X11 is asked with a real connection
// (libxcb, as Qt's plugin connects, so a server that refuses this user counts as unreachable);
// Wayland by connecting to the compositor's socket. Platforms that need no display, or that this
// does not know, are taken as reachable.
//
// The connection made to ask stays open until close(), which the caller does once Qt has made
// its own: an X server whose last client leaves resets itself, and a connection made during the
// reset fails, so letting go of the only client just before Qt connects would fail Qt.
//
// Main thread, before QApplication.
class DisplayProbe {
 public:
  // Asks the platforms in turn. A display that has not answered within `patience` counts as
  // unreachable.
  static DisplayProbe ask(std::chrono::milliseconds patience);

  // Why none of the platforms can be used, one line, or nothing when one of them can.
  const std::optional<std::string>& problem() const { return problem_; }

  // Lets go of the connection that answered.
  void close() { connection_.reset(); }

 private:
  std::optional<std::string> problem_;
  std::shared_ptr<void> connection_;
};
