/*
 * Loads qtbase's German catalog from Qt's own translation folder and installs it on the
 * application.
 */
#include "app/translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

bool InstallGermanTranslations(QCoreApplication& Application) {
  auto* Translator = new QTranslator(&Application);
  if (!Translator->load(QLocale(QLocale::German, QLocale::Germany), QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    // Freed at once rather than living on as an unused child of Application until it ends.
    delete Translator;
    return false;
  }
  Application.installTranslator(Translator);
  return true;
}
