#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "PlistValue.h"
#include "Result.h"
#include "StringsTable.h"

// A bundle folder on disk:
//   X.bundle/Contents/Info.plist          the information property list (XML or binary)
//   X.bundle/Contents/Linux/<executable>  the code, named by CFBundleExecutable
//   X.bundle/Contents/Resources/          resources, strings tables, <lang>.lproj folders
//
// Bundles are immutable once loaded; safe to read from any thread. Strings tables are read on
// first use and kept for the bundle's life, so a table changed on disk afterwards is not seen.
class NSBundle {
 public:
  // Loads the bundle at path (made absolute): fails, naming the file and the reason, when the
  // folder is missing or its Contents/Info.plist is missing or is no property-list dictionary.
  static kt::Result<std::shared_ptr<NSBundle>> bundleWithPath(const std::string& path);

  // The running application's bundle, found from the running executable (/proc/self/exe):
  //  - the .app folder that holds it as X.app/Contents/Linux/<executable>;
  //  - else the folder that holds it, with the information dictionary of an
  //    "<executable>-Info.plist" beside it (resources in that same folder);
  //  - else that folder with an empty information dictionary.
  // An information property list that exists but cannot be read gives an empty dictionary too,
  // with one line on standard error. Process-wide, made on first use, never destroyed.
  static NSBundle& mainBundle();

  // The resources found in a folder, as a bundle whose resources folder it is (no information
  // dictionary, no executable): for files that come with their strings tables beside them, such
  // as a view layout and its <lang>.lproj tables. Reads nothing.
  static std::shared_ptr<NSBundle> bundleWithResourceFolder(const std::string& folder);

  // A bundle folder at path with the given information dictionary; reads nothing.
  NSBundle(std::string path, PlistDictionary info);
  NSBundle(const NSBundle&) = delete;
  NSBundle& operator=(const NSBundle&) = delete;

  const std::string& bundlePath() const { return bundlePath_; }
  // <bundle>/Contents/Resources (for a bare executable's bundle, its folder).
  const std::string& resourcePath() const { return resourcePath_; }
  // <bundle>/Contents/Linux/<CFBundleExecutable>, or nothing when Info.plist names none (for a
  // bare executable's bundle, the executable).
  const std::optional<std::string>& executablePath() const { return executablePath_; }
  // The path of <name>.<type> (just <name> when type is empty) in the resources folder, else in
  // the language folders in the order localizedStringForKey() uses; nothing when there is none.
  std::optional<std::string> pathForResource(const std::string& name, const std::string& type) const;

  const PlistDictionary& infoDictionary() const { return info_; }
  // Null when the key is absent.
  const PlistValue* objectForInfoDictionaryKey(const std::string& key) const;
  // The string under key, or nothing when absent or not a string.
  std::optional<std::string> stringForInfoDictionaryKey(const std::string& key) const;

  // The text for key in the strings table `<table>.strings` (table empty: "Localizable"),
  // looked up in the resources folder's language folders in this order, the first table that
  // holds the key winning:
  //  1. <lang>.lproj for each of the user's languages: every entry of LANGUAGE (a colon-separated
  //     list), then the locale for messages (the first of LC_ALL, LC_MESSAGES, LANG that is set
  //     and not empty). A codeset (".UTF-8") or modifier ("@euro") is dropped, "de_DE" is tried
  //     before "de", and "C" and "POSIX" name no language;
  //  2. en.lproj, then Base.lproj;
  //  3. the resources folder itself.
  // A missing or broken table counts as one without the key (a broken one is reported once on
  // standard error). When no table holds the key: `value`, or the key itself when value is empty.
  std::string localizedStringForKey(const std::string& key, const std::string& value,
                                    const std::string& table) const;

  // The user's languages, best first, as step 1 above reads them from the environment ("de_DE",
  // "de", ...): for anything else the program translates, so that it speaks the bundle's language.
  static std::vector<std::string> preferredLanguages();

 private:
  // A bare executable's bundle: resources in its folder.
  struct ExecutableFolder {
    std::string executable;
  };
  NSBundle(ExecutableFolder layout, PlistDictionary info);
  struct ResourceFolder {
    std::string folder;
  };
  explicit NSBundle(ResourceFolder layout);
  static std::shared_ptr<NSBundle> makeMainBundle();

  // The folders searched for localized resources, best first.
  std::vector<std::string> localizedSearchFolders() const;
  // The table at path, read on first use; null when it is missing or broken.
  std::shared_ptr<const StringsTable::Table> stringsTableAt(const std::string& path) const;

  std::string bundlePath_;
  std::string resourcePath_;
  std::optional<std::string> executablePath_;
  PlistDictionary info_;

  mutable std::mutex tablesMutex_;
  mutable std::map<std::string, std::shared_ptr<const StringsTable::Table>> tables_;
};
