/*
 * Builds the --help text in one pass: the synopsis and description go in as given, each option is
 * formatted by optionLine() in list order, and the exit status text closes it.
 */
#include "GnuHelp.h"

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
  // At least two spaces part the names from the description: "  -h, --help" is 12 characters and
  // gets 12 more, while a line of 23 or longer sends the description to the next one.
  line += line.size() + 2 <= kDescriptionColumn ? QString(kDescriptionColumn - line.size(), ' ')
                                                : "\n" + QString(kDescriptionColumn, ' ');
  // Words wrapped onto lines that start at the description's column.
  int column = kDescriptionColumn;
  bool first = true;
  for (const QString& word : option.description().split(' ', Qt::SkipEmptyParts)) {
    // The first word on a line is exempt, so one longer than the 55 columns available overruns the
    // width instead of leaving an empty line before it.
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

std::string gnuHelpText(const char* synopsis, const char* description,
                        const QList<QCommandLineOption>& options, const char* exitStatus) {
  QString text = QString::fromUtf8(synopsis) + QString::fromUtf8(description) + "\nOptions:\n";
  for (const QCommandLineOption& option : options) {
    text += optionLine(option);
  }
  return (text + QString::fromUtf8(exitStatus)).toStdString();
}
