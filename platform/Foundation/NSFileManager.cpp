#include "NSFileManager.h"

#include <cerrno>
#include <cstdlib>

#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

// The system root's place relative to the folder of the library this file is built into, as the
// build installs them ("" for that folder itself).
#ifndef KT_SYSTEM_ROOT_FROM_LIBRARY
#define KT_SYSTEM_ROOT_FROM_LIBRARY ""
#endif

namespace {

std::string withoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path;
}

bool ensureFolder(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0 || errno == EEXIST) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  return false;
}

}  // namespace

std::string NSHomeDirectory() {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') {
    return withoutTrailingSeparators(home);
  }
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
    return withoutTrailingSeparators(pw->pw_dir);
  }
  return "/";
}

NSFileManager& NSFileManager::defaultManager() {
  static NSFileManager* manager = new NSFileManager();
  return *manager;
}

bool NSFileManager::fileExistsAtPath(const std::string& path) const {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool NSFileManager::createUserPreferencesFolderIfMissing() const {
  std::string home = NSHomeDirectory();
  if (home == "/") {
    home.clear();
  }
  return ensureFolder(home + "/Library", 0700) && ensureFolder(home + "/Library/Preferences", 0700);
}

namespace kt {

namespace {

// The installed system root, found from where this library was loaded, so a moved or unpacked
// install finds its own. Resolved, because the pane's script path must read exactly as the polkit
// policy names it, without the ".." a relative run path leaves in the loaded library's name.
// "/" when the library's own path cannot be had.
const std::string& installedSystemRoot() {
  static const std::string root = [] {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&installedSystemRoot), &info) == 0 || !info.dli_fname ||
        info.dli_fname[0] != '/') {
      return std::string("/");
    }
    std::string library = info.dli_fname;
    std::string folder = library.substr(0, library.rfind('/'));
    std::string wanted = std::string(KT_SYSTEM_ROOT_FROM_LIBRARY).empty()
                             ? folder
                             : folder + "/" + KT_SYSTEM_ROOT_FROM_LIBRARY;
    char* resolved = ::realpath(wanted.c_str(), nullptr);
    if (!resolved) {
      return wanted;
    }
    std::string result = resolved;
    std::free(resolved);
    return result;
  }();
  return root;
}

}  // namespace

std::string systemRoot() {
  const char* root = std::getenv("KT_SYSTEM_ROOT");
  std::string r = withoutTrailingSeparators((root && root[0]) ? std::string(root) : installedSystemRoot());
  return r == "/" ? std::string() : r;
}

std::string underSystemRoot(const std::string& absolutePath) {
  return systemRoot() + absolutePath;
}

}  // namespace kt
