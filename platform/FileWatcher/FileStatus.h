#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include "FileWatcher.h"
#include "Foundation/FileIdentity.h"

namespace kt {

// What fstat says about a watched file. inotify(7) tells only that the metadata changed
// (IN_ATTRIB) or that the file was modified (IN_MODIFY); comparing two looks tells which change it
// was.
struct FileStatus {
  FileIdentity identity;
  nlink_t links = 0;
  off_t size = 0;
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  timespec modified{};
  timespec changed{};  // moves with every change to the file, a rename of it included

  static FileStatus from(const struct stat& st);
};

// The kinds that a file's inotify events (`events`, IN_* bits, 0 when none were heard) carry,
// given its status before and after them. The path's own view (whether the path still names the
// file) is the caller's to add.
FileChangeKinds kindsOf(std::uint32_t events, const FileStatus& before, const FileStatus& after);

// After the kernel dropped events, the ones (IN_MODIFY, IN_ATTRIB) that a file's status shows it
// must have had.
std::uint32_t eventsShownBy(const FileStatus& before, const FileStatus& after);

// Whether a file found as `seen` may have changed by the time it is watched (`now`): any status
// difference, the status-change time included (the only trace a rename leaves).
bool mayHaveChanged(const FileStatus& seen, const FileStatus& now);

// The status of the file held by fd; none when fstat fails.
std::optional<FileStatus> statusOf(int fd);

// A watched file's status and the mount it was reached through (0 when the kernel cannot say),
// in one call, as a new watch needs both.
struct WatchedStatus {
  FileStatus status;
  std::uint64_t mountId = 0;
};
std::optional<WatchedStatus> watchedStatusOf(int fd);

// The file that stands at path now; none when nothing does.
std::optional<FileIdentity> identityAt(const std::string& path);

}  // namespace kt
