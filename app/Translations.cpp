#include "Translations.h"

#include <QCoreApplication>
#include <QTranslator>

namespace {
// The context of every text in translations/korvex-lvs_*.ts.
constexpr char kContext[] = "TKorvexForm";
}  // namespace

std::unique_ptr<QTranslator> InstallTranslation(QCoreApplication& app, const QLocale& locale) {
  auto translator = std::make_unique<QTranslator>();
  // Tries each of the user's UI languages in turn ("en_GB", then "en"); C and POSIX have none.
  if (!translator->load(locale, QStringLiteral("korvex-lvs"), QStringLiteral("_"),
                        QStringLiteral(":/translations"))) {
    return nullptr;
  }
  app.installTranslator(translator.get());
  return translator;
}

QString WindowText(std::string_view utf8) {
  const QByteArray source(utf8.data(), static_cast<qsizetype>(utf8.size()));
  return QCoreApplication::translate(kContext, source.constData());
}
