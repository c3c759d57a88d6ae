/*
 * Reads a property list from a file or standard input and puts its root dictionary in place of the
 * target's, or merges it in. The input is read, decoded and checked for an XML form first; only
 * then does run call updateTarget, passing a callback that edits the target's root in memory and
 * answers whether anything changed. Whatever is wrong with the input is thus told before the
 * target is touched.
 */
#include "Commands.h"
#include "Foundation/PropertyListWriter.h"
#include "Output.h"
#include "PlistFormat.h"
#include "StreamIO.h"
#include "Target.h"

namespace ktprefs {

namespace {

constexpr const char* kHelp = R"(Usage: ktprefs import [OPTION]... BRAND [FILE|-]
  or:  ktprefs import [OPTION]... --file PATH [FILE|-]
Replace BRAND's whole preferences dictionary with the one in FILE, or on standard input when
FILE is '-' or missing. With --merge, set FILE's keys over BRAND's and keep the rest: a
dictionary in FILE is merged into BRAND's dictionary of the same key, key by key at every
level, and any other value (an array included) takes the place of BRAND's.

FILE may be an XML or binary property list or JSON (the form 'ktprefs write --help'
describes); which one is recognised from its first bytes. The new file is written whole and
atomically under the writers' lock, from the file as it stands once the lock is held;
importing what the file already holds writes nothing. The file is written as XML, as a save
writes it: dates in whole seconds of the years 1 to 9999 (floored, and clamped to the nearest
end).

Options:
  -f, --file=PATH     import into the property-list file PATH in place of a brand's
      --merge         keep the keys FILE does not hold
      --wait=SECONDS  wait at most SECONDS for another writer to finish (default 10)
  -h, --help          display this help and exit

Exit status:
  0  done
  2  usage error
  3  the input is not a dictionary or holds a value that has no XML form (named with its
     key), or the file there now is no property list with a dictionary root (nothing is
     written)
  4  the input or the file could not be read or written, or another writer held the lock
     past --wait
)";

// Sets every key of `from` in `into`, merging dictionaries that meet under one key; whether
// anything changed.
bool merge(PlistDictionary& into, const PlistDictionary& from) {
  bool changed = false;
  for (const auto& [key, value] : from) {
    // try_emplace leaves an existing entry alone, so inserted tells a new key from one that still
    // has to be compared.
    auto [it, inserted] = into.try_emplace(key, value);
    if (inserted) {
      changed = true;
      continue;
    }
    auto* inner = it->second.get<PlistDictionary>();
    if (const auto* incoming = value.get<PlistDictionary>(); inner && incoming) {
      // The call stands before the ||: with changed first, an earlier change would short-circuit
      // it and leave this dictionary unmerged. A root of {A: {x: 1, y: 2}} with {A: {y: 3}} coming
      // in becomes {A: {x: 1, y: 3}}.
      changed = merge(*inner, *incoming) || changed;
    } else if (it->second != value) {
      // Reached also when just one side is a dictionary: the incoming value then replaces the old
      // one whole.
      it->second = value;
      changed = true;
    }
  }
  return changed;
}

int run(const Invocation& in) {
  const std::string source = in.operands.empty() ? "-" : in.operands[0];
  auto bytes = StreamIO::readAll(source);
  if (!bytes) {
    return fail(kFileFailed, "cannot read " + bytes.error().message);
  }
  auto value = PlistFormat::decode(*bytes);
  if (!value) {
    return fail(kNotADictionary, "cannot import " + source + ": " + value.error().message);
  }
  if (!value->is<PlistDictionary>()) {
    return fail(kNotADictionary, "cannot import " + source + ": its root is not a dictionary");
  }
  // What XML cannot carry is the input's fault, told as such before any file is touched.
  if (auto xml = PropertyListWriter::toXml(*value); !xml) {
    if (auto refused = noXmlForm(xml.error(), "cannot import " + source, "nothing was written")) {
      return *refused;
    }
  }
  // A reference into value, which the callback below reads through, so value has to live until
  // updateTarget returns.
  const PlistDictionary& imported = *value->get<PlistDictionary>();
  const bool merging = in.has("--merge");
  return updateTarget(
      in, targetOf(in), [&](PlistDictionary& root) -> tl::expected<DictionaryChange, Refusal> {
        if (merging) {
          return merge(root, imported) ? DictionaryChange::Changed : DictionaryChange::Unchanged;
        }
        if (root == imported) {
          return DictionaryChange::Unchanged;
        }
        root = imported;
        return DictionaryChange::Changed;
      });
}

}  // namespace

// run itself asks only for --merge; the invocation goes on to updateTarget whole, --wait included.
// The 0 and 1 fit run, which reads at most one operand and takes none as "-".
const Command kImportCommand{"import",
                             "replace the whole dictionary with a file's, or merge it in",
                             "[FILE|-]",
                             kHelp,
                             {"--merge", "--wait"},
                             Target::BrandOrFile,
                             0,
                             1,
                             run};

}  // namespace ktprefs
