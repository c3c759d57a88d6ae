/*
 * Keeps a property-list dictionary together with enough of its past to undo its changes or repeat
 * them on a newer reading of the file. Edits by key save each key's first value; handing out the
 * mutable contents switches to one saved copy of everything. Both records last until
 * forgetChanges() or revertChanges(), and writing does not clear them, so a caller that has saved
 * must call forgetChanges() itself.
 */
#include "NSMutableDictionary.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "AtomicFileWriter.h"
#include "PropertyListReader.h"
#include "PropertyListWriter.h"

std::shared_ptr<NSMutableDictionary> NSMutableDictionary::dictionary() {
  return std::make_shared<NSMutableDictionary>();
}

std::shared_ptr<NSMutableDictionary> NSMutableDictionary::dictionaryWithContentsOfFile(
    const std::string& path) {
  auto contents = PropertyListReader::readDictionaryFile(path);
  if (!contents) {
    return nullptr;
  }
  return std::make_shared<NSMutableDictionary>(std::move(contents->dictionary));
}

NSMutableDictionary::ContentsOfFile NSMutableDictionary::dictionaryWithContentsOfFileReportingIdentity(
    const std::string& path) {
  ContentsOfFile found;
  if (auto contents = PropertyListReader::readDictionaryFile(path)) {
    found.dictionary = std::make_shared<NSMutableDictionary>(std::move(contents->dictionary));
    found.file = std::move(contents->file);
    return found;
  }
  // Held before the second read, so that it is never newer than the file that read refuses.
  found.file = SeenFile::at(path);
  // The file may have become readable since the first try. The dictionary then comes from this
  // read, while the identity stays the one held before it.
  if (auto contents = PropertyListReader::readDictionaryFile(path)) {
    found.dictionary = std::make_shared<NSMutableDictionary>(std::move(contents->dictionary));
  } else {
    found.problem = std::move(contents.error());
  }
  return found;
}

const PlistValue* NSMutableDictionary::objectForKey(std::string_view key) const {
  auto it = contents_.find(key);
  return it == contents_.end() ? nullptr : &it->second;
}

// Must run before contents_ changes. Only the first value counts: a key going from 1 to 2 to 3
// keeps 1, and an absent key is kept as nullopt so that undoing erases it.
void NSMutableDictionary::rememberOriginal(std::string_view key) {
  if (changes_.whole || originals_.contains(key)) {
    return;
  }
  changes_.keys.insert(std::string(key));
  const PlistValue* now = objectForKey(key);
  originals_.emplace(std::string(key), now ? std::optional<PlistValue>(*now) : std::nullopt);
}

void NSMutableDictionary::setObject(PlistValue value, std::string key) {
  // Comes first because the next line moves the key away and overwrites the old value. Setting an
  // equal value still counts as a change.
  rememberOriginal(key);
  contents_.insert_or_assign(std::move(key), std::move(value));
}

// Removing an absent key records nothing. A key added and then removed stays recorded, so a replay
// removes it from the newer dictionary as well.
void NSMutableDictionary::removeObjectForKey(std::string_view key) {
  auto it = contents_.find(key);
  if (it != contents_.end()) {
    rememberOriginal(key);
    contents_.erase(it);
  }
}

// Call this again after forgetChanges() or revertChanges(); edits through a reference obtained
// earlier go unrecorded.
PlistDictionary& NSMutableDictionary::mutableContents() {
  if (!changes_.whole) {
    // From here on anything may change: keep all of what it held before the first change.
    PlistDictionary original = contents_;
    // Undoes the keyed edits in the copy. If "a" went from 1 to 2 and "b" was added, the saved
    // original has "a" as 1 and no "b".
    for (auto& [key, value] : originals_) {
      if (value) {
        original.insert_or_assign(key, std::move(*value));
      } else {
        original.erase(key);
      }
    }
    originalContents_ = std::move(original);
    originals_.clear();
    changes_.keys.clear();
    changes_.whole = true;
  }
  return contents_;
}

void NSMutableDictionary::forgetChanges() {
  changes_ = {};
  originals_.clear();
  originalContents_.reset();
}

// Only one of the two records is ever filled: mutableContents() empties originals_, and
// rememberOriginal() adds nothing after that.
void NSMutableDictionary::revertChanges() {
  if (originalContents_) {
    contents_ = std::move(*originalContents_);
  }
  for (auto& [key, value] : originals_) {
    if (value) {
      contents_.insert_or_assign(key, std::move(*value));
    } else {
      contents_.erase(key);
    }
  }
  forgetChanges();
}

void NSMutableDictionary::replayChangesOnto(NSMutableDictionary& newer) const {
  if (changes_.whole) {
    // Going through mutableContents() makes `newer` save its own original before it is
    // overwritten, so it can still be reverted.
    newer.mutableContents() = contents_;
    return;
  }
  for (const std::string& key : changes_.keys) {
    if (const PlistValue* value = objectForKey(key)) {
      newer.setObject(*value, key);
    } else {
      newer.removeObjectForKey(key);
    }
  }
}

kt::Result<SeenFile> NSMutableDictionary::writeToFileReportingIdentity(const std::string& path) const {
  // The XML is complete in memory before the writer is called, so a value that cannot be converted
  // leaves the file at the path untouched.
  const std::string xml = KT_TRY(PropertyListWriter::toXml(contents_));
  return AtomicFileWriter::write(path, xml);
}

bool NSMutableDictionary::writeToFile(const std::string& path, bool atomically) const {
  // Every caller asks for an atomic write; a non-atomic one is never worth its partial files.
  (void)atomically;
  return writeToFileReportingIdentity(path).has_value();
}
