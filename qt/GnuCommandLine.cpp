#include "GnuCommandLine.h"

#include <optional>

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

// Qt's standard options, as QGuiApplication and QApplication take them: with a value in the
// next argument or after "=", or without one.
constexpr const char* kQtOptionsWithValue[] = {
    "-style",   "-stylesheet", "-platform",        "-platformpluginpath", "-platformtheme", "-plugin",
    "-display", "-geometry",   "-qwindowgeometry", "-qwindowtitle",       "-qwindowicon",   "-session"};
constexpr const char* kQtOptionsAlone[] = {"-reverse", "-widgetcount", "-nograb", "-dograb", "-sync"};

enum class QtOptionValue { None, Next, Attached };

// Whether the argument is one of Qt's options, and where its value is.
std::optional<QtOptionValue> qtOptionValue(const QString& argument) {
  for (const char* option : kQtOptionsWithValue) {
    if (argument == option) {
      return QtOptionValue::Next;
    }
    if (argument.startsWith(QString(option) + "=")) {
      return QtOptionValue::Attached;
    }
  }
  for (const char* option : kQtOptionsAlone) {
    if (argument == option) {
      return QtOptionValue::None;
    }
  }
  return std::nullopt;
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
  bool onlyArguments = false;  // after "--"
  for (int i = 0; i < argc; ++i) {
    const QString argument = QString::fromLocal8Bit(argv[i]);
    onlyArguments = onlyArguments || argument == "--";
    // Qt's own options are Qt's: QApplication reads them from argv, and they are no usage error.
    if (i > 0 && !onlyArguments) {
      if (const auto value = qtOptionValue(argument)) {
        QString given;
        if (*value == QtOptionValue::Next && i + 1 < argc) {
          given = QString::fromLocal8Bit(argv[++i]);
        } else if (*value == QtOptionValue::Attached) {
          given = argument.mid(argument.indexOf('=') + 1);
        }
        // The display probe looks where Qt looks for the platform.
        if ((argument == "-platform" || argument.startsWith("-platform=")) && !given.isEmpty()) {
          qputenv("QT_QPA_PLATFORM", given.toLocal8Bit());
        }
        continue;
      }
    }
    arguments << argument;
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
  text +=
      "\nQt's standard options (-style NAME, -stylesheet FILE, -platform NAME, -reverse,\n"
      "-display DISPLAY, -geometry GEOMETRY and the others Qt documents) are passed on to Qt.\n";
  return (text + QString::fromUtf8(program_.exitStatus)).toStdString();
}
