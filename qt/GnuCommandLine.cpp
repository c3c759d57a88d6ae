#include "GnuCommandLine.h"

#include <QCommandLineOption>
#include <QString>
#include <QStringList>

namespace {

// Where an option's description starts, and where the text wraps.
constexpr int kDescriptionColumn = 24;
constexpr int kWidth = 79;

QString optionLine(const QCommandLineOption& option) {
  QString names;
  for (const QString& name : option.names()) {
    if (!names.isEmpty()) {
      names += ", ";
    }
    names += (name.size() == 1 ? "-" : "--") + name;
  }
  if (option.names().first().size() > 1) {
    names.prepend("    ");  // lines up long names under a short option's
  }
  if (!option.valueName().isEmpty()) {
    names += "=" + option.valueName();
  }
  QString line = "  " + names;
  line += line.size() + 2 <= kDescriptionColumn ? QString(kDescriptionColumn - line.size(), ' ')
                                                : "\n" + QString(kDescriptionColumn, ' ');
  // Words wrapped onto lines that start at the description's column.
  int column = kDescriptionColumn;
  bool first = true;
  for (const QString& word : option.description().split(' ', Qt::SkipEmptyParts)) {
    if (!first && column + 1 + word.size() > kWidth) {
      line += "\n" + QString(kDescriptionColumn, ' ');
      column = kDescriptionColumn;
      first = true;
    }
    if (!first) {
      line += ' ';
      ++column;
    }
    line += word;
    column += static_cast<int>(word.size());
    first = false;
  }
  return line + "\n";
}

}  // namespace

GnuCommandLine::GnuCommandLine(Program program, QList<QCommandLineOption> options)
    : program_(program), options_(std::move(options)) {
  options_ << QCommandLineOption({"h", "help"}, "display this help and exit")
           << QCommandLineOption("version", "output version information and exit");
  parser_.addOptions(options_);
}

std::optional<GnuCommandLine::Stop> GnuCommandLine::parse(int argc, char** argv) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) {
    arguments << QString::fromLocal8Bit(argv[i]);
  }
  if (!parser_.parse(arguments)) {
    return usageError(parser_.errorText());
  }
  if (parser_.isSet("help")) {
    return Info{helpText()};
  }
  if (parser_.isSet("version")) {
    return Info{std::string(program_.name) + " (" KT_PROJECT_NAME ") " KT_PROJECT_VERSION "\n"};
  }
  return std::nullopt;
}

GnuCommandLine::UsageError GnuCommandLine::usageError(QString what) {
  // Qt's own messages end in a full stop.
  if (what.endsWith('.')) {
    what.chop(1);
  }
  return UsageError{what.toStdString() + " (see --help)"};
}

std::string GnuCommandLine::helpText() const {
  QString text =
      QString::fromUtf8(program_.synopsis) + QString::fromUtf8(program_.description) + "\nOptions:\n";
  for (const QCommandLineOption& option : options_) {
    text += optionLine(option);
  }
  return (text + QString::fromUtf8(program_.exitStatus)).toStdString();
}
