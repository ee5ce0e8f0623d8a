// The initialisation sequence: bytes, sends, cells, and where a failing send leaves things.
#include <gtest/gtest.h>

#include <cstddef>
#include <stdexcept>
#include <vector>

#include "LinkTest.h"

namespace {

// What InitLVS must send, run by run. Whole runs are compared, so merging, splitting or reordering
// sends fails the tests, and the failure test takes its 12 rounds from this length.
const std::vector<SentRun> kSequence = {
    {5, {0x5F}}, {6, {0x00}}, {7, {0x00}}, {5, {0x57}}, {5, {0x5F}}, {5, {0x57}},
    {5, {0x5F}}, {5, {0x57}}, {5, {0x5F}}, {5, {0x57}}, {7, {0x00}}, {5, {0x4F}},
};

class InitLvsTest : public LinkTest {
 protected:
  // A record in the middle of a transfer, with cells that InitLVS must overwrite.
  void SetUp() override {
    Load(PatternFile(300, 9));
    m_state.ReadyMask = 15;
    m_state.LinkState = 4;
    m_state.BlocksSent = 1;
    m_state.HeaderSum = 0x04;
    m_state.AckCount = 17;
    // 352 is 256 + 3 * 32, so the offset agrees with BlocksSent 1 and SubBlock 3.
    m_state.ImageOffset = 352;
    m_state.SubBlock = 3;
    m_state.OutByte6 = 0x55;
    m_state.OutByte5 = m_state.OutByte7 = 0xAA;
    m_state.InitBytes = {0x01, 0x02, 0x03, 0x04};
    m_state.StrobePair = {0x00, 0x00};
  }

  void ExpectCellsFilled() const {
    EXPECT_EQ(m_state.OutByte5, 0x5F);
    EXPECT_EQ(m_state.OutByte6, 0x00);
    EXPECT_EQ(m_state.OutByte7, 0x00);
    EXPECT_EQ(m_state.InitBytes, (std::array<std::uint8_t, 4>{0x57, 0x5F, 0x00, 0x4F}));
    EXPECT_EQ(m_state.StrobePair, (std::array<std::uint8_t, 2>{0x60, 0x70}));
  }
};

TEST_F(InitLvsTest, SendsTheSequenceAndResetsOnlyTheHandshake) {
  // Copied before the call, so SameRecord also fails when InitLVS changes a field that is not set
  // below, such as ReadyMask or AckCount.
  auto expected = std::make_unique<ControllerState>(m_state);
  expected->OutByte5 = 0x5F;
  expected->OutByte6 = 0x00;
  expected->OutByte7 = 0x00;
  expected->InitBytes = {0x57, 0x5F, 0x00, 0x4F};
  expected->StrobePair = {0x60, 0x70};
  expected->LinkState = 0;

  m_link.InitLVS();
  EXPECT_EQ(m_sink.Sends(), kSequence);
  EXPECT_TRUE(SameRecord(m_state, *expected));
  EXPECT_EQ(m_state.ImageOffset, 352);
  EXPECT_TRUE(m_status.Texts().empty());

  // The sink is not cleared in between: a repeat must append the same twelve runs and leave the
  // record as it was.
  m_link.InitLVS();
  std::vector<SentRun> twice = kSequence;
  twice.insert(twice.end(), kSequence.begin(), kSequence.end());
  EXPECT_EQ(m_sink.Sends(), twice);
  EXPECT_TRUE(SameRecord(m_state, *expected));
}

TEST_F(InitLvsTest, FailingSendEndsTheSequenceThere) {
  for (std::size_t n = 1; n <= kSequence.size(); ++n) {
    SCOPED_TRACE(testing::Message() << "send " << n << " fails");
    // m_state is a reference, so this resets the record in place and m_link keeps working on it.
    m_state = ControllerState{};
    SetUp();
    m_sink.Clear();
    m_sink.FailAt(n);
    EXPECT_THROW(m_link.InitLVS(), std::runtime_error);
    // The failing send is not recorded: with n = 4 the first three runs remain.
    const std::vector<SentRun> before(kSequence.begin(),
                                      kSequence.begin() + static_cast<std::ptrdiff_t>(n - 1));
    EXPECT_EQ(m_sink.Sends(), before);
    // This must hold from n = 1 on, so the cells are filled before the first send.
    ExpectCellsFilled();
    // The handshake is reset only once the three single bytes on ports 5, 6 and 7 are out.
    EXPECT_EQ(m_state.LinkState, n > 3 ? 0 : 4);
    EXPECT_EQ(m_state.ImageOffset, 352);
  }
}

}  // namespace
