/*
 * Judges each operand by itself and reports it on one line of standard output, going on to the
 * next after a fault. run() passes each name to check(), which moves from cheap tests to costly
 * ones: the file's kind and size, then its bytes, then its format, then a full parse. The first
 * test that fails settles the Verdict. run() puts the Verdict's text after the name and folds its
 * status into the exit status.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <span>

#include "Commands.h"
#include "Foundation/PropertyListReader.h"
#include "JsonReader.h"
#include "Output.h"
#include "PlistFormat.h"
#include "PlistText.h"
#include "StreamIO.h"

namespace ktprefs {

namespace {

constexpr const char* kHelp = R"(Usage: ktprefs lint FILE...
Check that each FILE reads as a property list, as the preferences store reads one: XML or
binary, within the reader's bounds, with a root of any kind (a brand's file, and a --file of
the other commands, needs a dictionary there). '-' is standard input. One line a FILE on
standard output: "FILE: OK", or "FILE: " and what is wrong. JSON, which 'import' and 'convert'
also read, is no property list: lint says so ('ktprefs convert --to xml' makes one of it).
Nothing is written and no lock is taken.

Options:
  -h, --help  display this help and exit

Exit status (with several FILEs at fault, the highest of theirs):
  0  every FILE is a property list
  2  usage error
  3  a FILE is not a property list, or larger than the reader takes
  4  a FILE could not be read: it names nothing, is a folder or no regular file, or may not be
     read
)";

// The defaults are the passing case: check() returns an untouched Verdict at its end, so a fault
// has to set both fields.
struct Verdict {
  int status = kDone;
  std::string what = "OK";
};

Verdict notRead(std::string what) {
  return {kFileFailed, std::move(what)};
}

Verdict notAPropertyList(std::string what) {
  return {kNotADictionary, std::move(what)};
}

// What an error says after the name of what was read, which it starts with.
std::string reason(const kt::Error& error, const std::string& file) {
  // run() puts the name before the reason again, so "a.plist: Permission denied" is cut to
  // "Permission denied" here. A message that starts in another way is kept whole.
  const std::string prefix = (file == "-" ? std::string("standard input") : file) + ": ";
  return error.message.starts_with(prefix) ? error.message.substr(prefix.size()) : error.message;
}

Verdict check(const std::string& file) {
  if (file != "-") {
    // Looked at first, so that what is no file is never opened (a FIFO would wait for a writer).
    struct stat st {};
    // stat follows symbolic links, so a link is judged by what it points to.
    if (::stat(file.c_str(), &st) != 0) {
      return notRead(errno == ENOENT ? "no such file" : reason(kt::Error::fromErrno(file, errno), file));
    }
    if (S_ISDIR(st.st_mode)) {
      return notRead("a folder, not a file");
    }
    if (!S_ISREG(st.st_mode)) {
      return notRead("not a regular file");
    }
    // Tested before reading, so that an oversized file is not loaded first. A file of exactly
    // kMaxFileSize passes, and the shift by 20 turns bytes into MiB.
    if (static_cast<std::uint64_t>(st.st_size) > PropertyListReader::kMaxFileSize) {
      return notAPropertyList("larger than " + std::to_string(PropertyListReader::kMaxFileSize >> 20) +
                              " MiB, the most a property list may be");
    }
  }
  auto bytes = StreamIO::readAll(file);
  if (!bytes) {
    // Standard input is refused without a system call's failure only for its size.
    const bool tooLarge = file == "-" && bytes.error().code == 0;
    // Standard input has no size to look at beforehand, so its limit shows up only here. It gets
    // the same status as a named file that is too large.
    return tooLarge ? notAPropertyList(reason(bytes.error(), file)) : notRead(reason(bytes.error(), file));
  }
  if (!PlistFormat::isPropertyList(*bytes)) {
    // Empty input has none of the marks isPropertyList() looks for, so it lands here and is named
    // before JSON is tried.
    if (bytes->empty()) {
      return notAPropertyList("empty, not a property list");
    }
    // The parsed value is dropped: success only picks the more helpful message, and the status is
    // the same as for unknown bytes.
    if (JsonReader::parse(*bytes)) {
      return notAPropertyList("JSON, not a property list ('ktprefs convert --to xml' makes one of it)");
    }
    return notAPropertyList("not a property list: neither XML nor binary");
  }
  // isPropertyList() looks only at the first bytes, so text that merely starts with '<' gets this
  // far and fails here. The root's kind is not tested: an array passes as a dictionary does.
  if (auto value = PropertyListReader::parse(std::span<const char>(bytes->data(), bytes->size())); !value) {
    return notAPropertyList(value.error().message);
  }
  return {};
}

int run(const Invocation& in) {
  int worst = kDone;
  std::string out;
  for (const std::string& file : in.operands) {
    const Verdict verdict = check(file);
    // Each line is one line whatever the name or the reason holds.
    out += PlistText::forPerson(file + ": " + verdict.what) + "\n";
    // The statuses rise with the fault, so the maximum does not depend on the order of the
    // operands: 3 then 4 gives 4, and so does 4 then 3.
    worst = std::max(worst, verdict.status);
  }
  // A failed write outranks the verdicts, since they did not reach the reader.
  const int printed = print(out);
  return printed != kDone ? printed : worst;
}

}  // namespace

const Command kLintCommand{
    "lint", "check that files are property lists", "FILE...", kHelp, {}, Target::None, 1, SIZE_MAX, run};

}  // namespace ktprefs
