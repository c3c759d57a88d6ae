#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "Foundation/NSBundle.h"
#include "Foundation/PropertyListReader.h"
#include "FuzzTargets.h"

namespace kt::fuzz {

namespace {

// A fresh bundle folder holding Contents/Info.plist, removed when this goes. One per input, so
// that a replayed input leaves nothing behind even when its process ends without running static
// destructors. Plain system calls: this runs for every input.
class ScratchBundle {
 public:
  ScratchBundle(const std::uint8_t* data, std::size_t size) {
    path_ = (std::filesystem::temp_directory_path() / "kt-fuzz-bundle-XXXXXX").string();
    if (!::mkdtemp(path_.data())) {
      fail("mkdtemp failed");
    }
    contents_ = path_ + "/Contents";
    infoPlist_ = contents_ + "/Info.plist";
    if (::mkdir(contents_.c_str(), 0700) != 0) {
      fail("cannot make " + contents_);
    }
    std::FILE* out = std::fopen(infoPlist_.c_str(), "wb");
    bool written = out && std::fwrite(data, 1, size, out) == size;
    if (!out || std::fclose(out) != 0 || !written) {
      fail("cannot write " + infoPlist_);
    }
  }
  ~ScratchBundle() {
    // A leftover temporary folder is no finding, so failures here are ignored.
    ::unlink(infoPlist_.c_str());
    ::rmdir(contents_.c_str());
    ::rmdir(path_.c_str());
  }
  ScratchBundle(const ScratchBundle&) = delete;
  ScratchBundle& operator=(const ScratchBundle&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string contents_;
  std::string infoPlist_;
};

}  // namespace

int bundleInfo(const std::uint8_t* data, std::size_t size) {
  ScratchBundle scratch(data, size);
  auto bundle = NSBundle::bundleWithPath(scratch.path());
  bool readsAsDictionary =
      PropertyListReader::parseDictionary(std::span<const char>(reinterpret_cast<const char*>(data), size))
          .has_value();
  if (bundle.has_value() != readsAsDictionary) {
    fail(readsAsDictionary ? "a bundle whose Info.plist is a dictionary does not load: " + bundle.error().message
                           : "a bundle whose Info.plist is no dictionary loads");
  }
  if (!bundle) {
    return 0;
  }
  // What a loader asks of every bundle, whatever kinds the keys hold.
  (void)(*bundle)->executablePath();
  for (const char* key : {"CFBundleExecutable", "CFBundleIdentifier", "NSPrincipalClass", "NSMainNibFile", "Product"}) {
    (void)(*bundle)->objectForInfoDictionaryKey(key);
    (void)(*bundle)->stringForInfoDictionaryKey(key);
  }
  return 0;
}

}  // namespace kt::fuzz
