#include "StatusOptions.h"

#include <unistd.h>

#include <filesystem>

#include <QCommandLineParser>
#include <QStringList>

#include "Foundation/NSFileManager.h"

namespace {

const char* const kDescription =
    "Shows the status menu of the tablet software while the pane's \"show the status menu\" box is\n"
    "on (HideStatusMenu false or missing in the brand's preferences), and hides it as soon as the\n"
    "box is turned off, by the pane or any other program. The menu opens the preference pane.\n"
    "One runs per brand, user and home folder: a second start leaves with status 0. Without a\n"
    "desktop to show the menu on it leaves with status 1.\n"
    "\n"
    "Automation: --choose, in order, once the icon is set up; --dump prints the icon's state as a\n"
    "JSON line at start and on every change; --exit-after ends the run. A command line that\n"
    "cannot be followed leaves with status 2.";

// The host installed beside this program (installs are relocatable: a prefix moved as a whole
// keeps the two together), else the one of the configured prefix.
std::string defaultHostProgram() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::filesystem::path beside = self.parent_path() / "prefpane-host";
    if (::access(beside.c_str(), X_OK) == 0) {
      return beside.string();
    }
  }
  return KT_DEFAULT_HOST_PROGRAM;
}

}  // namespace

std::variant<StatusOptions, StatusOptions::Help, StatusOptions::Version, StatusOptions::UsageError>
StatusOptions::parse(int argc, char** argv) {
  const std::string defaultPane =
      kt::systemRoot() + "/Library/PreferencePanes/" + KT_DEFAULT_PRODUCT_TITLE + ".prefPane";

  const std::string defaultHost = defaultHostProgram();

  QCommandLineParser parser;
  parser.setApplicationDescription(QString::fromUtf8(kDescription));
  const QCommandLineOption help({"h", "help"}, "Show this help and leave.");
  const QCommandLineOption version({"v", "version"}, "Show the version and leave.");
  const QCommandLineOption pane("pane",
                                "The pane bundle to open, whose Product is the brand (default: " +
                                    QString::fromStdString(defaultPane) + ").",
                                "BUNDLE.prefPane");
  const QCommandLineOption host(
      "host", "The program that shows the pane (default: " + QString::fromStdString(defaultHost) + ").",
      "PROGRAM");
  const QCommandLineOption choose("choose",
                                  "Choose the menu entry ENTRY as a user does: \"preferences\" or \"quit\". "
                                  "Repeatable; done in order.",
                                  "ENTRY");
  const QCommandLineOption dump("dump",
                                "Print the icon's state as one JSON line at start and on each change.");
  const QCommandLineOption exitAfter("exit-after", "Leave with status 0 after MS milliseconds.", "MS");
  parser.addOptions({help, version, pane, host, choose, dump, exitAfter});

  QStringList arguments;
  for (int i = 0; i < argc; ++i) {
    arguments << QString::fromLocal8Bit(argv[i]);
  }
  auto usageError = [](QString what) {
    if (what.endsWith('.')) {
      what.chop(1);
    }
    return UsageError{what.toStdString() + " (see --help)"};
  };
  if (!parser.parse(arguments)) {
    return usageError(parser.errorText());
  }
  if (parser.isSet(help)) {
    // There is no application object yet, so the parser cannot name the program itself.
    return Help{parser.helpText().replace("<executable_name>", "morvanta-status").toStdString()};
  }
  if (parser.isSet(version)) {
    return Version{"morvanta-status " KT_VERSION "\n"};
  }
  if (!parser.positionalArguments().isEmpty()) {
    return usageError("unexpected argument \"" + parser.positionalArguments().first() + "\"");
  }

  StatusOptions options;
  options.panePath = parser.isSet(pane) ? parser.value(pane).toStdString() : defaultPane;
  options.hostProgram = parser.isSet(host) ? parser.value(host).toStdString() : defaultHost;
  for (const QString& entry : parser.values(choose)) {
    if (entry != "preferences" && entry != "quit") {
      return usageError("--choose takes \"preferences\" or \"quit\", not \"" + entry + "\"");
    }
    options.choices.push_back(entry.toStdString());
  }
  options.dump = parser.isSet(dump);
  if (parser.isSet(exitAfter)) {
    bool ok = false;
    int ms = parser.value(exitAfter).toInt(&ok);
    if (!ok || ms < 0) {
      return usageError("--exit-after takes milliseconds, not \"" + parser.value(exitAfter) + "\"");
    }
    options.exitAfter = std::chrono::milliseconds(ms);
  }
  return options;
}
