// Open File: the dialog's set-up, and the way from the operator's answer to the loader and back to
// the dialog's file name and status panel 1.
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <optional>

#include "OpenDialog.h"
#include "WindowFixture.h"

namespace {

QString MakeFile(const QTemporaryDir& dir, const QString& name, qint64 size) {
  const QString path = dir.filePath(name);
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(QByteArray(size, '\x5A'));
  return path;
}

TEST(OpenDialogTest, OneRomFilterAnyNameAndNothingOfItsOwn) {
  QFileDialog dialog;
  SetUpOpenDialog(dialog, QString());
  EXPECT_EQ(dialog.objectName(), QStringLiteral("OpenDialog"));
  EXPECT_EQ(dialog.acceptMode(), QFileDialog::AcceptOpen);
  EXPECT_EQ(dialog.fileMode(), QFileDialog::AnyFile);
  EXPECT_EQ(dialog.nameFilters(), QStringList{QStringLiteral("All Files (*.rom)")});
  // Title and folder stay the platform's.
  const QFileDialog plain;
  EXPECT_EQ(dialog.windowTitle(), plain.windowTitle());
  EXPECT_EQ(dialog.directory(), plain.directory());
  EXPECT_TRUE(dialog.defaultSuffix().isEmpty());
}

TEST(OpenDialogTest, OffersTheFileNameItWasLeftWith) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = MakeFile(dir, "game.rom", 10);
  QFileDialog dialog;
  SetUpOpenDialog(dialog, path);
  EXPECT_EQ(dialog.selectedFiles(), QStringList{path});
}

class OpenFileTest : public WindowFixture {
 protected:
  // Clicks Open File with the answer given, and waits until the link's results are shown.
  void Answer(std::optional<QString> answer) {
    window->SetFileChooser([answer] { return answer; });
    Panel(1)->clear();  // so that each step's text is its own, not the last one's
    QTest::mouseClick(Control<QPushButton>("ButSend"), Qt::LeftButton);
    Settle();
  }
};

TEST_F(OpenFileTest, TheAnswerReachesTheLoaderAndSetsTheDialogsFileName) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString good = MakeFile(dir, "good.rom", 300);
  const QString large = MakeFile(dir, "large.rom", 48896);
  const QString missing = dir.filePath("missing.rom");

  struct Step {
    const char* what;
    std::optional<QString> answer;
    const char* status;
    QString fileNameAfter;  // what the dialog offers next time
  };
  const Step steps[] = {
      {"accepted", good, "Файл выбран", QString()},
      {"missing, typed", missing, "Файл НЕ Открыт! - отмена.", missing},
      {"cancelled", std::nullopt, "Файл НЕ Открыт! - отмена.", missing},
      {"too large", large, "Размер файла > 48КБ!", QString()},
      {"accepted again", good, "Файл выбран", QString()},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    Answer(step.answer);
    EXPECT_EQ(Panel(1)->text(), QString::fromUtf8(step.status));
    EXPECT_EQ(window->DialogFileName(), step.fileNameAfter);
  }
  const ControllerState link = LinkState();
  EXPECT_EQ(link.BlockTotal, 2);
  EXPECT_EQ(link.RomFileName, good.toStdString());
  EXPECT_EQ(link.ReadyMask, 0x08);
  EXPECT_TRUE(errors.empty());
}

// The keys of a build cycle: F5 loads the file last chosen again, with Open File's checks and
// texts; Ctrl+O asks for a file as the button does.
TEST_F(OpenFileTest, F5LoadsTheCurrentFileAgainAndCtrlOOpensTheDialog) {
  ShowActive();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const auto pressF5 = [&] {
    Panel(1)->clear();
    QTest::keyClick(window.get(), Qt::Key_F5);
    Settle();
  };
  struct Step {
    const char* what;
    qint64 size;  // of the file before F5; -1: no file chosen yet
    const char* status;
    int blockTotal;
  };
  pressF5();  // nothing chosen yet: as a cancelled dialog
  EXPECT_EQ(Panel(1)->text(), QString::fromUtf8("Файл НЕ Открыт! - отмена."));

  int asked = 0;
  const QString path = MakeFile(dir, "build.rom", 300);
  window->SetFileChooser([&]() -> std::optional<QString> {
    ++asked;
    return path;
  });
  QTest::keyClick(window.get(), Qt::Key_O, Qt::ControlModifier);
  Settle();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(Panel(1)->text(), QString::fromUtf8("Файл выбран"));
  EXPECT_EQ(LinkState().BlockTotal, 2);

  const Step steps[] = {
      {"rebuilt larger", 700, "Файл выбран", 3},
      {"rebuilt too large", 48896, "Размер файла > 48КБ!", 3},
      {"rebuilt small", 10, "Файл выбран", 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    MakeFile(dir, "build.rom", step.size);
    pressF5();
    EXPECT_EQ(Panel(1)->text(), QString::fromUtf8(step.status));
    EXPECT_EQ(LinkState().BlockTotal, step.blockTotal);
  }
  EXPECT_EQ(asked, 1);  // F5 never asks
  EXPECT_TRUE(errors.empty());
}

// The dialog opens in the folder of the file chosen last, also in a later run of the program.
TEST_F(OpenFileTest, TheDialogOpensWhereTheLastFileWasInALaterRun) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = MakeFile(dir, "game.rom", 300);
  Answer(path);
  ASSERT_EQ(Panel(1)->text(), QString::fromUtf8("Файл выбран"));
  window.reset();  // the program ends

  EXPECT_EQ(QDir(LastRomFolder()), QDir(dir.path()));
  QFileDialog dialog;
  SetUpOpenDialog(dialog, QString(), LastRomFolder());
  EXPECT_EQ(QDir(dialog.directory()), QDir(dir.path()));
  // A name left in the field wins over the folder, as before.
  QFileDialog named;
  SetUpOpenDialog(named, path, LastRomFolder());
  EXPECT_EQ(named.selectedFiles(), QStringList{path});
}

}  // namespace
