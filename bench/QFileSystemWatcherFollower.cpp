/*
 * Reports reads of one file over the line from inside a Qt event loop. The fileChanged handler
 * renews the watch, parses the file and sends the result. That handler or a hang-up on the line
 * ends the loop, with exit code 0 only once generation `last` has been read.
 */
#include "QFileSystemWatcherFollower.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QSocketNotifier>

#include "LibplistPeer.h"
#include "MessageChannel.h"
#include "MonotonicClock.h"
#include "PreferencesDocument.h"
#include "ReloadFollower.h"

int followWithQFileSystemWatcher(MessageChannel& line, const std::string& path, std::int64_t last) {
  // QCoreApplication keeps references to argc and argv, so both are declared before it and outlive
  // it.
  int argc = 1;
  char name[] = "qfilesystemwatcher-follower";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);

  const QString file = QString::fromStdString(path);
  QFileSystemWatcher watcher;
  if (!watcher.addPath(file)) {
    line.send(kFollowerFailed);
    return 1;
  }
  QObject::connect(&watcher, &QFileSystemWatcher::fileChanged, [&](const QString& changed) {
    // A replacement removes the path from the watcher; added before the read, so that a
    // replacement during the read is seen too.
    if (!watcher.files().contains(changed) && QFileInfo::exists(changed)) {
      watcher.addPath(changed);
    }
    auto root = LibplistPeer::readDictionary(path);
    const std::int64_t at = monotonicNanos();
    const std::int64_t read = PreferencesDocument::generationOf(root.get());
    // Time first, then generation: the receiver tells the two values apart by their order alone.
    if (!line.send(at) || !line.send(read)) {
      QCoreApplication::exit(1);
    } else if (read >= last) {
      QCoreApplication::exit(0);
    }
  });
  QSocketNotifier hangUp(line.descriptor(), QSocketNotifier::Read);
  QObject::connect(&hangUp, &QSocketNotifier::activated, [] { QCoreApplication::exit(1); });
  if (!line.send(kFollowerReady)) {
    return 1;
  }
  return QCoreApplication::exec();
}
