#include "SingleInstance.h"

#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QLocalSocket>

#include "Foundation/NSFileManager.h"

namespace {

constexpr char kRequest[] = "raise\n";
constexpr char kRaised[] = "raised\n";
// Both lines are short; anything longer is no host of ours.
constexpr qint64 kLongestLine = 64;

std::optional<ucred> peerOf(qintptr socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(static_cast<int>(socket), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    return std::nullopt;
  }
  return peer;
}

bool sameUser(qintptr socket) {
  auto peer = peerOf(socket);
  return peer && peer->uid == ::getuid();
}

}  // namespace

SingleInstance::SingleInstance() {
  server_.setSocketOptions(QLocalServer::AbstractNamespaceOption);
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::answer);
}

QString SingleInstance::nameFor(const std::string& paneIdentity) {
  // The home folder is where the preferences file lives: hosts with different ones write
  // different files, and neither stands in for the other.
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData(QByteArray::fromStdString(paneIdentity));
  hash.addData(QByteArray(1, '\0'));
  hash.addData(QByteArray::fromStdString(NSHomeDirectory()));
  return QString("prefpane-host-%1-%2")
      .arg(::getuid())
      .arg(QString::fromLatin1(hash.result().toHex().left(32)));
}

kt::Result<std::variant<std::unique_ptr<SingleInstance>, SingleInstance::HandedOver>> SingleInstance::claim(
    const QString& name, std::chrono::milliseconds patience) {
  QDeadlineTimer deadline(patience);
  // A holder that leaves between our listen and our connect frees the name: try again.
  while (!deadline.hasExpired()) {
    std::unique_ptr<SingleInstance> instance(new SingleInstance);
    if (instance->server_.listen(name)) {
      return instance;
    }
    if (instance->server_.serverError() != QAbstractSocket::AddressInUseError) {
      return kt::failure("cannot listen on the local socket @" + name.toStdString() + ": " +
                         instance->server_.errorString().toStdString());
    }
    QLocalSocket holder;
    holder.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
    holder.connectToServer(name);
    if (!holder.waitForConnected(static_cast<int>(deadline.remainingTime()))) {
      continue;
    }
    auto peer = peerOf(holder.socketDescriptor());
    if (!peer || peer->uid != ::getuid()) {
      return kt::failure("the local socket @" + name.toStdString() +
                         " that marks this pane as open is held by another user's process" +
                         (peer ? " (pid " + std::to_string(peer->pid) + ")" : std::string()));
    }
    holder.write(kRequest);
    while (!holder.canReadLine() && holder.state() == QLocalSocket::ConnectedState &&
           holder.bytesAvailable() < kLongestLine && !deadline.hasExpired()) {
      holder.waitForReadyRead(static_cast<int>(deadline.remainingTime()));
    }
    if (holder.canReadLine() && holder.readLine(kLongestLine) == kRaised) {
      return HandedOver{};
    }
    if (holder.state() == QLocalSocket::ConnectedState) {
      return kt::failure("the host that has this pane open (pid " + std::to_string(peer->pid) +
                         ") does not answer");
    }
  }
  return kt::failure("the host that has this pane open neither answers nor leaves");
}

void SingleInstance::answer() {
  while (QLocalSocket* client = server_.nextPendingConnection()) {
    connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
    if (!sameUser(client->socketDescriptor())) {
      client->abort();
      client->deleteLater();
      continue;
    }
    connect(client, &QLocalSocket::readyRead, client, [this, client] {
      if (!client->canReadLine()) {
        if (client->bytesAvailable() >= kLongestLine) {
          client->abort();
          client->deleteLater();
        }
        return;
      }
      if (client->readLine(kLongestLine) != kRequest) {
        client->abort();
        client->deleteLater();
        return;
      }
      if (raise_) {
        raise_();
      }
      client->write(kRaised);
      client->disconnectFromServer();
    });
  }
}
