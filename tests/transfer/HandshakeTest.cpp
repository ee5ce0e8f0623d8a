// The handshake state machine driven trigger by trigger, with the frames it sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "LinkTest.h"

namespace {

struct PortTotals {
  std::size_t sends = 0;
  std::size_t bytes = 0;
};

PortTotals totalsOn(const std::vector<SentRun>& runs, std::uint8_t port) {
  PortTotals totals;
  for (const SentRun& run : runs) {
    if (run.port == port) {
      ++totals.sends;
      totals.bytes += run.bytes.size();
    }
  }
  return totals;
}

std::size_t port6Runs(const std::vector<SentRun>& runs) { return totalsOn(runs, 6).sends; }

using HandshakeTest = LinkTest;

TEST_F(HandshakeTest, TwoBlockTransferTriggerByTrigger) {
  StartWorkedTransfer();
  for (int t = 1; t <= kWorkedTriggers; ++t) {
    SCOPED_TRACE(testing::Message() << "trigger " << t);
    ASSERT_EQ(Trigger(), WorkedTrigger(t));
    ASSERT_EQ(m_status.Texts().size(), t == kWorkedTriggers ? 1u : 0u);
  }
  EXPECT_EQ(m_status.Texts(), std::vector<std::string>{"Файл отправлен."});

  const PortTotals port6 = totalsOn(m_sink.Sends(), 6);
  const PortTotals port5 = totalsOn(m_sink.Sends(), 5);
  EXPECT_EQ(port6.bytes, 703u);
  EXPECT_EQ(port6.sends, 51u);
  EXPECT_EQ(port5.bytes, 2815u);
  EXPECT_EQ(port5.sends, 1408u);
  EXPECT_EQ(m_sink.Sends().size(), 51u + 1408u);

  EXPECT_EQ(m_state.LinkState, 4);
  EXPECT_EQ(m_state.AckCount, 39);
  EXPECT_EQ(m_state.SubBlock, 8);
  EXPECT_EQ(m_state.BlocksSent, 2);
  EXPECT_EQ(m_state.ImageOffset, 512);
}

TEST_F(HandshakeTest, AfterTheEndEvery256thTriggerShowsTheTextAgain) {
  StartWorkedTransfer();
  Triggers(kWorkedTriggers);
  for (int t = 1; t <= 2 * 256; ++t) {
    SCOPED_TRACE(testing::Message() << "trigger " << t << " after the end");
    ASSERT_EQ(Trigger(), std::vector<SentRun>{Pair()});
    ASSERT_EQ(m_status.Texts().size(), 1u + static_cast<std::size_t>(t / 256));
  }
  EXPECT_EQ(m_status.Texts().back(), "Файл отправлен.");
  EXPECT_EQ(m_state.ImageOffset, 512);
}

struct ShortImageCase {
  const char* name;
  std::int32_t fileSize;
  std::uint8_t blockTotal;
};

TEST_F(HandshakeTest, OneBlockAndEmptyImagesCompleteOnTrigger355) {
  // After an earlier, longer file the one block carries the new file and zeros, nothing older.
  const ShortImageCase cases[] = {{"one block", 200, 1}, {"empty image", 0, 0}};
  for (const ShortImageCase& c : cases) {
    SCOPED_TRACE(c.name);
    m_state = ControllerState{};
    m_status = RecordingStatus{};
    const std::vector<std::uint8_t> older = PatternFile(300, 3);
    Load(older);
    std::vector<std::uint8_t> expected = PatternFile(c.fileSize, 8);
    Load(expected);
    ASSERT_EQ(m_state.BlockTotal, c.blockTotal);
    expected.resize(256, 0x00);
    m_link.InitLVS();
    m_sink.Clear();

    const auto sum = static_cast<std::uint8_t>(2 * c.blockTotal + 1);
    for (int t = 1; t <= 355; ++t) {
      SCOPED_TRACE(testing::Message() << "trigger " << t);
      const std::vector<SentRun> runs = Trigger();
      std::vector<SentRun> want;
      if (t == 4) {
        want.push_back(HeaderFrameRun(c.blockTotal, c.blockTotal, sum));
        AppendPairs(want, 39);
      } else if (t > 4) {
        want.push_back(Pair());
        if (t <= 316 && (t - 43) % 39 == 0) {
          const int n = (t - 43) / 39;
          AppendDataFrameRuns(want, static_cast<std::uint8_t>(n), sum,
                              std::span(expected).subspan(static_cast<std::size_t>(32 * n), 32));
          AppendPairs(want, 39);
        }
      }
      if (t >= 4) {
        ASSERT_EQ(runs, want);
      }
      ASSERT_EQ(m_status.Texts().size(), t == 355 ? 1u : 0u);
    }
    EXPECT_EQ(m_state.ImageOffset, 256);
  }
}

TEST_F(HandshakeTest, StrobePairIsZeroUntilTheFirstInit) {
  EXPECT_EQ(Trigger(), (std::vector<SentRun>{{5, {0x00}}, {6, {0x55}}, {5, {0x00, 0x00}}}));
  EXPECT_EQ(Trigger(), (std::vector<SentRun>{{5, {0x00, 0x00}}}));
  m_link.InitLVS();
  m_sink.Clear();
  EXPECT_EQ(Trigger(), (std::vector<SentRun>{{5, {0x70}}, {6, {0x55}}, Pair()}));
}

TEST_F(HandshakeTest, NonTriggersChangeNothingInAnyState) {
  // Stops along the two-block transfer: states 0, 1, 2, 13, 3, 4 and the end.
  const int stops[] = {0, 1, 2, 3, 4, 20, 43, 200, 355, 360, kWorkedTriggers};
  StartWorkedTransfer();
  int done = 0;
  for (const int stop : stops) {
    Triggers(stop - done);
    done = stop;
    SCOPED_TRACE(testing::Message()
                 << "after trigger " << stop << ", state " << int{m_state.LinkState});
    struct Byte {
      std::uint8_t port;
      std::uint8_t value;
    };
    for (const Byte b :
         {Byte{5, 0x01}, Byte{5, 0xFF}, Byte{6, 0x00}, Byte{7, 0x00}, Byte{6, 0x55}}) {
      if (b.port == 5) {
        m_state.InByte5 = b.value;
      } else {
        m_state.InByte5 = 0;  // the cell of port 5 holds a zero; it is not port 5's byte
        (b.port == 6 ? m_state.InByte6 : m_state.InByte7) = b.value;
      }
      const auto before = std::make_unique<ControllerState>(m_state);
      const std::size_t mark = m_sink.Sends().size();
      m_link.Read_PU(b.port);
      EXPECT_TRUE(SendsSince(mark).empty()) << "port " << int{b.port};
      EXPECT_TRUE(SameRecord(m_state, *before)) << "port " << int{b.port};
    }
  }
}

TEST_F(HandshakeTest, UnknownStateIgnoresTriggers) {
  StartWorkedTransfer();
  m_state.LinkState = 5;
  const auto before = std::make_unique<ControllerState>(m_state);
  EXPECT_TRUE(Trigger().empty());
  EXPECT_TRUE(SameRecord(m_state, *before));
}

TEST_F(HandshakeTest, InitInTheMiddleRestartsAtTheFirstBlock) {
  // Inside the handshake, inside block 1, on a block boundary, inside block 2, at and after the
  // end.
  const int restarts[] = {2, 100, 355, 500, kWorkedTriggers, kWorkedTriggers + 300};
  for (const int restart : restarts) {
    SCOPED_TRACE(testing::Message() << "InitLVS after trigger " << restart);
    m_state = ControllerState{};
    m_status = RecordingStatus{};
    StartWorkedTransfer();
    Triggers(restart);
    const std::int32_t offset = m_state.ImageOffset;
    m_link.InitLVS();
    EXPECT_EQ(m_state.LinkState, 0);
    EXPECT_EQ(m_state.ImageOffset, offset);
    m_sink.Clear();
    m_status = RecordingStatus{};
    for (int t = 1; t <= kWorkedTriggers; ++t) {
      SCOPED_TRACE(testing::Message() << "trigger " << t << " after the restart");
      ASSERT_EQ(Trigger(), WorkedTrigger(t));
    }
    EXPECT_EQ(m_status.Texts().size(), 1u);
    EXPECT_EQ(m_state.ImageOffset, 512);
  }
}

// What a failing send leaves, and when the step it broke comes round again.
struct FailureCase {
  const char* name;
  int trigger;       // the trigger of the two-block transfer whose send fails
  std::size_t send;  // which send of that trigger fails, from 1
  std::uint8_t linkState;
  std::uint8_t ackCount;
  std::uint8_t subBlock;
  std::int32_t imageOffset;
  int retryAfter;  // triggers after the failing one until the broken step is done again
  int retryAs;     // the trigger of the clean transfer that step matches
};

const FailureCase kFailures[] = {
    {"state 0, reply on port 5", 1, 1, 0, 0, 0, 0, 1, 1},
    {"state 0, port 6 has no client", 1, 2, 0, 0, 0, 0, 1, 1},
    {"state 0, its pair", 1, 3, 0, 0, 0, 0, 1, 1},
    {"state 1", 2, 1, 1, 0, 0, 0, 1, 2},
    {"state 2", 3, 1, 2, 0, 0, 0, 1, 3},
    {"state 13, the header", 4, 1, 3, 0, 0, 0, 39, 43},
    {"state 13, a pair after the header", 4, 20, 3, 0, 0, 0, 39, 43},
    {"state 3, a reply pair", 20, 1, 3, 15, 0, 0, 1, 20},
    {"state 3, 39th trigger, data head", 43, 2, 4, 0, 0, 0, 39, 43},
    {"state 3, 39th trigger, data bytes", 43, 3, 4, 0, 0, 0, 39, 43},
    {"state 3, 39th trigger, checksum", 43, 4, 4, 0, 0, 0, 39, 43},
    {"state 4, fourth data frame", 160, 2, 4, 39, 3, 96, 256, 160},
    {"state 4, a pair after the fourth data frame", 160, 30, 4, 39, 3, 96, 256, 160},
    {"state 4, last data frame of block 2", 667, 3, 4, 39, 7, 480, 256, 667},
    {"end of block 1, the header", 355, 2, 3, 0, 8, 256, 39, 394},
};

TEST_F(HandshakeTest, FailingSendLeavesTheStepsBeforeIt) {
  for (const FailureCase& c : kFailures) {
    SCOPED_TRACE(c.name);
    m_state = ControllerState{};
    StartWorkedTransfer();
    Triggers(c.trigger - 1);
    const std::uint8_t blocksSent = m_state.BlocksSent;

    m_sink.FailAt(c.send);
    const std::size_t mark = m_sink.Sends().size();
    EXPECT_THROW(Trigger(), std::runtime_error);
    const std::vector<SentRun> clean = WorkedTrigger(c.trigger);
    ASSERT_GE(clean.size(), c.send);
    EXPECT_EQ(SendsSince(mark),
              std::vector<SentRun>(clean.begin(),
                                   clean.begin() + static_cast<std::ptrdiff_t>(c.send - 1)));
    EXPECT_EQ(m_state.LinkState, c.linkState);
    EXPECT_EQ(m_state.AckCount, c.ackCount);
    EXPECT_EQ(m_state.SubBlock, c.subBlock);
    EXPECT_EQ(m_state.ImageOffset, c.imageOffset);
    if (c.trigger == 4 || c.trigger == 355) {
      // The header's block and sum are set before it is sent.
      EXPECT_EQ(m_state.BlocksSent, c.trigger == 4 ? 0 : 1);
      EXPECT_EQ(m_state.HeaderSum, c.trigger == 4 ? 0x05 : 0x04);
    } else {
      EXPECT_EQ(m_state.BlocksSent, blocksSent);
    }

    for (int t = 1; t < c.retryAfter; ++t) {
      ASSERT_EQ(port6Runs(Trigger()), 0u) << "trigger " << t << " after the failure";
    }
    EXPECT_EQ(Trigger(), WorkedTrigger(c.retryAs));
  }
}

TEST_F(HandshakeTest, DataFrameThatWouldPassTheImageEndIsNotSent) {
  std::vector<std::uint8_t> tail(64);
  for (std::size_t i = 0; i < tail.size(); ++i) {
    tail[i] = static_cast<std::uint8_t>(0xC0 + i);
  }
  std::copy(tail.begin(), tail.end(), m_state.RomImage.end() - 65);  // up to index 49,151
  m_state.HeaderSum = 0x11;
  m_link.InitLVS();
  m_sink.Clear();

  m_state.ImageOffset = 49120;  // the last 32 bytes that fit before index 49,153
  m_link.Send32(2);
  std::vector<SentRun> want;
  AppendDataFrameRuns(want, 2, 0x11, std::span(tail).subspan(32, 32));
  AppendPairs(want, 39);
  EXPECT_EQ(m_sink.Sends(), want);
  EXPECT_EQ(m_state.ImageOffset, 49152);

  for (const std::int32_t offset : {49152, -32}) {
    SCOPED_TRACE(testing::Message() << "ImageOffset " << offset);
    m_state.ImageOffset = offset;
    const std::size_t mark = m_sink.Sends().size();
    m_link.Send32(0);
    EXPECT_TRUE(SendsSince(mark).empty());
    EXPECT_EQ(m_state.ImageOffset, offset);
  }
}

TEST_F(HandshakeTest, HandshakeNeverReadsPastTheImage) {
  // A block total that no load can leave would run the transfer off the end of RomImage.
  m_state.RomImage.back() = 0xEE;
  m_state.BlockTotal = 255;
  m_state.ImageLoaded = true;
  m_link.InitLVS();
  m_sink.Clear();
  std::size_t dataFrames = 0;
  for (int t = 1; t <= 4 + 351 * 255; ++t) {
    for (const SentRun& run : Trigger()) {
      if (run.port == 6 && run.bytes.size() == 32) {
        ++dataFrames;
        ASSERT_EQ(std::count(run.bytes.begin(), run.bytes.end(), 0xEE), 0) << "trigger " << t;
      }
    }
    ASSERT_LE(m_state.ImageOffset, 49152) << "trigger " << t;
    ASSERT_EQ(m_state.ImageOffset % 32, 0) << "trigger " << t;
  }
  EXPECT_EQ(dataFrames, 49152u / 32u);
  EXPECT_TRUE(m_status.Texts().empty());
}

// With no image loaded (none chosen yet, or the last load failed) the first replies go out as
// always, and then nothing: no frame, no completion, however many triggers come.
TEST_F(HandshakeTest, WithoutAnImageOnlyTheFirstRepliesGoOut) {
  struct Start {
    const char* name;
    bool init;  // InitLVS ran: the three ports connected
  };
  for (const Start start : {Start{"program start", false}, Start{"after InitLVS", true}}) {
    SCOPED_TRACE(start.name);
    m_state = ControllerState{};
    m_status = RecordingStatus{};
    if (start.init) m_link.InitLVS();
    m_sink.Clear();
    const std::uint8_t lo = start.init ? 0x60 : 0x00;
    const std::uint8_t hi = start.init ? 0x70 : 0x00;
    const std::vector<SentRun> pair{{5, {lo, hi}}};
    EXPECT_EQ(Trigger(), (std::vector<SentRun>{{5, {hi}}, {6, {0x55}}, {5, {lo, hi}}}));
    EXPECT_EQ(Trigger(), pair);
    EXPECT_EQ(Trigger(), pair);
    for (int t = 4; t <= 4 + 351 * 3; ++t) {
      ASSERT_TRUE(Trigger().empty()) << "trigger " << t;
    }
    EXPECT_TRUE(m_status.Texts().empty());
    EXPECT_EQ(m_state.LinkState, 13);

    // A good load without a reset (a port missing): the waiting machine goes on with its header.
    const std::vector<std::uint8_t> file = PatternFile(100, 4);
    Load(file);
    const std::vector<SentRun> header = Trigger();
    ASSERT_FALSE(header.empty());
    EXPECT_EQ(header.front(), HeaderFrameRun(1, 1, 3));
  }
}

// A load that fails mid-transfer leaves no image: the transfer stops where it is, without the
// completion text, and the next good load with a reset sends the new image whole.
TEST_F(HandshakeTest, AnImageDroppedMidTransferSendsNothingMore) {
  StartWorkedTransfer();
  Triggers(200);
  m_state.ImageLoaded = false;
  for (int t = 1; t <= 1000; ++t) {
    ASSERT_TRUE(Trigger().empty()) << "trigger " << t << " after the image went";
  }
  EXPECT_TRUE(m_status.Texts().empty());

  StartWorkedTransfer();
  for (int t = 1; t <= kWorkedTriggers; ++t) {
    ASSERT_EQ(Trigger(), WorkedTrigger(t)) << "trigger " << t;
  }
  EXPECT_EQ(m_status.Texts(), std::vector<std::string>{"Файл отправлен."});
}

}  // namespace

namespace {

struct StepCase {
  const char* name;
  std::int32_t fileSize;
  std::int32_t blockTotal;
  std::int32_t blocksOnWire;  // an empty image still sends one block
};

}  // namespace

// The progress display hears of the handshake's start, of each block's last data frame and of each
// completion, on exactly those triggers and on no other.
TEST_F(HandshakeTest, ReportsTheHandshakeAndEachBlocksLastDataFrameOnce) {
  const StepCase cases[] = {
      {"empty image", 0, 0, 1}, {"two blocks", 300, 2, 2}, {"largest image", 48895, 191, 191}};
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    m_state = ControllerState{};
    m_status = RecordingStatus{};
    Load(PatternFile(c.fileSize, 5));
    m_link.InitLVS();
    const int triggers = 4 + 351 * c.blocksOnWire;
    std::vector<int> seenAt;
    for (int t = 1; t <= triggers + 300; ++t) {
      const std::size_t before = m_status.Steps().size();
      Trigger();
      if (m_status.Steps().size() != before) seenAt.push_back(t);
    }
    std::vector<int> wantAt{1};
    std::vector<RecordedStep> want{{TransferStep::HandshakeStarted, 0, c.blockTotal}};
    for (std::int32_t block = 1; block <= c.blocksOnWire; ++block) {
      wantAt.push_back(316 + 351 * (block - 1));  // the eighth data frame of the block
      want.push_back({TransferStep::BlockSent, block, c.blockTotal});
    }
    // The completion, and again when the acknowledgement count has wrapped round.
    for (const int at : {triggers, triggers + 256}) {
      wantAt.push_back(at);
      want.push_back({TransferStep::Finished, c.blocksOnWire, c.blockTotal});
    }
    EXPECT_EQ(seenAt, wantAt);
    EXPECT_EQ(m_status.Steps().size(), want.size());
    EXPECT_TRUE(m_status.Steps() == want);
    EXPECT_EQ(m_status.Texts().size(), 2u);  // completion, and again 256 triggers later

    // A restart by InitLVS reports a new handshake at its first trigger.
    m_link.InitLVS();
    Trigger();
    ASSERT_EQ(m_status.Steps().size(), want.size() + 1);
    EXPECT_TRUE(m_status.Steps().back() ==
                (RecordedStep{TransferStep::HandshakeStarted, 0, c.blockTotal}));
  }
}
