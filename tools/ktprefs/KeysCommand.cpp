/*
 * Prints the key names of a dictionary, or the indexes of an array, one a line. run parses the
 * optional key path, reads the target, walks to the value the path names and gathers the lines in
 * one string, which goes to print at the end. Its failures return before that, so they leave no
 * partial listing on standard output.
 */
#include <unistd.h>

#include "Commands.h"
#include "KeyPath.h"
#include "Output.h"
#include "PlistText.h"
#include "Target.h"
#include "ValueOutput.h"

namespace ktprefs {

namespace {

constexpr const char* kHelp = R"(Usage: ktprefs keys [OPTION]... BRAND [KEY]
  or:  ktprefs keys [OPTION]... --file PATH [KEY]
Print the keys of BRAND's preferences dictionary, or of the dictionary at KEY, one a line,
sorted by their bytes (the order every save writes them in, whatever order the file had). For
an array at KEY, print its indexes, from 0 to one less than its length: each names an element
in a key path. KEY is a key path, as 'ktprefs read --help' describes. A brand without a file has no
keys (said on standard error) and nothing is created.

On a terminal a key holding a control character shows escaped, as 'list' shows names;
otherwise each key is printed as it is, as 'read' prints a value. A key holding ':' or '\'
takes a '\' before each of them in a key path.

Options:
  -f, --file=PATH  read the property-list file PATH in place of a brand's
  -h, --help       display this help and exit

Exit status:
  0  done (also for a brand without a file)
  1  KEY is not there, or the --file PATH names nothing
  2  usage error
  3  the file is not a property list with a dictionary root, or KEY names a value that is no
     dictionary or array
  4  the file could not be opened or read
)";

int run(const Invocation& in) {
  std::optional<KeyPath> key;
  if (!in.operands.empty()) {
    // Parsed before the target is read, so a malformed path is a usage error whatever state the
    // file is in.
    auto parsed = KeyPath::parse(in.operands[0]);
    if (!parsed) {
      return usageError(parsed.error().message, in.command->name);
    }
    key = std::move(*parsed);
  }
  const TargetFile target = targetOf(in);
  TargetContents contents = readTarget(target);
  if (contents.status != kDone) {
    return contents.status;
  }
  // kDone may come without a dictionary. An empty one then stands in: the listing has no lines,
  // and with a KEY the lookup below ends in kNoSuchKey.
  const PlistDictionary dictionary =
      contents.dictionary ? std::move(*contents.dictionary) : PlistDictionary{};

  // A terminal must not be handed an escape sequence; a program reads the bytes the file holds.
  const bool forPerson = ::isatty(STDOUT_FILENO);
  std::string out;
  auto line = [&](const std::string& name) {
    out += forPerson ? PlistText::forPerson(name) : name;
    out += '\n';
  };
  const PlistDictionary* keys = &dictionary;
  if (key) {
    auto found = key->find(dictionary);
    if (!found.value) {
      // For a KEY typed as Window.Frame, separatorHint adds the spelling Window:Frame when that
      // names a value.
      return fail(kNoSuchKey, found.why + " in " + target.path + separatorHint(in.operands[0], dictionary));
    }
    if (const auto* array = found.value->get<PlistArray>()) {
      // Three elements give 0, 1 and 2; an empty array gives no lines.
      for (std::size_t i = 0; i < array->size(); ++i) {
        line(std::to_string(i));
      }
      return print(out);
    }
    keys = found.value->get<PlistDictionary>();
    // Arrays have returned above, so a null here means the value is neither an array nor a
    // dictionary and has nothing to list.
    if (!keys) {
      return fail(kNotADictionary, "'" + key->text() + "' holds a value of type " +
                                       ValueOutput::typeName(*found.value) + ", which has no keys, in " +
                                       target.path);
    }
  }
  for (const auto& [name, value] : *keys) {
    line(name);
  }
  return print(out);
}

}  // namespace

// The 0 and 1 fit run, which does without a KEY or reads a single one.
const Command kKeysCommand{"keys",  "list the keys of the dictionary, or of one inside it",
                           "[KEY]", kHelp,
                           {},      Target::BrandOrFile,
                           0,       1,
                           run};

}  // namespace ktprefs
