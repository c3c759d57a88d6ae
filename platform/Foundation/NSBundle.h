#pragma once

#include <memory>
#include <optional>
#include <string>

#include "PlistValue.h"
#include "Result.h"

// A bundle folder on disk:
//   X.bundle/Contents/Info.plist          the information property list (XML or binary)
//   X.bundle/Contents/Linux/<executable>  the code, named by CFBundleExecutable
//   X.bundle/Contents/Resources/          resources, strings tables, <lang>.lproj folders
//
// Bundles are immutable once loaded; safe to read from any thread.
class NSBundle {
 public:
  // Loads the bundle at path: fails (with the file and the reason) when the folder or its
  // Info.plist cannot be read as a dictionary.
  static kt::Result<std::shared_ptr<NSBundle>> bundleWithPath(const std::string& path);

  // The running application's bundle: the .app folder that holds the running executable, else
  // an "<executable>-Info.plist" beside the executable, else a bundle with an empty information
  // dictionary. Process-wide, made on first use.
  static NSBundle& mainBundle();

  const std::string& bundlePath() const { return bundlePath_; }
  std::string resourcePath() const;  // <bundle>/Contents/Resources
  // <bundle>/Contents/Linux/<CFBundleExecutable>, or nothing when Info.plist names none.
  std::optional<std::string> executablePath() const;
  // The path of Resources/<name>.<type> when it exists.
  std::optional<std::string> pathForResource(const std::string& name, const std::string& type) const;

  const PlistDictionary& infoDictionary() const { return info_; }
  // Null when the key is absent.
  const PlistValue* objectForInfoDictionaryKey(const std::string& key) const;
  // The string under key, or nothing when absent or not a string.
  std::optional<std::string> stringForInfoDictionaryKey(const std::string& key) const;

  // The text for key in the strings table `table` (default "Localizable") of the user's
  // language: <lang>.lproj from LANGUAGE, LC_ALL, LC_MESSAGES, LANG, then en.lproj and
  // Base.lproj, then Resources itself. A missing key gives `value`, or the key itself when
  // value is empty.
  std::string localizedStringForKey(const std::string& key, const std::string& value,
                                    const std::string& table) const;

  NSBundle(std::string path, PlistDictionary info) : bundlePath_(std::move(path)), info_(std::move(info)) {}

 private:
  std::string bundlePath_;
  PlistDictionary info_;
};

// Reads a strings table: the classic `"key" = "value";` form (UTF-8, or UTF-16 with a byte-order
// mark; comments and unquoted words allowed) or a property-list dictionary of strings.
namespace StringsTable {
kt::Result<std::map<std::string, std::string, std::less<>>> parse(std::string_view bytes);
}  // namespace StringsTable
