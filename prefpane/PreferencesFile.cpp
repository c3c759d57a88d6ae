#include "PreferencesFile.h"

#include <map>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

#include "DictionaryFileUpdate.h"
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
  if (files.fileExistsAtPath(*filePath_)) {
    // Whatever stands there, a folder included, is read and never replaced.
    load();
  } else {
    auto empty = NSMutableDictionary::dictionary();
    // The platform's preferences folder always exists; a fresh Linux HOME has none.
    files.createUserPreferencesFolderIfMissing();
    loaded_.reset();
    saved_.reset();
    prefsMatchSeen_ = true;
    // Under the writers' lock, and only while nothing stands there: a file that another writer
    // made meanwhile is loaded instead of being replaced by an empty one.
    const HeldDictionary held{std::as_const(*empty).contents()};
    auto created = updateDictionaryFile(
        *filePath_,
        [](PlistDictionary&) -> kt::Result<DictionaryChange> { return DictionaryChange::Unchanged; },
        LockWait{}, &held);
    if (created && !created->written) {
      load();
    } else {
      // A failed creation goes unnoticed: the empty dictionary stays in memory and each save
      // tries again.
      setPrefs(empty);
      if (created) {
        saved_ = std::move(created->file);
      }
    }
  }

  // A watcher this store no longer holds must not keep reporting to it (or keep it alive).
  if (prefsWatcher_) {
    prefsWatcher_->setDelegate(nullptr);
  }
  // The file exists (or could not be made) before the watch starts, so its creation is never
  // reported back as a change.
  prefsWatcher_ = FileWatcher::create();
  following_ = false;
  if (prefsWatcher_) {
    watchFile(*prefsWatcher_, *filePath_);
    // The watcher owns its delegate: store and watcher keep each other alive for the life of the
    // process, as the slot and registry keep the store.
    prefsWatcher_->setDelegate(shared_from_this());
  }
  sendNotification();
}

void Store::save() {
  // The platform's save never looks at the outcome; saveReportingResult is for callers that do.
  (void)saveReportingResult();
}

kt::Result<FileIdentity> Store::saveReportingResult() {
  auto dictionary = prefs();
  if (!filePath_) {
    return kt::failure("the preferences store is not bound to a brand");
  }
  if (!dictionary) {
    return kt::failure(*filePath_ + " does not read as a property list with a dictionary root");
  }
  // Applies the store's own changes to a file it has not seen. Every save writes, even one with
  // nothing to apply, so that it comes back as a reload like any other.
  auto applyOwnChanges = [&dictionary](PlistDictionary& current) -> kt::Result<DictionaryChange> {
    const NSMutableDictionary::Changes& changes = dictionary->changes();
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
  const HeldDictionary held{std::as_const(*dictionary).contents(), fileMatchingPrefs()};
  auto updated = updateDictionaryFile(*filePath_, applyOwnChanges, LockWait{}, &held);
  if (!updated) {
    return tl::unexpected(updated.error().error);
  }
  dictionary->forgetChanges();
  prefsMatchSeen_ = !updated->readAndChanged;
  const FileIdentity identity = updated->file->identity();
  saved_ = std::move(updated->file);
  return identity;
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
  setPrefs(std::move(contents.dictionary));
  loaded_ = std::move(contents.file);
  saved_.reset();
  prefsMatchSeen_ = true;
}

// Watches the file at path: the one last loaded, when it is still what prefs was made from, or
// else whatever stands at the path now.
void Store::watchFile(FileWatcher& watcher, const std::string& path) {
  if (loaded_ && !saved_) {
    // The watch goes on the very file read, and the watcher reports a replacement since the
    // read as a deleted event: that is the late check, made without looking at the path.
    watcher.addPath(path, *loaded_);
  } else {
    // A file the store wrote itself (at binding, or an observer's save), which it need not read
    // back; one that took the path after that write is caught by the late check.
    watcher.addPath(path);
    followUnseenReplacement(watcher);
  }
  if (&watcher == prefsWatcher_.get()) {
    following_ = watcher.watches(path);
  }
}

// The file that prefs was made from, but for prefs' tracked changes: the newer of the last load
// and the last save, unless that save merged into a file the store had not seen.
const SeenFile* Store::fileMatchingPrefs() const {
  if (!prefsMatchSeen_) {
    return nullptr;
  }
  if (saved_) {
    return &*saved_;
  }
  return loaded_ ? &*loaded_ : nullptr;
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
    following_ = false;
    return;
  }
  // The replaced file is let go once the watch is renewed. The watcher still holds it, and frees
  // it later on its own thread.
  std::optional<SeenFile> replacedLoad = std::exchange(loaded_, std::nullopt);
  std::optional<SeenFile> replacedSave = std::exchange(saved_, std::nullopt);
  // Nor is freeing the previous dictionary, when nobody else holds it.
  std::shared_ptr<NSMutableDictionary> previous = prefs();
  adopt(std::move(contents));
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
void Store::followUnseenReplacement(FileWatcher& watcher) {
  if (lateReloadPosted_ || &watcher != prefsWatcher_.get() || !unseenFileAtPath()) {
    return;
  }
  lateReloadPosted_ = true;
  kt::RunLoop::main().post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    self->lateReloadPosted_ = false;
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
  auto isStanding = [&](const std::optional<SeenFile>& seen) { return seen && seen->isSameFile(st); };
  return !isStanding(loaded_) && !isStanding(saved_);
}
