#include "NSFileManager.h"

#include <cerrno>
#include <cstdlib>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef KT_CONFIGURED_SYSTEM_ROOT
#define KT_CONFIGURED_SYSTEM_ROOT "/"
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

std::string systemRoot() {
  const char* root = std::getenv("KT_SYSTEM_ROOT");
  std::string r = (root && root[0]) ? root : KT_CONFIGURED_SYSTEM_ROOT;
  r = withoutTrailingSeparators(r);
  return r == "/" ? std::string() : r;
}

std::string underSystemRoot(const std::string& absolutePath) {
  return systemRoot() + absolutePath;
}

}  // namespace kt
