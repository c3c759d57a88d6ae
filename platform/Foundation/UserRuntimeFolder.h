#pragma once

#include <string>

#include <sys/types.h>

#include "FileDescriptor.h"
#include "Result.h"

namespace kt {

// The user's private runtime folder, /run/user/<uid>, which the login session makes on a tmpfs
// and removes with the user's last session: the place for names that no other local user may
// reach (a lock file, a socket).
//
// The path comes from the effective uid, never from the environment (XDG_RUNTIME_DIR), so that
// every process of the user finds the same folder and nobody can point one elsewhere. It is
// used only when it is a folder (not a link) owned by the user with mode 0700: anything else
// could be someone else's. The folder is opened once and kept open, so what was checked is what
// is used. Move-only; any thread.
class UserRuntimeFolder {
 public:
  // The user's runtime folder. Fails with ENOENT when there is none (no login session: a
  // service, CI, root on a console), and with another code (ELOOP, ENOTDIR, EACCES) when there
  // is something there that is not the user's private folder; the message names what is wrong.
  static Result<UserRuntimeFolder> open();

  // The folder `name` inside this one, made (0700) when missing, held to the same rules.
  Result<UserRuntimeFolder> subfolder(const std::string& name) const;

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // Makes `folder` stand for /run/user/<uid> (nullptr: that one again); returns the previous
  // one. The caller keeps it alive. Not for production code.
  static const std::string* setPathForTesting(const std::string* folder);

 private:
  UserRuntimeFolder(FileDescriptor fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  static Result<UserRuntimeFolder> checked(FileDescriptor fd, std::string path, int openErrno);

  FileDescriptor fd_;
  std::string path_;
};

// The user's login name, or the number where the user database does not know it.
std::string userNameOf(uid_t uid);

// "owned by <user> with mode 0755", for a message about a file or folder that is not as it
// should be.
std::string ownerAndModeText(uid_t owner, mode_t mode);

}  // namespace kt
