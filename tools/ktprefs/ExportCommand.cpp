/*
 * Writes a brand's or a file's whole dictionary out in a chosen format. run goes through four
 * steps, each of which can end the command: settle the format, read the target, encode the
 * dictionary in memory, write the bytes. Since the output is not touched before the encoding has
 * succeeded, a value that has no form in the format leaves an existing FILE as it was.
 */
#include "Commands.h"
#include "Output.h"
#include "PlistFormat.h"
#include "StreamIO.h"
#include "Target.h"

namespace ktprefs {

namespace {

constexpr const char* kHelp = R"(Usage: ktprefs export [OPTION]... BRAND [FILE|-]
  or:  ktprefs export [OPTION]... --file PATH [FILE|-]
Write BRAND's whole preferences dictionary to FILE, or to standard output when FILE is '-'
or missing. A regular file is replaced atomically; a device, a FIFO or /dev/fd/N is written
into as it stands; a folder is refused. A brand without a file exports an empty dictionary (said
on standard error). XML carries dates in whole seconds of the years 1 to 9999, as a save
writes them: floored, and clamped to the nearest end.

Options:
      --format=FORMAT  xml (the default), binary (written by libplist) or json, the form
                       'ktprefs write --help' describes, which 'ktprefs import' reads back
                       exactly
  -f, --file=PATH      export the property-list file PATH in place of a brand's
  -h, --help           display this help and exit

Exit status:
  0  done
  1  the --file PATH names nothing
  2  usage error
  3  the file is not a property list with a dictionary root, or a value has no XML form
     (named with its key; nothing is written)
  4  the file could not be read, FILE could not be written, or a value has no form in
     binary or JSON (named with its key)
)";

int run(const Invocation& in) {
  // The format is settled before the target is read, so a mistyped one is reported without
  // touching any file.
  PlistFormat::Format format = PlistFormat::Format::Xml;
  if (const std::string* name = in.value("--format")) {
    auto named = PlistFormat::named(*name);
    if (!named) {
      return usageError("--format takes xml, binary or json, not '" + *name + "'", in.command->name);
    }
    format = *named;
  }
  TargetContents contents = readTarget(targetOf(in));
  // The status is passed on without a message of its own here.
  if (contents.status != kDone) {
    return contents.status;
  }
  // No dictionary together with kDone is not an error: it stands for a brand without a file and is
  // exported as an empty one. The dictionary is moved out, so contents must not be used for it
  // afterwards.
  auto bytes = PlistFormat::encode(
      PlistValue(contents.dictionary ? std::move(*contents.dictionary) : PlistDictionary{}), format);
  if (!bytes) {
    // noXmlForm has first say, since its case ends with a different status from the kFileFailed
    // given to other encoding errors.
    if (auto refused = noXmlForm(bytes.error(), "cannot export", "nothing was written")) {
      return *refused;
    }
    return fail(kFileFailed, "cannot export: " + bytes.error().message);
  }
  // Leaving out the operand is the same as giving "-".
  return StreamIO::writeAll(in.operands.empty() ? "-" : in.operands[0], *bytes);
}

}  // namespace

// The operand counts leave out the target, so 0 and 1 speak of FILE alone: "export BRAND" has none
// and "export BRAND out.plist" has one.
const Command kExportCommand{"export",
                             "write the whole dictionary to a file",
                             "[FILE|-]",
                             kHelp,
                             {"--format"},
                             Target::BrandOrFile,
                             0,
                             1,
                             run};

}  // namespace ktprefs
