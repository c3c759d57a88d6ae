#include "PreferencesLock.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>

#include "Foundation/NSFileManager.h"

kt::Result<PreferencesLock> PreferencesLock::acquire(const std::string& preferencesPath) {
  // The store would make the folder itself, but the lock file must exist before the store binds.
  NSFileManager::defaultManager().createUserPreferencesFolderIfMissing();
  std::string path = preferencesPath + ".lock";
  kt::FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    return tl::unexpected(kt::Error::fromErrno("open " + path, errno));
  }
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      return tl::unexpected(kt::Error::fromErrno("flock " + path, errno));
    }
  }
  return PreferencesLock(std::move(path), std::move(fd));
}
