#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <plist/plist.h>

// Owns one libplist tree (plist_t) and frees it with plist_free when it goes. Move-only;
// release() gives ownership up. Only the platform's own .cpp files include this: libplist's
// header stays out of the interfaces others code against.
class PlistNode {
 public:
  PlistNode() = default;
  explicit PlistNode(plist_t node) : node_(node) {}

  plist_t get() const { return node_.get(); }
  plist_t release() { return node_.release(); }
  explicit operator bool() const { return node_ != nullptr; }
  plist_type type() const { return node_ ? plist_get_node_type(node_.get()) : PLIST_NONE; }

 private:
  struct Free {
    void operator()(plist_t node) const { plist_free(node); }
  };
  std::unique_ptr<void, Free> node_;
};

// The binary encoding of one libplist node and everything under it (plist_to_bin); empty when
// libplist refuses. The buffer libplist allocates is freed here.
std::string plistNodeToBinary(plist_t node);
