#pragma once

#include <memory>
#include <string>

#include <plist/plist.h>

// The least that reading and writing the preferences file takes with libplist alone: the peer
// the store's binding, reload and save are measured against. No guards, no conversion to our
// values, no identity checks.
namespace LibplistPeer {

struct FreePlist {
  void operator()(plist_t node) const { plist_free(node); }
};
using OwnedPlist = std::unique_ptr<void, FreePlist>;

// The file read whole and parsed; null unless it parses with a dictionary root.
OwnedPlist readDictionary(const std::string& path);

// The tree in XML, written as an atomic save writes: a temporary file beside path, flushed,
// renamed onto path, the folder flushed.
bool save(plist_t root, const std::string& path);

}  // namespace LibplistPeer
