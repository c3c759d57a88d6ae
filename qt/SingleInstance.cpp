#include "SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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

// How long a later start tries to reach the holder before it starts on its own: the holder
// listens a moment after it takes the lock, and one whose backlog stays full is not serving.
constexpr std::chrono::milliseconds kConnectLimit{250};

struct Address {
  sockaddr_un address{};
  socklen_t size = 0;
};

std::optional<Address> addressOf(const std::string& path) {
  Address a;
  a.address.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.address.sun_path) {
    return std::nullopt;
  }
  std::memcpy(a.address.sun_path, path.c_str(), path.size() + 1);
  a.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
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
  auto folder = kt::UserRuntimeFolder::open().and_then(
      [](kt::UserRuntimeFolder runtime) { return runtime.subfolder("morvanta"); });
  if (!folder) {
    return kt::failure("cannot see whether it runs already, which needs the user's runtime folder: " +
                           folder.error().message,
                       folder.error().code);
  }
  const std::string lockName = name + ".lock";
  const std::string socketName = name + ".socket";
  const std::string socketPath = folder->path() + "/" + socketName;
  const auto address = addressOf(socketPath);
  if (!address) {
    return kt::failure("the socket path " + socketPath + " is too long", ENAMETOOLONG);
  }
  const auto* where = reinterpret_cast<const sockaddr*>(&address->address);
  kt::FileDescriptor claimed(
      ::openat(folder->fd(), lockName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!claimed) {
    return tl::unexpected(kt::Error::fromErrno("cannot open " + folder->path() + "/" + lockName, errno));
  }

  const auto start = Clock::now();
  const auto deadline = start + patience;
  const auto connectDeadline = start + std::min(patience, kConnectLimit);
  for (bool first = true;; first = false) {
    if (!first) {
      ::poll(nullptr, 0, 5);
    }
    if (::flock(claimed.get(), LOCK_EX | LOCK_NB) == 0) {
      // Under the lock nobody listens on a socket that is there: a host that died left it.
      if (::unlinkat(folder->fd(), socketName.c_str(), 0) != 0 && errno != ENOENT) {
        return tl::unexpected(kt::Error::fromErrno("cannot remove " + socketPath, errno));
      }
      kt::FileDescriptor listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (!listening) {
        return tl::unexpected(kt::Error::fromErrno("socket", errno));
      }
      if (::bind(listening.get(), where, address->size) != 0) {
        return tl::unexpected(kt::Error::fromErrno("bind " + socketPath, errno));
      }
      if (::listen(listening.get(), static_cast<int>(kMostRequests)) != 0) {
        return tl::unexpected(kt::Error::fromErrno("listen on " + socketPath, errno));
      }
      return std::unique_ptr<SingleInstance>(
          new SingleInstance(std::move(*folder), socketName, std::move(claimed), std::move(listening)));
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return tl::unexpected(kt::Error::fromErrno("flock " + folder->path() + "/" + lockName, errno));
    }

    kt::FileDescriptor holder(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!holder) {
      return tl::unexpected(kt::Error::fromErrno("socket", errno));
    }
    if (::connect(holder.get(), where, address->size) != 0) {
      // ENOENT, ECONNREFUSED: the holder is between its lock and its listen, or on its way out.
      // EAGAIN: its backlog is full.
      const int error = errno;
      if (error != ENOENT && error != ECONNREFUSED && error != EAGAIN && error != EINTR) {
        return tl::unexpected(kt::Error::fromErrno("connect to " + socketPath, error));
      }
      if (Clock::now() >= connectDeadline) {
        return kt::failure(error == EAGAIN
                               ? "the host that has this pane open takes no connection at " + socketPath
                               : "the host that has this pane open does not listen at " + socketPath,
                           error);
      }
      continue;
    }
    auto peer = peerOf(holder.get());
    if (!peer || peer->uid != ::geteuid()) {
      return kt::failure("the local socket " + socketPath +
                         " that marks this pane as open is held by another user's process" +
                         (peer ? " (pid " + std::to_string(peer->pid) + ")" : std::string()));
    }
    // A fresh socket's buffer takes these few bytes at once.
    if (::send(holder.get(), kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) == sizeof kRequest - 1) {
      const auto answer = answerOf(holder.get(), deadline);
      if (!answer) {
        return kt::failure("the host that has this pane open (pid " + std::to_string(peer->pid) +
                           ") does not answer");
      }
      if (*answer == kRaised) {
        return HandedOver{};
      }
    }
    // Closed without an answer: it is on its way out, and the name will be free.
    if (Clock::now() >= deadline) {
      return kt::failure("the host that has this pane open neither answers nor leaves");
    }
  }
}

SingleInstance::SingleInstance(kt::UserRuntimeFolder folder, std::string socketName,
                               kt::FileDescriptor claimed, kt::FileDescriptor listening)
    : folder_(std::move(folder)),
      socketName_(std::move(socketName)),
      socketPath_(folder_.path() + "/" + socketName_),
      claimed_(std::move(claimed)),
      listening_(std::move(listening)) {
  watch_ = kt::RunLoop::main().watchReadable(listening_.get(), [this] { acceptAll(); });
}

SingleInstance::~SingleInstance() {
  // While the lock is still held, so that it is this host's socket that goes, not a successor's.
  (void)::unlinkat(folder_.fd(), socketName_.c_str(), 0);
}

void SingleInstance::acceptAll() {
  for (;;) {
    kt::FileDescriptor socket(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!socket) {
      return;  // none left (EAGAIN), or one that gave up before it was taken
    }
    auto peer = peerOf(socket.get());
    if (!peer || peer->uid != ::geteuid() || requests_.size() >= kMostRequests) {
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
