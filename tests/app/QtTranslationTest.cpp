// Qt's own texts (the log pane's context menu, the line edits' menus, the open dialog's buttons)
// speak the window's language: English in an English window, Russian in every other one.
#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextEdit>
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "ControllerState.h"
#include "OpenDialog.h"
#include "SocketErrorWords.h"
#include "TKorvexForm.h"
#include "Translations.h"

namespace {

// What a menu entry says, without its shortcut.
QString EntryText(const QAction* action) { return action->text().section(u'\t', 0, 0); }

QStringList MenuTexts(QMenu& menu) {
  QStringList texts;
  for (const QAction* action : menu.actions()) {
    if (!action->isSeparator()) texts << EntryText(action);
  }
  return texts;
}

bool HasCyrillic(const QString& text) {
  return std::any_of(text.begin(), text.end(),
                     [](QChar c) { return c.script() == QChar::Script_Cyrillic; });
}

// A context menu holds the entry in the expected language, and no entry of the other one.
void ExpectMenu(QMenu* made, const QString& english, const QString& russian, bool inEnglish) {
  const std::unique_ptr<QMenu> menu(made);
  const QStringList entries = MenuTexts(*menu);
  EXPECT_TRUE(entries.contains(inEnglish ? english : russian)) << entries.join(u',').toStdString();
  for (const QString& entry : entries) {
    EXPECT_EQ(HasCyrillic(entry), !inEnglish) << entry.toStdString();
  }
}

TEST(QtTranslationTest, QtsTextsSpeakTheWindowsLanguage) {
  struct Case {
    QLocale locale;
    bool english;
  };
  // Alternating, so that a translation left installed by one case shows in the next.
  const Case cases[] = {
      {QLocale(QLocale::Russian, QLocale::Russia), false},
      {QLocale(QLocale::English, QLocale::UnitedStates), true},
      {QLocale::c(), false},
      {QLocale(QLocale::English, QLocale::UnitedKingdom), true},
      {QLocale(QLocale::German, QLocale::Germany), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale.name().toStdString());
    const auto translation = InstallTranslation(*QCoreApplication::instance(), c.locale);
    EXPECT_EQ(translation.qt == nullptr, c.english);
    auto state = std::make_unique<ControllerState>();
    TKorvexForm form(*state, std::array<std::uint16_t, 3>{0, 0, 0});

    auto* pane = form.findChild<QTextEdit*>(QStringLiteral("Rich0"));
    ASSERT_NE(pane, nullptr);
    ExpectMenu(pane->createStandardContextMenu(), QStringLiteral("&Copy"),
               QStringLiteral("&Копировать"), c.english);

    // The open dialog as the window sets it up (offscreen: Qt's own widgets, not a native one).
    QFileDialog dialog(&form);
    SetUpOpenDialog(dialog, QString());
    auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    ExpectMenu(name->createStandardContextMenu(), QStringLiteral("Select All"),
               QStringLiteral("Выделить всё"), c.english);
    auto* buttons = dialog.findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    ASSERT_NE(buttons->button(QDialogButtonBox::Cancel), nullptr);
    EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(),
              c.english ? QStringLiteral("Cancel") : QStringLiteral("Отмена"));
    ASSERT_NE(buttons->button(QDialogButtonBox::Open), nullptr);
    EXPECT_EQ(buttons->button(QDialogButtonBox::Open)->text(),
              c.english ? QStringLiteral("&Open") : QStringLiteral("&Открыть"));
  }
}

// The Windows folder carries Qt's translation beside the program, and that copy must win over
// whatever Qt's own folder holds on the machine; a folder without one is passed over.
TEST(QtTranslationTest, TheFirstFolderWithTheFileWins) {
  const QStringList folders = QtTranslationFolders();
  ASSERT_EQ(folders.size(), 2);
  EXPECT_EQ(folders.front(),
            QCoreApplication::applicationDirPath() + QStringLiteral("/translations"));
  // Where this platform's program finds the real one (Qt's folder on Linux, beside it on Windows).
  const auto real = std::find_if(folders.begin(), folders.end(), [](const QString& folder) {
    return QFileInfo::exists(folder + QStringLiteral("/qtbase_ru.qm"));
  });
  ASSERT_NE(real, folders.end());

  // A stand-in of the same name that translates only the window's texts (the English .qm).
  QTemporaryDir ahead;
  QTemporaryDir empty;
  ASSERT_TRUE(ahead.isValid() && empty.isValid());
  ASSERT_TRUE(QFile::copy(QStringLiteral(":/translations/korvex-lvs_en.qm"),
                          ahead.filePath(QStringLiteral("qtbase_ru.qm"))));
  // A copy from the resources is read-only; the folder must still go at the end.
  QFile::setPermissions(ahead.filePath(QStringLiteral("qtbase_ru.qm")),
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  struct Case {
    QStringList folders;
    bool standIn;  // the first folder's stand-in, not the real one, is loaded
  };
  const Case cases[] = {
      {{ahead.path(), *real}, true},
      {{empty.path(), *real}, false},
      {{*real, ahead.path()}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folders.join(u';').toStdString());
    const auto translator = LoadQtTranslation(QStringLiteral("ru"), c.folders);
    ASSERT_NE(translator, nullptr);
    EXPECT_EQ(translator->translate("QWidgetTextControl", "&Copy") == QStringLiteral("&Копировать"),
              !c.standIn);
    EXPECT_EQ(translator->translate("TKorvexForm", "Файл выбран").isEmpty(), !c.standIn);
  }
  EXPECT_EQ(LoadQtTranslation(QStringLiteral("ru"), {empty.path()}), nullptr);
}

// The tool's words for a socket error the system has no text for: Russian in a Russian window,
// English in an English one, and the code itself for one it does not know.
TEST(SocketErrorWordsTest, SpeakTheWindowsLanguage) {
  struct Case {
    int code;
    const char* russian;
    const char* english;
  };
  const Case cases[] = {
      {10048, "Адрес уже используется", "Address already in use"},
      {10013, "Доступ к адресу запрещён", "Permission denied"},
      {10054, "Соединение сброшено другой стороной", "Connection reset by peer"},
      {10099, "Winsock error 10099", "Winsock error 10099"},
  };
  for (const bool english : {false, true}) {
    const auto translation = InstallTranslation(
        *QCoreApplication::instance(),
        english ? QLocale(QLocale::English, QLocale::UnitedStates) : QLocale(QLocale::Russian));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.code);
      EXPECT_EQ(SocketErrorText(c.code), english ? c.english : c.russian);
    }
  }
  // Every word has its English.
  const auto translation = InstallTranslation(*QCoreApplication::instance(),
                                              QLocale(QLocale::English, QLocale::UnitedStates));
  for (const SocketErrorWords& known : kSocketErrorWords) {
    EXPECT_FALSE(HasCyrillic(QString::fromStdString(SocketErrorText(known.code)))) << known.code;
  }
}

}  // namespace
