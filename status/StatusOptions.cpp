/*
 * Turns the command line of morvanta-status into a StatusOptions, or into the reason to stop
 * before the program starts. GnuCommandLine does the parsing and may end it early; stray
 * arguments, entry names and the time to run are checked afterwards. Paths not given are worked
 * out from the folder of the running executable, the installed layout first and then the build
 * tree. A host or pane that does not exist is no parse error: its path is returned all the same.
 */
#include "StatusOptions.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <QCommandLineParser>
#include <QStringList>

#include "Foundation/NSFileManager.h"
#include "GnuCommandLine.h"

namespace {

namespace fs = std::filesystem;

const char* const kSynopsis = "Usage: morvanta-status [OPTION]...\n";

const char* const kDescription =
    "Show the tablet software's status menu while the pane's \"show the status menu\" box is\n"
    "on (HideStatusMenu false or missing in the brand's preferences), and hide it as soon as\n"
    "the box is turned off, by the pane or any other program. The menu opens the preference\n"
    "pane. One runs per brand, user and home folder.\n"
    "\n"
    "Automation: --choose, in order, once the icon is set up; --dump prints the icon's state\n"
    "as a JSON line at start and on every change; --exit-after ends the run.\n";

const char* const kExitStatus =
    "\n"
    "Exit status:\n"
    "  0  the run was ended (--exit-after, a signal, the program or the pane removed), or\n"
    "     the status menu of the brand runs already\n"
    "  1  there is no desktop to show the menu on\n"
    "  2  the command line cannot be followed\n";

// Has no leading slash: the / of std::filesystem would let an absolute path replace the root
// before it.
const char* const kPanesFolder = "Library/PreferencePanes";

// The folder this program was started from; empty when /proc cannot tell.
fs::path programFolder() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self.parent_path();
}

std::string paneName() {
  std::string name = KT_DEFAULT_PRODUCT_TITLE;
  name += ".prefPane";
  return name;
}

// The host installed beside this program, else, run from the build tree, the one built there.
// The installed one when neither is there, so that the error names what is missing.
std::string defaultHostProgram(const fs::path& folder) {
  const fs::path installed = folder / "prefpane-host";
  // An empty folder gives the bare name "prefpane-host" and skips the build tree, as there is no
  // folder to start from. X_OK lets an installed file that this user may not execute fall through
  // to the built one.
  if (folder.empty() || ::access(installed.c_str(), X_OK) == 0) {
    return installed.string();
  }
  // Folds ".." by text alone, without following links: /b/status/../host would become /b/host.
  const fs::path built = (folder / KT_HOST_DIR_IN_BUILD / "prefpane-host").lexically_normal();
  return ::access(built.c_str(), X_OK) == 0 ? built.string() : installed.string();
}

// The pane installed with this program, in the system root of its own installation (or the one
// KT_SYSTEM_ROOT names), else, run from the build tree, the one built there; like the host, the
// installed one when neither is there.
std::string defaultPanePath(const fs::path& folder) {
  const char* root = std::getenv("KT_SYSTEM_ROOT");
  // An empty variable counts as unset. A set one decides alone: the path is returned without
  // looking for the pane there or in the build tree.
  if (root && root[0]) {
    return (fs::path(kt::systemRoot() + "/") / kPanesFolder / paneName()).string();
  }
  const fs::path installed =
      (folder / KT_SYSTEM_ROOT_FROM_BINDIR / kPanesFolder / paneName()).lexically_normal();
  std::error_code ec;
  // A bundle is a directory. With ec passed, an error such as an unsearchable folder counts as no
  // pane instead of throwing.
  if (fs::is_directory(installed, ec)) {
    return installed.string();
  }
  const fs::path built = (folder / KT_PANE_IN_BUILD).lexically_normal();
  return fs::is_directory(built, ec) ? built.string() : installed.string();
}

}  // namespace

std::variant<StatusOptions, StatusOptions::Info, StatusOptions::UsageError> StatusOptions::parse(
    int argc, char** argv) {
  // The help names the defaults in words and by the installed layout, never by where this copy
  // runs: the manual page is made from it.
  const QString installedPane = QString::fromUtf8("<prefix>/" KT_INSTALL_SYSTEM_ROOT_DIR "/") + kPanesFolder +
                                "/" + QString::fromStdString(paneName());
  const QCommandLineOption pane("pane",
                                "the pane bundle to open, whose Product is the brand (default: the pane "
                                "installed with this program, " +
                                    installedPane + "; run from the build tree, the one built there)",
                                "BUNDLE.prefPane");
  const QCommandLineOption host("host",
                                "the program that shows the pane (default: the prefpane-host installed "
                                "beside this program, <prefix>/" KT_INSTALL_BINDIR
                                "/prefpane-host; run from the build tree, the one built there)",
                                "PROGRAM");
  const QCommandLineOption choose("choose",
                                  "choose the menu entry ENTRY as a user does: \"preferences\" or \"hide\"; "
                                  "repeatable, done in order",
                                  "ENTRY");
  const QCommandLineOption dump("dump",
                                "print the icon's state as one JSON line at start and on each change");
  const QCommandLineOption exitAfter("exit-after", "leave with status 0 after MS milliseconds", "MS");
  GnuCommandLine commandLine({"morvanta-status", kSynopsis, kDescription, kExitStatus},
                             {pane, host, choose, dump, exitAfter});
  if (auto stop = commandLine.parse(argc, argv)) {
    // The stop comes in a variant of another type; the visitor converts whichever alternative it
    // holds into the one returned here.
    return std::visit([](auto said) -> std::variant<StatusOptions, Info, UsageError> { return said; }, *stop);
  }
  const QCommandLineParser& parser = commandLine.parser();
  auto usageError = GnuCommandLine::usageError;
  if (!parser.positionalArguments().isEmpty()) {
    return usageError("unexpected argument \"" + parser.positionalArguments().first() + "\"");
  }

  const fs::path folder = programFolder();
  StatusOptions options;
  // A given path is taken as typed, with no check that anything stands there; main finds out when
  // it opens the bundle.
  options.panePath = parser.isSet(pane) ? parser.value(pane).toStdString() : defaultPanePath(folder);
  options.hostProgram = parser.isSet(host) ? parser.value(host).toStdString() : defaultHostProgram(folder);
  for (const QString& entry : parser.values(choose)) {
    // main dereferences what StatusMenu::entry returns, which is null for other names, so a name
    // accepted here must be known there too.
    if (entry != "preferences" && entry != "hide") {
      return usageError("--choose takes \"preferences\" or \"hide\", not \"" + entry + "\"");
    }
    options.choices.push_back(entry.toStdString());
  }
  options.dump = parser.isSet(dump);
  if (parser.isSet(exitAfter)) {
    bool ok = false;
    int ms = parser.value(exitAfter).toInt(&ok);
    // toInt clears ok for text that is no number and for values beyond int: 2147483648 fails that
    // way, while -5 converts and is turned away by the sign test. 0 passes and ends the run as
    // soon as the event loop handles its timers.
    if (!ok || ms < 0) {
      return usageError("--exit-after takes milliseconds, not \"" + parser.value(exitAfter) + "\"");
    }
    options.exitAfter = std::chrono::milliseconds(ms);
  }
  return options;
}
