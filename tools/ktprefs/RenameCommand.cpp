#include <sys/stat.h>

#include <cerrno>

#include "Commands.h"
#include "KeyPath.h"
#include "Output.h"
#include "Target.h"
#include "ValueInput.h"

namespace ktprefs {

namespace {

constexpr const char* kHelp = R"(Usage: ktprefs rename [OPTION]... BRAND OLD NEW
  or:  ktprefs rename [OPTION]... --file PATH OLD NEW
Move the value at the key path OLD to the key path NEW in BRAND's preferences and save the
whole file; every other key is kept. OLD and NEW are key paths, as 'ktprefs read --help'
describes, so a value may move into another dictionary (made where missing, as 'write' makes
it) or out of an array, whose later elements then move up; NEW may name the element just past
the end of an array (appending). A NEW that is there already is refused: delete it first to
replace it. The move is made on the file as it stands once this writer holds the writers'
lock, and a refused move writes nothing.

The file is saved as XML, as the pane saves it: every other value is kept, but dates in whole
seconds of the years 1 to 9999 (a fraction is floored, a date outside written as the nearest
end). A file holding a value XML cannot carry at all is left as it is.

Options:
  -f, --file=PATH     change the property-list file PATH in place of a brand's
      --wait=SECONDS  wait at most SECONDS for another writer to finish (default 10)
  -h, --help          display this help and exit

Exit status:
  0  done
  1  OLD is not there, or the --file PATH names nothing
  2  usage error, or the move refused: NEW is there already or lies inside OLD, NEW's path runs
     into a value that is no container, or a dictionary would be left holding only "CF$UID"
  3  the file is not a property list with a dictionary root, or it holds a value that has no
     XML form (named with its key), so that it cannot be saved (nothing is written)
  4  the file could not be read or written, or another writer held the lock past --wait
)";

// Whether `to` runs through the value at `from`: moving a value into itself would lose it.
bool liesInside(const PlistDictionary& root, const KeyPath& from, const KeyPath& to,
                const PlistValue* moved) {
  const auto& outer = from.components();
  const auto& inner = to.components();
  if (inner.size() <= outer.size()) {
    return false;
  }
  // Compared by the value reached, not by the words: "list:0" and "list:00" name one element.
  std::string prefix;
  for (std::size_t i = 0; i < outer.size(); ++i) {
    if (i) {
      prefix += ':';
    }
    prefix += escapeKey(inner[i]);
  }
  auto path = KeyPath::parse(prefix);
  return path && path->find(root).value == moved;
}

tl::expected<DictionaryChange, Refusal> move(PlistDictionary& root, const KeyPath& from, const KeyPath& to,
                                             const std::string& path) {
  auto found = from.find(root);
  if (!found.value) {
    return tl::unexpected(Refusal{kNoSuchKey, found.why + " in " + path});
  }
  if (auto there = to.find(root); there.value) {
    return tl::unexpected(Refusal{kUsageError, "refused: '" + to.text() + "' is there already in " + path +
                                                   "; delete it first to replace it"});
  } else if (there.blocked) {
    return tl::unexpected(Refusal{kUsageError, "refused: " + there.why});
  }
  if (liesInside(root, from, to, found.value)) {
    return tl::unexpected(Refusal{
        kUsageError, "refused: '" + to.text() + "' lies inside '" + from.text() + "', the value moved"});
  }
  // A copy: setting may append to the array that holds it.
  PlistValue value = *found.value;
  if (auto set = to.set(root, std::move(value)); !set) {
    return tl::unexpected(Refusal{kUsageError, "refused: " + set.error().message});
  }
  // Setting only added a key or an element at an array's end, so OLD names the same value still.
  from.remove(root);
  const auto& components = from.components();
  const std::vector<std::string> parent(components.begin(), components.end() - 1);
  // Neither the dictionary left behind nor one on the way to NEW may hold only "CF$UID".
  for (const std::vector<std::string>* along : {&parent, &to.components()}) {
    if (auto refusal = refuseUnkeepable(root, *along, nullptr, to.text())) {
      return tl::unexpected(*refusal);
    }
  }
  return DictionaryChange::Changed;
}

int run(const Invocation& in) {
  auto from = KeyPath::parse(in.operands[0]);
  if (!from) {
    return usageError(from.error().message, in.command->name);
  }
  auto to = KeyPath::parse(in.operands[1]);
  if (!to) {
    return usageError(to.error().message, in.command->name);
  }
  for (const std::string& component : to->components()) {
    if (auto why = ValueInput::badText(component, true)) {
      return usageError("the key '" + component + "' " + *why, in.command->name);
    }
  }
  const TargetFile target = targetOf(in);
  // A --file that names nothing holds no OLD either, but the path is what was mistyped.
  if (struct stat st{}; !target.brand && ::stat(target.path.c_str(), &st) != 0 && errno == ENOENT) {
    return fail(kNoSuchKey, target.path + ": no such file");
  }
  return updateTarget(in, target, [&](PlistDictionary& root) { return move(root, *from, *to, target.path); });
}

}  // namespace

const Command kRenameCommand{
    "rename", "move a value to another key", "OLD NEW", kHelp, {"--wait"}, Target::BrandOrFile, 2, 2, run};

}  // namespace ktprefs
