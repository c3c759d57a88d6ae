#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <QLocalServer>
#include <QObject>

#include "Foundation/Result.h"

// One host per pane: the first host to open a pane listens on a local socket named for the
// pane's identity, and a later one hands over to it (the first raises its window) and leaves
// instead of showing a second window that writes the same preferences file.
//
// The socket lives in Linux's abstract namespace, so a host that dies leaves no stale name for
// the next one to trip on, and two hosts that start together cannot both claim it. Any user may
// connect to such a socket, so each side checks the other's user id (SO_PEERCRED): a host never
// hands over to another user's process, and requests from another user are ignored.
//
// Main thread, with the application object made.
class SingleInstance : public QObject {
 public:
  // Another host already shows the pane and has raised its window.
  struct HandedOver {};

  // The name for a pane (its bundle identifier) opened by this user with this home folder.
  static QString nameFor(const std::string& paneIdentity);

  // Claims `name` (this process becomes the pane's host), or hands over to the host that holds
  // it. Fails when neither can be done: a host that does not answer within `patience`, or a name
  // held by another user's process.
  static kt::Result<std::variant<std::unique_ptr<SingleInstance>, HandedOver>> claim(
      const QString& name, std::chrono::milliseconds patience);

  // Called on the main thread each time another host hands over.
  void onHandOver(std::function<void()> raise) { raise_ = std::move(raise); }

 private:
  SingleInstance();
  void answer();

  QLocalServer server_;
  std::function<void()> raise_;
};
