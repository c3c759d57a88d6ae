#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "DisplayProbe.h"
#include "RunLoopNotifier.h"

class QApplication;

// The start every Qt program of ours makes around its application object. Before it (prepare):
// Qt's messages filtered, and the display asked, since Qt ends the process where it cannot
// connect. After it (the constructor): the program named for Qt and tied to its desktop entry
// (the Wayland app id, by which docks match its windows to the entry), its own texts in the
// user's language, the connection that asked let go, and the main run loop driven from Qt's loop
// for as long as this lives.
//
// Main thread, one per process.
class QtProgram {
 public:
  // Nothing when the program can go on: offscreen, which needs no display, or a display that
  // answered within `patience`; else why not, in one line. `display` keeps the connection that
  // answered until the application object has made its own.
  static std::optional<std::string> prepare(bool offscreen, std::chrono::milliseconds patience,
                                            DisplayProbe& display);

  // `desktopEntry`: the entry's file name without ".desktop".
  QtProgram(QApplication& app, const char* name, const char* desktopEntry, DisplayProbe& display);

 private:
  RunLoopNotifier runLoop_;
};
