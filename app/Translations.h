// The window's own texts (caption, instructions, status messages) in the system's language where
// the program has a translation, English; in Russian, as written, everywhere else.
#pragma once

#include <QLocale>
#include <QString>
#include <QTranslator>
#include <memory>
#include <string_view>

class QCoreApplication;

// The translation for locale's languages installed in app, or nullptr when there is none (the
// texts then stay Russian). Keep it alive while the application runs.
std::unique_ptr<QTranslator> InstallTranslation(QCoreApplication& app, const QLocale& locale);

// One of the window's texts, as the installed translation has it.
QString WindowText(std::string_view utf8);
