// The log pane as the port links write it: colours and weight per line, the pane's current format
// carried on, the operator's cursor left alone, and the port boxes.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LogPaneView.h"
#include "QtPrinters.h"
#include "ResidentMemory.h"

namespace {

// Writes lines through LogPaneView into a bare QTextEdit and reads each one's colour and weight
// back from the document with LookOf. The trimming tests keep a model beside the pane: Write
// records the look each line must have, PutCursorAtEndOf changes the look carried on, and
// ExpectNewest compares what is left with the record. The remaining tests cover the cursor,
// scrolling, memory use and the three port boxes.
struct Look {
  bool coloured;  // false: the pane's default text colour
  QColor colour;
  bool bold;
};

// Judges a line by its first fragment alone, so the line must not be empty.
Look LookOf(const QTextBlock& block) {
  const QTextCharFormat format = block.begin().fragment().charFormat();
  // The brush property has to be asked for separately: without one, foreground() still yields
  // black, which would look like a chosen colour.
  return {format.hasProperty(QTextFormat::ForegroundBrush), format.foreground().color(),
          format.fontWeight() == QFont::Bold};
}

class LogPaneViewTest : public ::testing::Test {
 protected:
  QTextEdit pane;
  std::array<std::unique_ptr<QCheckBox>, 3> boxes{
      std::make_unique<QCheckBox>(), std::make_unique<QCheckBox>(), std::make_unique<QCheckBox>()};
  // Declared after the pane and the boxes it is given, so it is built after them and destroyed
  // before them.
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
  // Each row depends on those above it. "Server5 Stop" asks for no colour, yet comes out green and
  // bold because a connected line precedes it, and the next plain line is red for the same reason.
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
  // The comparison of the whole text also rules out an empty line at the start or the end.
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
  // The last line's format remains the pane's current one, which is how a later plain line would
  // get its colour.
  EXPECT_EQ(pane.currentCharFormat().foreground().color(), green);
}

TEST_F(LogPaneViewTest, LinesAreTextAndGoAfterWhatTheOperatorTypedWithoutMovingTheCursor) {
  pane.setPlainText(QStringLiteral("typed by hand"));
  QTextCursor cursor = pane.textCursor();
  // In the middle of the typed text, so that a line inserted at the cursor instead of the end
  // would show.
  cursor.setPosition(5);
  pane.setTextCursor(cursor);

  // QTextEdit::append() would take this for rich text and swallow the tags, but a log line must
  // appear as written.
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
  // With nothing to scroll, value and maximum would both be 0 and the next check would pass
  // without proving anything.
  EXPECT_GT(pane.verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(pane.verticalScrollBar()->value(), pane.verticalScrollBar()->maximum());
}

// Writes numbered lines of random styles and knows the look each must have: a connection line its
// own colour, a plain line the colour before it (the pane's current format).
class LogPaneTrimTest : public LogPaneViewTest {
 protected:
  // total counts from the start of the test, not from this call: after Write(9500), Write(10000)
  // adds 500 lines.
  void Write(int total) {
    for (; written < total; ++written) {
      // Of the values 0 to 3, one connects, one disconnects and two give a plain line, so runs of
      // plain lines carrying a colour on are common.
      const int pick = static_cast<int>(random.bounded(4));
      const LogStyle chosen = pick == 0   ? LogStyle::Connected
                              : pick == 1 ? LogStyle::Disconnected
                                          : LogStyle::Current;
      if (chosen != LogStyle::Current) {
        current = QColor(chosen == LogStyle::Connected ? kConnectedColour : kDisconnectedColour);
      }
      // One entry for each line ever written, kept when the pane drops the line, so a line's
      // number is its index here.
      looks.push_back(current);
      view.AppendLog(QStringLiteral("line %1").arg(written), chosen);
    }
  }
  // The operator puts the cursor at the end of a line: what comes next takes that line's look.
  void PutCursorAtEndOf(int line) {
    // Block numbers start again from the oldest line still held, so the dropped lines are taken
    // off.
    QTextCursor cursor(pane.document()->findBlockByNumber(line - FirstLine()));
    cursor.movePosition(QTextCursor::EndOfBlock);
    pane.setTextCursor(cursor);
    current = looks[static_cast<std::size_t>(line)];
  }
  // With 10,001 lines written and 9,000 held, the oldest is number 1,001.
  int FirstLine() const { return written - pane.document()->blockCount(); }
  // The pane holds lines total - kept .. total - 1, each with its look.
  void ExpectNewest(int kept) {
    ASSERT_EQ(pane.document()->blockCount(), kept);
    int line = written - kept;
    for (QTextBlock block = pane.document()->firstBlock(); block.isValid(); block = block.next()) {
      ASSERT_EQ(block.text(), QStringLiteral("line %1").arg(line));
      const Look look = LookOf(block);
      const std::optional<QColor>& expected = looks[static_cast<std::size_t>(line)];
      ASSERT_EQ(look.coloured, expected.has_value()) << line;
      if (expected) {
        ASSERT_EQ(look.colour, *expected) << line;
      }
      // A line is bold exactly when it carries a connection colour, so one optional answers for
      // both.
      ASSERT_EQ(look.bold, expected.has_value()) << line;
      ++line;
    }
  }

  // A fixed seed gives the same order of styles on each run, so a failure can be repeated.
  QRandomGenerator random{20261218};
  int written = 0;
  std::optional<QColor> current;  // none: the pane's default look
  std::vector<std::optional<QColor>> looks;
};

TEST_F(LogPaneTrimTest, KeepsTheNewestLinesWithTheirLooksAndDropsTheOldestASliceAtATime) {
  pane.resize(225, 217);
  pane.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane));
  constexpr int kAfterTrim = kLogPaneLines - kLogPaneTrim;
  struct Case {
    int total;
    int kept;
  };
  const Case cases[] = {
      {kLogPaneLines, kLogPaneLines},
      {kLogPaneLines + 1, kAfterTrim},
      {kLogPaneLines + kLogPaneTrim, kLogPaneLines - 1},
      {kLogPaneLines + kLogPaneTrim + 1, kLogPaneLines},
      {kLogPaneLines + kLogPaneTrim + 2, kAfterTrim},
      {5 * kLogPaneLines + 7, kAfterTrim + 967},  // the 40th slice went at 49,040
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    Write(c.total);
    ExpectNewest(c.kept);
    EXPECT_EQ(pane.verticalScrollBar()->value(), pane.verticalScrollBar()->maximum());
  }
}

TEST_F(LogPaneTrimTest, TheOperatorsCursorStaysOnItsLineAndItsLookWhileOlderLinesGo) {
  Write(kLogPaneLines - 500);
  const int cursorLine = kLogPaneLines - 600;
  PutCursorAtEndOf(cursorLine);
  Write(kLogPaneLines + 3 * kLogPaneTrim);  // three slices go, the cursor's line stays
  // Compared by text, because the cursor's position number falls as older text is removed before
  // it.
  EXPECT_EQ(pane.textCursor().block().text(), QStringLiteral("line %1").arg(cursorLine));
  EXPECT_TRUE(pane.textCursor().atBlockEnd());
  // Given the pane's own count, this checks which lines remain and their looks, not how many.
  ExpectNewest(pane.document()->blockCount());
}

TEST_F(LogPaneViewTest, MemoryStaysFlatUnderAHundredThousandLines) {
  pane.resize(225, 217);
  pane.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane));
  // A client coming and going: a line per event, with the event loop's turns in between.
  const auto append = [&](int from, int to) {
    for (int line = from; line < to; ++line) {
      view.AppendLog(QStringLiteral("[12:34:56] %1connected: 7").arg(line % 2 ? "dis" : ""),
                     line % 2 ? LogStyle::Disconnected : LogStyle::Connected);
      // Lets the event loop do the layout and painting it has put off, so that their cost is in
      // the measurement too.
      if (line % 100 == 0) QTest::qWait(0);
    }
    QTest::qWait(0);
  };
  // The pane fills before the first reading, so that its normal contents do not count as growth.
  append(0, kLogPaneLines);  // a full pane is what it may cost
  const std::int64_t before = HeldBytes();
  ASSERT_GT(before, 0);
  append(kLogPaneLines, kLogPaneLines + 100000);
  const std::int64_t after = HeldBytes();
  // Spread over 100,000 lines, 20 MiB is about 210 bytes a line, so anything larger held for each
  // line would show.
  EXPECT_LT(after - before, 20 * kMiB);
  EXPECT_LE(pane.document()->blockCount(), kLogPaneLines);
  RecordProperty("held_growth_kib", std::to_string((after - before) / 1024));
}

TEST_F(LogPaneViewTest, TicksTheBoxOfTheNamedPortOnly) {
  struct Tick {
    std::uint8_t port;
    bool ticked;
    std::array<bool, 3> after;
  };
  // Each row starts from the boxes the row before left. Ports 4, 8 and 0 come with false while
  // boxes 5 and 7 are ticked, so a port wrongly moved to the nearest box would clear it and be
  // noticed.
  const Tick ticks[] = {
      {6, true, {false, true, false}}, {5, true, {true, true, false}},
      {7, true, {true, true, true}},   {6, false, {true, false, true}},
      {4, false, {true, false, true}}, {8, false, {true, false, true}},
      {0, false, {true, false, true}},
  };
  for (const Tick& tick : ticks) {
    view.SetPortTicked(tick.port, tick.ticked);
    for (std::size_t index = 0; index < boxes.size(); ++index) {
      // The port is widened to int for the message, since a std::uint8_t would be printed as a
      // character.
      EXPECT_EQ(boxes[index]->isChecked(), tick.after[index])
          << "port " << int{tick.port} << ", box " << index;
    }
  }
}

}  // namespace
