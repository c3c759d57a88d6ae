#pragma once

#include <QString>

class QCoreApplication;

// Translates a program's own texts (its tr() and QCoreApplication::translate() strings) into the
// user's language: the catalog "<catalog>_<language>.qm" compiled into the program's resources
// under :/i18n, for the first of the user's languages that has one, in the order the bundles'
// strings tables use (NSBundle::preferredLanguages), so that a program and the pane it shows
// speak the same language. Without a catalog the texts stay as written (English); a catalog
// without a text leaves that text as written.
//
// Main thread, once the application object exists; the translator lives as long as the
// application.
void installProgramTranslation(QCoreApplication& app, const QString& catalog);
