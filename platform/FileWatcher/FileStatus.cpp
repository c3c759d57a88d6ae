#include "FileStatus.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/sysmacros.h>

namespace kt {

namespace {

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool contentDiffers(const FileStatus& a, const FileStatus& b) {
  return a.size != b.size || !sameTime(a.modified, b.modified);
}

bool modeOrOwnerDiffers(const FileStatus& a, const FileStatus& b) {
  return a.mode != b.mode || a.owner != b.owner || a.group != b.group;
}

}  // namespace

FileStatus FileStatus::from(const struct stat& st) {
  return FileStatus{{st.st_dev, st.st_ino},
                    st.st_nlink,
                    st.st_size,
                    st.st_mode,
                    st.st_uid,
                    st.st_gid,
                    st.st_mtim,
                    st.st_ctim};
}

FileChangeKinds kindsOf(std::uint32_t events, const FileStatus& before, const FileStatus& after) {
  FileChangeKinds kinds = 0;
  if (events & IN_MOVE_SELF) {
    kinds |= kindBit(FileChangeKind::Renamed);
  }
  // A store through a shared mapping shows only as IN_CLOSE_WRITE; any writer's close does too.
  if ((events & IN_MODIFY) || ((events & IN_CLOSE_WRITE) && contentDiffers(before, after))) {
    kinds |= kindBit(FileChangeKind::WrittenTo);
  }
  // The watcher's own descriptor keeps the file alive, so IN_DELETE_SELF waits until it lets go:
  // the last name going shows as IN_ATTRIB with no links left.
  if (after.links == 0 || (events & IN_DELETE_SELF)) {
    kinds |= kindBit(FileChangeKind::Deleted);
  }
  // A link count that moved explains IN_ATTRIB, unless the mode or the owner moved too.
  if ((events & IN_ATTRIB) && (after.links == before.links || modeOrOwnerDiffers(before, after))) {
    kinds |= kindBit(FileChangeKind::AttributesChanged);
  }
  if (after.size > before.size) {
    kinds |= kindBit(FileChangeKind::SizeIncreased);
  }
  if (after.links != before.links) {
    kinds |= kindBit(FileChangeKind::LinkCountChanged);
  }
  if (events & IN_UNMOUNT) {
    kinds |= kindBit(FileChangeKind::AccessRevoked);
  }
  return kinds;
}

std::uint32_t eventsShownBy(const FileStatus& before, const FileStatus& after) {
  std::uint32_t events = 0;
  if (contentDiffers(before, after)) {
    events |= IN_MODIFY;
  }
  if (after.links != before.links || modeOrOwnerDiffers(before, after)) {
    events |= IN_ATTRIB;
  }
  return events;
}

bool mayHaveChanged(const FileStatus& seen, const FileStatus& now) {
  // The rest shows what a coarse clock may hide in the status-change time.
  return now.links == 0 || eventsShownBy(seen, now) != 0 || !sameTime(now.changed, seen.changed);
}

std::optional<FileStatus> statusOf(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return std::nullopt;
  }
  return FileStatus::from(st);
}

std::optional<WatchedStatus> watchedStatusOf(int fd) {
  struct statx stx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_MNT_ID, &stx) != 0) {
    return std::nullopt;
  }
  FileStatus status{{makedev(stx.stx_dev_major, stx.stx_dev_minor), stx.stx_ino},
                    stx.stx_nlink,
                    static_cast<off_t>(stx.stx_size),
                    stx.stx_mode,
                    stx.stx_uid,
                    stx.stx_gid,
                    {stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec},
                    {stx.stx_ctime.tv_sec, stx.stx_ctime.tv_nsec}};
  return WatchedStatus{status, (stx.stx_mask & STATX_MNT_ID) ? stx.stx_mnt_id : 0};
}

std::optional<FileIdentity> identityAt(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return FileIdentity{st.st_dev, st.st_ino};
}

}  // namespace kt
