#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Result.h"

// How ktprefs talks to its user: results on standard output, every error one line on standard
// error that says what to do.
namespace ktprefs {

// Writes text to standard output; status 4 when it cannot be written.
int print(std::string_view text);

// "ktprefs: <message>" on standard error; gives status back.
int fail(int status, const std::string& message);
// A note on standard error that changes no status.
void note(const std::string& message);

// fail(2, ...) with a pointer to the command's help.
int usageError(const std::string& message, std::string_view command = {});

// A file that is there but does not read as a dictionary-rooted property list (3), or one that
// cannot be opened or read at all (4, naming the system's reason).
int readFailed(const kt::Error& why);
// A value that XML cannot carry (the XML writer's EILSEQ, naming its key), met where XML was to be
// written (3): `doing` says what was under way, `outcome` what was left ("nothing was written").
// Other failures of the writer give nothing.
std::optional<int> noXmlForm(const kt::Error& why, const std::string& doing, std::string_view outcome);
// A file that could not be written (4), with the likely fix for the system's reason.
int writeFailed(const std::string& path, const kt::Error& why);

}  // namespace ktprefs
