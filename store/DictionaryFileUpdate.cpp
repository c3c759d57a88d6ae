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

// What one attempt writes: the held dictionary as it stands, or the file's dictionary as the
// change left it, with what must still stand at the path when the new file takes its place.
struct Plan {
  std::optional<PlistDictionary> changed;  // none: the held dictionary
  std::optional<SeenFile> read;            // the file the change was made to, when one stood there
  const SeenFile* heldBasis = nullptr;     // the file the held dictionary was made from; none: nothing

  const PlistDictionary& contents(const HeldDictionary* held) const {
    return changed ? *changed : held->contents;
  }
  const SeenFile* basis() const { return changed ? (read ? &*read : nullptr) : heldBasis; }
};

// What to write now, or nothing when the change leaves nothing to write. Where the folder is
// missing (`onDisk` false) nothing can stand at the path, so nothing is read.
tl::expected<std::optional<Plan>, DictionaryUpdateError> plan(const std::string& path,
                                                              const DictionaryChanger& change,
                                                              const HeldDictionary* held, bool onDisk) {
  Plan planned;
  // The held dictionary goes as it stands onto nothing, or onto the file it was made from, untouched.
  if (held && (!onDisk || stillStands(path, nullptr))) {
    return planned;
  }
  if (held && held->matches && stillStands(path, held->matches)) {
    planned.heldBasis = held->matches;
    return planned;
  }
  FileRead file;
  if (onDisk) {
    file = KT_TRY(readOrEmpty(path));
  }
  auto outcome = change(file.dictionary);
  if (!outcome) {
    return stopAt(Step::Changing, outcome.error());
  }
  if (*outcome == DictionaryChange::Unchanged) {
    return std::nullopt;
  }
  planned.changed = std::move(file.dictionary);
  planned.read = std::move(file.file);
  return planned;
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
  if (!lock) {
    // Without a folder nobody can have written the file, so whether there is anything to write
    // needs no lock; only then is the folder made and locked.
    if (!KT_TRY(plan(path, change, held, false))) {
      return DictionaryUpdate{};
    }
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
  }
  // Under the lock no other writer of ours is in the middle of its save.
  AtomicFileWriter::removeLeftovers(path);
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // Made on what stands there now: another writer may have made the file since the dry run,
    // and one that takes no lock may have replaced it since the last attempt.
    std::optional<Plan> planned = KT_TRY(plan(path, change, held, true));
    if (!planned) {
      return DictionaryUpdate{};
    }
    auto xml = PropertyListWriter::toXml(planned->contents(held));
    if (!xml) {
      return stopAt(Step::Writing, xml.error());
    }
    // The check comes as late as it can, after the flush, so that only a writer that takes no
    // lock and renames in the moment between it and the rename can still be undone.
    bool reachedTheRename = false;
    auto written = AtomicFileWriter::write(path, *xml, [&] {
      reachedTheRename = stillStands(path, planned->basis());
      return reachedTheRename;
    });
    if (written) {
      return DictionaryUpdate{true, planned->changed.has_value(), std::move(*written)};
    }
    if (written.error().code != ECANCELED) {
      auto failed = stopAt(Step::Writing, written.error());
      // The path still named what the change rests on just before the rename, and the lock keeps
      // our writers out: another file there now is the new one, the folder's flush having failed
      // after the rename.
      failed.value().inPlace =
          reachedTheRename && !stillStands(path, planned->basis()) && SeenFile::at(path).has_value();
      return failed;
    }
  }
  // Writing regardless would undo the other program's file.
  return stopAt(Step::Writing,
                kt::Error{"another program kept replacing " + path + " while it was being saved", ECANCELED});
}
