// The window's own texts (caption, instructions, status messages) in the system's language where
// the program has a translation, English; in Russian, as written, everywhere else. Qt's own texts
// (context menus, dialog buttons) follow the window's language.
#pragma once

#include <QLocale>
#include <QString>
#include <QStringList>
#include <QTranslator>
#include <memory>
#include <string_view>

class QCoreApplication;

// What InstallTranslation installed; each translator leaves the application when it goes, so keep
// this alive while the application runs.
struct InstalledTranslations {
  // The window's texts; nullptr when they stay Russian.
  std::unique_ptr<QTranslator> window;
  // Qt's texts in the window's language; nullptr when they stay English (an English window, or no
  // qtbase translation found).
  std::unique_ptr<QTranslator> qt;
};

// The translations for locale's languages, installed in app.
InstalledTranslations InstallTranslation(QCoreApplication& app, const QLocale& locale);

// Where Qt's translations are looked for, in that order: the folder "translations" beside the
// program (the Windows folder carries them there), then Qt's own.
QStringList QtTranslationFolders();

// qtbase_<language>.qm from the first of folders that has it; nullptr when none has.
std::unique_ptr<QTranslator> LoadQtTranslation(const QString& language, const QStringList& folders);

// One of the window's texts, as the installed translation has it.
QString WindowText(std::string_view utf8);
