// The trace checker on traces made from the protocol core's own sends: sessions, restarts, a
// trace that began inside a session, and the ways a transfer stops short.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ControllerState.h"
#include "LvsLink.h"
#include "StatusView.h"
#include "TraceChecker.h"
#include "TraceFormat.h"

namespace {

// Writes what the protocol sends, and the triggers the test gives it, as a trace's lines: each
// send its own "out" line, as a controller that never joins runs would record them.
class TraceMaker : public PortSink, public StatusView {
 public:
  explicit TraceMaker(std::int32_t imageSize) {
    for (std::int32_t i = 0; i < imageSize; ++i) {
      m_state.RomImage[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    m_state.BlockTotal = static_cast<std::uint8_t>((imageSize + 255) / 256);
    m_state.ImageLoaded = true;
    m_text = TraceHeaderLine() + "\n# made by the test\n";
    for (int port = 5; port <= 7; ++port) Line(port, TraceKind::Connect, {});
  }

  void SendToPort(std::uint8_t port, std::span<const std::uint8_t> bytes) override {
    Line(port, TraceKind::Out, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  void SetStatusText(std::string_view) override {}

  void Init() {
    m_state.ImageOffset = 0;
    m_link.InitLVS();
  }
  void Triggers(int count) {
    for (int i = 0; i < count; ++i) {
      Line(5, TraceKind::In, {0x00});
      m_state.InByte5 = 0;
      m_link.Read_PU(5);
    }
  }
  void Line(int port, TraceKind kind, std::vector<std::uint8_t> bytes) {
    TraceEvent event;
    event.micros = m_micros += 10;
    event.port = port;
    event.role = 'L';
    event.client = static_cast<std::uint32_t>(port - 4);
    event.kind = kind;
    event.bytes = std::move(bytes);
    AppendTraceLine(m_text, event);
    m_text += '\n';
  }
  std::string Ended() const { return m_text + "  99999999 - - end\n"; }
  std::string& Text() { return m_text; }

 private:
  ControllerState m_state;
  LvsLink m_link{m_state, *this, *this};
  std::string m_text;
  std::int64_t m_micros = 0;
};

constexpr int kTriggersFor2Blocks = 4 + 351 * 2;

TEST(TraceCheckerTest, AWholeTransferOfSendsNeverJoinedChecksClean) {
  TraceMaker maker(300);
  maker.Init();
  maker.Triggers(kTriggersFor2Blocks);
  const TraceCheck check = CheckTrace(maker.Ended(), 300);
  ASSERT_TRUE(check.ok) << check.error;
  EXPECT_EQ(check.blockTotal, 2);
  EXPECT_EQ(check.triggers, kTriggersFor2Blocks);
  EXPECT_EQ(check.bytes6, 703);  // the sums of the worked two-block transfer
  EXPECT_EQ(check.bytes5, 2815);
  ASSERT_EQ(check.image.size(), 512u);
  EXPECT_EQ(check.image[299], static_cast<std::uint8_t>(299 * 7 + 3));
  EXPECT_EQ(check.image[300], 0);
}

TEST(TraceCheckerTest, ARestartedTransferIsJudgedByItsLastSession) {
  TraceMaker maker(300);
  maker.Init();
  maker.Triggers(500);  // into the second block; then the emulator starts again
  maker.Init();
  maker.Triggers(kTriggersFor2Blocks);
  const TraceCheck check = CheckTrace(maker.Ended());
  ASSERT_TRUE(check.ok) << check.error;
  EXPECT_EQ(check.sessions, 2);
  ASSERT_GE(check.report.size(), 3u);
  EXPECT_NE(check.report[1].find("session 1: "), std::string::npos);
  EXPECT_NE(check.report[1].find("after block 1 of 2; then a new init sequence"), std::string::npos)
      << check.report[1];
}

TEST(TraceCheckerTest, HowATransferStoppedShortIsSaid) {
  const struct {
    const char* name;
    int triggers;
    bool withEnd;
    const char* verdict;
  } cases[] = {
      {"no trigger", 0, true, "the emulator sent no trigger after the init sequence"},
      {"in the handshake", 2, true, "the emulator stopped before the first block (2 triggers)"},
      {"after a block", 4 + 351, true,
       "the emulator stopped after block 1 of 2 (its last trigger, the 355th"},
      {"cut short", 4 + 351 + 10, false, "the trace is cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TraceMaker maker(300);
    maker.Init();
    maker.Triggers(c.triggers);
    const TraceCheck check = CheckTrace(c.withEnd ? maker.Ended() : maker.Text());
    EXPECT_FALSE(check.ok);
    EXPECT_NE(check.error.find(c.verdict), std::string::npos) << check.error;
  }
}

TEST(TraceCheckerTest, ATraceThatBeganInsideASessionSaysWhatWasNotChecked) {
  TraceMaker maker(300);
  maker.Init();
  maker.Triggers(100);
  std::string text = maker.Ended();
  // Without the connects and the init sequence's twelve sends, as Ctrl+T during a transfer.
  std::size_t at = text.find('\n', text.find("# made by the test")) + 1;
  for (int line = 0; line < 3 + 12; ++line) text.erase(at, text.find('\n', at) + 1 - at);
  const TraceCheck check = CheckTrace(text);
  EXPECT_FALSE(check.ok);
  EXPECT_NE(check.error.find("no init sequence in the trace"), std::string::npos) << check.error;
  bool told = false;
  for (const std::string& line : check.report) {
    told = told || line.find("before the first init sequence") != std::string::npos;
  }
  EXPECT_TRUE(told);
}

}  // namespace
