/*
 * Splits a program's start around QApplication, with `display` carrying the open connection from
 * prepare() to the constructor, which closes it.
 */
#include "QtProgram.h"

#include <QApplication>

#include "ProgramTranslation.h"
#include "QtMessageFilter.h"

std::optional<std::string> QtProgram::prepare(bool offscreen, std::chrono::milliseconds patience,
                                              DisplayProbe& display) {
  installQtMessageFilter(offscreen);
  if (offscreen) {
    return std::nullopt;
  }
  display = DisplayProbe::ask(patience);
  return display.problem();
}

QtProgram::QtProgram(QApplication& app, const char* name, const char* desktopEntry, DisplayProbe& display) {
  display.close();
  QApplication::setApplicationName(name);
  QGuiApplication::setDesktopFileName(desktopEntry);
  QApplication::setApplicationVersion(KT_PROJECT_VERSION);
  // The name doubles as the catalog's, so "prefpane-host" in German looks for "prefpane-host_de".
  installProgramTranslation(app, name);
}
