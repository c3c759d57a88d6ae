#include "Output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "CommandLine.h"
#include "PlistText.h"

namespace ktprefs {

int print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // fwrite() may only fill the buffer, so a full disk or closed pipe can first show at the flush.
  // ferror() also catches a failure during fwrite() itself, whose result is not looked at.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    return fail(kFileFailed, std::string("cannot write to standard output: ") + std::strerror(errno));
  }
  return kDone;
}

int fail(int status, const std::string& message) {
  note(message);
  return status;
}

void note(const std::string& message) {
  // Messages carry names, keys and paths from files and folders: escaped whole where one holds
  // a control character, so each stays one line and no escape sequence reaches the terminal.
  const std::string shown = PlistText::forPerson(message);
  std::fprintf(stderr, "ktprefs: %s\n", shown.c_str());
}

int usageError(const std::string& message, std::string_view command) {
  // Without a command the hint names the general help.
  const std::string hint = command.empty() ? "ktprefs --help" : "ktprefs " + std::string(command) + " --help";
  return fail(kUsageError, message + " (see '" + hint + "')");
}

int readFailed(const kt::Error& why) {
  // A system call's failure is the system's reason, not a fault in the file's contents.
  if (why.code != 0) {
    return fail(kFileFailed, "cannot read " + why.message);
  }
  return fail(kNotADictionary, why.message +
                                   "; the file must be a property list with a dictionary root: repair or "
                                   "remove it, then try again");
}

std::optional<int> noXmlForm(const kt::Error& why, const std::string& doing, std::string_view outcome) {
  if (why.code != EILSEQ) {
    return std::nullopt;
  }
  return fail(kNotADictionary, doing + ": " + why.message + "; " + std::string(outcome));
}

int writeFailed(const std::string& path, const kt::Error& why) {
  // Stays empty for other codes, and the message then ends with the system's reason.
  std::string hint;
  switch (why.code) {
    case ENOSPC:
    case EDQUOT:
      hint = "; free some space and try again";
      break;
    case EACCES:
    case EPERM:
    case EROFS:
      hint = "; check that you may write to the file's folder";
      break;
    case ENOENT:
    case ENOTDIR:
      hint = "; check that the file's folder exists";
      break;
    default:
      break;
  }
  return fail(kFileFailed, "cannot write " + path + ": " + why.message + hint);
}

}  // namespace ktprefs
