#pragma once

#include <cstdint>
#include <string>

#include <plist/plist.h>

class NSMutableDictionary;

// A preferences file of a given number of keys as the package's programs might write it
// (booleans, integers, strings and small dictionaries in turn), in the XML encoding our writer
// produces, with one more key: a fixed-width "generation" string that a writer stamps before each
// replacement, so that a reader can tell which replacement it read.
class PreferencesDocument {
 public:
  explicit PreferencesDocument(int keys);

  int keys() const { return keys_; }
  const std::string& xml() const { return xml_; }

  // Rewrites the generation in place; the document keeps its size.
  void stamp(std::int64_t generation);

  // Writes the document to path (created or truncated), not flushed: the replacements measured
  // here go through the page cache, and the time a writer's flush takes is not the reader's.
  bool writeTo(const std::string& path) const;

  // The generation in a dictionary or a libplist tree read from the document; -1 without one.
  static std::int64_t generationOf(const NSMutableDictionary* prefs);
  static std::int64_t generationOf(plist_t root);

 private:
  int keys_;
  std::string xml_;
  std::size_t generationAt_ = 0;  // where the generation's digits start in xml_
};
