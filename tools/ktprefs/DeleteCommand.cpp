/*
 * Removes one value from a preferences dictionary, or empties the dictionary when no key is given.
 * Both forms hand updateTarget a function that edits the root in memory and answers with Changed,
 * Unchanged or a Refusal; run itself neither loads nor saves the file. The key path is parsed
 * before that, so a malformed one is a usage error whatever the file holds.
 */
#include "Commands.h"
#include "KeyPath.h"
#include "Output.h"
#include "Target.h"

namespace ktprefs {

namespace {

constexpr const char* kHelp = R"(Usage: ktprefs delete [OPTION]... BRAND [KEY]
  or:  ktprefs delete [OPTION]... --file PATH [KEY]
Remove KEY from BRAND's preferences and save the whole file; every other key is kept. KEY is
a key path, as 'ktprefs read --help' describes; removing an array's element moves the later
ones up.

Without KEY, clear the brand: its file is replaced by one holding an empty dictionary (the
file stays, so the pane and 'ktprefs watch' go on following it and see one update with an
empty dictionary). A brand without a file is left without one. Nothing is created either way.

The file is saved as XML, as the pane saves it: every other value is kept, but dates in whole
seconds of the years 1 to 9999 (a fraction is floored, a date outside written as the nearest
end). A file holding a value XML cannot carry at all is left as it is.

Options:
  -f, --file=PATH     change the property-list file PATH in place of a brand's
      --wait=SECONDS  wait at most SECONDS for another writer to finish (default 10)
  -h, --help          display this help and exit

Exit status:
  0  done
  1  KEY is not there
  2  usage error, or a change refused (it would leave a dictionary holding only "CF$UID")
  3  the file is not a property list with a dictionary root, or it holds a value that has no
     XML form (named with its key), so that it cannot be saved (nothing is written)
  4  the file could not be read or written, or another writer held the lock past --wait
)";

int run(const Invocation& in) {
  const TargetFile target = targetOf(in);
  if (in.operands.empty()) {
    return updateTarget(in, target, [](PlistDictionary& root) -> tl::expected<DictionaryChange, Refusal> {
      // An already empty dictionary is reported as Unchanged, so clearing twice does not count as
      // a second change.
      if (root.empty()) {
        return DictionaryChange::Unchanged;
      }
      root.clear();
      return DictionaryChange::Changed;
    });
  }
  auto key = KeyPath::parse(in.operands[0]);
  if (!key) {
    return usageError(key.error().message, in.command->name);
  }
  return updateTarget(in, target, [&](PlistDictionary& root) -> tl::expected<DictionaryChange, Refusal> {
    // The edit is made in root before the checks below, so a refusal after this point has to be
    // returned as an error and not as a change.
    auto removed = key->remove(root);
    if (!removed.removed) {
      return tl::unexpected(Refusal{kNoSuchKey, removed.why + " in " + target.path});
    }
    const auto& components = key->components();
    // The check concerns the container that lost the value: for components a, b, c it is a, b, and
    // for a single component the empty path, the root. Taking end() - 1 relies on a parsed path
    // having at least one component.
    const std::vector<std::string> parent(components.begin(), components.end() - 1);
    if (auto refusal = refuseUnkeepable(root, parent, nullptr, key->text())) {
      return tl::unexpected(*refusal);
    }
    return DictionaryChange::Changed;
  });
}

}  // namespace

// --file and --help are not listed because optionsOf adds them, the former on account of
// BrandOrFile.
const Command kDeleteCommand{
    "delete", "remove a value, or clear the brand", "[KEY]", kHelp, {"--wait"}, Target::BrandOrFile, 0, 1,
    run};

}  // namespace ktprefs
