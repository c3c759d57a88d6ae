/*
 * Switches a root process to the user who owns the home directory. It reads the owner, collects
 * that user's groups, then replaces the supplementary groups, the group ids and the user ids, and
 * finally tests that root cannot be regained. An error can come after some ids have changed, so
 * the caller must not carry on as if nothing had happened.
 */
#include "RootPrivileges.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "Foundation/NSFileManager.h"

namespace RootPrivileges {

kt::Result<void> actAsHomeOwner() {
  if (::geteuid() != 0) {
    return {};
  }
  const std::string home = NSHomeDirectory();
  struct stat st {};
  // Nothing there to protect: there is nothing of another user's to follow either.
  if (::stat(home.c_str(), &st) != 0 || st.st_uid == 0) {
    return {};
  }
  const uid_t uid = st.st_uid;
  gid_t gid = st.st_gid;
  std::vector<gid_t> groups;
  // Without a passwd entry the directory's own group has to serve.
  if (const passwd* user = ::getpwuid(uid)) {
    gid = user->pw_gid;
    int count = 32;
    groups.resize(static_cast<std::size_t>(count));
    // A negative result means 32 places were too few; count then holds the number needed, so the
    // second call has room.
    if (::getgrouplist(user->pw_name, gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<std::size_t>(count));
      ::getgrouplist(user->pw_name, gid, groups.data(), &count);
    }
    groups.resize(static_cast<std::size_t>(count));
  }
  // setgroups() must still replace root's own groups, so the list gets at least one entry.
  if (groups.empty()) {
    groups.push_back(gid);
  }
  const std::string who = "the owner of " + home + " (uid " + std::to_string(uid) + ")";
  // User ids go last: once they change, the process may no longer set its groups.
  if (::setgroups(groups.size(), groups.data()) != 0) {
    return tl::unexpected(kt::Error::fromErrno("setgroups for " + who, errno));
  }
  if (::setresgid(gid, gid, gid) != 0) {
    return tl::unexpected(kt::Error::fromErrno("setresgid for " + who, errno));
  }
  // Setting the saved id along with the real and effective ones is what closes the way back.
  if (::setresuid(uid, uid, uid) != 0) {
    return tl::unexpected(kt::Error::fromErrno("setresuid for " + who, errno));
  }
  // Root given up for good: it cannot be taken back.
  if (::setresuid(0, 0, 0) == 0) {
    return kt::failure("could not give up root for " + who);
  }
  return {};
}

}  // namespace RootPrivileges
