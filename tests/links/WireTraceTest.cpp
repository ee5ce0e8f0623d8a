// The trace's ring and writer: what the link hands over reaches the file in order, through every
// wrap of the ring; a full ring drops and says how many where it did; a file that cannot be
// written is told once and tracing stops.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "WireTrace.h"

namespace {

namespace fs = std::filesystem;

// Runs a real WireTrace on a file in a temporary directory and parses that file back to compare it
// with the events handed over. A test opens the trace, calls its event methods from the test
// thread, destroys it and then reads the file, because destroying it brings out what is still in
// the ring and the end line. The reports gathered through the callback are likewise looked at
// after the trace is gone.
class WireTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock's tick count sets the directory name apart from that of an earlier test, so no old
    // file is read back.
    m_dir = fs::temp_directory_path() /
            ("wiretrace-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(m_dir);
    m_path = m_dir / "wire.txt";
  }
  void TearDown() override { fs::remove_all(m_dir); }

  std::unique_ptr<WireTrace> Open(WireTrace::Options options) {
    std::string why;
    // The callback keeps this fixture's address, so a trace must not outlive the fixture; the
    // tests hold it in a local, which is gone before TearDown removes the directory.
    auto trace = WireTrace::Open(
        m_path, std::move(options), [this](const std::string& text) { m_reports.push_back(text); },
        why);
    EXPECT_NE(trace, nullptr) << why;
    return trace;
  }

  // The events of the file, its header and comments checked and left out.
  std::vector<TraceEvent> Events() const {
    // Binary mode hands the bytes over untranslated, so a stray carriage return would make the
    // header comparison fail.
    std::ifstream in(m_path, std::ios::binary);
    std::string line;
    EXPECT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, TraceHeaderLine());
    std::vector<TraceEvent> events;
    std::int64_t last = 0;
    while (std::getline(in, line)) {
      if (line.starts_with('#')) continue;
      std::string why;
      const auto event = ParseTraceLine(line, why);
      // gtest's ASSERT macros need a function that returns void, so a bad line is recorded here
      // and skipped below.
      EXPECT_TRUE(event.has_value()) << why << ": " << line;
      if (!event) continue;
      // Equal times pass, since two events may fall into the same microsecond; going backwards
      // fails.
      EXPECT_GE(event->micros, last);
      last = event->micros;
      events.push_back(*event);
    }
    return events;
  }

  // Polls every millisecond and gives up after 60 seconds with false, so a stuck writer fails the
  // test instead of hanging it.
  static bool WaitDrained(const WireTrace& trace) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!trace.Drained()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  fs::path m_dir;
  fs::path m_path;
  std::vector<std::string> m_reports;
};

// The last member decides between 'L' with content and 'B' with a byte count in the expected
// events; the stranger shares port 5 with the first link client and differs by its number, 3.
const WireTap::Client kLink5{5, 1, true};
const WireTap::Client kLink6{6, 2, true};
const WireTap::Client kStranger{5, 3, false};

TEST_F(WireTraceTest, EveryEventReachesTheFileInOrderThroughEveryWrapOfTheRing) {
  WireTrace::Options options;
  options.capacity = 1024;  // a few records: the ring wraps many times
  options.drainEvery = std::chrono::milliseconds(1);
  auto trace = Open(options);
  std::vector<TraceEvent> sent;
  trace->Connected(kLink5);
  sent.push_back({0, 5, 'L', 1, TraceKind::Connect, TraceEnd::PeerClosed, 0, {}});
  for (int i = 0; i < 2000; ++i) {
    // Sizes run from 1 to 97 and the content shifts with i, so records end at changing places in
    // the ring. For i = 300 there are 10 bytes, 44 to 53, as 300 wraps to 44 in a byte.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(1 + i % 97));
    for (std::size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<std::uint8_t>(i + b);
    if (i % 3 == 0) {
      trace->Received(kLink5, bytes);
      sent.push_back({0, 5, 'L', 1, TraceKind::In, TraceEnd::PeerClosed, 0, bytes});
    } else if (i % 3 == 1) {
      trace->Sent(kLink6, bytes);
      sent.push_back({0, 6, 'L', 2, TraceKind::Out, TraceEnd::PeerClosed, 0, bytes});
    } else {
      // A bystander's content stays out of the trace.
      trace->Received(kStranger, bytes);
      sent.push_back({0,
                      5,
                      'B',
                      3,
                      TraceKind::InCount,
                      TraceEnd::PeerClosed,
                      static_cast<std::int64_t>(bytes.size()),
                      {}});
    }
    // Room for the next few, so that nothing is dropped.
    if (i % 4 == 3) {
      // At most four events of up to 97 content bytes each wait in the 1024-byte ring between two
      // drains. Without the wait a drop could add a line and break the one-to-one comparison.
      ASSERT_TRUE(WaitDrained(*trace));
    }
  }
  trace->Refused(7);
  sent.push_back({0, 7, 0, 0, TraceKind::Refused, TraceEnd::PeerClosed, 0, {}});
  trace->Disconnected(kLink6, TraceEnd::PeerReset);
  sent.push_back({0, 6, 'L', 2, TraceKind::Disconnect, TraceEnd::PeerReset, 0, {}});
  trace.reset();
  sent.push_back({0, 0, 0, 0, TraceKind::End, TraceEnd::PeerClosed, 0, {}});

  std::vector<TraceEvent> written = Events();
  // The expected events carry time 0; Events() has already checked the order of the real times.
  for (TraceEvent& event : written) event.micros = 0;
  ASSERT_EQ(written.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(written[i], sent[i]) << "event " << i;
  EXPECT_TRUE(m_reports.empty());
}

TEST_F(WireTraceTest, AFullRingDropsAndTheTraceSaysHowManyWhereItDid) {
  WireTrace::Options options;
  options.capacity = 1024;
  // With the writer paused the ring must fill up, however fast the machine is.
  options.writerPaused = true;
  auto trace = Open(options);
  const std::vector<std::uint8_t> pair{0x60, 0x70};
  constexpr int kHandedOver = 100;
  for (int i = 0; i < kHandedOver; ++i) trace->Sent(kLink5, pair);
  trace->Resume();
  ASSERT_TRUE(WaitDrained(*trace));
  trace->Connected(kLink6);  // the first event after the loss
  // Lost again, and never followed by another event: the count comes before the end line.
  trace.reset();

  const std::vector<TraceEvent> events = Events();
  ASSERT_GE(events.size(), 4u);
  std::size_t kept = 0;
  while (kept < events.size() && events[kept].kind == TraceKind::Out) ++kept;
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, static_cast<std::size_t>(kHandedOver));
  // The kept sends are followed by the drop count, the connect and the end. If 30 of the 100 sends
  // fit, there are 33 events and the count is 70.
  ASSERT_EQ(events.size(), kept + 3);
  EXPECT_EQ(events[kept].kind, TraceKind::Dropped);
  EXPECT_EQ(events[kept].count, kHandedOver - static_cast<std::int64_t>(kept));
  EXPECT_EQ(events[kept + 1].kind, TraceKind::Connect);
  EXPECT_EQ(events[kept + 2].kind, TraceKind::End);

  // Dropped at the end: told before the end line.
  options.capacity = 256;
  // The options still say paused and nothing resumes this writer, so destroying the trace has to
  // bring out both the kept events and the count.
  trace = Open(options);
  for (int i = 0; i < kHandedOver; ++i) trace->Sent(kLink5, pair);
  trace.reset();
  const std::vector<TraceEvent> last = Events();
  ASSERT_GE(last.size(), 2u);
  // The drop count stands just before the end line. With 8 sends kept there are 10 events, and 92
  // + 10 - 2 gives 100.
  const TraceEvent& lost = last[last.size() - 2];
  EXPECT_EQ(lost.kind, TraceKind::Dropped);
  EXPECT_EQ(lost.count + static_cast<std::int64_t>(last.size()) - 2, kHandedOver);
}

TEST_F(WireTraceTest, AFileThatCannotBeMadeIsRefusedWithTheSystemsReason) {
  std::string why;
  // Called directly, because the fixture's Open expects success. The directory "gone" was not
  // created, so the file cannot be either.
  const auto trace = WireTrace::Open(
      m_dir / "gone" / "wire.txt", {}, [](const std::string&) {}, why);
  EXPECT_EQ(trace, nullptr);
  EXPECT_FALSE(why.empty());
}

#ifndef _WIN32
TEST_F(WireTraceTest, AFileThatCannotBeWrittenIsToldOnceAndTracingStops) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  // Linux's /dev/full can be opened, but writes to it fail as on a full disk. TearDown removes
  // m_dir, not m_path, so the device stays untouched.
  m_path = "/dev/full";
  WireTrace::Options options;
  options.drainEvery = std::chrono::milliseconds(1);
  auto trace = Open(options);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The failure shows up some time after an event is handed over, so the loop keeps sending until
  // Failed() turns true or the time is up.
  while (!trace->Failed() && std::chrono::steady_clock::now() < until) {
    trace->Sent(kLink5, std::vector<std::uint8_t>{0x60, 0x70});
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(trace->Failed());
  // Sends after the failure must return without adding a second report.
  for (int i = 0; i < 1000; ++i) trace->Sent(kLink5, std::vector<std::uint8_t>{0x60, 0x70});
  trace.reset();
  ASSERT_EQ(m_reports.size(), 1u);
  EXPECT_NE(m_reports[0].find("Trace: cannot write /dev/full: "), std::string::npos)
      << m_reports[0];
  EXPECT_NE(m_reports[0].find("tracing stopped"), std::string::npos) << m_reports[0];
}
#endif

}  // namespace
