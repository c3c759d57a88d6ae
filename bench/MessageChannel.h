#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "Foundation/FileDescriptor.h"

// One end of the line between the benchmark program and a process it forked: 64-bit values, one
// value per packet of a SOCK_SEQPACKET socket pair, so values neither tear nor run together, and a
// side that has gone shows as an end rather than a SIGPIPE.
class MessageChannel {
 public:
  explicit MessageChannel(kt::FileDescriptor socket) : socket_(std::move(socket)) {}

  // Both ends of a new line, or none when no socket pair can be made.
  struct Pair;
  static std::optional<Pair> makePair();

  // False when the other side has gone.
  bool send(std::int64_t value);
  // The next value; none when the other side has gone or `timeout` passed first.
  std::optional<std::int64_t> receive(std::chrono::milliseconds timeout);

  // Readable whenever a value has arrived or the other side has gone, for a run loop to watch.
  int descriptor() const { return socket_.get(); }

 private:
  kt::FileDescriptor socket_;
};

struct MessageChannel::Pair {
  MessageChannel first;
  MessageChannel second;
};
