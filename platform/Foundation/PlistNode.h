#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <plist/plist.h>

// Owns one libplist tree (plist_t) and frees it with plist_free when it goes. Move-only. Only
// the platform's own .cpp files include this: libplist's header stays out of the interfaces
// others code against.
class PlistNode {
 public:
  PlistNode() = default;
  explicit PlistNode(plist_t node) : node_(node) {}

  plist_t get() const { return node_.get(); }
  explicit operator bool() const { return node_ != nullptr; }

 private:
  struct Free {
    void operator()(plist_t node) const { plist_free(node); }
  };
  std::unique_ptr<void, Free> node_;
};

// The binary encoding of one libplist node and everything under it (plist_to_bin); empty when
// libplist refuses. The buffer libplist allocates is freed here.
std::string plistNodeToBinary(plist_t node);
