#pragma once

#include <functional>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "Foundation/PlistValue.h"
#include "Foundation/Result.h"
#include "Foundation/SeenFile.h"
#include "WritersLock.h"

// What a change function did to the dictionary it was given.
enum class DictionaryChange { Unchanged, Changed };

// Changes the freshly read dictionary in place and says whether it changed anything; an error
// refuses the change (nothing is written) and is handed back as the update's error. It may be
// called several times in one update (see updateDictionaryFile), each time with a fresh
// dictionary, so it must depend on nothing but the dictionary it is given.
using DictionaryChanger = std::function<kt::Result<DictionaryChange>(PlistDictionary&)>;

// Where an update stopped.
struct DictionaryUpdateError {
  enum class Step {
    Locking,   // the writers' lock: error.code is EWOULDBLOCK when the wait ran out
    Reading,   // the file is there but is no property list with a dictionary root, or unreadable
    Changing,  // the change function refused; error is its own
    Writing,   // the new file could not be put in place; the old one is as it was. ECANCELED:
               // another program kept replacing the file under the update
  };
  Step step;
  kt::Error error;
  // Writing only: the new file did take the path's place, and what failed came after the rename
  // (the folder's flush), so the change is in the file but may not survive a crash.
  bool inPlace = false;
};

struct DictionaryUpdate {
  // Whether a new file was put at the path.
  bool written = false;
  // Whether the file was read and `change` made what was written; false when a held
  // dictionary was written as it stands.
  bool readAndChanged = false;
  // The file object written, when written, held.
  std::optional<SeenFile> file;
};

// For a writer that keeps the file's whole dictionary in memory (the preferences store): when
// the path still names `matches`, unchanged since it was seen, or names nothing at all, the held
// `contents` are written as they stand, without reading the file again. Any other file at the
// path (a replacement, a rewrite in place) is read and `change` applied to it instead.
struct HeldDictionary {
  const PlistDictionary& contents;
  const SeenFile* matches = nullptr;  // the file whose contents `contents` are, if any
};

// A locked read-change-write of the property-list file at path (a brand's preferences file or
// any other): with the writers' lock of the file's folder held (WritersLock, waiting as `wait`
// says), reads the whole file as a dictionary, runs `change` on it and, only when it changed
// something, writes the result whole and atomically in the XML encoding (AtomicFileWriter: a new
// file takes the path's place; links at the path are kept). The lock is held from the read to
// the rename, so every writer that takes it sees the changes of the ones before it.
//
// - A missing file (a dangling link included) reads as an empty dictionary.
// - A file that is there but is no dictionary-rooted property list (or cannot be read, or is a
//   folder) is refused with its reason; it is left untouched and `change` is not run.
// - Nothing is created when nothing is to be written: when the folder is missing, the change is
//   first run on an empty dictionary without a lock; only when it changes something is the
//   folder made (the user's preferences folder only, as NSFileManager makes it, 0700; any other
//   missing folder is a Writing error), locked, the file read again and `change` run again on
//   what is there now.
//
// Writers that take no lock are not kept out, but just before the rename (after the flush) the
// path is looked at again: when it no longer names the file the change rests on, unchanged, the
// new file is dropped and the update made again on what stands there now; when the file is
// replaced under every one of a few attempts, the update fails (Writing, code ECANCELED) rather
// than undo it. Only such a writer renaming in the moment between that look and the rename can
// still be undone.
//
// With `held`, see HeldDictionary.
//
// Blocks the calling thread, for up to wait.limit on the lock. Thread-safe; the lock also keeps
// the threads of one process apart, as long as each takes it through its own call.
tl::expected<DictionaryUpdate, DictionaryUpdateError> updateDictionaryFile(
    const std::string& path, const DictionaryChanger& change, const LockWait& wait = {},
    const HeldDictionary* held = nullptr);
