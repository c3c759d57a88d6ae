#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Commands.h"
#include "Output.h"
#include "PlistText.h"
#include "PreferencesFile.h"

namespace ktprefs {

namespace {

constexpr const char* kHelp = R"(Usage: ktprefs list
List the brands that have a preferences file in ~/Library/Preferences, one a line, sorted.
Creates nothing.

Options:
  -h, --help  display this help and exit

Exit status:
  0  done, also when there is no preferences folder
  2  usage error
  4  the preferences folder could not be read
)";

int run(const Invocation&) {
  // Every brand's file is the same name around the brand: take it apart once.
  const std::string sample = com_KelTorn_PreferencesFile_VAKm::preferencesPathForBrand("\x01");
  const std::size_t slash = sample.rfind('/');
  const std::string folder = sample.substr(0, slash);
  const std::string name = sample.substr(slash + 1);
  const std::string before = name.substr(0, name.find('\x01'));
  const std::string after = name.substr(name.find('\x01') + 1);

  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) {
    if (errno == ENOENT) {
      return kDone;
    }
    return fail(kFileFailed, "cannot read the preferences folder " + folder + ": " + std::strerror(errno));
  }
  std::vector<std::string> brands;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string file = entry->d_name;
    if (file.size() > before.size() + after.size() && file.rfind(before, 0) == 0 &&
        file.compare(file.size() - after.size(), after.size(), after) == 0 &&
        (entry->d_type == DT_REG || entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN)) {
      brands.push_back(file.substr(before.size(), file.size() - before.size() - after.size()));
    }
  }
  std::sort(brands.begin(), brands.end());
  std::string out;
  for (const std::string& b : brands) {
    out += PlistText::forPerson(b) + "\n";
  }
  return print(out);
}

}  // namespace

const Command kListCommand{"list", "list the brands that have preferences", "", kHelp, {}, Target::None, 0, 0,
                           run};

}  // namespace ktprefs
