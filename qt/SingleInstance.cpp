#include "SingleInstance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <QByteArray>
#include <QCryptographicHash>

#include "Foundation/NSFileManager.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kRequest[] = "raise\n";
constexpr char kRaised[] = "raised\n";
// Both lines are short: a peer that sends more is no host of ours.
constexpr std::size_t kLongestLine = 64;
// Hosts that may be waiting for an answer at once; more are turned away.
constexpr std::size_t kMostRequests = 16;

// The abstract address of `name`: a leading NUL, and no terminating one.
struct Address {
  sockaddr_un address{};
  socklen_t size = 0;
};

Address abstractAddress(const std::string& name) {
  Address a;
  a.address.sun_family = AF_UNIX;
  const std::size_t length = std::min(name.size(), sizeof a.address.sun_path - 1);
  std::memcpy(a.address.sun_path + 1, name.data(), length);
  a.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
  return a;
}

std::optional<ucred> peerOf(int socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    return std::nullopt;
  }
  return peer;
}

int millisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The holder's answer to a request: what it sent up to its newline or its end; nothing when the
// deadline passed first.
std::optional<std::string> answerOf(int socket, Clock::time_point deadline) {
  std::string answer;
  char chunk[kLongestLine];
  while (answer.find('\n') == std::string::npos && answer.size() < kLongestLine) {
    pollfd ready{socket, POLLIN, 0};
    const int polled = ::poll(&ready, 1, millisecondsUntil(deadline));
    if (polled == 0 || (polled < 0 && errno == EINTR)) {
      if (Clock::now() >= deadline) {
        return std::nullopt;
      }
      continue;
    }
    const ssize_t got = polled > 0 ? ::recv(socket, chunk, sizeof chunk, 0) : -1;
    if (got <= 0) {
      break;
    }
    answer.append(chunk, static_cast<std::size_t>(got));
  }
  return answer;
}

}  // namespace

std::string SingleInstance::nameFor(const std::string& paneIdentity) {
  // The home folder is where the preferences file lives: hosts with different ones write
  // different files, and neither stands in for the other.
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData(QByteArray::fromStdString(paneIdentity));
  hash.addData(QByteArray(1, '\0'));
  hash.addData(QByteArray::fromStdString(NSHomeDirectory()));
  return "prefpane-host-" + std::to_string(::getuid()) + "-" + hash.result().toHex().left(32).toStdString();
}

kt::Result<std::variant<std::unique_ptr<SingleInstance>, SingleInstance::HandedOver>> SingleInstance::claim(
    const std::string& name, std::chrono::milliseconds patience) {
  const Address address = abstractAddress(name);
  const auto* where = reinterpret_cast<const sockaddr*>(&address.address);
  const auto deadline = Clock::now() + patience;
  for (bool first = true; first || Clock::now() < deadline; first = false) {
    if (!first) {
      // Between a holder's bind and its listen, or just after it left: a moment later the name
      // answers or is free.
      ::poll(nullptr, 0, 10);
    }
    kt::FileDescriptor listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listening) {
      return tl::unexpected(kt::Error::fromErrno("socket", errno));
    }
    if (::bind(listening.get(), where, address.size) == 0) {
      if (::listen(listening.get(), static_cast<int>(kMostRequests)) != 0) {
        return tl::unexpected(kt::Error::fromErrno("listen on @" + name, errno));
      }
      return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(listening)));
    }
    if (errno != EADDRINUSE) {
      return tl::unexpected(kt::Error::fromErrno("bind @" + name, errno));
    }

    kt::FileDescriptor holder(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!holder) {
      return tl::unexpected(kt::Error::fromErrno("socket", errno));
    }
    if (::connect(holder.get(), where, address.size) != 0) {
      continue;
    }
    auto peer = peerOf(holder.get());
    if (!peer || peer->uid != ::getuid()) {
      return kt::failure("the local socket @" + name +
                         " that marks this pane as open is held by another user's process" +
                         (peer ? " (pid " + std::to_string(peer->pid) + ")" : std::string()));
    }
    if (::send(holder.get(), kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) != sizeof kRequest - 1) {
      continue;
    }
    const auto answer = answerOf(holder.get(), deadline);
    if (!answer) {
      return kt::failure("the host that has this pane open (pid " + std::to_string(peer->pid) +
                         ") does not answer");
    }
    if (*answer == kRaised) {
      return HandedOver{};
    }
    // Closed without an answer: it is on its way out, and the name will be free.
  }
  return kt::failure("the host that has this pane open neither answers nor leaves");
}

SingleInstance::SingleInstance(kt::FileDescriptor listening) : listening_(std::move(listening)) {
  watch_ = kt::RunLoop::main().watchReadable(listening_.get(), [this] { acceptAll(); });
}

void SingleInstance::acceptAll() {
  for (;;) {
    kt::FileDescriptor socket(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!socket) {
      return;  // none left (EAGAIN), or one that gave up before it was taken
    }
    auto peer = peerOf(socket.get());
    if (!peer || peer->uid != ::getuid() || requests_.size() >= kMostRequests) {
      continue;
    }
    const int fd = socket.get();
    Request& request = requests_[fd];
    request.socket = std::move(socket);
    request.watch = kt::RunLoop::main().watchReadable(fd, [this, fd] { readFrom(fd); });
  }
}

void SingleInstance::readFrom(int socket) {
  Request& request = requests_.at(socket);
  char chunk[kLongestLine];
  const ssize_t got = ::recv(socket, chunk, sizeof chunk, 0);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
    return;
  }
  if (got <= 0) {
    requests_.erase(socket);  // its watch ends, then the socket closes
    return;
  }
  request.received.append(chunk, static_cast<std::size_t>(got));
  if (request.received.find('\n') == std::string::npos && request.received.size() < kLongestLine) {
    return;
  }
  if (request.received == kRequest) {
    if (raise_) {
      raise_();
    }
    // A fresh socket's buffer takes these few bytes at once; a peer that is gone is no matter.
    (void)::send(socket, kRaised, sizeof kRaised - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  requests_.erase(socket);
}
