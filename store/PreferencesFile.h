#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DictionaryBasis.h"
#include "DictionaryFileUpdate.h"

#include "FileWatcher/FileWatcher.h"
#include "Foundation/FileIdentity.h"
#include "Foundation/NSMutableDictionary.h"
#include "Foundation/Registration.h"
#include "Foundation/Result.h"
#include "Foundation/RunLoop.h"
#include "Foundation/SeenFile.h"
#include "SaveFailure.h"

// Posted on the default notification centre at the end of every binding and after every reload
// of the preferences file. Its object is the store; its user information is the store's live
// dictionary, or null when the file does not read as one.
inline constexpr const char* KTPreferencesUpdated = "KTPreferencesUpdated";

// The preferences store: the one object per process that keeps a brand's preferences file
// (~/Library/Preferences/com.keltorn.Morvanta.<brand>.plist) in memory as a mutable dictionary,
// writes it back whole and atomically on request, and follows the file when it is replaced on
// disk, by another program or by its own save.
//
// Single instance: allocation gives a store only the first time in a process; the store then
// lives until the process ends, held by the shared-instance slot, the brand registry and its
// own watcher (store and watcher hold each other on purpose). A request the one store cannot
// serve (another brand, a brand once sharedKTPreferencesFile made the store, a request without a
// brand) gives null and changes nothing.
//
// Threads: everything but prefs() runs on the main thread, where the watcher delivers its
// reports. The class lock guards only the shared-instance slot. prefs() may be read from any
// thread; the dictionary it gives is not itself thread-safe.
class com_KelTorn_PreferencesFile_VAKm
    : public FileWatcherDelegate,
      public std::enable_shared_from_this<com_KelTorn_PreferencesFile_VAKm> {
 public:
  using Ref = std::shared_ptr<com_KelTorn_PreferencesFile_VAKm>;

  // The brand's store, created and bound on the first request. Null when the brand is missing
  // or empty, or when the process's one store already exists without being this brand's.
  static Ref preferenceFileForBrand(const std::optional<std::string>& brand);
  // The process's store; when there is none yet, one bound to the running application's
  // `Brand` (unbound when it has none). Not entered in the brand registry.
  static Ref sharedKTPreferencesFile();
  // A new, unbound store the first time in a process, null afterwards. The zone is ignored.
  static Ref allocWithZone(void* zone);

  // The file's path for a brand, taken as it stands: no check, no escaping.
  static std::string preferencesPathForBrand(const std::string& brand);

  // Binds to the running application's `Brand`, when it names one; gives the receiver.
  Ref init();
  // Binds to the brand; null (and nothing bound) when the brand is missing or empty.
  Ref initForBrand(const std::optional<std::string>& brand);
  // Copying a store gives the store itself.
  Ref copyWithZone(void* zone);

  // Forms the path, loads the file or creates it holding an empty dictionary, starts watching
  // it and posts KTPreferencesUpdated.
  void setBrand(const std::string& brand);
  // Called once on the main thread when a save is settled: written, or failed with its reason.
  using SaveCompletion = std::function<void(const SaveResult&)>;

  // Writes the dictionary whole and atomically; the outcome is not looked at. Writes nothing
  // when there is no dictionary.
  void save();
  // The same, calling `done` with the outcome: at once (inside this call) when the save is
  // settled at once, else later, from the main run loop.
  //
  // Every save takes the writers' lock of the file (WritersLock, through updateDictionaryFile)
  // without waiting for it: while another writer holds it, the save is tried again from the
  // main run loop, for up to saveLimit() from the first try, so the main thread never waits for
  // another process. Saves asked for meanwhile join the one pending (the dictionary then holds
  // all of their changes) and settle with it. A reload that arrives meanwhile takes the pending
  // changes over onto the new dictionary. The pending save counts as the run loop's pending
  // work, which a leaving host finishes first.
  //
  // When the file at the path is not the one the store last loaded or wrote, unchanged (a
  // replacement whose event has not been handled yet, or a rewrite in place), the save does not
  // write over it: it reads it, applies the store's own changes since its last load or save
  // (keys set or removed; for a key both changed, this save wins) and writes that. A file there
  // that does not read as a dictionary is left as it is and the save fails. Either way the new
  // file comes back as a reload, as every save does.
  //
  // A save that fails puts back what the dictionary held before the changes it carried, so the
  // dictionary goes on holding what the file holds.
  void save(SaveCompletion done);
  // The same write for callers without a window (tools, tests): waits for the writers' lock, for
  // up to saveLimit(), and reports the new file's identity or what failed. A store without a
  // dictionary (or without a path) writes nothing and reports that. Settles a pending save with
  // the same outcome.
  kt::Result<FileIdentity> saveReportingResult();
  // Whether a save (or the creation of the missing file at binding) waits for the writers' lock.
  bool isSavePending() const { return pending_.has_value(); }
  // Who holds the writers' lock of the file now, for a message while a save waits.
  std::optional<WritersLock::Holder> writersLockHolder() const;
  // How long a save goes on trying to take the writers' lock: ten seconds.
  static std::chrono::milliseconds saveLimit();
  // Makes saveLimit() `limit`; for tests that let the limit pass.
  static void setSaveLimitForTesting(std::chrono::milliseconds limit);
  void sendNotification();

  // The live dictionary, not a copy; a reload puts a new object in its place, so fetch it anew
  // for each use. Null before binding and whenever the file does not read as a dictionary.
  std::shared_ptr<NSMutableDictionary> prefs() const;
  // Why the file at the path does not read as a dictionary, while prefs() is null because of it.
  const std::optional<kt::Error>& readProblem() const { return readProblem_; }
  const std::optional<std::string>& filePath() const { return filePath_; }
  std::shared_ptr<FileWatcher> prefsWatcher() const { return prefsWatcher_; }
  // Whether the store still follows its file, or will once the file it is creating is there.
  // False once following has ended for good: no watcher could be made, nothing could be watched
  // at the path, or the file was deleted and nothing stood at the path when its deleted event
  // came. Main thread; a caller that runs the main loop (ktprefs watch) asks after each turn.
  bool isFollowing() const { return following_ != Following::No; }

  // Acts on the deleted event only: when a file stands at the path again, reloads it, posts
  // KTPreferencesUpdated and renews the watch onto the new file. A file that took the path while
  // the notification's observers ran, and that the store did not write itself, is reloaded and
  // announced in the same way on a later turn of the main loop, since no event reports it.
  void watcherObservedChange(FileWatcher& watcher, FileChangeKind kind, const std::string& path) override;

  com_KelTorn_PreferencesFile_VAKm(const com_KelTorn_PreferencesFile_VAKm&) = delete;
  com_KelTorn_PreferencesFile_VAKm& operator=(const com_KelTorn_PreferencesFile_VAKm&) = delete;

 private:
  com_KelTorn_PreferencesFile_VAKm() = default;

  enum class Writes { Always, OnlyChanges };
  // A save that waits for the writers' lock, tried again from the run loop.
  struct PendingSave {
    kt::RunLoop::Clock::time_point deadline;
    std::chrono::milliseconds pause;
    kt::Registration retry;
    kt::RunLoop::PendingWork work;
    std::vector<SaveCompletion> completions;
  };

  // The identity of the file written, or nothing when nothing needed writing.
  using SaveAttempt = tl::expected<std::optional<FileIdentity>, DictionaryUpdateError>;

  SaveAttempt attemptSave(const LockWait& wait, Writes writes);
  SaveFailure unsavable() const;
  void beginPendingSave(SaveCompletion done);
  void retryPendingSave();
  void settleWithoutDictionary();
  void settleSave(const SaveAttempt& outcome, std::vector<SaveCompletion> completions);
  void followCreatedFile(bool created);
  void setPrefs(std::shared_ptr<NSMutableDictionary> prefs);
  void load();
  void adopt(NSMutableDictionary::ContentsOfFile contents);
  void watchFile(FileWatcher& watcher, const std::string& path);
  void reloadAndRenewWatch(FileWatcher& watcher, const std::string& path);
  void followUnseenReplacement();
  bool unseenFileAtPath() const;

  // Its own lock bit, rather than the library's shared table of mutexes behind
  // std::atomic_load.
  std::atomic<std::shared_ptr<NSMutableDictionary>> prefs_;
  std::shared_ptr<FileWatcher> prefsWatcher_;
  std::optional<std::string> filePath_;

  // How the store follows the file at its path.
  enum class Following {
    // Not bound, no watcher, nothing could be watched at the path, or the file was removed and
    // nothing stood at the path any more: for good, until the next binding.
    No,
    // Binding found no file and its creation waits for the writers' lock: pending_ is that save,
    // and any save asked for meanwhile joins it. The watch starts once the file is there.
    AwaitingFile,
    // A watch rests on the file at the path, or on its name while none stands there.
    Watching,
    // Watching, and a reload is posted for a file that took the path with no event to report it.
    CatchingUp,
  };

  // Main thread only.
  DictionaryBasis basis_;
  Following following_ = Following::No;
  std::optional<kt::Error> readProblem_;
  // A save that waits for the writers' lock, whatever the following: the creation of the file
  // while AwaitingFile, any save otherwise.
  std::optional<PendingSave> pending_;
};
