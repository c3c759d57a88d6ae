#include "HostOptions.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>

namespace {

const char* const kDescription =
    "Loads a preference pane bundle and shows its view in a window.\n"
    "\n"
    "Automation (each done in this order once the pane is set up; no display needed with\n"
    "--offscreen): --click, then --settle, then --dump and --screenshot, after which the host\n"
    "leaves with status 0. A bundle that cannot be used is reported on standard error with\n"
    "status 1; a command line that cannot be followed, with status 2.";

}  // namespace

std::variant<HostOptions, HostOptions::Help, HostOptions::UsageError> HostOptions::parse(int argc,
                                                                                         char** argv) {
  QCommandLineParser parser;
  parser.setApplicationDescription(QString::fromUtf8(kDescription));
  const QCommandLineOption help({"h", "help"}, "Show this help and leave.");
  const QCommandLineOption offscreen("offscreen", "Render on Qt's offscreen platform, without a display.");
  const QCommandLineOption click("click",
                                 "Click the control of the pane's outlet OUTLET as a user does (a check box "
                                 "changes state first). Repeatable; done in order.",
                                 "OUTLET");
  const QCommandLineOption sheetAnswer("sheet-answer",
                                       "Answer the next sheet that opens with return code CODE (1000 for its "
                                       "first button, 1001 for the second, ...). Repeatable, in order; "
                                       "without one a sheet stays open.",
                                       "CODE");
  const QCommandLineOption settle("settle",
                                  "Run the loop for MS milliseconds after the clicks, so that file changes "
                                  "and child processes are handled.",
                                  "MS");
  const QCommandLineOption dump("dump",
                                "Print the view's state (every control, the open sheet) as one JSON object "
                                "on standard output.");
  const QCommandLineOption screenshot("screenshot", "Save the window, with any open sheet, to FILE as PNG.",
                                      "FILE.png");
  parser.addOptions({help, offscreen, click, sheetAnswer, settle, dump, screenshot});
  parser.addPositionalArgument("BUNDLE.prefPane", "The pane bundle to show.");

  QStringList arguments;
  for (int i = 0; i < argc; ++i) {
    arguments << QString::fromLocal8Bit(argv[i]);
  }
  auto usageError = [](QString what) {
    // Qt's own messages end in a full stop.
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
    return Help{parser.helpText().replace("<executable_name>", "prefpane-host").toStdString()};
  }

  HostOptions options;
  const QStringList positional = parser.positionalArguments();
  if (positional.size() != 1) {
    return usageError(positional.isEmpty() ? "no bundle given" : "one bundle at a time");
  }
  options.bundlePath = positional.first().toStdString();
  options.offscreen = parser.isSet(offscreen);
  for (const QString& outlet : parser.values(click)) {
    options.clicks.push_back(outlet.toStdString());
  }
  for (const QString& code : parser.values(sheetAnswer)) {
    bool ok = false;
    qlonglong value = code.toLongLong(&ok);
    if (!ok) {
      return usageError("--sheet-answer takes a return code, not \"" + code + "\"");
    }
    options.sheetAnswers.push_back(value);
  }
  if (parser.isSet(settle)) {
    bool ok = false;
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
