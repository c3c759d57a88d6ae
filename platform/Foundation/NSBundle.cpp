/*
 * Turns a folder, or the place of the running executable, into a bundle, then answers lookups of
 * information keys, resource paths and translated strings. Paths and the information dictionary
 * are settled at construction, so lookups read them without a lock; the cache of strings tables is
 * the one member that changes later, under its mutex. A translation goes from the environment's
 * languages to a list of folders, then to one cached table per folder until a key matches.
 */
#include "NSBundle.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>

#include <sys/stat.h>

#include "NSFileManager.h"
#include "PropertyListReader.h"
#include "RegularFile.h"

namespace {

namespace fs = std::filesystem;

// No information property list or strings table comes near this; it keeps a wrong file (a
// disk image renamed to .strings) from being read whole.
constexpr std::size_t kMaxFileSize = PropertyListReader::kMaxFileSize;

// The whole regular file at path. A missing one is "no such file", as a missing bundle is "no
// such folder".
kt::Result<std::string> readBundleFile(const std::string& path) {
  auto file = kt::readRegularFile(path, kMaxFileSize);
  if (!file) {
    if (file.error().code == ENOENT) {
      return kt::failure(path + ": no such file", ENOENT);
    }
    return tl::unexpected(file.error());
  }
  // The move lets the bytes, up to the size limit, pass into the result without a copy.
  return std::move(file->bytes);
}

kt::Result<PlistDictionary> readInfoPlist(const std::string& path) {
  const std::string bytes = KT_TRY(readBundleFile(path));
  auto dictionary = PropertyListReader::parseDictionary(std::span<const char>(bytes.data(), bytes.size()));
  if (!dictionary) {
    return kt::failure(path + ": not a property list dictionary (" + dictionary.error().message + ")");
  }
  return dictionary;
}

// A locale name as the environment gives it ("de_DE.UTF-8@euro") added to the languages: the
// full language and territory first, then the language alone.
void addLocale(std::string_view locale, std::vector<std::string>& languages) {
  // With "de_DE.UTF-8@euro" the first '.' or '@' is at 5, leaving "de_DE". When neither occurs,
  // find_first_of gives npos and substr keeps the whole name.
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") {
    return;
  }
  // Keeps the first, best-ranked place of a name: LANGUAGE "de_DE:de" gives "de_DE", "de", and the
  // later "de" adds nothing.
  auto add = [&](std::string_view name) {
    if (std::find(languages.begin(), languages.end(), name) == languages.end()) {
      languages.emplace_back(name);
    }
  };
  add(locale);
  // The test for a position above 0 keeps a name that starts with a separator from adding an empty
  // language, which would search a folder called ".lproj".
  if (auto territory = locale.find_first_of("_-"); territory != std::string_view::npos && territory > 0) {
    add(locale.substr(0, territory));
  }
}

// Unset and empty variables look the same to callers. The view points into the environment itself,
// so it must be used before anything changes that variable.
std::string_view environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

// The user's languages, best first.
std::vector<std::string> languagesFromEnvironment() {
  std::vector<std::string> languages;
  std::string_view list = environment("LANGUAGE");
  // Each pass cuts off the text before the first colon. Empty entries, as in "de::fr", reach
  // addLocale and are dropped there.
  while (!list.empty()) {
    auto colon = list.find(':');
    addLocale(list.substr(0, colon), languages);
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
  }
  // The locale for messages, as setlocale(3) picks it: the first of these that is set wins.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    // The break comes even when addLocale adds nothing: LC_ALL=C hides a LANG of "de_DE.UTF-8",
    // while languages from LANGUAGE stay.
    if (std::string_view locale = environment(name); !locale.empty()) {
      addLocale(locale, languages);
      break;
    }
  }
  return languages;
}

// Gives null for a missing table and for a broken one; only the broken one is logged. Most
// language folders tried may not exist, so the existence test keeps ordinary lookups silent.
std::shared_ptr<const StringsTable::Table> loadStringsTable(const std::string& path) {
  if (!NSFileManager::defaultManager().fileExistsAtPath(path)) {
    return nullptr;
  }
  auto bytes = readBundleFile(path);
  if (!bytes) {
    std::fprintf(stderr, "%s; the strings table is ignored\n", bytes.error().message.c_str());
    return nullptr;
  }
  auto table = StringsTable::parse(*bytes);
  if (!table) {
    std::fprintf(stderr, "%s: %s; the strings table is ignored\n", path.c_str(),
                 table.error().message.c_str());
    return nullptr;
  }
  return std::make_shared<const StringsTable::Table>(std::move(*table));
}

}  // namespace

NSBundle::NSBundle(std::string path, PlistDictionary info)
    : bundlePath_(std::move(path)),
      resourcePath_(bundlePath_ + "/Contents/Resources"),
      info_(std::move(info)) {
  // Runs in the body because the lookup reads info_, which is initialised last. An empty name
  // counts as none, so executablePath_ never names the bare Linux folder.
  if (auto executable = stringForInfoDictionaryKey("CFBundleExecutable");
      executable && !executable->empty()) {
    executablePath_ = bundlePath_ + "/Contents/Linux/" + *executable;
  }
}

// Members initialise in the order the class declares them, so bundlePath_ is taken from the
// executable's path before executablePath_ moves that string away. Reordering the fields would
// break this.
NSBundle::NSBundle(ExecutableFolder layout, PlistDictionary info)
    : bundlePath_(fs::path(layout.executable).parent_path().string()),
      resourcePath_(bundlePath_),
      executablePath_(std::move(layout.executable)),
      info_(std::move(info)) {}

NSBundle::NSBundle(ResourceFolder layout)
    : bundlePath_(layout.folder), resourcePath_(std::move(layout.folder)) {}

// Uses new because make_shared cannot reach the private constructor.
std::shared_ptr<NSBundle> NSBundle::bundleWithResourceFolder(const std::string& folder) {
  return std::shared_ptr<NSBundle>(new NSBundle(ResourceFolder{folder}));
}

kt::Result<std::shared_ptr<NSBundle>> NSBundle::bundleWithPath(const std::string& path) {
  if (path.empty()) {
    return kt::failure("no bundle path given");
  }
  std::error_code ec;
  // Normalising works on the text alone: "." and ".." are folded, but symbolic links are not
  // resolved, so bundlePath() keeps the name the caller used.
  fs::path folder = fs::absolute(path, ec).lexically_normal();
  if (ec) {
    return tl::unexpected(kt::Error::fromErrno(path, ec.value()));
  }
  // After a trailing slash the last path component is empty, which is what has_filename() detects.
  // The root folder also has no filename and is left as it is.
  if (!folder.has_filename() && folder.has_parent_path() && folder != folder.root_path()) {
    folder = folder.parent_path();  // "Foo.app/" names the same folder as "Foo.app"
  }
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return kt::failure(folder.string() + ": no such folder", ENOENT);
    }
    return tl::unexpected(kt::Error::fromErrno(folder.string(), errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return kt::failure(folder.string() + ": not a bundle folder");
  }
  auto info = KT_TRY(readInfoPlist(folder.string() + "/Contents/Info.plist"));
  return std::make_shared<NSBundle>(folder.string(), std::move(info));
}

// For /opt/X.app/Contents/Linux/X, two parent steps give /opt/X.app/Contents and a third gives
// /opt/X.app. All three names must match; otherwise the executable is treated as a bare one.
// Problems with the property list are logged and never stop a bundle from being made.
std::shared_ptr<NSBundle> NSBundle::makeMainBundle() {
  std::error_code ec;
  fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::fprintf(stderr, "main bundle: cannot find the running executable: %s\n", ec.message().c_str());
    return std::make_shared<NSBundle>(std::string(), PlistDictionary());
  }
  fs::path contents = executable.parent_path().parent_path();
  fs::path app = contents.parent_path();
  if (executable.parent_path().filename() == "Linux" && contents.filename() == "Contents" &&
      app.extension() == ".app") {
    auto info = readInfoPlist(contents.string() + "/Info.plist");
    if (!info) {
      std::fprintf(stderr, "main bundle: %s; using an empty information dictionary\n",
                   info.error().message.c_str());
    }
    return std::make_shared<NSBundle>(app.string(), info ? std::move(*info) : PlistDictionary());
  }
  std::string beside = executable.string() + "-Info.plist";
  PlistDictionary dictionary;
  // Tested first so that a bare executable without a property list, a normal case, logs nothing.
  if (NSFileManager::defaultManager().fileExistsAtPath(beside)) {
    if (auto info = readInfoPlist(beside)) {
      dictionary = std::move(*info);
    } else {
      std::fprintf(stderr, "main bundle: %s; using an empty information dictionary\n",
                   info.error().message.c_str());
    }
  }
  return std::shared_ptr<NSBundle>(
      new NSBundle(ExecutableFolder{executable.string()}, std::move(dictionary)));
}

// The language runs a local static's initialiser once, with other threads waiting, so concurrent
// first calls get the same bundle.
NSBundle& NSBundle::mainBundle() {
  // Never destroyed: any thread may still read it while the process exits.
  static const std::shared_ptr<NSBundle>* bundle = new std::shared_ptr<NSBundle>(makeMainBundle());
  return **bundle;
}

// The pointer leads into info_, which does not change after construction, so it stays valid as
// long as the bundle does.
const PlistValue* NSBundle::objectForInfoDictionaryKey(const std::string& key) const {
  auto it = info_.find(key);
  return it == info_.end() ? nullptr : &it->second;
}

std::optional<std::string> NSBundle::stringForInfoDictionaryKey(const std::string& key) const {
  if (const PlistValue* value = objectForInfoDictionaryKey(key)) {
    if (const std::string* text = value->get<std::string>()) {
      return *text;
    }
  }
  return std::nullopt;
}

std::vector<std::string> NSBundle::preferredLanguages() {
  return languagesFromEnvironment();
}

std::vector<std::string> NSBundle::localizedSearchFolders() const {
  std::vector<std::string> languages = preferredLanguages();
  // A fallback the user already lists keeps its higher place. LANG=de_DE.UTF-8 alone gives de_DE,
  // de, en, Base, then the plain resources folder: five folders.
  for (const char* fallback : {"en", "Base"}) {
    if (std::find(languages.begin(), languages.end(), fallback) == languages.end()) {
      languages.emplace_back(fallback);
    }
  }
  std::vector<std::string> folders;
  folders.reserve(languages.size() + 1);
  for (const std::string& language : languages) {
    folders.push_back(resourcePath_ + "/" + language + ".lproj");
  }
  // Must stay last: pathForResource() removes the final entry, relying on it being this folder.
  folders.push_back(resourcePath_);
  return folders;
}

// Unlike string lookup, the plain resources folder comes first here, so an unlocalised file hides
// translated ones of the same name.
std::optional<std::string> NSBundle::pathForResource(const std::string& name, const std::string& type) const {
  std::string file = type.empty() ? name : name + "." + type;
  const NSFileManager& files = NSFileManager::defaultManager();
  if (std::string path = resourcePath_ + "/" + file; files.fileExistsAtPath(path)) {
    return path;
  }
  std::vector<std::string> folders = localizedSearchFolders();
  folders.pop_back();  // the resources folder itself, tried first above
  for (const std::string& folder : folders) {
    if (std::string path = folder + "/" + file; files.fileExistsAtPath(path)) {
      return path;
    }
  }
  return std::nullopt;
}

std::shared_ptr<const StringsTable::Table> NSBundle::stringsTableAt(const std::string& path) const {
  // Read under the lock: threads that want the same table wait for one read instead of racing.
  std::lock_guard lock(tablesMutex_);
  auto it = tables_.find(path);
  if (it == tables_.end()) {
    // A null result is stored too, so a missing or broken table is neither read nor reported again
    // for this path.
    it = tables_.emplace(path, loadStringsTable(path)).first;
  }
  return it->second;
}

std::string NSBundle::localizedStringForKey(const std::string& key, const std::string& value,
                                            const std::string& table) const {
  std::string file = (table.empty() ? std::string("Localizable") : table) + ".strings";
  for (const std::string& folder : localizedSearchFolders()) {
    // A table that lacks the key does not end the search: a string missing from de_DE.lproj can
    // still come from de.lproj or en.lproj.
    if (auto strings = stringsTableAt(folder + "/" + file)) {
      if (auto it = strings->find(key); it != strings->end()) {
        return it->second;
      }
    }
  }
  return value.empty() ? key : value;
}
