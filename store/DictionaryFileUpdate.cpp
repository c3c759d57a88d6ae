#include "DictionaryFileUpdate.h"

#include <cerrno>
#include <utility>

#include "Foundation/AtomicFileWriter.h"
#include "Foundation/NSFileManager.h"
#include "Foundation/NSString.h"
#include "Foundation/PropertyListReader.h"
#include "Foundation/PropertyListWriter.h"

namespace {

using Step = DictionaryUpdateError::Step;

tl::unexpected<DictionaryUpdateError> stopAt(Step step, kt::Error error) {
  return tl::unexpected(DictionaryUpdateError{step, std::move(error)});
}

// Writers that take no lock (a program writing the whole file itself) can still replace the file
// between the read and the rename; the rename is given up and the update made again on the newer
// file, this many times in all. Past that the update fails: writing regardless would undo the
// other program's file.
constexpr int kAttempts = 4;

struct FileRead {
  PlistDictionary dictionary;
  std::optional<SeenFile> file;  // none when nothing stood at the path
};

// The file's dictionary; an empty one when nothing stands at the path.
tl::expected<FileRead, DictionaryUpdateError> readOrEmpty(const std::string& path) {
  auto contents = PropertyListReader::readDictionaryFile(path);
  if (contents) {
    return FileRead{std::move(contents->dictionary), std::move(contents->file)};
  }
  if (contents.error().code == ENOENT) {
    return FileRead{};
  }
  return stopAt(Step::Reading, contents.error());
}

// Whether the path names `basis` unchanged, or, without one, nothing.
bool stillStands(const std::string& path, const SeenFile* basis) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return errno == ENOENT && !basis;
  }
  return basis && basis->isUnchanged(st);
}

bool isUserPreferencesFolder(const std::string& folder) {
  std::string home = NSHomeDirectory();
  return folder == (home == "/" ? std::string() : home) + "/Library/Preferences";
}

// Whether the held dictionary may be written as it stands: the path names nothing, or the file
// it was made from, untouched. `basis` is set to what must still stand there at the rename.
bool heldIsCurrent(const std::string& path, const HeldDictionary& held, const SeenFile*& basis) {
  basis = nullptr;
  if (stillStands(path, nullptr)) {
    return true;
  }
  basis = held.matches;
  return held.matches && stillStands(path, held.matches);
}

}  // namespace

tl::expected<DictionaryUpdate, DictionaryUpdateError> updateDictionaryFile(const std::string& path,
                                                                           const DictionaryChanger& change,
                                                                           const LockWait& wait,
                                                                           const HeldDictionary* held) {
  // Every spelling of one file (a brand's file that links elsewhere, the file it links to) takes
  // the lock of the folder the write replaces the file in.
  const std::string replaced = AtomicFileWriter::replacedPath(path);
  auto lock = WritersLock::acquire(replaced, wait);
  if (!lock && lock.error().code != ENOENT) {
    return stopAt(Step::Locking, lock.error());
  }
  for (int attempt = 1;; ++attempt) {
    // What is to be written: the held dictionary itself, or the file's as changed.
    const PlistDictionary* toWrite = nullptr;
    PlistDictionary changed;
    // What it rests on, which must still stand at the path at the rename (none: nothing).
    const SeenFile* basis = nullptr;
    std::optional<SeenFile> read;
    // Without a folder nobody can have written the file, so the dry run needs no lock.
    if (held && (!lock || heldIsCurrent(path, *held, basis))) {
      toWrite = &held->contents;
    } else {
      FileRead file;
      if (lock) {
        file = KT_TRY(readOrEmpty(path));
      }
      auto outcome = change(file.dictionary);
      if (!outcome) {
        return stopAt(Step::Changing, outcome.error());
      }
      if (*outcome == DictionaryChange::Unchanged) {
        return DictionaryUpdate{};
      }
      changed = std::move(file.dictionary);
      toWrite = &changed;
      read = std::move(file.file);
      basis = read ? &*read : nullptr;
    }
    if (!lock) {
      const std::string folder = folderOfPath(path);
      if (!isUserPreferencesFolder(folder) ||
          !NSFileManager::defaultManager().createUserPreferencesFolderIfMissing()) {
        return stopAt(Step::Writing,
                      kt::Error{"cannot write " + path + ": the folder " + folder + " is missing", ENOENT});
      }
      lock = WritersLock::acquire(replaced, wait);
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
    // The check comes as late as it can, after the flush, so that only a writer that takes no
    // lock and renames in the moment between it and the rename can still be undone.
    bool reachedTheRename = false;
    auto written = AtomicFileWriter::write(path, *xml, [&] {
      reachedTheRename = stillStands(path, basis);
      return reachedTheRename;
    });
    if (!written && written.error().code == ECANCELED) {
      if (attempt < kAttempts) {
        continue;
      }
      return stopAt(
          Step::Writing,
          kt::Error{"another program kept replacing " + path + " while it was being saved", ECANCELED});
    }
    if (!written) {
      auto failed = stopAt(Step::Writing, written.error());
      // The path still named what the change rests on just before the rename, and the lock keeps
      // our writers out: another file there now is the new one, the folder's flush having failed
      // after the rename.
      failed.value().inPlace =
          reachedTheRename && !stillStands(path, basis) && SeenFile::at(path).has_value();
      return failed;
    }
    return DictionaryUpdate{true, toWrite == &changed, std::move(*written)};
  }
}
