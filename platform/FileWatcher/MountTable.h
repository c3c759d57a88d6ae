#pragma once

#include <cstdint>
#include <optional>
#include <set>

#include "Foundation/FileDescriptor.h"

namespace kt {

// This process's mount namespace as /proc/self/mountinfo lists it, to tell which watched files'
// mounts have been detached: a lazily unmounted filesystem sends its files' watches nothing until
// their last holder (the watcher, among others) lets go.
class MountTable {
 public:
  // None without /proc.
  static std::optional<MountTable> open();

  // For poll(2): proc(5) says a mount or unmount shows as POLLPRI (and POLLERR).
  int descriptor() const { return fd_.get(); }

  // The mount ids listed now; empty when the table cannot be read.
  std::set<std::uint64_t> mounted() const;

 private:
  explicit MountTable(FileDescriptor fd) : fd_(std::move(fd)) {}

  FileDescriptor fd_;
};

}  // namespace kt
