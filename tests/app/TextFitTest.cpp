// Every text the operator reads is whole in its control, measured with the fonts the window chose:
// captions, memo lines, hints, status messages and log lines.
#include <QCheckBox>
#include <QCoreApplication>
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
#include <QTime>
#include <QTranslator>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "PortChannel.h"
#include "TimeStamp.h"
#include "Translations.h"
#include "WindowFixture.h"
#include "WindowFonts.h"

namespace {

constexpr int kWaitMs = 30000;

// The scale the run was asked for (the test main's --scale sets it), 1 where none was.
qreal AskedScale() {
  bool ok = false;
  const double scale = qEnvironmentVariable("QT_SCALE_FACTOR").toDouble(&ok);
  return ok ? scale : 1.0;
}

// The window in each of its languages: as written (Russian), and English where the system speaks
// it, there with a 12-hour clock as in the United States ("10:58:58 PM" in the log).
class TextFitTest : public WindowFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    if (QLatin1String(GetParam()) == QLatin1String("en")) {
      m_translation = InstallTranslation(*QCoreApplication::instance(),
                                         QLocale(QLocale::English, QLocale::UnitedKingdom));
      ASSERT_NE(m_translation.window, nullptr);
      QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    } else {
      QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    }
    WindowFixture::SetUp();
    ShowActive();
    // A scaled run that lost its scale would measure the 100 % window again and pass.
    ASSERT_DOUBLE_EQ(window->devicePixelRatioF(), AskedScale());
  }
  void TearDown() override {
    window.reset();
    m_translation = {};  // it leaves the application with it
    QLocale::setDefault(m_systemLocale);
  }

  const QLocale m_systemLocale;

  InstalledTranslations m_translation;
};

TEST_P(TextFitTest, TheWindowUsesSystemAndTahomaAtThirteenPixels) {
  // Debian's fonts-wine (a dependency of the package) or Windows provide both families. System
  // is a bitmap face drawn for 100 %; scaled, Tahoma Bold takes its place.
  const QFontInfo form(Control<QPushButton>("ButSend")->font());
  if (window->devicePixelRatioF() == 1.0) {
    EXPECT_EQ(form.family(), QStringLiteral("System"));
  } else {
    EXPECT_EQ(form.family(), QStringLiteral("Tahoma"));
    EXPECT_NEAR(form.pixelSize(), 13, 2);
    EXPECT_TRUE(form.bold());
  }
  const QFontInfo memo(Control<QPlainTextEdit>("Memo1")->font());
  EXPECT_EQ(memo.family(), QStringLiteral("Tahoma"));
  EXPECT_NEAR(memo.pixelSize(), 13, window->devicePixelRatioF() == 1.0 ? 1 : 2);
  EXPECT_FALSE(memo.bold());
}

// On a scaled screen each font is drawn at its size times the scale, in the same family: a bitmap
// face kept at its one size would come out small and spread over the scaled spacing, and a
// family without that size would be replaced by another.
TEST_P(TextFitTest, EveryFontIsDrawnAtTheScaledSizeInItsOwnFamily) {
  const qreal scale = window->devicePixelRatioF();
  for (const char* name : {"ButSend", "CBox5", "Rich0", "Rich1", "Memo1", "StatusPanel0",
                           "StatusPanel1", "TransferBar"}) {
    SCOPED_TRACE(name);
    auto* control = Control<QWidget>(name);
    ASSERT_NE(control, nullptr);
    const QFontInfo logical(control->font());
    QFont device = control->font();
    device.setPixelSize(qRound(logical.pixelSize() * scale));
    const QFontInfo drawn(device);
    EXPECT_EQ(drawn.family(), logical.family());
    EXPECT_NEAR(drawn.pixelSize(), logical.pixelSize() * scale, 1.0);
  }
}

// Wine's Tahoma carries bitmaps that lose rows and glyphs ("Hile" for "File" at 15 pixels, the
// memo's "-" at 13), scaled alike; Windows' engine draws a font at its whole logical size times
// the scale. No scaled text of Tahoma meets one. Unscaled, where every size near 13 is drawn
// unsmoothed, the memo leaves the 13-pixel bitmap that has no "-" (System, the form's font there,
// is a bitmap face drawn whole, and so is the status bar's 11 pixels).
TEST_P(TextFitTest, NoTahomaTextIsDrawnFromABrokenBitmap) {
  const qreal scale = window->devicePixelRatioF();
  const std::vector<const char*> names =
      scale == 1.0 ? std::vector<const char*>{"Memo1"}
                   : std::vector<const char*>{"ButSend",      "ButOpen",      "CBox5",
                                              "Rich0",        "Rich1",        "Memo1",
                                              "StatusPanel0", "StatusPanel1", "TransferBar"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    auto* control = Control<QWidget>(name);
    ASSERT_NE(control, nullptr);
    const QFont font = control->font();
    ASSERT_EQ(QFontInfo(font).family(), QStringLiteral("Tahoma"));
    const std::vector<int> bitmaps = EmbeddedBitmapSizes(font);
    // Wine's Tahoma, which the window takes on Linux, carries such bitmaps: the check can bite.
    EXPECT_FALSE(bitmaps.empty());
    const qreal drawn = DrawnDevicePixels(font, scale);
    if (scale == 1.0) {
      EXPECT_NE(drawn, 13.0);
    } else {
      EXPECT_FALSE(MeetsABitmap(bitmaps, drawn)) << drawn << " device pixels";
      // Smoothed: Tahoma's own table draws 16 pixels and less without grey.
      EXPECT_GT(drawn, 16.0);
    }
    // Its letters drawn closer only as far as they stay legible.
    if (font.letterSpacingType() == QFont::PercentageSpacing && font.letterSpacing() != 0) {
      EXPECT_GE(font.letterSpacing(), 84);
    }
  }
}

TEST_P(TextFitTest, ButtonAndCheckBoxCaptionsFitTheirControls) {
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

TEST_P(TextFitTest, EveryMemoLineFitsWithoutWrapping) {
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

TEST_P(TextFitTest, HintsAndStatusMessagesFitTheirPanels) {
  struct Case {
    int panel;
    QStringList texts;
  };
  const Case cases[] = {
      {0, {"open ROM-file", "Start Servers", "Stop Servers"}},
      {1, TKorvexForm::StatusMessages()},
  };
  // All four of the loader's and the transfer's texts are among them, in the window's language.
  for (const char* text :
       {"Файл выбран", "Размер файла > 48КБ!", "Файл НЕ Открыт! - отмена.", "Файл отправлен."}) {
    EXPECT_TRUE(TKorvexForm::StatusMessages().contains(WindowText(text))) << text;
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

TEST_P(TextFitTest, EveryLogLineFitsOneRowAlsoBesideTheScrollBar) {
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
  // At every time of day, not only the test's: a 12-hour clock's stamp is at its widest in the
  // evening, two digits of hour and PM.
  QFont bold = pane->font();
  bold.setBold(true);
  const QFontMetrics metrics(bold);
  QString widest;
  for (int minute = 0; minute < 24 * 60; ++minute) {
    const QString stamp = TimeStampText(QLocale(), QTime(minute / 60, minute % 60, minute % 60));
    for (const PortChannel& channel : kPortChannels) {
      for (std::string_view tail : {channel.connectedTail, channel.disconnectedTail}) {
        const QString text = u'[' + stamp + QString::fromUtf8(tail.data(), qsizetype(tail.size()));
        if (metrics.horizontalAdvance(text) > metrics.horizontalAdvance(widest)) widest = text;
      }
    }
  }
  EXPECT_LE(metrics.horizontalAdvance(widest), room) << widest.toStdString();
}

TEST_P(TextFitTest, TheLongestProgressTextFitsTheBar) {
  auto* bar = Control<QProgressBar>("TransferBar");
  ASSERT_NE(bar, nullptr);
  const QFontMetrics metrics(bar->font());
  EXPECT_LE(metrics.horizontalAdvance(QStringLiteral("block 191 of 191")), bar->width() / 2);
  // A broken-off transfer's text, inside the bar's frame.
  EXPECT_LE(metrics.horizontalAdvance(QStringLiteral("stopped in block 191 of 191")),
            bar->width() - 8);
  EXPECT_LE(metrics.height(), bar->height());
}

INSTANTIATE_TEST_SUITE_P(Languages, TextFitTest, ::testing::Values("ru", "en"),
                         [](const auto& info) { return std::string(info.param); });

bool HasCyrillic(const QString& text) {
  return std::any_of(text.begin(), text.end(),
                     [](QChar c) { return c.script() == QChar::Script_Cyrillic; });
}

// Which language the window speaks: English only where the system's languages ask for it and a
// translation is there; the original Russian under C, POSIX and every other language.
TEST(WindowLanguageTest, EnglishWhereTheSystemSpeaksItRussianElsewhere) {
  struct Case {
    QLocale locale;
    bool english;
  };
  const Case cases[] = {
      {QLocale(QLocale::English, QLocale::UnitedStates), true},
      {QLocale(QLocale::English, QLocale::UnitedKingdom), true},
      {QLocale(QLocale::Russian, QLocale::Russia), false},
      {QLocale::c(), false},
      {QLocale(QLocale::German, QLocale::Germany), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale.name().toStdString());
    const auto translation = InstallTranslation(*QCoreApplication::instance(), c.locale);
    EXPECT_EQ(translation.window != nullptr, c.english);
    auto state = std::make_unique<ControllerState>();
    TKorvexForm form(*state, std::array<std::uint16_t, 3>{0, 0, 0});
    QStringList texts = TKorvexForm::StatusMessages();
    texts << form.windowTitle() << form.findChild<QPlainTextEdit*>("Memo1")->toPlainText();
    for (const QString& text : texts) {
      EXPECT_EQ(HasCyrillic(text), !c.english) << text.toStdString();
    }
    // The original's English stays as it is.
    EXPECT_EQ(form.findChild<QPushButton*>("ButSend")->text(), QStringLiteral("Open File"));
  }
}

}  // namespace
