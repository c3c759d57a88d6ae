#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <variant>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QList>
#include <QString>

// A program's command line read as GNU programs read theirs: its own options plus --help and
// --version, which print and leave with status 0, and usage errors worded "<what> (see --help)",
// which leave with status 2. The --help text is laid out as GNU programs lay theirs out: the
// usage line, the description, the options in two columns and what the exit statuses mean.
// help2man reads it back into a manual page, so the shape matters as much as the words.
//
// Read before the application object exists, so that an option may still choose Qt's platform.
class GnuCommandLine {
 public:
  struct Program {
    const char* name;         // as it is typed, "prefpane-host"
    const char* synopsis;     // "Usage: prefpane-host [OPTION]... BUNDLE.prefPane\n"
    const char* description;  // paragraphs, each line ending in a newline
    const char* exitStatus;   // "\nExit status:\n  0  ...\n"
  };
  // A text to print on standard output before leaving with status 0 (--help, --version).
  struct Info {
    std::string text;
  };
  // A command line that asks for something impossible, with what to say.
  struct UsageError {
    std::string message;
  };
  using Stop = std::variant<Info, UsageError>;

  GnuCommandLine(Program program, QList<QCommandLineOption> options);

  // Nothing when the program goes on and reads its options from parser(); else what to do.
  std::optional<Stop> parse(int argc, char** argv);
  const QCommandLineParser& parser() const { return parser_; }

  static UsageError usageError(QString what);

  // What a program's parse gave, when it was no set of options: printed where it belongs, and
  // the status to leave with.
  template <class Options>
  static std::optional<int> leaveIfStopped(const char* program,
                                           const std::variant<Options, Info, UsageError>& parsed) {
    if (const auto* info = std::get_if<Info>(&parsed)) {
      std::fputs(info->text.c_str(), stdout);
      return 0;
    }
    if (const auto* error = std::get_if<UsageError>(&parsed)) {
      std::fprintf(stderr, "%s: %s\n", program, error->message.c_str());
      return 2;
    }
    return std::nullopt;
  }

 private:
  std::string helpText() const;

  Program program_;
  QList<QCommandLineOption> options_;  // the program's own, then --help and --version
  QCommandLineParser parser_;
};
