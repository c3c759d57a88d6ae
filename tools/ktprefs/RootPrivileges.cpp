#include "RootPrivileges.h"

#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <vector>

#include "Foundation/NSFileManager.h"
#include "Foundation/NSString.h"

namespace RootPrivileges {

namespace {

struct Owner {
  uid_t uid;
  gid_t gid;
  std::string folder;
};

// The user other than root owning the folder nearest the files, from the preferences folder up
// to HOME: what stands at each level and, for a link, what it leads to.
std::optional<Owner> preferencesOwner(const std::string& home, const std::string& preferencesFolder) {
  std::vector<std::string> levels;
  for (std::string folder = preferencesFolder;; folder = folderOfPath(folder)) {
    levels.push_back(folder);
    if (folder == home || folder.size() <= home.size() || folder == "/" || folder == ".") {
      break;
    }
  }
  for (const std::string& folder : levels) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && st.st_uid != 0) {
      return Owner{st.st_uid, st.st_gid, folder};
    }
    if (::lstat(folder.c_str(), &st) == 0 && st.st_uid != 0) {
      return Owner{st.st_uid, st.st_gid, folder};
    }
  }
  return std::nullopt;
}

std::vector<std::string> componentsOf(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start) {
      parts.push_back(path.substr(start, slash - start));
    }
    start = slash + 1;
  }
  return parts;
}

}  // namespace

kt::Result<void> actAsPreferencesOwner(const std::string& preferencesFolder) {
  if (::geteuid() != 0) {
    return {};
  }
  const std::optional<Owner> owner = preferencesOwner(NSHomeDirectory(), preferencesFolder);
  // Nothing there belongs to a user: there is nothing of another user's to act for.
  if (!owner) {
    return {};
  }
  const uid_t uid = owner->uid;
  gid_t gid = owner->gid;
  std::vector<gid_t> groups;
  if (const passwd* user = ::getpwuid(uid)) {
    gid = user->pw_gid;
    int count = 32;
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(user->pw_name, gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<std::size_t>(count));
      ::getgrouplist(user->pw_name, gid, groups.data(), &count);
    }
    groups.resize(static_cast<std::size_t>(count));
  }
  if (groups.empty()) {
    groups.push_back(gid);
  }
  const std::string who = "the owner of " + owner->folder + " (uid " + std::to_string(uid) + ")";
  if (::setgroups(groups.size(), groups.data()) != 0) {
    return tl::unexpected(kt::Error::fromErrno("setgroups for " + who, errno));
  }
  if (::setresgid(gid, gid, gid) != 0) {
    return tl::unexpected(kt::Error::fromErrno("setresgid for " + who, errno));
  }
  if (::setresuid(uid, uid, uid) != 0) {
    return tl::unexpected(kt::Error::fromErrno("setresuid for " + who, errno));
  }
  // Root given up for good: it cannot be taken back.
  if (::setresuid(0, 0, 0) == 0) {
    return kt::failure("could not give up root for " + who);
  }
  return {};
}

kt::Result<void> refuseForeignLinks(const std::string& path) {
  if (::geteuid() != 0 || path.empty()) {
    return {};
  }
  // As path resolution goes (path_resolution(7)): left to right, a link's target put in its
  // place, at most 40 links.
  constexpr int kMaxLinks = 40;
  std::string resolved;
  if (path.front() != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) {
      return {};
    }
    resolved = cwd == std::string("/") ? "" : cwd;
  }
  const std::vector<std::string> first = componentsOf(path);
  std::deque<std::string> left(first.begin(), first.end());
  for (int links = 0; !left.empty();) {
    const std::string part = left.front();
    left.pop_front();
    if (part == ".") {
      continue;
    }
    if (part == "..") {
      // What is resolved so far holds no link, so going up is taking its last component off.
      resolved = resolved.substr(0, resolved.empty() ? 0 : resolved.rfind('/'));
      continue;
    }
    const std::string next = resolved + "/" + part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      return {};
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved = next;
      continue;
    }
    if (st.st_uid != 0) {
      return kt::failure("as root, ktprefs follows no link that root does not own, and " + next +
                             " is a link of uid " + std::to_string(st.st_uid) +
                             "; run ktprefs as that user, or point at the file itself",
                         EPERM);
    }
    if (++links > kMaxLinks) {
      return {};
    }
    char target[PATH_MAX];
    const ssize_t n = ::readlink(next.c_str(), target, sizeof target);
    if (n < 0 || static_cast<std::size_t>(n) == sizeof target) {
      return {};
    }
    const std::string to(target, static_cast<std::size_t>(n));
    if (to.starts_with('/')) {
      resolved.clear();
    }
    const std::vector<std::string> parts = componentsOf(to);
    left.insert(left.begin(), parts.begin(), parts.end());
  }
  return {};
}

}  // namespace RootPrivileges
