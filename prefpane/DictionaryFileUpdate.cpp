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

}  // namespace

tl::expected<DictionaryUpdate, DictionaryUpdateError> updateDictionaryFile(const std::string& path,
                                                                           const DictionaryChanger& change,
                                                                           const LockWait& wait) {
  auto lock = WritersLock::acquire(path, wait);
  if (!lock && lock.error().code != ENOENT) {
    return stopAt(Step::Locking, lock.error());
  }
  for (;;) {
    // Without a folder nobody can have written the file, so the dry run needs no lock.
    tl::expected<PlistDictionary, DictionaryUpdateError> dictionary =
        lock ? readOrEmpty(path) : PlistDictionary{};
    if (!dictionary) {
      return tl::unexpected(dictionary.error());
    }
    auto changed = change(*dictionary);
    if (!changed) {
      return stopAt(Step::Changing, changed.error());
    }
    if (*changed == DictionaryChange::Unchanged) {
      return DictionaryUpdate{};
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
    auto xml = PropertyListWriter::toXml(*dictionary);
    if (!xml) {
      return stopAt(Step::Writing, xml.error());
    }
    auto written = AtomicFileWriter::write(path, *xml);
    if (!written) {
      return stopAt(Step::Writing, written.error());
    }
    return DictionaryUpdate{true, *written};
  }
}
