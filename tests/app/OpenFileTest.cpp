// Open File: the dialog's set-up, and the way from the operator's answer to the loader and back to
// the dialog's file name and status panel 1.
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

}  // namespace
