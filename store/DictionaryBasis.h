#pragma once

#include <sys/stat.h>

#include <optional>

#include "Foundation/SeenFile.h"

// What the store's dictionary rests on, so that a save can tell whether the file at the path is
// still the one the dictionary holds (and may be written over as it stands) or a file it has not
// seen (into which it merges its changes). It keeps the file the last load read and the file the
// last save since then put at the path, each held open, in one of these states:
//
//   nothing      a new dictionary, and no file read or written for it (binding found none)
//   loaded       the dictionary is what the file last read holds
//   saved        a save put the dictionary at the path, after a load or not
//   merged       a save merged the dictionary's changes into a file it had not read: that file
//                holds more than the dictionary, so no file matches it
//
// Main thread, as the store is.
class DictionaryBasis {
 public:
  // A new dictionary that no file holds yet.
  void startWithNothing();
  // A load of `file` (none when nothing stood at the path).
  void startWithLoad(std::optional<SeenFile> file);
  // A save put `file` at the path: the dictionary as it stood, or, `merged`, its changes merged
  // into a file it had not read.
  void saved(SeenFile file, bool merged);
  // A save put its file at the path, but which file that is cannot be told (its folder's flush
  // failed after the rename).
  void savedUnknown();

  // The file that holds what the dictionary holds, but for its tracked changes; none when no file
  // does.
  const SeenFile* matching() const;
  // The file last read, while no save has replaced it: a watch may rest on that very file.
  const SeenFile* readAndNotReplaced() const;
  // Whether `st` describes one of the files this rests on.
  bool holds(const struct stat& st) const;

  // Lets go of the files, to the caller, which frees them when it is done with them.
  DictionaryBasis release();

 private:
  std::optional<SeenFile> loaded_;
  std::optional<SeenFile> saved_;
  bool merged_ = false;
};
