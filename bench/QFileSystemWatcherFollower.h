#pragma once

#include <cstdint>
#include <string>

class MessageChannel;

// A reload-latency follower (ReloadFollower.h) as an ordinary Qt program follows a file: a
// QCoreApplication's event loop, QFileSystemWatcher on the file, the path added again on
// fileChanged once a file stands there again (the watcher drops a file that was replaced), and
// the file read with libplist.
//
// In a worker process only, forked while the benchmark program has never made a Qt object: this
// makes the process's QCoreApplication, and Qt's threads and global state must not exist before
// the fork.
int followWithQFileSystemWatcher(MessageChannel& line, const std::string& path, std::int64_t last);
