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
FILE is '-' or missing. FILE may be an XML or binary property list or JSON (the form 'ktprefs
write --help' describes); which one is recognised from its first bytes. The new file is written
whole and atomically under the writers' lock; importing what the file already holds writes
nothing. The file is written as XML, as a save writes it: dates in whole seconds of the years 1
to 9999 (floored, and clamped to the nearest end).

Options:
  -f, --file=PATH     import into the property-list file PATH in place of a brand's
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
  const PlistDictionary& imported = *value->get<PlistDictionary>();
  return updateTarget(in, targetOf(in),
                      [&](PlistDictionary& root) -> tl::expected<DictionaryChange, Refusal> {
                        if (root == imported) {
                          return DictionaryChange::Unchanged;
                        }
                        root = imported;
                        return DictionaryChange::Changed;
                      });
}

}  // namespace

const Command kImportCommand{"import",   "replace the whole dictionary with a file's",
                             "[FILE|-]", kHelp,
                             {"--wait"}, Target::BrandOrFile,
                             0,          1,
                             run};

}  // namespace ktprefs
