/*
 * Looks up one value by its key path and prints the name of its type. The path is parsed before
 * the target is read, so a malformed one is a usage error whatever the file holds.
 */
#include "Commands.h"
#include "KeyPath.h"
#include "Output.h"
#include "Target.h"
#include "ValueOutput.h"

namespace ktprefs {

namespace {

constexpr const char* kHelp = R"(Usage: ktprefs read-type [OPTION]... BRAND KEY
  or:  ktprefs read-type [OPTION]... --file PATH KEY
Print the type of KEY's value: boolean, integer, real, string, data, date, uid, array or
dictionary. KEY is a key path, as 'ktprefs read --help' describes.

Options:
  -f, --file=PATH  read the property-list file PATH in place of a brand's
  -h, --help       display this help and exit

Exit status:
  0  done
  1  KEY is not there, or the --file PATH names nothing
  2  usage error
  3  the file is not a property list with a dictionary root
  4  the file could not be opened or read
)";

int run(const Invocation& in) {
  // Needs no test for an operand, since the command below asks for exactly one.
  auto key = KeyPath::parse(in.operands[0]);
  if (!key) {
    return usageError(key.error().message, in.command->name);
  }
  const TargetFile target = targetOf(in);
  TargetContents contents = readTarget(target);
  if (contents.status != kDone) {
    return contents.status;
  }
  // Stands in when a brand has no file, so the lookup finds nothing and ends in kNoSuchKey. It is
  // a named object because found.value may point into the dictionary searched, which has to
  // outlive the lookup.
  const PlistDictionary empty;
  auto found = key->find(contents.dictionary ? *contents.dictionary : empty);
  if (!found.value) {
    return fail(kNoSuchKey, found.why + " in " + target.path);
  }
  return print(std::string(ValueOutput::typeName(*found.value)) + "\n");
}

}  // namespace

const Command kReadTypeCommand{
    "read-type", "print the type of one value", "KEY", kHelp, {}, Target::BrandOrFile, 1, 1, run};

}  // namespace ktprefs
