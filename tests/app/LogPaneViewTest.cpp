// The log pane as the port links write it: colours and weight per line, the pane's current format
// carried on, the operator's cursor left alone, and the port boxes.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <array>
#include <memory>

#include "LogPaneView.h"
#include "QtPrinters.h"

namespace {

struct Look {
  bool coloured;  // false: the pane's default text colour
  QColor colour;
  bool bold;
};

Look LookOf(const QTextBlock& block) {
  const QTextCharFormat format = block.begin().fragment().charFormat();
  return {format.hasProperty(QTextFormat::ForegroundBrush), format.foreground().color(),
          format.fontWeight() == QFont::Bold};
}

class LogPaneViewTest : public ::testing::Test {
 protected:
  QTextEdit pane;
  std::array<std::unique_ptr<QCheckBox>, 3> boxes{
      std::make_unique<QCheckBox>(), std::make_unique<QCheckBox>(), std::make_unique<QCheckBox>()};
  LogPaneView view{pane, {boxes[0].get(), boxes[1].get(), boxes[2].get()}};
};

TEST_F(LogPaneViewTest, ConnectionLinesAreColouredAndTheColourStaysForPlainLines) {
  struct Line {
    const char* text;
    LogStyle style;
    Look look;
  };
  const QColor green(0, 128, 0);
  const QColor red(255, 0, 0);
  const Line lines[] = {
      {"Server5 start Ok", LogStyle::Current, {false, {}, false}},
      {"[09:05:41] connected: 5", LogStyle::Connected, {true, green, true}},
      {"Server5 Stop", LogStyle::Current, {true, green, true}},
      {"[09:05:42] disconnected: 6", LogStyle::Disconnected, {true, red, true}},
      {"Server5 start Ok", LogStyle::Current, {true, red, true}},
      {"[09:05:43] connected: 7", LogStyle::Connected, {true, green, true}},
  };
  QStringList expected;
  for (const Line& line : lines) {
    view.AppendLog(QString::fromLatin1(line.text), line.style);
    expected << QString::fromLatin1(line.text);
  }
  EXPECT_EQ(pane.toPlainText(), expected.join(u'\n'));

  QTextBlock block = pane.document()->firstBlock();
  for (const Line& line : lines) {
    SCOPED_TRACE(line.text);
    ASSERT_TRUE(block.isValid());
    const Look look = LookOf(block);
    EXPECT_EQ(look.coloured, line.look.coloured);
    if (line.look.coloured) {
      EXPECT_EQ(look.colour, line.look.colour);
    }
    EXPECT_EQ(look.bold, line.look.bold);
    block = block.next();
  }
  EXPECT_EQ(pane.currentCharFormat().foreground().color(), green);
}

TEST_F(LogPaneViewTest, LinesAreTextAndGoAfterWhatTheOperatorTypedWithoutMovingTheCursor) {
  pane.setPlainText(QStringLiteral("typed by hand"));
  QTextCursor cursor = pane.textCursor();
  cursor.setPosition(5);
  pane.setTextCursor(cursor);

  view.AppendLog(QStringLiteral("<b>Server6 Stop</b>"), LogStyle::Current);
  EXPECT_EQ(pane.toPlainText(), QStringLiteral("typed by hand\n<b>Server6 Stop</b>"));
  EXPECT_EQ(pane.textCursor().position(), 5);
  EXPECT_FALSE(pane.textCursor().hasSelection());
}

TEST_F(LogPaneViewTest, ScrollsToTheNewestLine) {
  pane.resize(225, 217);
  pane.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane));
  for (int line = 0; line < 40; ++line) view.AppendLog(QString::number(line), LogStyle::Current);
  EXPECT_GT(pane.verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(pane.verticalScrollBar()->value(), pane.verticalScrollBar()->maximum());
}

TEST_F(LogPaneViewTest, TicksTheBoxOfTheNamedPortOnly) {
  struct Tick {
    std::uint8_t port;
    bool ticked;
    std::array<bool, 3> after;
  };
  const Tick ticks[] = {
      {6, true, {false, true, false}}, {5, true, {true, true, false}},
      {7, true, {true, true, true}},   {6, false, {true, false, true}},
      {4, false, {true, false, true}}, {8, false, {true, false, true}},
      {0, false, {true, false, true}},
  };
  for (const Tick& tick : ticks) {
    view.SetPortTicked(tick.port, tick.ticked);
    for (std::size_t index = 0; index < boxes.size(); ++index) {
      EXPECT_EQ(boxes[index]->isChecked(), tick.after[index])
          << "port " << int{tick.port} << ", box " << index;
    }
  }
}

}  // namespace
