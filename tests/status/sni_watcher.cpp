// A status-notifier watcher of the tests' own, on the session bus it is started on: it owns
// org.kde.StatusNotifierWatcher, claims a host is there (as a desktop's panel would), and says
// on standard output, one line each, "ready" once it owns the name, "registered <service>" when
// an item registers and "unregistered <service>" when that item's bus name goes away.

#include <cstdio>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QStringList>

namespace {

void say(const QString& line) {
  std::printf("%s\n", line.toUtf8().constData());
  std::fflush(stdout);
}

}  // namespace

class Watcher : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)

 public:
  explicit Watcher(QDBusConnection bus) : bus_(bus) {
    names_.setConnection(bus_);
    names_.setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
    connect(&names_, &QDBusServiceWatcher::serviceUnregistered, this, [this](const QString& name) {
      names_.removeWatchedService(name);
      items_.removeAll(name);
      say("unregistered " + name);
      emit StatusNotifierItemUnregistered(name);
    });
  }

  QStringList registeredItems() const { return items_; }
  bool isHostRegistered() const { return true; }
  int protocolVersion() const { return 0; }

 public slots:
  void RegisterStatusNotifierItem(const QString& service) {
    // An item may give its object path instead of a bus name; then the name is the caller's.
    const QString name = service.startsWith('/') ? message().service() : service;
    if (!items_.contains(name)) {
      items_ << name;
      names_.addWatchedService(name);
    }
    say("registered " + name);
    emit StatusNotifierItemRegistered(name);
  }
  void RegisterStatusNotifierHost(const QString&) {}

 signals:
  void StatusNotifierItemRegistered(const QString& service);
  void StatusNotifierItemUnregistered(const QString& service);
  void StatusNotifierHostRegistered();

 private:
  QDBusConnection bus_;
  QDBusServiceWatcher names_;
  QStringList items_;
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    std::fprintf(stderr, "sni_watcher: no session bus: %s\n", bus.lastError().message().toUtf8().constData());
    return 1;
  }
  Watcher watcher(bus);
  if (!bus.registerObject("/StatusNotifierWatcher", &watcher,
                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                              QDBusConnection::ExportAllProperties) ||
      !bus.registerService("org.kde.StatusNotifierWatcher")) {
    std::fprintf(stderr, "sni_watcher: cannot take org.kde.StatusNotifierWatcher: %s\n",
                 bus.lastError().message().toUtf8().constData());
    return 1;
  }
  say("ready");
  return QCoreApplication::exec();
}

#include "sni_watcher.moc"
