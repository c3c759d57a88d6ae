/*
 * Keeps, per folder watch, the paths watched by name in that folder, and tells which of them have
 * lost their object, either from an event or by looking at the path. Both answers leave the
 * entries in place; only remove() drops them.
 */
#include "NameWatches.h"

#include <sys/inotify.h>

#include "FileStatus.h"

namespace kt {

// IN_MASK_ADD keeps the bits of a watch the folder already has, and IN_ONLYDIR refuses anything
// but a folder.
const std::uint32_t NameWatches::kMask =
    IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR | IN_MASK_ADD;

void NameWatches::add(int wd, const std::string& path, bool isFolder, const FileIdentity& identity) {
  // "/tmp/a.txt" is kept as "a.txt", the form events use; without a slash, npos + 1 is 0 and the
  // whole path is the name.
  folders_[wd].push_back({path.substr(path.rfind('/') + 1), path, isFolder, identity});
}

// True only when the folder's last name went, so its watch serves no other path here.
bool NameWatches::remove(int wd, const std::string& path) {
  auto folder = folders_.find(wd);
  if (folder == folders_.end()) {
    return false;
  }
  std::erase_if(folder->second, [&](const Name& n) { return n.path == path; });
  if (!folder->second.empty()) {
    return false;
  }
  folders_.erase(folder);
  return true;
}

std::vector<int> NameWatches::folders() const {
  std::vector<int> wds;
  for (const auto& [wd, names] : folders_) {
    wds.push_back(wd);
  }
  return wds;
}

std::vector<std::string> NameWatches::endedBy(int wd, const std::string& name, std::uint32_t events) const {
  std::vector<std::string> ended;
  auto folder = folders_.find(wd);
  if (folder == folders_.end()) {
    return ended;
  }
  const bool arrived = events & (IN_CREATE | IN_MOVED_TO);
  for (const Name& n : folder->second) {
    if (n.name == name && (arrived || !n.isFolder)) {
      ended.push_back(n.path);
    }
  }
  return ended;
}

std::vector<std::string> NameWatches::endedOnLook(int wd) const {
  std::vector<std::string> ended;
  auto folder = folders_.find(wd);
  if (folder == folders_.end()) {
    return ended;
  }
  for (const Name& n : folder->second) {
    std::optional<FileIdentity> standing = identityAt(n.path);
    // Another object at the path ends any name; an empty path ends a file's name but not a
    // folder's.
    if (standing ? *standing != n.identity : !n.isFolder) {
      ended.push_back(n.path);
    }
  }
  return ended;
}

}  // namespace kt
