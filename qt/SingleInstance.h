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
#include "Foundation/UserRuntimeFolder.h"

// One host per pane: the first host to open a pane takes a name for the pane's identity, and a
// later one hands over to it (the first raises its window) and leaves instead of showing a second
// window that writes the same preferences file.
//
// The name is a lock file and a socket beside it in the user's own runtime folder
// (kt::UserRuntimeFolder, morvanta/<name>.lock and .socket), where no other local user can reach
// it: a name anyone could compute and bind (an abstract socket) would let a stranger keep the
// pane from opening, or hold a second start's connect for ever. The host holds flock(2) on the
// lock file for its life, so the kernel frees the name when it dies, and two hosts that start
// together cannot both take it; the socket a dead host leaves is removed by the next one under
// the lock. Each side still checks the other's user id (SO_PEERCRED), as root can reach any
// folder. Without a runtime folder of the user's own there is no single instance: the claim
// fails, saying so, and every start shows a window of its own.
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
  // it. Fails when neither can be done, with a message for "<program>: <message>; <what it does
  // instead>": no runtime folder of the user's own; a host that takes no connection (its backlog
  // full) within a moment or does not answer within `patience`; a name held by another user's
  // process. Connecting never blocks.
  static kt::Result<std::variant<std::unique_ptr<SingleInstance>, HandedOver>> claim(
      const std::string& name, std::chrono::milliseconds patience);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Where a later start reaches this host.
  const std::string& socketPath() const { return socketPath_; }

  // Called on the main thread each time another host hands over.
  void onHandOver(std::function<void()> raise) { raise_ = std::move(raise); }

 private:
  // A host that has connected, until it has asked and been answered.
  struct Request {
    kt::FileDescriptor socket;
    kt::Registration watch;  // after the socket, so that it ends before the socket closes
    std::string received;
  };

  SingleInstance(kt::UserRuntimeFolder folder, std::string socketName, kt::FileDescriptor claimed,
                 kt::FileDescriptor listening);
  void acceptAll();
  void readFrom(int socket);

  kt::UserRuntimeFolder folder_;
  std::string socketName_;
  std::string socketPath_;
  kt::FileDescriptor claimed_;  // flock held on the lock file; the name is free once it closes
  kt::FileDescriptor listening_;
  kt::Registration watch_;
  std::map<int, Request> requests_;
  std::function<void()> raise_;
};
