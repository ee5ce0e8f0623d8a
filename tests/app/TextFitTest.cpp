// Every text the operator reads is whole in its control, measured with the fonts the window chose:
// captions, memo lines, hints, status messages and log lines.
#include <QCheckBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTcpSocket>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QTextLayout>

#include "WindowFixture.h"

namespace {

constexpr int kWaitMs = 30000;

class TextFitTest : public WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    ShowActive();
  }
};

TEST_F(TextFitTest, TheWindowUsesSystemAndTahomaAtThirteenPixels) {
  // Debian's fonts-wine (a dependency of the package) or Windows provide both families.
  const QFontInfo form(Control<QPushButton>("ButSend")->font());
  EXPECT_EQ(form.family(), QStringLiteral("System"));
  const QFontInfo memo(Control<QPlainTextEdit>("Memo1")->font());
  EXPECT_EQ(memo.family(), QStringLiteral("Tahoma"));
  EXPECT_EQ(memo.pixelSize(), 13);
}

TEST_F(TextFitTest, ButtonAndCheckBoxCaptionsFitTheirControls) {
  for (const char* name : {"ButSend", "ButOpen", "ButClose", "CBox5", "CBox6", "CBox7"}) {
    SCOPED_TRACE(name);
    auto* control = Control<QAbstractButton>(name);
    ASSERT_NE(control, nullptr);
    QStyleOptionButton option;
    option.initFrom(control);
    option.text = control->text();
    const bool isBox = qobject_cast<QCheckBox*>(control) != nullptr;
    const QRect room = control->style()->subElementRect(
        isBox ? QStyle::SE_CheckBoxContents : QStyle::SE_PushButtonContents, &option, control);
    const QFontMetrics metrics(control->font());
    EXPECT_LE(metrics.horizontalAdvance(control->text()), room.width());
    EXPECT_LE(metrics.height(), room.height());
  }
}

TEST_F(TextFitTest, EveryMemoLineFitsWithoutWrapping) {
  auto* memo = Control<QPlainTextEdit>("Memo1");
  ASSERT_NE(memo, nullptr);
  const QFontMetrics metrics(memo->font());
  const int margin = static_cast<int>(memo->document()->documentMargin());
  const int room = memo->viewport()->width() - 2 * margin;
  int lines = 0;
  for (QTextBlock block = memo->document()->firstBlock(); block.isValid(); block = block.next()) {
    SCOPED_TRACE(block.text().toStdString());
    EXPECT_LE(metrics.horizontalAdvance(block.text()), room);
    ++lines;
  }
  EXPECT_EQ(lines, 6);
  EXPECT_LE(6 * metrics.lineSpacing(), memo->viewport()->height() - 2 * margin);
}

TEST_F(TextFitTest, HintsAndStatusMessagesFitTheirPanels) {
  struct Case {
    int panel;
    QStringList texts;
  };
  const Case cases[] = {
      {0, {"open ROM-file", "Start Servers", "Stop Servers"}},
      {1, TKorvexForm::StatusMessages()},
  };
  // All four of the loader's and the transfer's texts are among them.
  for (const char* text :
       {"Файл выбран", "Размер файла > 48КБ!", "Файл НЕ Открыт! - отмена.", "Файл отправлен."}) {
    EXPECT_TRUE(TKorvexForm::StatusMessages().contains(QString::fromUtf8(text))) << text;
  }
  for (const Case& c : cases) {
    QLabel* panel = Panel(c.panel);
    ASSERT_NE(panel, nullptr);
    const QFontMetrics metrics(panel->font());
    const int room = panel->contentsRect().width() - panel->indent();
    for (const QString& text : c.texts) {
      SCOPED_TRACE(text.toStdString());
      EXPECT_LE(metrics.horizontalAdvance(text), room);
      EXPECT_LE(metrics.height(), panel->contentsRect().height());
    }
  }
}

TEST_F(TextFitTest, EveryLogLineFitsOneRowAlsoBesideTheScrollBar) {
  auto* pane = Control<QTextEdit>("Rich0");
  ASSERT_NE(pane, nullptr);
  // Connected and disconnected lines (bold, with the time stamp), stop and start lines, until the
  // pane scrolls.
  while (!pane->verticalScrollBar()->isVisible()) {
    QTcpSocket client;
    // A fresh start may listen on another free port.
    client.connectToHost(QHostAddress::LocalHost, TcpPort(0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return LinkState().ReadyMask & 1; }, kWaitMs));
    client.disconnectFromHost();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !(LinkState().ReadyMask & 1); }, kWaitMs));
    QTest::mouseClick(Control<QPushButton>("ButClose"), Qt::LeftButton);
    QTest::mouseClick(Control<QPushButton>("ButOpen"), Qt::LeftButton);
    Settle();
    ASSERT_LT(pane->document()->blockCount(), 200);
  }
  const int margin = static_cast<int>(pane->document()->documentMargin());
  const int room = pane->viewport()->width() - 2 * margin;
  for (QTextBlock block = pane->document()->firstBlock(); block.isValid(); block = block.next()) {
    SCOPED_TRACE(block.text().toStdString());
    const QFontMetrics metrics(block.begin().fragment().charFormat().font());
    EXPECT_LE(metrics.horizontalAdvance(block.text()), room);
    EXPECT_EQ(block.layout()->lineCount(), 1);
  }
}

TEST_F(TextFitTest, TheLongestProgressTextFitsTheBar) {
  auto* bar = Control<QProgressBar>("TransferBar");
  ASSERT_NE(bar, nullptr);
  const QFontMetrics metrics(bar->font());
  EXPECT_LE(metrics.horizontalAdvance(QStringLiteral("block 191 of 191")), bar->width() / 2);
  EXPECT_LE(metrics.height(), bar->height());
}

}  // namespace
