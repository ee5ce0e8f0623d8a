#include "LvsLink.h"

#include <array>
#include <cstddef>
#include <span>

#include "Frames.h"

namespace {

constexpr std::uint8_t kPort5 = 5;
constexpr std::uint8_t kPort6 = 6;
constexpr std::uint8_t kPort7 = 7;

// The handshake's states, named after what the next trigger brings; 13, not 3, follows 2.
constexpr std::uint8_t kLinkFirstReply = 0;
constexpr std::uint8_t kLinkSecondReply = 1;
constexpr std::uint8_t kLinkThirdReply = 2;
constexpr std::uint8_t kLinkHeader = 13;
constexpr std::uint8_t kLinkHeaderAcks = 3;
constexpr std::uint8_t kLinkDataAcks = 4;

constexpr std::uint8_t kAcksPerFrame = 39;
constexpr int kPairsPerFrame = 39;
constexpr std::uint8_t kSubBlocksPerBlock = 8;
constexpr std::int32_t kBlockSize = 256;
constexpr std::uint8_t kFirstReplyPort6 = 0x55;

// What InitLVS stores before its first send.
constexpr std::uint8_t kInitOutByte5 = 0x5F;
constexpr std::uint8_t kInitOutByte6 = 0x00;
constexpr std::uint8_t kInitOutByte7 = 0x00;
constexpr std::array<std::uint8_t, 4> kInitBytes{0x57, 0x5F, 0x00, 0x4F};
constexpr std::array<std::uint8_t, 2> kStrobePair{0x60, 0x70};

enum class InitStepKind : std::uint8_t { Send, ResetLinkState };
enum class InitCell : std::uint8_t { OutByte5, OutByte6, OutByte7, Init0, Init1, Init2, Init3 };

// For ResetLinkState only kind is read; port and cell are placeholders there.
struct InitStep {
  InitStepKind kind;
  std::uint8_t port;
  InitCell cell;
};

constexpr InitStep send(std::uint8_t port, InitCell cell) {
  return {InitStepKind::Send, port, cell};
}

// The initialisation sequence in its order: twelve one-byte sends and the reset of the handshake
// after the first three, so a failure in those three leaves the handshake where it was.
constexpr std::array<InitStep, 13> kInitSequence{{
    send(kPort5, InitCell::OutByte5),
    send(kPort6, InitCell::OutByte6),
    send(kPort7, InitCell::OutByte7),
    {InitStepKind::ResetLinkState, 0, InitCell::OutByte5},
    send(kPort5, InitCell::Init0),
    send(kPort5, InitCell::Init1),
    send(kPort5, InitCell::Init0),
    send(kPort5, InitCell::Init1),
    send(kPort5, InitCell::Init0),
    send(kPort5, InitCell::Init1),
    send(kPort5, InitCell::Init0),
    send(kPort7, InitCell::Init2),
    send(kPort5, InitCell::Init3),
}};

// Maps a table entry to the record's own byte, so the constant table holds no values and each step
// sends what the record contains at that moment.
const std::uint8_t& cellOf(const ControllerState& state, InitCell cell) {
  switch (cell) {
    case InitCell::OutByte5:
      return state.OutByte5;
    case InitCell::OutByte6:
      return state.OutByte6;
    case InitCell::OutByte7:
      return state.OutByte7;
    case InitCell::Init0:
      return state.InitBytes[0];
    case InitCell::Init1:
      return state.InitBytes[1];
    case InitCell::Init2:
      return state.InitBytes[2];
    case InitCell::Init3:
      return state.InitBytes[3];
  }
  return state.OutByte5;
}

}  // namespace

LvsLink::LvsLink(ControllerState& state, PortSink& sink, StatusView& status)
    : m_state(state), m_sink(sink), m_status(status) {}

// The cells must be stored before the loop, since the steps read them back. After the reset, port
// 5 gets 0x57 and 0x5F alternately, seven bytes beginning and ending with 0x57, then port 7 gets
// 0x00 and port 5 gets 0x4F.
void LvsLink::InitLVS() {
  m_state.OutByte5 = kInitOutByte5;
  m_state.OutByte6 = kInitOutByte6;
  m_state.OutByte7 = kInitOutByte7;
  m_state.InitBytes = kInitBytes;
  m_state.StrobePair = kStrobePair;
  for (const InitStep& step : kInitSequence) {
    if (step.kind == InitStepKind::ResetLinkState) {
      m_state.LinkState = kLinkFirstReply;
    } else {
      sendCell(step.port, cellOf(m_state, step.cell));
    }
  }
}

void LvsLink::Read_PU(std::uint8_t port) {
  if (port != kPort5 || m_state.InByte5 != 0) {
    return;
  }
  ControllerState& s = m_state;
  // Without an image only the first replies go out: no frame, no completion, and the machine
  // waits where it is for the next good load.
  if (!s.ImageLoaded && s.LinkState != kLinkFirstReply && s.LinkState != kLinkSecondReply &&
      s.LinkState != kLinkThirdReply) {
    return;
  }
  switch (s.LinkState) {
    case kLinkFirstReply:
      sendCell(kPort5, s.StrobePair[1]);
      s.OutByte6 = kFirstReplyPort6;
      sendCell(kPort6, s.OutByte6);
      sendStrobePair();
      // Every transfer the handshake starts begins at the image's first block.
      s.ImageOffset = 0;
      // A load waiting for this moment comes in first: the total shown is that of its image.
      if (m_observer != nullptr) m_observer->HandshakeStarting();
      m_status.ShowTransferStep(TransferStep::HandshakeStarted, 0, s.BlockTotal);
      s.LinkState = kLinkSecondReply;
      return;
    case kLinkSecondReply:
      sendStrobePair();
      s.LinkState = kLinkThirdReply;
      return;
    case kLinkThirdReply:
      sendStrobePair();
      s.LinkState = kLinkHeader;
      return;
    case kLinkHeader:
      s.LinkState = kLinkHeaderAcks;
      s.AckCount = 0;
      s.BlocksSent = blocksBeforeOffset();
      SendZ();
      return;
    case kLinkHeaderAcks:
      sendStrobePair();
      ++s.AckCount;
      if (s.AckCount != kAcksPerFrame) {
        return;
      }
      s.LinkState = kLinkDataAcks;
      s.AckCount = 0;
      s.SubBlock = 0;
      Send32(s.SubBlock);
      ++s.SubBlock;
      return;
    case kLinkDataAcks:
      sendStrobePair();
      ++s.AckCount;
      if (s.AckCount != kAcksPerFrame) {
        return;
      }
      if (s.SubBlock < kSubBlocksPerBlock) {
        Send32(s.SubBlock);
        ++s.SubBlock;
        s.AckCount = 0;
        if (s.SubBlock == kSubBlocksPerBlock) {
          m_status.ShowTransferStep(TransferStep::BlockSent, s.ImageOffset / kBlockSize,
                                    s.BlockTotal);
        }
        return;
      }
      s.BlocksSent = blocksBeforeOffset();
      if (s.BlocksSent < s.BlockTotal) {
        s.LinkState = kLinkHeaderAcks;
        s.AckCount = 0;
        SendZ();
        return;
      }
      m_status.SetStatusText(kTextFileSent);
      m_status.ShowTransferStep(TransferStep::Finished, s.BlocksSent, s.BlockTotal);
      if (m_observer != nullptr) m_observer->TransferFinished();
      return;
    default:
      return;
  }
}

void LvsLink::SendZ() {
  // Kept in the record because all eight data frames of the block repeat it. BlocksSent must be up
  // to date before this call.
  m_state.HeaderSum = HeaderChecksum(m_state.BlockTotal, m_state.BlocksSent);
  const FrameBytes frame = BuildHeaderFrame(m_state.BlockTotal, m_state.BlocksSent);
  m_sink.SendToPort(kPort6, frame);
  sendFrameTail();
}

void LvsLink::Send32(std::uint8_t n) {
  ControllerState& s = m_state;
  // A frame that would read outside RomImage is skipped whole (no frame, no pairs) and ImageOffset
  // stays; the handshake counts its acknowledgements on as if it had gone out.
  if (s.ImageOffset < 0 ||
      static_cast<std::size_t>(s.ImageOffset) + kDataFrameDataSize > s.RomImage.size()) {
    // With a 256-byte image, offset 224 still passes, as 224 + 32 = 256, while offset 256 ends
    // here. The sign is tested first because a negative offset would become a huge unsigned value
    // in the cast.
    return;
  }
  const DataFrameData data{s.RomImage.data() + s.ImageOffset, kDataFrameDataSize};
  const DataFrameHead head = BuildDataFrameHead(n, s.HeaderSum);
  const std::uint8_t sum = DataFrameChecksum(n, s.HeaderSum, data);
  // The three sends make up one 39-byte frame, 6 + 32 + 1, and their order is the frame's layout.
  m_sink.SendToPort(kPort6, head);
  m_sink.SendToPort(kPort6, data);
  m_sink.SendToPort(kPort6, std::span<const std::uint8_t>(&sum, 1));
  sendFrameTail();
  // Advanced only after every send has succeeded, so a throw leaves the offset at this frame's
  // data.
  s.ImageOffset += static_cast<std::int32_t>(kDataFrameDataSize);
}

void LvsLink::sendCell(std::uint8_t port, const std::uint8_t& cell) {
  m_sink.SendToPort(port, std::span<const std::uint8_t>(&cell, 1));
}

void LvsLink::sendStrobePair() { m_sink.SendToPort(kPort5, m_state.StrobePair); }

// Sends 39 separate two-byte runs on port 5, 78 bytes in all, after either kind of frame.
void LvsLink::sendFrameTail() {
  for (int i = 0; i < kPairsPerFrame; ++i) {
    sendStrobePair();
  }
}

std::uint8_t LvsLink::blocksBeforeOffset() const {
  // Division drops a partly sent block: offset 480 gives 1. The result is one byte, so it holds
  // counts up to 255.
  return static_cast<std::uint8_t>(m_state.ImageOffset / kBlockSize);
}
