#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/FileIdentity.h"

namespace kt {

// Folders watched for the names of paths whose own object cannot be watched (a folder, a file
// this process may not read). Such a path ends once another object takes its name, or once a
// file (not a folder, whose removal comes before anything can take its place) leaves it. Only the
// bookkeeping: the caller adds and removes the kernel's watches on the folders.
class NameWatches {
 public:
  // What a folder's watch asks for: the names' arrivals and departures. IN_MASK_ADD, since the
  // same folder may be watched for other reasons in the same instance.
  static const std::uint32_t kMask;

  // path's name in the folder watched by wd, for what stood at path when it was added.
  void add(int wd, const std::string& path, bool isFolder, const FileIdentity& identity);
  // Takes path off wd; whether that left wd with no names, so its kernel watch may go.
  [[nodiscard]] bool remove(int wd, const std::string& path);
  bool contains(int wd) const { return folders_.count(wd) != 0; }
  std::vector<int> folders() const;

  // The paths on wd that an event for `name` (IN_* bits in `events`) ends.
  std::vector<std::string> endedBy(int wd, const std::string& name, std::uint32_t events) const;
  // The paths on wd that a look at each one shows ended, after events may have been lost.
  std::vector<std::string> endedOnLook(int wd) const;

 private:
  struct Name {
    std::string name;
    std::string path;
    bool isFolder;
    FileIdentity identity;
  };
  std::map<int, std::vector<Name>> folders_;
};

}  // namespace kt
