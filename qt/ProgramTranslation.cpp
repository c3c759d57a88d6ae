#include "ProgramTranslation.h"

#include <QCoreApplication>
#include <QTranslator>

#include "Foundation/NSBundle.h"

void installProgramTranslation(QCoreApplication& app, const QString& catalog) {
  for (const std::string& language : NSBundle::preferredLanguages()) {
    // The texts are written in English: a user who puts English before German gets them as
    // written, not the German catalog.
    if (language == "en" || language.starts_with("en_")) {
      return;
    }
    auto* translator = new QTranslator(&app);
    if (translator->load(catalog + "_" + QString::fromStdString(language), ":/i18n")) {
      QCoreApplication::installTranslator(translator);
      return;
    }
    delete translator;
  }
}
