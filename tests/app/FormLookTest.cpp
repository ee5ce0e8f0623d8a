// The window as the operator first sees it: controls, places, texts, fonts, size, status bar.
#include <QApplication>
#include <QCheckBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStatusBar>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QTextLayout>
#include <QWindow>
#include <algorithm>

#include "TKorvexForm.h"
#include "WindowFixture.h"

namespace {

// Checks the window against kControls, a table with one row for each control, found by its object
// name. A row's Kind selects, through TextOf and ClassOf, how the text is read and which class is
// expected, and the font test walks the same rows. The other tests cover what the table does not
// hold: the window's limits and position, the status bar, and how the text panes wrap and scroll.
// Places are in pixels of a client area 314 wide and 482 high, status bar included.
enum class Kind { Button, CheckBox, RichPane, Memo };

struct ControlRow {
  const char* name;
  Kind kind;
  QRect place;  // in the client area
  // Null means the text is not compared, while "" means it must be empty.
  const char* text;
  // Expected both as the tool tip and as the status tip.
  const char* hint;
  bool enabled;
};

// The pieces join into one string. Five line breaks make six lines, and a break after the last
// would add a seventh, empty block and upset the memo's count below.
constexpr const char* kMemoText =
    "1. Запустить эту программу.\n"
    "2. Запустить эмулятор Вектора \"Tarpo\".\n"
    "3. В эмуляторе F1+F11 (загрузка с кассеты)\n"
    "4. В этой программе \"Open File\" - выбрать файл\n"
    "5. В эмулятое F1+F3+F11 - загрузка с ЛВС\n"
    "должна начаться загрузка программы.";

// Rich0's text is left out here: the listeners' start lines are in it by now.
const ControlRow kControls[] = {
    {"ButSend", Kind::Button, {5, 2, 108, 31}, "Open File", "open ROM-file", true},
    {"ButOpen", Kind::Button, {152, 2, 71, 31}, "Start", "Start Servers", true},
    {"ButClose", Kind::Button, {232, 2, 81, 31}, "Stop", "Stop Servers", true},
    {"CBox5", Kind::CheckBox, {48, 104, 41, 17}, "P5", "", false},
    {"CBox6", Kind::CheckBox, {96, 104, 41, 17}, "P6", "", false},
    {"CBox7", Kind::CheckBox, {144, 104, 41, 17}, "P7", "", false},
    {"Rich0", Kind::RichPane, {0, 128, 225, 217}, nullptr, "", true},
    {"Rich1", Kind::RichPane, {224, 128, 89, 217}, "", "", true},
    {"Memo1", Kind::Memo, {0, 352, 313, 105}, kMemoText, "", false},
};

// The casts are unchecked, so a row's kind has to be the widget's real class. The two text classes
// need separate cases, because neither derives from the other.
QString TextOf(QWidget* widget, Kind kind) {
  switch (kind) {
    case Kind::Button:
      return static_cast<QPushButton*>(widget)->text();
    case Kind::CheckBox:
      return static_cast<QCheckBox*>(widget)->text();
    case Kind::RichPane:
      return static_cast<QTextEdit*>(widget)->toPlainText();
    case Kind::Memo:
      return static_cast<QPlainTextEdit*>(widget)->toPlainText();
  }
  return {};
}

// className() gives the most derived class with its own meta-object, so a control made from such a
// subclass would not match.
const char* ClassOf(Kind kind) {
  switch (kind) {
    case Kind::Button:
      return "QPushButton";
    case Kind::CheckBox:
      return "QCheckBox";
    case Kind::RichPane:
      return "QTextEdit";
    case Kind::Memo:
      return "QPlainTextEdit";
  }
  return "";
}

// The family asked for where the platform has it, else the platform's GUI font.
QString FamilyOr(const QString& wanted) {
  // The search ignores case, but the name is returned as it was asked for, which is the spelling
  // the font tests compare with.
  return QFontDatabase::families().contains(wanted, Qt::CaseInsensitive)
             ? wanted
             : QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
}

class FormLookTest : public WindowFixture {};

TEST_F(FormLookTest, EveryControlHasItsKindPlaceTextHintAndState) {
  ShowActive();
  for (const ControlRow& row : kControls) {
    SCOPED_TRACE(row.name);
    QWidget* widget = Control<QWidget>(row.name);
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget->objectName(), QString::fromLatin1(row.name));
    EXPECT_STREQ(widget->metaObject()->className(), ClassOf(row.kind));
    // A widget's own position is relative to its parent, so it is mapped to the window before it
    // is compared.
    EXPECT_EQ(QRect(widget->mapTo(window.get(), QPoint(0, 0)), widget->size()), row.place);
    if (row.text != nullptr) {
      EXPECT_EQ(TextOf(widget, row.kind), QString::fromUtf8(row.text));
    }
    EXPECT_EQ(widget->toolTip(), QString::fromUtf8(row.hint));
    EXPECT_EQ(widget->statusTip(), QString::fromUtf8(row.hint));
    EXPECT_EQ(widget->isEnabled(), row.enabled);
    EXPECT_TRUE(widget->isVisible());
    if (row.kind == Kind::CheckBox) {
      EXPECT_FALSE(static_cast<QCheckBox*>(widget)->isChecked());
    }
  }
}

// Two tools side by side are told apart by the ports in their captions, written as lvs-loader
// writes them; whether the listeners start has no part in it.
TEST(FormCaptionTest, NamesPortsOtherThanTheUsualOnes) {
  const struct {
    std::array<std::uint16_t, 3> ports;
    const char* caption;
  } cases[] = {
      {{30470, 30471, 30472}, "Виртуальный контроллер ЛВС — 30470-30472"},
      {{30475, 30471, 30479}, "Виртуальный контроллер ЛВС — 30475,30471,30479"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caption);
    auto state = std::make_unique<ControllerState>();
    TKorvexForm form(*state, ListenPlace{"127.0.0.1", c.ports});
    EXPECT_EQ(form.windowTitle(), QString::fromUtf8(c.caption));
  }
}

TEST_F(FormLookTest, CaptionAndFixedClientArea) {
  EXPECT_EQ(window->windowTitle(), QString::fromUtf8("Виртуальный контроллер ЛВС"));
  EXPECT_EQ(window->minimumSize(), QSize(314, 482));
  EXPECT_EQ(window->maximumSize(), QSize(314, 482));
  // windowHandle() is null until the native window has been created, so the window is shown first.
  ShowActive();
  // With minimum and maximum equal, the request for 600 by 700 is clamped to 314 by 482.
  window->resize(600, 700);
  EXPECT_EQ(window->size(), QSize(314, 482));
  window->windowHandle()->resize(200, 300);
  // The window system works with the native window's limits, so the widget's limits must have been
  // passed on to it.
  EXPECT_EQ(window->windowHandle()->minimumSize(), QSize(314, 482));
  EXPECT_EQ(window->windowHandle()->maximumSize(), QSize(314, 482));
  // 482 less the status bar's 19 leaves 463.
  EXPECT_EQ(window->centralWidget()->geometry(), QRect(0, 0, 314, 463));
}

TEST_F(FormLookTest, CentredWhenFirstShown) {
  ShowActive();
  const QPoint offset = window->frameGeometry().center() - window->screen()->geometry().center();
  // The length is |x| + |y|, so one pixel off in both directions still passes. Centres in whole
  // pixels can differ that much by rounding alone.
  EXPECT_LE(offset.manhattanLength(), 2) << offset.x() << "," << offset.y();
}

TEST_F(FormLookTest, FontsAreSystemAndTahomaAt13Pixels) {
  // System is a bitmap face drawn for 100 %; on a scaled screen Tahoma Bold takes its place, and
  // the status bar leaves the platform's font, which may be a bitmap face too.
  const bool scaled = window->devicePixelRatioF() != 1.0;
  for (const ControlRow& row : kControls) {
    SCOPED_TRACE(row.name);
    const QFont font = Control<QWidget>(row.name)->font();
    const bool memo = row.kind == Kind::Memo;
    EXPECT_EQ(font.family(), FamilyOr(memo || scaled ? "Tahoma" : "System"));
    EXPECT_EQ(font.bold(), scaled && !memo);
    // A size or two away where 13 pixels would meet one of the face's bitmaps (the memo's do at
    // 100 %).
    EXPECT_NEAR(scaled || memo ? QFontInfo(font).pixelSize() : font.pixelSize(), 13,
                scaled ? 2
                : memo ? 1
                       : 0);
  }
  // The status bar keeps the platform's own status-bar font where it holds every message whole
  // in panel 1, else it takes Windows' classic one, Tahoma at 11 pixels.
  const QFont bar = Control<QStatusBar>("StatusBar")->font();
  const QFont platform = QApplication::font("QStatusBar");
  QLabel* panel = Panel(1);
  int widest = 0;
  for (const QString& text : TKorvexForm::StatusMessages()) {
    widest = std::max(widest, QFontMetrics(platform).horizontalAdvance(text));
  }
  EXPECT_FALSE(bar.bold());
  if (!scaled && widest <= panel->contentsRect().width() - panel->indent()) {
    EXPECT_EQ(bar.family(), platform.family());
    EXPECT_EQ(bar.pointSizeF(), platform.pointSizeF());
    EXPECT_EQ(bar.pixelSize(), platform.pixelSize());
  } else {
    EXPECT_EQ(bar.family(), QStringLiteral("Tahoma"));
    // Scaled, at 125 % the nearest whole size clear of the bitmaps is 14 pixels.
    EXPECT_NEAR(scaled ? QFontInfo(bar).pixelSize() : bar.pixelSize(), 11, scaled ? 3 : 0);
  }
}

TEST_F(FormLookTest, StatusBarHasTwoEmptyPanelsAndNoSizeGrip) {
  ShowActive();
  auto* bar = Control<QStatusBar>("StatusBar");
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(QRect(bar->mapTo(window.get(), QPoint(0, 0)), bar->size()), QRect(0, 463, 314, 19));
  EXPECT_FALSE(bar->isSizeGripEnabled());
  // Panel places are relative to the bar, and the widths 150 and 164 fill its 314 exactly.
  EXPECT_EQ(Panel(0)->geometry(), QRect(0, 0, 150, 19));
  EXPECT_EQ(Panel(1)->geometry(), QRect(150, 0, 164, 19));
  for (int index : {0, 1}) {
    EXPECT_TRUE(Panel(index)->isVisible());
    EXPECT_TRUE(Panel(index)->text().isEmpty());
  }
}

TEST_F(FormLookTest, LogPanesWrapScrollWhenNeededAndStayEditable) {
  ShowActive();
  for (const char* name : {"Rich0", "Rich1"}) {
    SCOPED_TRACE(name);
    auto* pane = Control<QTextEdit>(name);
    ASSERT_NE(pane, nullptr);
    EXPECT_FALSE(pane->isReadOnly());
    // In an editable pane Tab would otherwise insert a character, and the focus could not leave by
    // that key.
    EXPECT_TRUE(pane->tabChangesFocus());
  }

  auto* pane = Control<QTextEdit>("Rich1");
  EXPECT_FALSE(pane->verticalScrollBar()->isVisible());
  pane->append(QStringLiteral("a line much too long for so narrow a pane"));
  // One paragraph laid out on several lines shows that the text wrapped, not that paragraphs were
  // added.
  EXPECT_GT(pane->document()->firstBlock().layout()->lineCount(), 1);
  EXPECT_FALSE(pane->horizontalScrollBar()->isVisible());
  EXPECT_FALSE(pane->verticalScrollBar()->isVisible());
  // Thirty more lines in a 13-pixel font need far more than the pane's 217 pixels, so now the bar
  // has to appear.
  for (int line = 0; line < 30; ++line) pane->append(QString::number(line));
  EXPECT_TRUE(pane->verticalScrollBar()->isVisible());
  EXPECT_FALSE(pane->horizontalScrollBar()->isVisible());
}

TEST_F(FormLookTest, MemoShowsAllSixLines) {
  ShowActive();
  auto* memo = Control<QPlainTextEdit>("Memo1");
  ASSERT_NE(memo, nullptr);
  EXPECT_EQ(memo->document()->blockCount(), 6);
  const QTextCursor lastLine(memo->document()->lastBlock());
  // cursorRect() is in viewport coordinates, so this shows that the last line ends inside the
  // visible part without scrolling.
  EXPECT_LE(memo->cursorRect(lastLine).bottom(), memo->viewport()->height());
  EXPECT_FALSE(memo->verticalScrollBar()->isVisible());
}

}  // namespace
