/*
 * Prints the names brandsWithAFile() returns, one a line. The lines are gathered first and written
 * once, so a failed lookup leaves standard output empty.
 */
#include <string>

#include "Commands.h"
#include "Output.h"
#include "PlistText.h"
#include "PreferencesFile.h"
#include "Target.h"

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
  auto brands = brandsWithAFile();
  if (!brands) {
    return fail(kFileFailed, brands.error().message);
  }
  // With no brands this stays empty and the status is still kDone. Escaping keeps a name that
  // holds a line feed on its one line.
  std::string out;
  for (const std::string& b : *brands) {
    out += PlistText::forPerson(b) + "\n";
  }
  return print(out);
}

}  // namespace

const Command kListCommand{"list", "list the brands that have preferences", "", kHelp, {}, Target::None, 0, 0,
                           run};

}  // namespace ktprefs
