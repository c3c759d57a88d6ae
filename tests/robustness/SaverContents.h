#pragma once

// What the crash saver writes for each sequence number. Every value carries the number, so a
// file that mixed two saves, or a temporary file cut short, cannot pass for a whole save.

#include <cstdint>
#include <cstdio>
#include <string>

#include "Foundation/PlistValue.h"

namespace kt::robustness {

inline constexpr const char* kSequenceKey = "Seq";

// Odd numbers are large (about 1 MiB of XML), even ones small, so that one save after another
// grows and shrinks the file.
inline PlistDictionary savedContents(std::int64_t sequence) {
  const int keys = sequence % 2 != 0 ? 20000 : 10;
  PlistDictionary contents;
  for (int i = 0; i < keys; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%05d", i);
    contents.emplace(key, PlistValue(sequence * 100003 + i));
  }
  contents.emplace(kSequenceKey, PlistValue(sequence));
  contents.emplace("HideStatusMenu", PlistValue(sequence % 3 == 0));
  return contents;
}

}  // namespace kt::robustness
