#include "PreferencesFile.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

#include "DictionaryFileUpdate.h"
#include "Foundation/AtomicFileWriter.h"
#include "Foundation/NSBundle.h"
#include "Foundation/NSFileManager.h"
#include "Foundation/NSNotificationCenter.h"
#include "Foundation/NSString.h"
#include "Foundation/RunLoop.h"

using Store = com_KelTorn_PreferencesFile_VAKm;

namespace {

// Process-wide state, made on first use and never destroyed: the store and its watcher hold each
// other and must stay reachable until the process ends, and no static destructor may race the
// watcher's thread at exit.

std::recursive_mutex& classLock() {
  static auto* lock = new std::recursive_mutex();
  return *lock;
}

// The shared-instance slot. Guarded by the class lock.
Store::Ref& sharedInstanceSlot() {
  static auto* slot = new Store::Ref();
  return *slot;
}

// The brand registry. Main thread only, so no lock.
std::map<std::string, Store::Ref, std::less<>>& preferenceFiles() {
  static auto* registry = new std::map<std::string, Store::Ref, std::less<>>();
  return *registry;
}

bool namesABrand(const std::optional<std::string>& brand) {
  return brand && !brand->empty();
}

// A save tries the writers' lock once and, while another writer holds it, again from the run
// loop, pausing between tries from the first to the last of these.
LockWait noWait() {
  LockWait once;
  once.limit = std::chrono::milliseconds(0);
  return once;
}
constexpr std::chrono::milliseconds kFirstRetryPause{2};
constexpr std::chrono::milliseconds kLastRetryPause{20};

bool isLockBusy(const DictionaryUpdateError& error) {
  return error.step == DictionaryUpdateError::Step::Locking && error.error.code == EWOULDBLOCK;
}

// Main thread only.
std::chrono::milliseconds& saveLimitSetting() {
  static std::chrono::milliseconds limit = std::chrono::seconds(10);
  return limit;
}

}  // namespace

Store::Ref Store::preferenceFileForBrand(const std::optional<std::string>& brand) {
  // Refused before anything is allocated, so a bad request cannot use up the one store.
  if (!namesABrand(brand)) {
    return nullptr;
  }
  auto& registry = preferenceFiles();
  if (auto found = registry.find(*brand); found != registry.end()) {
    return found->second;
  }
  // Null once the one store exists: another brand, a store made by sharedKTPreferencesFile, or
  // this brand asked for again while its first notification is still being delivered.
  Ref allocated = allocWithZone(nullptr);
  if (!allocated) {
    return nullptr;
  }
  Ref store = allocated->initForBrand(brand);
  if (store) {
    registry.emplace(*brand, store);
  }
  return store;
}

Store::Ref Store::sharedKTPreferencesFile() {
  std::lock_guard lock(classLock());
  Ref& slot = sharedInstanceSlot();
  if (!slot) {
    // Re-enters the class lock on this thread; binding and its notification run under it.
    Ref allocated = allocWithZone(nullptr);
    slot = allocated->init();
  }
  return slot;
}

Store::Ref Store::allocWithZone(void* zone) {
  (void)zone;  // The platform's memory zones have no counterpart here.
  std::lock_guard lock(classLock());
  Ref& slot = sharedInstanceSlot();
  if (slot) {
    return nullptr;
  }
  slot = Ref(new Store());
  return slot;
}

std::string Store::preferencesPathForBrand(const std::string& brand) {
  return stringWithFormat("%@/Library/Preferences/com.keltorn.Morvanta.%@.plist", {NSHomeDirectory(), brand});
}

Store::Ref Store::init() {
  if (auto brand = NSBundle::mainBundle().stringForInfoDictionaryKey("Brand"); namesABrand(brand)) {
    setBrand(*brand);
  }
  return shared_from_this();
}

Store::Ref Store::initForBrand(const std::optional<std::string>& brand) {
  if (!namesABrand(brand)) {
    return nullptr;
  }
  setBrand(*brand);
  return shared_from_this();
}

Store::Ref Store::copyWithZone(void* zone) {
  (void)zone;
  return shared_from_this();
}

void Store::setBrand(const std::string& brand) {
  filePath_ = preferencesPathForBrand(brand);
  NSFileManager& files = NSFileManager::defaultManager();
  // A binding made while a save of another binding waits: that save ends with this binding.
  if (pending_) {
    settleWithoutDictionary();
  }
  following_ = Following::No;
  // Whatever stands there, a folder included, is read and never replaced. The read tells whether
  // anything stood there, so nothing looks at the path before it.
  auto contents = NSMutableDictionary::dictionaryWithContentsOfFileReportingIdentity(*filePath_);
  if (contents.file) {
    adopt(std::move(contents));
  } else {
    // The platform's preferences folder always exists; a fresh Linux HOME has none.
    files.createUserPreferencesFolderIfMissing();
    basis_.startWithNothing();
    readProblem_.reset();
    setPrefs(NSMutableDictionary::dictionary());
    // Under the writers' lock, and only while nothing stands there: a file that another writer
    // made meanwhile is loaded instead of being replaced by an empty one. Without waiting for
    // the lock: while another writer holds it, the creation is tried again from the run loop,
    // and the following starts once the file is there.
    auto created = attemptSave(noWait(), Writes::OnlyChanges);
    if (!created && isLockBusy(created.error())) {
      following_ = Following::AwaitingFile;
      beginPendingSave({});
    } else if (created && !*created) {
      load();
    }
    // A failed creation goes unnoticed: the empty dictionary stays in memory and each save tries
    // again.
  }

  // A watcher this store no longer holds must not keep reporting to it (or keep it alive).
  if (prefsWatcher_) {
    prefsWatcher_->setDelegate(nullptr);
  }
  // The file exists (or could not be made) before the watch starts, so its creation is never
  // reported back as a change.
  prefsWatcher_ = FileWatcher::create();
  if (prefsWatcher_) {
    if (following_ != Following::AwaitingFile) {
      watchFile(*prefsWatcher_, *filePath_);
    }
    // The watcher owns its delegate: store and watcher keep each other alive for the life of the
    // process, as the slot and registry keep the store.
    prefsWatcher_->setDelegate(shared_from_this());
  }
  sendNotification();
}

std::chrono::milliseconds Store::saveLimit() {
  return saveLimitSetting();
}

void Store::setSaveLimitForTesting(std::chrono::milliseconds limit) {
  saveLimitSetting() = limit;
}

void Store::save() {
  // The platform's save never looks at the outcome; save(done) is for callers that do.
  save(SaveCompletion{});
}

void Store::save(SaveCompletion done) {
  if (!filePath_ || !prefs()) {
    if (done) {
      done(tl::unexpected(unsavable()));
    }
    return;
  }
  if (pending_) {
    // The pending save writes the dictionary as it is when it gets the lock, this change included.
    if (done) {
      pending_->completions.push_back(std::move(done));
    }
    return;
  }
  auto outcome = attemptSave(noWait(), Writes::Always);
  if (!outcome && isLockBusy(outcome.error())) {
    beginPendingSave(std::move(done));
    return;
  }
  std::vector<SaveCompletion> completions;
  completions.push_back(std::move(done));
  settleSave(outcome, std::move(completions));
}

kt::Result<FileIdentity> Store::saveReportingResult() {
  if (!filePath_ || !prefs()) {
    return tl::unexpected(unsavable().error);
  }
  std::vector<SaveCompletion> completions;
  if (pending_) {
    completions = std::move(pending_->completions);
    pending_.reset();
  }
  LockWait wait;
  wait.limit = saveLimit();
  const SaveAttempt outcome = attemptSave(wait, Writes::Always);
  settleSave(outcome, std::move(completions));
  if (!outcome) {
    return tl::unexpected(outcome.error().error);
  }
  return **outcome;
}

Store::SaveAttempt Store::attemptSave(const LockWait& wait, Writes writes) {
  auto dictionary = prefs();
  if (!dictionary) {
    return tl::unexpected(DictionaryUpdateError{DictionaryUpdateError::Step::Reading, unsavable().error});
  }
  // Applies the store's own changes to a file it has not seen. Every save writes, even one with
  // nothing to apply, so that it comes back as a reload like any other; the creation of the
  // missing file writes only when there is something of its own to keep.
  auto applyOwnChanges = [&dictionary, writes](PlistDictionary& current) -> kt::Result<DictionaryChange> {
    const NSMutableDictionary::Changes& changes = dictionary->changes();
    if (writes == Writes::OnlyChanges && !changes.whole && changes.keys.empty()) {
      return DictionaryChange::Unchanged;
    }
    if (changes.whole) {
      current = std::as_const(*dictionary).contents();
      return DictionaryChange::Changed;
    }
    for (const std::string& key : changes.keys) {
      if (const PlistValue* value = dictionary->objectForKey(key)) {
        current.insert_or_assign(key, *value);
      } else {
        current.erase(key);
      }
    }
    return DictionaryChange::Changed;
  };
  const HeldDictionary held{std::as_const(*dictionary).contents(), basis_.matching()};
  DictionaryUpdate updated = KT_TRY(updateDictionaryFile(*filePath_, applyOwnChanges, wait, &held));
  if (!updated.written) {
    return std::nullopt;
  }
  dictionary->forgetChanges();
  const FileIdentity identity = updated.file->identity();
  basis_.saved(std::move(*updated.file), updated.readAndChanged);
  return identity;
}

std::optional<WritersLock::Holder> Store::writersLockHolder() const {
  return filePath_ ? WritersLock::holderFor(AtomicFileWriter::replacedPath(*filePath_)) : std::nullopt;
}

SaveFailure Store::unsavable() const {
  if (!filePath_) {
    return {SaveFailure::Reason::Unbound, kt::Error{"the preferences store is not bound to a brand"}, {}};
  }
  std::string message = *filePath_ + " does not read as a property list with a dictionary root";
  if (readProblem_) {
    message = readProblem_->message;
  }
  return {SaveFailure::Reason::NoDictionary, kt::Error{std::move(message)}, {}};
}

// Ends the waiting save with nothing written, as a save of a store without a dictionary ends.
void Store::settleWithoutDictionary() {
  PendingSave settled = std::move(*pending_);
  pending_.reset();
  const SaveResult failed = tl::unexpected(unsavable());
  for (SaveCompletion& done : settled.completions) {
    if (done) {
      done(failed);
    }
  }
}

void Store::beginPendingSave(SaveCompletion done) {
  PendingSave pending;
  pending.deadline = kt::RunLoop::Clock::now() + saveLimit();
  pending.pause = kFirstRetryPause;
  pending.work = kt::RunLoop::main().beginPendingWork();
  if (done) {
    pending.completions.push_back(std::move(done));
  }
  pending_ = std::move(pending);
  pending_->retry = kt::RunLoop::main().scheduleAfter(pending_->pause, [this] { retryPendingSave(); });
}

// From the run loop: the store lives until the process ends, so the timer may hold it by `this`.
void Store::retryPendingSave() {
  if (!pending_) {
    return;
  }
  // A creation does not write over a file another writer made meanwhile, unless it carries
  // changes of its own to merge into it.
  const SaveAttempt outcome =
      attemptSave(noWait(), following_ == Following::AwaitingFile ? Writes::OnlyChanges : Writes::Always);
  if (!outcome && isLockBusy(outcome.error()) && kt::RunLoop::Clock::now() < pending_->deadline) {
    // Backing off as a blocked writer would poll: a holder keeps the lock for one read and one
    // write, so it is usually free again within a few milliseconds.
    pending_->pause = std::min(pending_->pause * 2, kLastRetryPause);
    pending_->retry = kt::RunLoop::main().scheduleAfter(pending_->pause, [this] { retryPendingSave(); });
    return;
  }
  PendingSave settled = std::move(*pending_);
  pending_.reset();
  settleSave(outcome, std::move(settled.completions));
}

void Store::settleSave(const SaveAttempt& outcome, std::vector<SaveCompletion> completions) {
  SaveResult result;
  if (!outcome) {
    result = tl::unexpected(SaveFailure::of(outcome.error(), *filePath_));
    // What was not saved is not kept either: the dictionary goes on holding what the file holds.
    if (auto dictionary = prefs(); dictionary && !outcome.error().inPlace) {
      dictionary->revertChanges();
    } else if (dictionary) {
      // The file holds them: the reload of the new file follows as for any save.
      dictionary->forgetChanges();
      basis_.savedUnknown();
    }
  }
  if (following_ == Following::AwaitingFile) {
    followCreatedFile(outcome.has_value());
  }
  for (SaveCompletion& done : completions) {
    if (done) {
      done(result);
    }
  }
}

// The creation of the missing file waited for the lock, so the watch could not start at binding.
// A created file (or one another writer made meanwhile) comes back as a save does: one reload
// and one notification, and the watch rests on the file read.
void Store::followCreatedFile(bool created) {
  following_ = Following::No;
  if (!prefsWatcher_) {
    return;
  }
  if (!created) {
    // As a creation that failed at binding: whatever the path holds now is watched, if anything.
    watchFile(*prefsWatcher_, *filePath_);
    return;
  }
  std::shared_ptr<FileWatcher> watcher = prefsWatcher_;
  reloadAndRenewWatch(*watcher, *filePath_);
}

void Store::sendNotification() {
  NSNotificationCenter::defaultCenter().postNotificationName(KTPreferencesUpdated, shared_from_this(),
                                                             prefs());
}

std::shared_ptr<NSMutableDictionary> Store::prefs() const {
  return prefs_.load();
}

void Store::setPrefs(std::shared_ptr<NSMutableDictionary> prefs) {
  prefs_.store(std::move(prefs));
}

void Store::load() {
  adopt(NSMutableDictionary::dictionaryWithContentsOfFileReportingIdentity(*filePath_));
}

void Store::adopt(NSMutableDictionary::ContentsOfFile contents) {
  readProblem_ = std::move(contents.problem);
  setPrefs(std::move(contents.dictionary));
  basis_.startWithLoad(std::move(contents.file));
}

// Watches the file at path: the one last loaded, when it is still what prefs was made from, or
// else whatever stands at the path now.
void Store::watchFile(FileWatcher& watcher, const std::string& path) {
  const SeenFile* read = basis_.readAndNotReplaced();
  if (read) {
    // The watch goes on the very file read, and the watcher reports a replacement since the
    // read as a deleted event: that is the late check, made without looking at the path.
    watcher.addPath(path, *read);
  } else {
    // A file the store wrote itself (at binding, or an observer's save), which it need not read
    // back; one that took the path after that write is caught by the late check below.
    watcher.addPath(path);
  }
  // A watcher the store no longer holds (a binding replaced it) decides nothing.
  if (&watcher != prefsWatcher_.get()) {
    return;
  }
  if (!watcher.watches(path)) {
    following_ = Following::No;
    return;
  }
  if (following_ != Following::CatchingUp) {
    following_ = Following::Watching;
  }
  if (!read) {
    followUnseenReplacement();
  }
}

void Store::watcherObservedChange(FileWatcher& watcher, FileChangeKind kind, const std::string& path) {
  // A save, like any atomic replacement, shows up as the deletion of the watched file object.
  if (kind != FileChangeKind::Deleted) {
    return;
  }
  reloadAndRenewWatch(watcher, path);
}

void Store::reloadAndRenewWatch(FileWatcher& watcher, const std::string& path) {
  if (!filePath_) {
    return;
  }
  // The read is also the test of whether anything stands at the path: one open for both.
  auto contents = NSMutableDictionary::dictionaryWithContentsOfFileReportingIdentity(*filePath_);
  if (!contents.file) {
    // Removed for good: keep the dictionary and follow nothing more.
    following_ = Following::No;
    return;
  }
  // The replaced file is let go once the watch is renewed. The watcher still holds it, and frees
  // it later on its own thread.
  DictionaryBasis replaced = basis_.release();
  // Nor is freeing the previous dictionary, when nobody else holds it.
  std::shared_ptr<NSMutableDictionary> previous = prefs();
  adopt(std::move(contents));
  // The changes a pending save carries go over onto the newer file, as its merge would put them.
  // A newer file that is no dictionary ends the save: there is nothing left to save them into.
  if (auto current = prefs(); pending_ && previous && current) {
    previous->replayChangesOnto(*current);
  } else if (pending_ && !current) {
    settleWithoutDictionary();
  }
  // Observers run now, before the watch is renewed; they may save, or another program may
  // replace the file meanwhile.
  sendNotification();
  // Remove before adding: adding a path that is still watched would leave the watch on the
  // replaced file.
  watcher.removePath(path);
  watchFile(watcher, path);
}

// A file that took the path after the load and before the watch was added (while the reload's
// observers ran, say) is watched but was never read, and nobody reports its arrival. It is
// handled like the next replacement, on a later turn: one at a time, so a program that keeps
// replacing the file cannot hold the main thread inside the change callback.
void Store::followUnseenReplacement() {
  if (following_ == Following::CatchingUp || !unseenFileAtPath()) {
    return;
  }
  following_ = Following::CatchingUp;
  kt::RunLoop::main().post([weak = weak_from_this()] {
    auto self = weak.lock();
    // Meanwhile the file may have been removed for good, or a binding started anew.
    if (!self || self->following_ != Following::CatchingUp) {
      return;
    }
    self->following_ = Following::Watching;
    // Meanwhile a deleted event may have reloaded it, or a save of the store replaced it.
    if (!self->prefsWatcher_ || !self->unseenFileAtPath()) {
      return;
    }
    // Held here: an observer of the reload may bind the store anew and drop this watcher.
    std::shared_ptr<FileWatcher> watcher = self->prefsWatcher_;
    self->reloadAndRenewWatch(*watcher, *self->filePath_);
  });
}

bool Store::unseenFileAtPath() const {
  struct stat st {};
  if (!filePath_ || ::stat(filePath_->c_str(), &st) != 0) {
    return false;
  }
  return !basis_.holds(st);
}
