#include <chrono>

#include "Commands.h"
#include "Foundation/AtomicFileWriter.h"
#include "Output.h"
#include "PlistFormat.h"
#include "StreamIO.h"
#include "WritersLock.h"

namespace ktprefs {

namespace {

constexpr const char* kHelp = R"(Usage: ktprefs convert --to=FORMAT [OPTION]... FILE [OUTPUT|-]
Convert the property list in FILE (XML, binary or JSON, recognised from its first bytes; any
root) to FORMAT: xml, binary (written by libplist, and read back to check that every value
comes back equal) or json (the form 'ktprefs write --help' describes). The result goes to
OUTPUT (replaced atomically), to standard output for '-', or without OUTPUT back into FILE,
atomically and under the writers' lock; a file already in FORMAT is left as it is.

Options:
      --to=FORMAT     xml, binary or json
      --wait=SECONDS  for a conversion in place, wait at most SECONDS for another writer to
                      finish (default 10)
  -h, --help          display this help and exit

Exit status:
  0  done
  2  usage error
  3  FILE is no property list or JSON
  4  FILE could not be read or the result written, or a value has no form in FORMAT
     (named with its key), or another writer held the lock past --wait
)";

// The bytes of FILE in the new format, or the status of the error reported.
struct Converted {
  std::string before;  // FILE as it was read
  std::string bytes;
  int status = kDone;
};

Converted convert(const std::string& file, PlistFormat::Format format) {
  auto input = StreamIO::readAll(file);
  if (!input) {
    return {{}, {}, fail(kFileFailed, "cannot read " + input.error().message)};
  }
  auto value = PlistFormat::decode(*input);
  if (!value) {
    return {{}, {}, fail(kNotADictionary, "cannot convert " + file + ": " + value.error().message)};
  }
  auto output = PlistFormat::encode(*value, format);
  if (!output) {
    return {{}, {}, fail(kFileFailed, "cannot convert " + file + ": " + output.error().message)};
  }
  return {std::move(*input), std::move(*output), kDone};
}

int run(const Invocation& in) {
  const std::string* name = in.value("--to");
  auto format = name ? PlistFormat::named(*name) : std::nullopt;
  if (!format) {
    return usageError(name ? "--to takes xml, binary or json, not '" + *name + "'" : "give --to FORMAT",
                      in.command->name);
  }
  const std::string& file = in.operands[0];
  if (in.operands.size() == 2) {
    Converted c = convert(file, *format);
    return c.status != kDone ? c.status : StreamIO::writeAll(in.operands[1], c.bytes);
  }

  auto wait = secondsOption(in, "--wait");
  if (wait.status != kDone) {
    return wait.status;
  }
  LockWait lockWait;
  if (wait.value) {
    lockWait.limit = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::duration<double>(*wait.value));
  }
  auto lock = WritersLock::acquire(file, lockWait);
  if (!lock) {
    return fail(kFileFailed, "cannot take the writers' lock: " + lock.error().message);
  }
  Converted c = convert(file, *format);
  if (c.status != kDone) {
    return c.status;
  }
  if (c.before == c.bytes) {
    return kDone;
  }
  if (auto written = AtomicFileWriter::write(file, c.bytes); !written) {
    return writeFailed(file, written.error());
  }
  return kDone;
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
