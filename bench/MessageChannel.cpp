/*
 * Carries integers between two processes in their in-memory form, which works because both ends
 * run on the same machine. Sending retries after a signal, and receiving polls against a deadline
 * before it reads.
 */
#include "MessageChannel.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "MonotonicClock.h"

std::optional<MessageChannel::Pair> MessageChannel::makePair() {
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) {
    return std::nullopt;
  }
  return Pair{MessageChannel(kt::FileDescriptor(sockets[0])), MessageChannel(kt::FileDescriptor(sockets[1]))};
}

bool MessageChannel::send(std::int64_t value) {
  ssize_t sent;
  do {
    sent = ::send(socket_.get(), &value, sizeof value, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == sizeof value;
}

std::optional<std::int64_t> MessageChannel::receive(std::chrono::milliseconds timeout) {
  // Fixed once, so a poll restarted after a signal gets only the time left.
  const std::int64_t deadline = monotonicNanos() + std::chrono::nanoseconds(timeout).count();
  for (;;) {
    const std::int64_t left = deadline - monotonicNanos();
    if (left <= 0) {
      return std::nullopt;
    }
    pollfd ready{socket_.get(), POLLIN, 0};
    // Rounded up to whole milliseconds: 400,000 ns left becomes 1, where rounding down would give
    // 0 and end the wait early.
    const int polled = ::poll(&ready, 1, static_cast<int>((left + 999'999) / 1'000'000));
    if (polled < 0 && errno == EINTR) {
      continue;
    }
    if (polled <= 0) {
      return std::nullopt;
    }
    std::int64_t value = 0;
    ssize_t got;
    do {
      got = ::recv(socket_.get(), &value, sizeof value, 0);
    } while (got < 0 && errno == EINTR);
    // A closed peer gives 0 bytes here.
    if (got != sizeof value) {
      return std::nullopt;
    }
    return value;
  }
}
