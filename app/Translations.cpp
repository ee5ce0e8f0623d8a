#include "Translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace {
// The context of every text in translations/korvex-lvs_*.ts.
constexpr char kContext[] = "TKorvexForm";

}  // namespace

InstalledTranslations InstallTranslation(QCoreApplication& app, const QLocale& locale) {
  InstalledTranslations installed;
  auto window = std::make_unique<QTranslator>();
  // Tries each of the user's UI languages in turn ("en_GB", then "en"); C and POSIX have none.
  if (window->load(locale, QStringLiteral("korvex-lvs"), QStringLiteral("_"),
                   QStringLiteral(":/translations"))) {
    app.installTranslator(window.get());
    installed.window = std::move(window);
  } else {
    // A Russian window, whatever the system's language: Qt's buttons and menus must not be
    // English (or German) in it. Qt's own texts are English, so an English window needs nothing.
    installed.qt = LoadQtTranslation(QStringLiteral("ru"), QtTranslationFolders());
    if (installed.qt) app.installTranslator(installed.qt.get());
  }
  return installed;
}

QStringList QtTranslationFolders() {
  return {QCoreApplication::applicationDirPath() + QStringLiteral("/translations"),
          QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
}

// qtbase_ru rather than qt_ru: the latter only names qtbase_ru and modules the program lacks.
std::unique_ptr<QTranslator> LoadQtTranslation(const QString& language,
                                               const QStringList& folders) {
  auto translator = std::make_unique<QTranslator>();
  for (const QString& folder : folders) {
    if (translator->load(QStringLiteral("qtbase_") + language, folder)) return translator;
  }
  return nullptr;
}

QString WindowText(std::string_view utf8) {
  const QByteArray source(utf8.data(), static_cast<qsizetype>(utf8.size()));
  return QCoreApplication::translate(kContext, source.constData());
}
