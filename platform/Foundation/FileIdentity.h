#pragma once

#include <sys/types.h>

// Which file object a path named at some moment: device and inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
