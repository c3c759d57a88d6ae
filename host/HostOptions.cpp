#include "HostOptions.h"

#include <charconv>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QCommandLineOption>
#include <QList>
#include <QStringList>

#include "GnuHelp.h"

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

enum Option { kOffscreen, kClick, kSheetAnswer, kSettle, kDump, kScreenshot, kHelp, kVersion, kOptions };

struct OptionText {
  const char* names[2];   // the second one, when there is one, is the long name
  const char* valueName;  // null for an option that takes no value
  const char* description;
};

// In the order --help lists them.
constexpr OptionText kTexts[kOptions] = {
    {{"offscreen"}, nullptr, "render on Qt's offscreen platform, without a display"},
    {{"click"},
     "OUTLET",
     "click the control of the pane's outlet OUTLET as a user does (a check box changes state first); "
     "repeatable, done in order"},
    {{"sheet-answer"},
     "CODE",
     "answer the next sheet that opens with return code CODE (1000 for its first button, 1001 for the "
     "second, ...); repeatable, in order; without one a sheet stays open until the host leaves"},
    {{"settle"},
     "MS",
     "run the loop for MS milliseconds after the clicks, so that file changes and child processes are "
     "handled"},
    {{"dump"},
     nullptr,
     "print the view's state (every control, the open sheet) as one JSON object on standard output"},
    {{"screenshot"}, "FILE", "save the window, with any open sheet, to FILE as PNG"},
    {{"h", "help"}, nullptr, "display this help and exit"},
    {{"version"}, nullptr, "output version information and exit"},
};

QList<QCommandLineOption> helpOptions() {
  QList<QCommandLineOption> options;
  for (const OptionText& text : kTexts) {
    QStringList names{QString::fromUtf8(text.names[0])};
    if (text.names[1]) {
      names << QString::fromUtf8(text.names[1]);
    }
    options << QCommandLineOption(names, QString::fromUtf8(text.description),
                                  text.valueName ? QString::fromUtf8(text.valueName) : QString());
  }
  return options;
}

int optionNamed(std::string_view name) {
  for (int option = 0; option < kOptions; ++option) {
    for (const char* known : kTexts[option].names) {
      if (known && name == known) {
        return option;
      }
    }
  }
  return -1;
}

// The command line read as QCommandLineParser reads it, whose words the messages keep: "--name",
// "--name=value" or "--name value", letters after one dash each an option of their own, "--"
// ending the options, anything else (a lone "-" too) an argument. Reading it here rather than with
// Qt keeps a part of Qt's library that nothing else uses out of every start.
struct CommandLine {
  bool isSet[kOptions] = {};
  std::vector<std::string> values[kOptions];
  std::vector<std::string> arguments;
  std::vector<std::string> unknown;
  std::string error;  // about a value; said before unknown options

  void found(int option, std::string_view argument, int& at, int argc, char** argv) {
    isSet[option] = true;
    const auto equals = argument.find('=');
    if (kTexts[option].valueName) {
      if (equals != std::string_view::npos) {
        values[option].emplace_back(argument.substr(equals + 1));
      } else if (at + 1 < argc) {
        values[option].emplace_back(argv[++at]);
      } else {
        error = "Missing value after '" + std::string(argument) + "'";
      }
    } else if (equals != std::string_view::npos) {
      error = "Unexpected value after '" + std::string(argument.substr(0, equals)) + "'";
    }
  }

  CommandLine(int argc, char** argv) {
    bool optionsEnded = false;
    for (int at = 1; at < argc; ++at) {
      const std::string_view argument = argv[at];
      if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
        arguments.emplace_back(argument);
      } else if (argument == "--") {
        optionsEnded = true;
      } else if (argument[1] == '-') {
        const std::string_view name = argument.substr(2, argument.find('=') - 2);
        if (const int option = optionNamed(name); option >= 0) {
          found(option, argument, at, argc, argv);
        } else {
          unknown.emplace_back(name);
        }
      } else {
        // Each letter an option that takes no value (none of the one-letter options does); an
        // "=" after one ends them, and is a value given to it.
        int last = -1;
        for (std::size_t letter = 1; letter < argument.size(); ++letter) {
          last = optionNamed(argument.substr(letter, 1));
          if (last < 0) {
            unknown.emplace_back(argument.substr(letter, 1));
            continue;
          }
          isSet[last] = true;
          if (letter + 1 < argument.size() && argument[letter + 1] == '=') {
            break;
          }
        }
        if (last >= 0) {
          found(last, argument, at, argc, argv);
        }
      }
    }
  }

  // Why the command line cannot be followed, or nothing.
  std::optional<std::string> problem() const {
    if (!error.empty()) {
      return error;
    }
    if (unknown.size() == 1) {
      return "Unknown option '" + unknown.front() + "'";
    }
    if (!unknown.empty()) {
      std::string names;
      for (const std::string& name : unknown) {
        names += (names.empty() ? "" : ", ") + name;
      }
      return "Unknown options: " + names;
    }
    return std::nullopt;
  }
};

// A whole number as Qt reads one (QString::toLongLong): decimal, an optional sign, white space
// around it ignored.
std::optional<long long> wholeNumber(std::string_view text) {
  auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && isSpace(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && isSpace(text.back())) {
    text.remove_suffix(1);
  }
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') {
    text.remove_prefix(1);
  }
  long long value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || failure != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::variant<HostOptions, HostOptions::Info, HostOptions::UsageError> HostOptions::parse(int argc,
                                                                                         char** argv) {
  auto usageError = [](const std::string& what) { return UsageError{what + " (see --help)"}; };
  const CommandLine line(argc, argv);
  if (auto problem = line.problem()) {
    return usageError(*problem);
  }
  if (line.isSet[kHelp]) {
    return Info{gnuHelpText(kSynopsis, kDescription, helpOptions(), kExitStatus)};
  }
  if (line.isSet[kVersion]) {
    return Info{"prefpane-host (" KT_PROJECT_NAME ") " KT_PROJECT_VERSION "\n"};
  }

  HostOptions options;
  if (line.arguments.size() != 1) {
    return usageError(line.arguments.empty() ? "no bundle given" : "one bundle at a time");
  }
  options.bundlePath = line.arguments.front();
  options.offscreen = line.isSet[kOffscreen];
  options.clicks = line.values[kClick];
  for (const std::string& code : line.values[kSheetAnswer]) {
    auto value = wholeNumber(code);
    if (!value) {
      return usageError("--sheet-answer takes a return code, not \"" + code + "\"");
    }
    options.sheetAnswers.push_back(*value);
  }
  if (line.isSet[kSettle]) {
    const std::string& text = line.values[kSettle].back();
    auto ms = wholeNumber(text);
    if (!ms || *ms < 0 || *ms > INT_MAX) {
      return usageError("--settle takes milliseconds, not \"" + text + "\"");
    }
    options.settle = std::chrono::milliseconds(*ms);
  }
  options.dump = line.isSet[kDump];
  if (line.isSet[kScreenshot]) {
    options.screenshotPath = line.values[kScreenshot].back();
  }
  return options;
}
