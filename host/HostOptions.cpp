/*
 * Turns the host's command line into a HostOptions value, or into a reason to stop. The option
 * descriptions and help texts go to a GnuCommandLine, which parses first and may already end the
 * matter with an Info or a UsageError. Otherwise the values are read from its parser, and the
 * first one that fails its check ends parse() with a usage error. Clicks and sheet answers are
 * only stored here, in the order given.
 */
#include "HostOptions.h"

#include <QCommandLineParser>
#include <QStringList>

#include "GnuCommandLine.h"

namespace {

const char* const kSynopsis = "Usage: prefpane-host [OPTION]... BUNDLE.prefPane\n";

const char* const kDescription =
    "Show a preference pane bundle's view in a window of its own.\n"
    "\n"
    "Opening a pane that is already open raises its window: the second host hands over to\n"
    "the first and leaves with status 0. A pane counts as the same when its bundle\n"
    "identifier is, for the same user and home folder. Runs with automation neither hand\n"
    "over nor take over, so a script is never held up by a window that is open.\n"
    "\n"
    "Automation is done in this order once the pane is set up: --click, then --settle,\n"
    "then --dump and --screenshot; then the host leaves. Without --offscreen it needs a\n"
    "display.\n";

const char* const kExitStatus =
    "\n"
    "Exit status:\n"
    "  0  the window was closed, the automation was done, or an open window was raised\n"
    "  1  the display or the bundle cannot be used, or the screenshot cannot be saved\n"
    "  2  the command line cannot be followed\n";

}  // namespace

std::variant<HostOptions, HostOptions::Info, HostOptions::UsageError> HostOptions::parse(int argc,
                                                                                         char** argv) {
  // An option with a value name as its last argument takes a value; the others are plain switches.
  // The same objects serve below as keys for isSet(), value() and values().
  const QCommandLineOption offscreen("offscreen", "render on Qt's offscreen platform, without a display");
  const QCommandLineOption click("click",
                                 "click the control of the pane's outlet OUTLET as a user does (a check box "
                                 "changes state first); repeatable, done in order",
                                 "OUTLET");
  const QCommandLineOption sheetAnswer("sheet-answer",
                                       "answer the next sheet that opens with return code CODE (1000 for its "
                                       "first button, 1001 for the second, ...); repeatable, in order; "
                                       "without one a sheet stays open until the host leaves",
                                       "CODE");
  const QCommandLineOption settle("settle",
                                  "run the loop for MS milliseconds after the clicks, so that file changes "
                                  "and child processes are handled",
                                  "MS");
  const QCommandLineOption dump("dump",
                                "print the view's state (every control, the open sheet) as one JSON object "
                                "on standard output");
  const QCommandLineOption screenshot("screenshot", "save the window, with any open sheet, to FILE as PNG",
                                      "FILE");
  GnuCommandLine commandLine({"prefpane-host", kSynopsis, kDescription, kExitStatus},
                             {offscreen, click, sheetAnswer, settle, dump, screenshot});
  if (auto stop = commandLine.parse(argc, argv)) {
    // The visit takes out whichever answer stop holds and wraps it in the variant that parse()
    // returns, which has room for HostOptions as well.
    return std::visit([](auto said) -> std::variant<HostOptions, Info, UsageError> { return said; }, *stop);
  }
  const QCommandLineParser& parser = commandLine.parser();
  auto usageError = GnuCommandLine::usageError;

  HostOptions options;
  const QStringList positional = parser.positionalArguments();
  if (positional.size() != 1) {
    return usageError(positional.isEmpty() ? "no bundle given" : "one bundle at a time");
  }
  options.bundlePath = positional.first().toStdString();
  options.offscreen = parser.isSet(offscreen);
  // values() gives each occurrence in command-line order, so --click a --click b is stored as a,
  // then b. The names are not checked against the pane's outlets here.
  for (const QString& outlet : parser.values(click)) {
    options.clicks.push_back(outlet.toStdString());
  }
  for (const QString& code : parser.values(sheetAnswer)) {
    bool ok = false;
    // The whole text must be a decimal number: 1001 passes, while 1001x or an empty value is a
    // usage error. Whether a button has that code is not checked here.
    qlonglong value = code.toLongLong(&ok);
    if (!ok) {
      return usageError("--sheet-answer takes a return code, not \"" + code + "\"");
    }
    options.sheetAnswers.push_back(value);
  }
  if (parser.isSet(settle)) {
    bool ok = false;
    // Zero is accepted; a negative number, or one too large for an int, is refused. When the
    // option is repeated value() gives the last one, so --settle 100 --settle 250 stores 250 ms.
    int ms = parser.value(settle).toInt(&ok);
    if (!ok || ms < 0) {
      return usageError("--settle takes milliseconds, not \"" + parser.value(settle) + "\"");
    }
    options.settle = std::chrono::milliseconds(ms);
  }
  options.dump = parser.isSet(dump);
  if (parser.isSet(screenshot)) {
    options.screenshotPath = parser.value(screenshot).toStdString();
  }
  return options;
}
