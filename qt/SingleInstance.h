#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "Foundation/FileDescriptor.h"
#include "Foundation/Registration.h"
#include "Foundation/Result.h"
#include "Foundation/RunLoop.h"

// One host per pane: the first host to open a pane listens on a local socket named for the
// pane's identity, and a later one hands over to it (the first raises its window) and leaves
// instead of showing a second window that writes the same preferences file.
//
// The socket lives in Linux's abstract namespace, so a host that dies leaves no stale name for
// the next one to trip on, and two hosts that start together cannot both claim it. Any user may
// connect to such a socket, so each side checks the other's user id (SO_PEERCRED): a host never
// hands over to another user's process, and requests from another user are ignored.
//
// The requests are served from the main run loop. A plain socket rather than QLocalServer:
// Qt Network would load nine more libraries (Kerberos, GSSAPI, libproxy, ...) at every start,
// scripted ones included, for the sake of one line each way. Main thread only.
class SingleInstance {
 public:
  // Another host already shows the pane and has raised its window.
  struct HandedOver {};

  // The name for a pane (its bundle identifier) opened by this user with this home folder.
  static std::string nameFor(const std::string& paneIdentity);

  // Claims `name` (this process becomes the pane's host), or hands over to the host that holds
  // it. Fails when neither can be done: a host that does not answer within `patience`, or a name
  // held by another user's process.
  static kt::Result<std::variant<std::unique_ptr<SingleInstance>, HandedOver>> claim(
      const std::string& name, std::chrono::milliseconds patience);

  ~SingleInstance() = default;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Called on the main thread each time another host hands over.
  void onHandOver(std::function<void()> raise) { raise_ = std::move(raise); }

 private:
  // A host that has connected, until it has asked and been answered.
  struct Request {
    kt::FileDescriptor socket;
    kt::Registration watch;  // after the socket, so that it ends before the socket closes
    std::string received;
  };

  explicit SingleInstance(kt::FileDescriptor listening);
  void acceptAll();
  void readFrom(int socket);

  kt::FileDescriptor listening_;
  kt::Registration watch_;
  std::map<int, Request> requests_;
  std::function<void()> raise_;
};
