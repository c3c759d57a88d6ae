#include "PreferencesFile.h"

#include <map>
#include <mutex>

#include "Foundation/NSBundle.h"
#include "Foundation/NSFileManager.h"
#include "Foundation/NSNotificationCenter.h"
#include "Foundation/NSString.h"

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
    setPrefs(NSMutableDictionary::dictionaryWithContentsOfFile(*filePath_));
  } else {
    auto empty = NSMutableDictionary::dictionary();
    setPrefs(empty);
    // The platform's preferences folder always exists; a fresh Linux HOME has none.
    files.createUserPreferencesFolderIfMissing();
    // A failed creation goes unnoticed: the empty dictionary stays in memory and each save
    // tries again.
    (void)empty->writeToFile(*filePath_, true);
  }

  // A watcher this store no longer holds must not keep reporting to it (or keep it alive).
  if (prefsWatcher_) {
    prefsWatcher_->setDelegate(nullptr);
  }
  // The file exists (or could not be made) before the watch starts, so its creation is never
  // reported back as a change.
  prefsWatcher_ = FileWatcher::create();
  if (prefsWatcher_) {
    prefsWatcher_->addPath(*filePath_);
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
  return dictionary->writeToFileReportingIdentity(*filePath_);
}

void Store::sendNotification() {
  NSNotificationCenter::defaultCenter().postNotificationName(KTPreferencesUpdated, shared_from_this(),
                                                             prefs());
}

std::shared_ptr<NSMutableDictionary> Store::prefs() const {
  return std::atomic_load(&prefs_);
}

void Store::setPrefs(std::shared_ptr<NSMutableDictionary> prefs) {
  std::atomic_store(&prefs_, std::move(prefs));
}

void Store::watcherObservedChange(FileWatcher& watcher, FileChangeKind kind, const std::string& path) {
  // A save, like any atomic replacement, shows up as the deletion of the watched file object.
  if (kind != FileChangeKind::Deleted) {
    return;
  }
  // Removed for good: keep the dictionary and follow nothing more.
  if (!filePath_ || !NSFileManager::defaultManager().fileExistsAtPath(*filePath_)) {
    return;
  }
  setPrefs(NSMutableDictionary::dictionaryWithContentsOfFile(*filePath_));
  sendNotification();
  // Remove before adding: adding a path that is still watched would leave the watch on the
  // replaced file.
  watcher.removePath(path);
  watcher.addPath(path);
}
