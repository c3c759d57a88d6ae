#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Foundation/PlistValue.h"
#include "Foundation/Result.h"

// A path into nested dictionaries and arrays: keys separated by ':', as in "Window:Frame:0".
// A backslash takes the next ':' or '\' as part of the key ("a\:b" is the one key "a:b"); a
// component that is a decimal number indexes an array from 0 when the value it meets is an
// array, and is a key otherwise.
class KeyPath {
 public:
  // Fails for a backslash before anything but ':' or '\', or at the end.
  static kt::Result<KeyPath> parse(std::string_view text);

  const std::vector<std::string>& components() const { return components_; }
  // The path as it was given, for messages.
  const std::string& text() const { return text_; }

  // What a lookup found: the value, or why there is none.
  struct Lookup {
    const PlistValue* value = nullptr;
    // When value is null: true when a component runs into a value that is no container (a
    // mistake in the path), false when a key or index is just not there.
    bool blocked = false;
    std::string why;
  };
  Lookup find(const PlistDictionary& root) const;

  // Sets the value at the path, making the dictionaries on the way that are missing. An index
  // may name an existing element or the one just past the end (appending). Fails, changing
  // nothing, when the path runs into a value that is no container or past an array's end.
  kt::Result<void> set(PlistDictionary& root, PlistValue value) const;

  // The container the path's last component is in, made where missing as set() makes it; for
  // adding to a value in place.
  kt::Result<PlistValue*> slot(PlistDictionary& root) const;

  // Removes the value at the path (an array's later elements move up).
  struct Removal {
    bool removed = false;
    bool blocked = false;  // as Lookup::blocked
    std::string why;       // when nothing was removed
  };
  Removal remove(PlistDictionary& root) const;

 private:
  explicit KeyPath(std::vector<std::string> components, std::string text)
      : components_(std::move(components)), text_(std::move(text)) {}

  std::vector<std::string> components_;
  std::string text_;
};

// A key path as given, with its separator and backslash escaped: "a:b" -> "a\:b".
std::string escapeKey(std::string_view key);

// Other tools separate keys with '.': when `typed` holds a '.' and no ':', and the same path with
// ':' names a value in root, "; key paths separate keys with ':' (<that path>)" for a message
// about `typed` naming nothing; "" otherwise.
std::string separatorHint(std::string_view typed, const PlistDictionary& root);
