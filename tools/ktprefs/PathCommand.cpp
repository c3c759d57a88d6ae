/*
 * Prints the path targetOf() gives for the brand without opening the file, so a brand that has
 * none gets an answer too.
 */
#include "Commands.h"
#include "Output.h"
#include "Target.h"

namespace ktprefs {

namespace {

constexpr const char* kHelp = R"(Usage: ktprefs path BRAND
Print the path of BRAND's preferences file. Creates nothing.

Options:
  -h, --help  display this help and exit

Exit status:
  0  done
  2  usage error
)";

int run(const Invocation& in) {
  return print(targetOf(in).path + "\n");
}

}  // namespace

const Command kPathCommand{"path", "print the preferences file's path", "", kHelp, {}, Target::Brand, 0, 0,
                           run};

}  // namespace ktprefs
