/*
 * Prints a whole dictionary or the one value a key path leads to. run() settles the output form
 * and checks the arguments before it reads the target, so a usage error does not depend on what
 * the file holds. After the read, the dictionary, the found value and the --default string all
 * leave through the same local show(), which gives them the same form and the same handling of
 * values XML cannot carry.
 */
#include <unistd.h>

#include "Commands.h"
#include "KeyPath.h"
#include "Output.h"
#include "Target.h"
#include "ValueInput.h"
#include "ValueOutput.h"

namespace ktprefs {

namespace {

constexpr const char* kHelp = R"(Usage: ktprefs read [OPTION]... BRAND [KEY]
  or:  ktprefs read [OPTION]... --file PATH [KEY]
Print BRAND's whole preferences dictionary, or with KEY only that value. On a terminal the
dictionary shows as a readable tree; otherwise as an XML property list. One value prints as it
is: true or false, numbers and strings as they are, data in base64, dates in ISO 8601, arrays
and dictionaries as the whole dictionary would be; on a terminal (or as text) a string holding
a control character shows quoted and escaped, as in the tree. XML carries dates in whole
seconds of the years 1 to 9999: a fraction is floored and a date outside written as the
nearest end; a value XML cannot carry at all (a NaN date, a string with a control character
other than tab, line feed and carriage return, NUL, an unpaired surrogate, U+FFFE, U+FFFF or
invalid UTF-8) is not printed as XML, and the text and JSON forms show it. A brand without a
file reads as an empty dictionary (said on standard error) and nothing is created.

With --default, a KEY that names no value prints VALUE in its place, with status 0: VALUE is a
string (valid UTF-8, with no control character but tab and line feed), printed as given (and as a JSON string with --json, a property list holding the string
with --format xml). A brand without a file has no keys, so it prints VALUE too; a --file PATH
that names nothing is still status 1.

KEY is a key path: keys separated by ':' ("Window:Frame:0"), a number indexing an array, and
'\' before a ':' or '\' that is part of a key ("a\:b" is the key "a:b").

Options:
      --format=FORMAT  print as FORMAT: xml, json or text (the readable tree)
      --json           the same as --format=json: keys sorted, integers exact, data in
                       base64, dates in ISO 8601, non-finite reals as the strings "NaN",
                       "Infinity" and "-Infinity"
      --default=VALUE  print VALUE when KEY is not there, in place of status 1
  -f, --file=PATH      read the property-list file PATH in place of a brand's
  -h, --help           display this help and exit

Exit status:
  0  done (also for a brand without a file, and for a missing KEY with --default)
  1  KEY is not there (without --default), or the --file PATH names nothing
  2  usage error (also a --default VALUE that is no string a file could hold)
  3  the file is not a property list with a dictionary root, or a value to print as XML has
     no XML form (named with its key; nothing is printed)
  4  the file could not be opened or read (the system's reason is given)
)";

int run(const Invocation& in) {
  // Only a starting choice: --json and --format below replace it, whether or not the output is a
  // terminal.
  ValueOutput::Form form = ::isatty(STDOUT_FILENO) ? ValueOutput::Form::Text : ValueOutput::Form::Plain;
  if (in.has("--json")) {
    form = ValueOutput::Form::Json;
  }
  if (const std::string* name = in.value("--format")) {
    auto named = ValueOutput::named(*name);
    if (!named) {
      return usageError("--format takes xml, json or text, not '" + *name + "'", in.command->name);
    }
    // --json with --format=json is accepted as saying the same thing twice. With another format
    // neither option wins, whatever their order.
    if (in.has("--json") && *named != ValueOutput::Form::Json) {
      return usageError("--json asks for JSON already; --format " + *name + " conflicts with it",
                        in.command->name);
    }
    form = *named;
  }
  // Left empty when no KEY is given, which further down means the whole dictionary.
  std::optional<KeyPath> key;
  if (!in.operands.empty()) {
    auto parsed = KeyPath::parse(in.operands[0]);
    if (!parsed) {
      return usageError(parsed.error().message, in.command->name);
    }
    key = std::move(*parsed);
  }
  const std::string* fallback = in.value("--default");
  // Without a KEY there is nothing that could be missing, so the default could never be printed.
  if (fallback && !key) {
    return usageError("--default is printed in place of a KEY that is not there: give the KEY",
                      in.command->name);
  }
  // The default stands for a string the file could hold, so that every form prints it as given.
  if (fallback) {
    // Checked even when KEY turns out to exist, so the same command line is accepted or refused
    // alike for every file.
    if (auto why = ValueInput::badText(*fallback, false)) {
      return usageError("the --default VALUE " + *why, in.command->name);
    }
  }

  const TargetFile target = targetOf(in);
  TargetContents contents = readTarget(target);
  // The status is passed on with no message added. A brand without a file does not end here: it
  // comes back as kDone with no dictionary.
  if (contents.status != kDone) {
    return contents.status;
  }
  auto show = [&](const PlistValue& value) {
    auto text = ValueOutput::show(value, form);
    if (!text) {
      const std::string what = key ? "'" + key->text() + "'" : std::string("the dictionary");
      // noXmlForm() answers only for EILSEQ, and has then already written the message, so its
      // status is returned as it is. Other failures fall through to the general message below.
      if (auto refused = noXmlForm(text.error(), "cannot show " + what + " as XML",
                                   "--format text or --format json shows it")) {
        return *refused;
      }
      return fail(kNotADictionary, "cannot show the value: " + text.error().message);
    }
    return print(*text);
  };
  // Moved out of contents to avoid a copy; a missing dictionary becomes an empty one. It must stay
  // alive and unchanged while found is in use, because found.value points into it.
  PlistDictionary dictionary = contents.dictionary ? std::move(*contents.dictionary) : PlistDictionary{};
  if (!key) {
    // Moving the dictionary away is fine on this path, as it returns at once and nothing looks a
    // key up afterwards.
    return show(PlistValue(std::move(dictionary)));
  }
  auto found = key->find(dictionary);
  // Tested before the error below, so with --default a missing key prints no complaint and the
  // status is that of printing. The default goes through show() as a string value, so --json puts
  // it in quotes.
  if (!found.value && fallback) {
    return show(PlistValue(*fallback));
  }
  if (!found.value) {
    // The hint gets the operand as it was typed, not the parsed path. operands[0] exists here,
    // because key is set only from it.
    return fail(kNoSuchKey, found.why + " in " + target.path + separatorHint(in.operands[0], dictionary));
  }
  return show(*found.value);
}

}  // namespace

// The 0 and 1 are the fewest and most operands, so KEY may be left out and run() has to test for
// it.
const Command kReadCommand{"read",
                           "print the whole dictionary, or one value",
                           "[KEY]",
                           kHelp,
                           {"--json", "--format", "--default"},
                           Target::BrandOrFile,
                           0,
                           1,
                           run};

}  // namespace ktprefs
