/*
 * Turns a property list or JSON file into one of three formats, written to a stream, to another
 * file or back in place. run reads the input first and then splits on the destination: a stream is
 * written without the lock or the JSON checks, while a file to be replaced needs the writers'
 * lock. Under the lock the order matters: the JSON refusal looks at the output, an in-place input
 * is read again, and then the conversion and the write follow. convert reports its own errors, so
 * run just passes its status on.
 */
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "Commands.h"
#include "Foundation/PropertyListReader.h"
#include "Foundation/RegularFile.h"
#include "Output.h"
#include "PlistFormat.h"
#include "StreamIO.h"
#include "WritersLock.h"

namespace ktprefs {

namespace {

// The exit statuses listed in this text are the numbers of ExitStatus that the code below returns,
// so a changed status has to be changed here too.
constexpr const char* kHelp = R"(Usage: ktprefs convert --to=FORMAT [OPTION]... FILE [OUTPUT|-]
Convert the property list in FILE (XML, binary or JSON, recognised from its first bytes; any
root) to FORMAT: xml, binary (written by libplist, and read back to check that every value
comes back equal) or json (the form 'ktprefs write --help' describes). The result goes to
OUTPUT, to standard output for '-', or without OUTPUT back into FILE (a file already in FORMAT
is left as it is); a regular file is replaced atomically and under the writers' lock of its
folder, while a device, a FIFO or /dev/fd/N is written into as it stands and a folder is
refused. FILE is read whole before the lock is taken. JSON is written only to such a stream or
to a new or JSON file: never in place, onto a property list or onto a name ending in .plist,
which the preferences reader could then not read.
XML carries dates in whole seconds of the years 1 to 9999 (floored, and clamped to the nearest
end); binary keeps them as they are.

Options:
      --to=FORMAT     xml, binary or json
      --wait=SECONDS  wait at most SECONDS for another writer of the file written to finish
                      (default 10)
  -h, --help          display this help and exit

Exit status:
  0  done
  2  usage error, or JSON refused where it would replace a property list
  3  FILE is no property list or JSON, or a value has no XML form (named with its key;
     nothing is written)
  4  FILE could not be read or the result written, or a value has no form in binary or JSON
     (named with its key), or another writer held the lock past --wait
)";

// The bytes of FILE, read as `input`, in the new format, or the status of the error reported.
struct Converted {
  std::string bytes;
  // Anything but kDone means the error has been reported already and bytes is empty.
  int status = kDone;
};

// Decodes the whole input and encodes it again, writing nothing itself. Input that does not decode
// gives kNotADictionary. An encoding error is offered to noXmlForm first, which answers with a
// status when the error is its kind; any other, such as a value with no JSON form, becomes
// kFileFailed.
Converted convert(const std::string& input, const std::string& file, PlistFormat::Format format) {
  auto value = PlistFormat::decode(input);
  if (!value) {
    return {{}, fail(kNotADictionary, "cannot convert " + file + ": " + value.error().message)};
  }
  auto output = PlistFormat::encode(*value, format);
  if (!output) {
    if (auto refused = noXmlForm(output.error(), "cannot convert " + file, "nothing was written")) {
      return {{}, *refused};
    }
    return {{}, fail(kFileFailed, "cannot convert " + file + ": " + output.error().message)};
  }
  return {std::move(*output), kDone};
}

// Compares device and inode rather than the names, so a symbolic link, a hard link or another
// spelling of the path still counts as the same file. "-" is standard input here, not a file of
// that name, and an output that does not exist yet makes stat fail and the answer false.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return a != "-" && ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Why writing JSON to `output` would leave a property-list file that nothing reads any more, or
// nothing when it would not: the preferences reader, the pane and every ktprefs command take
// XML and binary only.
std::optional<std::string> jsonWouldReplacePropertyList(const std::string& output) {
  // The name alone is enough to refuse, even where no file stands there yet. Otherwise the present
  // contents decide, and a file that cannot be read, such as a missing one, gives no reason to
  // refuse.
  if (output.ends_with(".plist")) {
    return output + " is named as a property list";
  }
  auto existing = kt::readRegularFile(output, PropertyListReader::kMaxFileSize);
  if (existing && PlistFormat::isPropertyList(existing->bytes)) {
    return output + " is a property list";
  }
  return std::nullopt;
}

// `why` lands in the middle of a sentence, so it has to be a clause without a full stop, such as
// "out.plist is named as a property list".
int refuseJson(const std::string& why, std::string_view command) {
  std::string message = "JSON is no property list that the preferences reader can read, and ";
  message += why;
  message += "; write the JSON to another file or to '-' (ktprefs export --format json does so for a brand)";
  return usageError(message, command);
}

int run(const Invocation& in) {
  const std::string* name = in.value("--to");
  // A missing --to and an unknown format both leave this empty; the message below tells them apart
  // by whether name is null.
  auto format = name ? PlistFormat::named(*name) : std::nullopt;
  if (!format) {
    return usageError(name ? "--to takes xml, binary or json, not '" + *name + "'" : "give --to FORMAT",
                      in.command->name);
  }
  const std::string& file = in.operands[0];
  const std::string& output = in.operands.size() == 2 ? in.operands[1] : file;
  // Read before the writers' lock is taken: a slow standard input holds up no other writer.
  auto input = StreamIO::readAll(file);
  if (!input) {
    return fail(kFileFailed, "cannot read " + input.error().message);
  }
  auto destination = StreamIO::Destination::of(output);
  if (!destination) {
    return writeFailed(output, destination.error());
  }
  // A stream has no earlier contents to protect, so it takes neither the lock nor the JSON
  // refusals. With "-" as the one operand, output is "-" too, and JSON goes to standard output
  // instead of being refused as in place.
  if (!destination->replacesFile()) {
    Converted c = convert(*input, file, *format);
    return c.status != kDone ? c.status : destination->write(c.bytes);
  }
  // This needs no look at the file, so it is settled before waiting for the lock.
  if (*format == PlistFormat::Format::Json && in.operands.size() == 1) {
    return refuseJson(file + " converted in place would be unreadable", in.command->name);
  }

  // Held from the look at OUTPUT to the rename, so that no other writer's file is replaced
  // unseen.
  auto lock = WritersLock::acquire(output, in.lockWait);
  if (!lock) {
    // EWOULDBLOCK marks a wait that ran out, the one case where a longer --wait could help.
    const bool timedOut = lock.error().code == EWOULDBLOCK;
    std::string message =
        timedOut ? "gave up waiting for the writers' lock: " : "cannot take the writers' lock: ";
    message += lock.error().message;
    if (timedOut) {
      message += " (wait longer with --wait SECONDS)";
    }
    return fail(kFileFailed, message);
  }
  if (*format == PlistFormat::Format::Json) {
    if (auto why = jsonWouldReplacePropertyList(output)) {
      return refuseJson(*why, in.command->name);
    }
  }
  // In place, another writer may have replaced the file since it was read: convert what it
  // holds now, which is quick to read again under the lock.
  const bool inPlace = sameFile(file, output);
  if (inPlace) {
    input = StreamIO::readAll(file);
    if (!input) {
      return fail(kFileFailed, "cannot read " + input.error().message);
    }
  }
  Converted c = convert(*input, file, *format);
  if (c.status != kDone) {
    return c.status;
  }
  // The bytes are compared, not the formats: an XML file laid out differently from the encoder's
  // output is still rewritten. Equal bytes leave the file unreplaced, so its followers see no
  // change.
  if (inPlace && *input == c.bytes) {
    return kDone;
  }
  // The lock is a local of this function, so it is still held while the write runs.
  return destination->write(c.bytes);
}

}  // namespace

const Command kConvertCommand{"convert",
                              "convert a property-list file to XML, binary or JSON",
                              "FILE [OUTPUT|-]",
                              kHelp,
                              {"--to", "--wait"},
                              Target::None,
                              1,
                              2,
                              run};

}  // namespace ktprefs
