#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "FileDescriptor.h"
#include "FileIdentity.h"

// A file object this process has seen: held open, so that no other file can take its identity
// while this lives (file systems give a freed inode number to the next new file at once), with
// the identity and the state (size, modification and status-change times) it had when seen.
// Comparing it with what stat(2) says of a path tells whether the path still names that file,
// and whether that file was changed in place since.
//
// Move-only. Holding the descriptor keeps the inode alive: a watch on a replaced file reports
// its deletion only once every holder let go (see the file-change watcher).
class SeenFile {
 public:
  // The file open at fd, as `seenAs` (an fstat of fd) describes it.
  SeenFile(kt::FileDescriptor fd, const struct stat& seenAs);
  // The file open at fd, as fstat describes it now; nothing when fstat fails.
  static std::optional<SeenFile> of(kt::FileDescriptor fd);
  // The file object standing at path now (links followed), held through an O_PATH descriptor,
  // which needs no read permission; nothing when nothing stands there.
  static std::optional<SeenFile> at(const std::string& path);

  const FileIdentity& identity() const { return identity_; }
  int descriptor() const { return fd_.get(); }
  // What fstat said of the file when it was seen.
  const struct stat& status() const { return seenAs_; }

  // Whether st describes this file object.
  bool isSameFile(const struct stat& st) const { return FileIdentity{st.st_dev, st.st_ino} == identity_; }
  // Whether st describes this file object, not written to or changed in its attributes since it
  // was seen. Relies on the file system's timestamps: one that keeps them coarser than the
  // kernel's clock may miss a rewrite of the same size in the same tick.
  bool isUnchanged(const struct stat& st) const;

 private:
  kt::FileDescriptor fd_;
  FileIdentity identity_;
  struct stat seenAs_ {};
};
