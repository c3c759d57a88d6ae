/*
 * Makes a uniquely named temporary folder to serve as a HOME and deletes it along with its owner.
 */
#include "ScratchHome.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

kt::Result<ScratchHome> ScratchHome::create() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kt_bench.XXXXXX";
  // mkdtemp replaces the X's in place, so pattern then holds the real folder name.
  if (!::mkdtemp(pattern.data())) {
    return tl::unexpected(kt::Error::fromErrno("mkdtemp " + pattern, errno));
  }
  // Owned from here on, so a failure below still removes the folder.
  ScratchHome home(pattern);
  std::error_code error;
  std::filesystem::create_directories(home / "Library/Preferences", error);
  if (error) {
    return kt::failure("cannot make " + (home / "Library/Preferences") + ": " + error.message(),
                       error.value());
  }
  return home;
}

ScratchHome::~ScratchHome() {
  // A moved-from object has an empty path and removes nothing.
  if (!path_.empty()) {
    std::error_code ignored;  // a benchmark's leftovers in the temporary folder harm nobody
    std::filesystem::remove_all(path_, ignored);
  }
}

std::string ScratchHome::preferencesPath(const std::string& brand) const {
  return path_ + "/Library/Preferences/com.keltorn.Morvanta." + brand + ".plist";
}
