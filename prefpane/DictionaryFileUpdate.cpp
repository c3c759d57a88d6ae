#include "DictionaryFileUpdate.h"

#include <cerrno>
#include <utility>

#include "Foundation/AtomicFileWriter.h"
#include "Foundation/NSFileManager.h"
#include "Foundation/PropertyListReader.h"
#include "Foundation/PropertyListWriter.h"

namespace {

using Step = DictionaryUpdateError::Step;

tl::unexpected<DictionaryUpdateError> stopAt(Step step, kt::Error error) {
  return tl::unexpected(DictionaryUpdateError{step, std::move(error)});
}

// The file's dictionary; an empty one when nothing stands at the path.
tl::expected<PlistDictionary, DictionaryUpdateError> readOrEmpty(const std::string& path) {
  auto contents = PropertyListReader::readDictionaryFile(path);
  if (contents) {
    return std::move(contents->dictionary);
  }
  if (contents.error().code == ENOENT) {
    return PlistDictionary{};
  }
  return stopAt(Step::Reading, contents.error());
}

bool isUserPreferencesFolder(const std::string& folder) {
  std::string home = NSHomeDirectory();
  return folder == (home == "/" ? std::string() : home) + "/Library/Preferences";
}

// Whether the held dictionary may be written as it stands: the path names nothing, or the file
// it was made from, untouched.
bool heldIsCurrent(const std::string& path, const HeldDictionary& held) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return errno == ENOENT;
  }
  return held.matches && held.matches->isUnchanged(st);
}

}  // namespace

tl::expected<DictionaryUpdate, DictionaryUpdateError> updateDictionaryFile(const std::string& path,
                                                                           const DictionaryChanger& change,
                                                                           const LockWait& wait,
                                                                           const HeldDictionary* held) {
  auto lock = WritersLock::acquire(path, wait);
  if (!lock && lock.error().code != ENOENT) {
    return stopAt(Step::Locking, lock.error());
  }
  for (;;) {
    // What is to be written: the held dictionary itself, or the file's as changed.
    const PlistDictionary* toWrite = nullptr;
    PlistDictionary changed;
    // Without a folder nobody can have written the file, so the dry run needs no lock.
    if (held && (!lock || heldIsCurrent(path, *held))) {
      toWrite = &held->contents;
    } else {
      tl::expected<PlistDictionary, DictionaryUpdateError> dictionary = PlistDictionary{};
      if (lock) {
        dictionary = readOrEmpty(path);
      }
      if (!dictionary) {
        return tl::unexpected(dictionary.error());
      }
      auto outcome = change(*dictionary);
      if (!outcome) {
        return stopAt(Step::Changing, outcome.error());
      }
      if (*outcome == DictionaryChange::Unchanged) {
        return DictionaryUpdate{};
      }
      changed = std::move(*dictionary);
      toWrite = &changed;
    }
    if (!lock) {
      const std::string folder = WritersLock::folderOf(path);
      if (!isUserPreferencesFolder(folder) ||
          !NSFileManager::defaultManager().createUserPreferencesFolderIfMissing()) {
        return stopAt(Step::Writing,
                      kt::Error{"cannot write " + path + ": the folder " + folder + " is missing", ENOENT});
      }
      lock = WritersLock::acquire(path, wait);
      if (!lock) {
        return stopAt(Step::Locking, lock.error());
      }
      // Another writer may have made the file since the dry run: change what is there now.
      continue;
    }
    // Under the lock no other writer of ours is in the middle of its save.
    AtomicFileWriter::removeLeftovers(path);
    auto xml = PropertyListWriter::toXml(*toWrite);
    if (!xml) {
      return stopAt(Step::Writing, xml.error());
    }
    auto written = AtomicFileWriter::write(path, *xml);
    if (!written) {
      return stopAt(Step::Writing, written.error());
    }
    return DictionaryUpdate{true, toWrite == &changed, std::move(*written)};
  }
}
