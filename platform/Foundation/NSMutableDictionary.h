#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "FileDescriptor.h"
#include "PlistValue.h"
#include "Result.h"
#include "SeenFile.h"

// A mutable, string-keyed dictionary of property-list values, handed around by identity:
// `std::shared_ptr<NSMutableDictionary>` is the platform's object reference, so "the same live
// object" and "a new object after a reload" can be told apart.
//
// Not thread-safe: used on the main thread.
class NSMutableDictionary {
 public:
  NSMutableDictionary() = default;
  explicit NSMutableDictionary(PlistDictionary contents) : contents_(std::move(contents)) {}

  // A new, empty dictionary.
  static std::shared_ptr<NSMutableDictionary> dictionary();
  // The whole file at path read as a property list, or null when it cannot be read, is no
  // property list or its root is not a dictionary.
  static std::shared_ptr<NSMutableDictionary> dictionaryWithContentsOfFile(const std::string& path);

  struct ContentsOfFile {
    std::shared_ptr<NSMutableDictionary> dictionary;  // null as dictionaryWithContentsOfFile gives it
    // The file read, held open by the descriptor it was read through. When it could not be read
    // (a folder, no permission), what stood at the path as the read began, held O_PATH. Nothing
    // when nothing stood there.
    std::optional<SeenFile> file;
    // Why it does not read as a dictionary, when it does not.
    std::optional<kt::Error> problem;
  };
  // The same read, also telling which file object it was, so that a caller can tell whether the
  // file at the path has been replaced or changed since. Should the path be replaced during a
  // failed read, the file held is the older one: a caller comparing it with what stands at the
  // path later reads once too often, never once too few.
  static ContentsOfFile dictionaryWithContentsOfFileReportingIdentity(const std::string& path);

  // Null when the key is absent.
  const PlistValue* objectForKey(std::string_view key) const;
  void setObject(PlistValue value, std::string key);
  void removeObjectForKey(std::string_view key);
  std::size_t count() const { return contents_.size(); }

  const PlistDictionary& contents() const { return contents_; }
  // Changes made through this reference are not itemised: asking for it counts as a change of
  // the whole dictionary (see changes()), so a reader never asks for it.
  PlistDictionary& mutableContents();

  // What was changed since the dictionary was made or forgetChanges() was last called, so that a
  // save can apply just that to a newer file: the keys set or removed through setObject and
  // removeObjectForKey, and whether the mutable contents() was used, which may have changed
  // anything.
  struct Changes {
    std::set<std::string, std::less<>> keys;
    bool whole = false;
  };
  const Changes& changes() const { return changes_; }
  void forgetChanges();
  // Puts back what the dictionary held before the changes, and forgets them.
  void revertChanges();
  // Makes the same changes to `newer` (a newer reading of the same file), where they are tracked
  // as its own: each changed key takes this dictionary's value or goes, or the whole contents
  // take this one's place.
  void replayChangesOnto(NSMutableDictionary& newer) const;

  // Writes the whole dictionary as an XML property list. With `atomically` the file is written
  // to a temporary file that then takes the path's place (AtomicFileWriter); the platform
  // callers always ask for that. Answers whether the write succeeded.
  bool writeToFile(const std::string& path, bool atomically) const;
  // The same, reporting what failed and which file object now stands at the path.
  kt::Result<SeenFile> writeToFileReportingIdentity(const std::string& path) const;

 private:
  void rememberOriginal(std::string_view key);

  PlistDictionary contents_;
  Changes changes_;
  // What the changed keys held before their first change (none: absent), or, once the whole
  // contents were handed out, all of it.
  std::map<std::string, std::optional<PlistValue>, std::less<>> originals_;
  std::optional<PlistDictionary> originalContents_;
};

using NSMutableDictionaryRef = std::shared_ptr<NSMutableDictionary>;
