/*
 * Turns each incoming byte into a position in its port's stream and works out from that position
 * what the byte should be. Bytes first pass the port's fixed init sequence; after it, receiveByte
 * compares the position with the number of bytes the sent triggers entitle the port to, and only
 * bytes within that limit reach the port 5 and port 6 checks. The first header's block total is
 * shared state: once known, it fixes the image size, the number of frames and the trigger that
 * ends the transfer. Differences are collected and counting goes on, so one wrong byte does not
 * shift the checks after it.
 */
#include "WireChecker.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace {

constexpr std::uint8_t kSync = 0xE6;
constexpr std::uint8_t kStrobeLow = 0x60;
constexpr std::uint8_t kStrobeHigh = 0x70;
constexpr std::uint8_t kHandshake6 = 0x55;
// Also the first term of the header checksum that every data frame repeats at offset 5.
constexpr std::uint8_t kLowestBlock = 0x01;
// The eight data frames of a block carry 0x80 to 0x87.
constexpr std::uint8_t kFirstMarker = 0x80;

// The init sequence as each port sees it, ports 5, 6 and 7.
constexpr std::array<std::uint8_t, 9> kInit5{0x5F, 0x57, 0x5F, 0x57, 0x5F, 0x57, 0x5F, 0x57, 0x4F};
constexpr std::array<std::uint8_t, 1> kInit6{0x00};
constexpr std::array<std::uint8_t, 2> kInit7{0x00, 0x00};

// Port 5 answers: the first trigger 3 bytes, the next two a pair each; every frame brings 39 pairs.
constexpr std::int32_t kFirstReply5 = 3;
// 3 + 2 + 2: the port 5 bytes of the three handshake triggers together.
constexpr std::int32_t kHandshake5 = 7;
constexpr std::int32_t kPair = 2;
// 39 pairs make 78 bytes, which come on top of the pair that answers the trigger itself.
constexpr std::int32_t kFrameTail5 = WireChecker::kAcksPerFrame * kPair;

// The index must be below initLength(port); at() throws otherwise.
std::uint8_t initByte(int port, std::int32_t index) {
  switch (port) {
    case 5:
      return kInit5.at(static_cast<std::size_t>(index));
    case 6:
      return kInit6.at(static_cast<std::size_t>(index));
    default:
      return kInit7.at(static_cast<std::size_t>(index));
  }
}

std::string hex(std::uint8_t byte) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(byte));
  return text;
}

// Keeps sums modulo 256, as a single byte on the wire holds them.
std::uint8_t low8(std::int32_t value) { return static_cast<std::uint8_t>(value & 0xFF); }

}  // namespace

// Guards the per-port arrays: their plain indexing is reached through this check, which throws for
// a port outside 5 to 7.
int WireChecker::portIndex(int port) {
  if (port < 5 || port > 7) throw std::invalid_argument("no such port: " + std::to_string(port));
  return port - 5;
}

std::int32_t WireChecker::initLength(int port) {
  switch (portIndex(port)) {
    case 0:
      return static_cast<std::int32_t>(kInit5.size());
    case 1:
      return static_cast<std::int32_t>(kInit6.size());
    default:
      return static_cast<std::int32_t>(kInit7.size());
  }
}

void WireChecker::receive(int port, std::span<const std::uint8_t> bytes) {
  // Called for its exception alone, so that a bad port is rejected even when the span is empty.
  portIndex(port);
  for (std::uint8_t byte : bytes) receiveByte(port, byte);
}

void WireChecker::noteTriggersSent(std::int32_t count) { m_triggersSent += count; }

bool WireChecker::initComplete() const {
  for (int port = 5; port <= 7; ++port) {
    if (initReceived(port) < initLength(port)) return false;
  }
  return true;
}

std::int32_t WireChecker::initReceived(int port) const { return m_initReceived[portIndex(port)]; }

std::int32_t WireChecker::received(int port) const { return m_received[portIndex(port)]; }

std::int32_t WireChecker::blocksOnWire() const {
  if (m_blockTotal < 0) return -1;
  // An empty image still travels as one block, so a total of 0 counts as 1 here.
  return std::max(m_blockTotal, 1);
}

std::int32_t WireChecker::framesOnWire() const {
  return m_blockTotal < 0 ? -1 : blocksOnWire() * kFramesPerBlock;
}

std::int32_t WireChecker::framesAnsweredBy(std::int32_t trigger) const {
  if (trigger < kHeaderTrigger) return 0;
  // Trigger 4 brings the first frame and every 39th trigger after it the next: 4 to 42 give 1, 43
  // gives 2.
  std::int32_t frames = 1 + (trigger - kHeaderTrigger) / kAcksPerFrame;
  // The last 39 triggers only acknowledge. With one block, trigger 355 would give 1 + 351 / 39 =
  // 10 frames, and the cap keeps it at 9.
  if (m_blockTotal >= 0) frames = std::min(frames, framesOnWire());
  return frames;
}

// A running total, not the size of one answer. Port 5 reaches 3, 5 and 7 bytes over the handshake,
// 85 at trigger 4 (7 + 78), 87 at trigger 5 and 241 at trigger 43 (7 + 2 x 39 + 78 x 2).
std::int32_t WireChecker::expected(int port, std::int32_t trigger) const {
  if (trigger <= 0) return 0;
  switch (portIndex(port)) {
    case 0:
      if (trigger < kHeaderTrigger) return kFirstReply5 + kPair * (trigger - 1);
      return kHandshake5 + kPair * (trigger - kHeaderTrigger) +
             kFrameTail5 * framesAnsweredBy(trigger);
    case 1:
      // The 1 is the handshake byte of the first reply, so port 6 stands at 40 after trigger 4.
      return 1 + kFrameSize * framesAnsweredBy(trigger);
    default:
      return 0;
  }
}

bool WireChecker::answered(std::int32_t trigger) const {
  // Port 7 is left out because it owes nothing after its init sequence.
  return received(5) >= expected(5, trigger) && received(6) >= expected(6, trigger);
}

std::int32_t WireChecker::completionTrigger() const {
  if (m_blockTotal < 0) return -1;
  // For 3 blocks: 27 frames, so 4 + 39 x 27 = 1057.
  return kHeaderTrigger + kAcksPerFrame * framesOnWire();
}

std::int32_t WireChecker::sendableTriggers() const {
  // Until the first header has told the total, the caller cannot know how many triggers the
  // transfer takes, so it must stop at the header trigger and wait.
  return m_blockTotal < 0 ? kHeaderTrigger : completionTrigger();
}

bool WireChecker::complete() const {
  // Frames are counted in checkFrameByte alone, so strays, which do raise received(), cannot stand
  // in for a missing frame.
  if (m_blockTotal < 0 || framesReceived() < framesOnWire()) return false;
  return m_triggersSent >= completionTrigger() && answered(completionTrigger());
}

void WireChecker::receiveByte(int port, std::uint8_t byte) {
  const int index = portIndex(port);
  std::int32_t& init = m_initReceived[index];
  if (init < initLength(port)) {
    const std::uint8_t want = initByte(port, init);
    if (byte != want) {
      addFailure({port, -1,
                  "port " + std::to_string(port) + ", init byte " + std::to_string(init + 1) +
                      " of " + std::to_string(initLength(port)) + ": got " + hex(byte) +
                      ", expected " + hex(want)});
    }
    // Advances after a wrong byte too, so each later init byte is still compared with its own
    // place.
    ++init;
    return;
  }
  // Counted before the stray test, so received() includes strays.
  const std::int32_t position = m_received[index]++;
  // The limit for port 7 is 0, so whatever it carries here is a stray and needs no check of its
  // own below.
  if (position >= expected(port, m_triggersSent)) {
    failStray(port, position, byte);
    return;
  }
  if (port == 5) {
    checkPort5(position, byte);
  } else if (port == 6) {
    checkPort6(position, byte);
  }
}

void WireChecker::checkPort5(std::int32_t position, std::uint8_t byte) {
  // The lone 0x70 of the first reply, then pairs: 0x60 at odd positions, 0x70 at even ones.
  const std::uint8_t want = position % 2 == 0 ? kStrobeHigh : kStrobeLow;
  if (byte != want) fail(5, position, byte, want);
}

void WireChecker::checkPort6(std::int32_t position, std::uint8_t byte) {
  if (position == 0) {
    if (byte != kHandshake6) fail(6, position, byte, kHandshake6);
    return;
  }
  // Position 0 was the handshake byte, so frames start at position 1: position 40 is frame 1,
  // offset 0.
  checkFrameByte((position - 1) / kFrameSize, (position - 1) % kFrameSize, position, byte);
}

void WireChecker::checkFrameByte(std::int32_t frame, std::int32_t offset, std::int32_t position,
                                 std::uint8_t byte) {
  const std::int32_t block = frame / kFramesPerBlock;
  const std::int32_t kind = frame % kFramesPerBlock;  // 0: header, 1..8: data sub-block kind-1
  if (offset == 0) m_frameSum = 0;
  // Adds the byte as received, before it is judged; the checksum byte at offset 38 stays out.
  if (offset >= 4 && offset <= 37) m_frameSum = low8(m_frameSum + byte);

  // Read afresh for each byte, so offset 37 of the first header already sees the total that offset
  // 36 stored.
  const std::int32_t total = std::max(m_blockTotal, 0);
  auto expect = [&](std::uint8_t want) {
    if (byte != want) fail(6, position, byte, want);
  };
  if (offset < 3) {
    expect(0x00);
  } else if (offset == 3) {
    expect(kSync);
  } else if (offset == 38) {
    // Compared with the sum of what came, so that a flipped byte shows here as well.
    const std::uint8_t want = m_frameSum;
    if (byte != want) {
      ++m_checksumFailures;
      fail(6, position, byte, want);
    }
    // Recorded whether or not the checksum matched: a damaged frame still counts as received, and
    // the transfer can complete.
    m_frameTriggers.push_back(m_triggersSent);
  } else if (kind == 0) {
    if (offset < 35) {
      expect(0x00);
    } else if (offset == 35) {
      expect(kLowestBlock);
    } else if (offset == 36) {
      if (m_blockTotal < 0) {
        // The first total is taken as it comes, with nothing to compare it to; later headers must
        // repeat it. It has to be set before the next line, since blocksOnWire() sizes the image
        // from it.
        m_blockTotal = byte;
        m_image.assign(static_cast<std::size_t>(blocksOnWire() * kBlockSize), 0);
      } else {
        expect(low8(m_blockTotal));
      }
    } else {
      // Block numbers count down: of 3 blocks the first sent is number 3, the last number 1. An
      // empty image gives 0.
      expect(low8(total - block));
    }
  } else if (offset == 4) {
    expect(low8(kFirstMarker + kind - 1));
  } else if (offset == 5) {
    // For the second of 3 blocks: 1 + 3 + 2 = 6.
    expect(low8(kLowestBlock + total + (total - block)));  // this block's header checksum
  } else {
    // Blocks fill the image from its start although their numbers fall. Block index 1, kind 3,
    // offset 10 lands at 256 + 64 + 4 = 324.
    const std::int32_t at = block * kBlockSize + (kind - 1) * kDataPerFrame + (offset - 6);
    if (at < static_cast<std::int32_t>(m_image.size()))
      m_image[static_cast<std::size_t>(at)] = byte;
    // With a file of 300 bytes in two blocks, image bytes 300 to 511 must be zero. A wrong one is
    // stored all the same.
    if (m_fileSize >= 0 && at >= m_fileSize) expect(0x00);
  }
}

std::string WireChecker::describe(int port, std::int32_t position) const {
  if (port == 5) {
    if (position == 0) return "the lone 0x70 of the first handshake reply";
    // Positions 1 and 2 are pair 1, positions 3 and 4 pair 2.
    return "strobe pair " + std::to_string((position - 1) / 2 + 1) +
           ((position % 2 == 1) ? ", first byte" : ", second byte");
  }
  if (port == 7) return "port 7 carries nothing after its init sequence";
  if (position == 0) return "the 0x55 of the first handshake reply";
  const std::int32_t frame = (position - 1) / kFrameSize;
  const std::int32_t offset = (position - 1) % kFrameSize;
  const std::int32_t block = frame / kFramesPerBlock;
  const std::int32_t kind = frame % kFramesPerBlock;
  // Counts in sending order from 1, unlike the number in the header: "block 1 of 3" carries block
  // number 3.
  std::string text = "block " + std::to_string(block + 1);
  if (m_blockTotal >= 0) text += " of " + std::to_string(blocksOnWire());
  text += kind == 0 ? ", header" : ", data frame " + hex(low8(kFirstMarker + kind - 1));
  text += ", offset " + std::to_string(offset) + ": ";
  if (offset < 3) return text + "lead-in";
  if (offset == 3) return text + "sync byte";
  if (offset == 38) return text + "checksum of bytes 4 to 37";
  if (kind == 0) {
    if (offset < 35) return text + "zero fill";
    if (offset == 35) return text + "lowest block number";
    if (offset == 36) return text + "block total";
    return text + "block number";
  }
  if (offset == 4) return text + "sub-block marker";
  if (offset == 5) return text + "header checksum";
  const std::int32_t at = block * kBlockSize + (kind - 1) * kDataPerFrame + (offset - 6);
  text += "image byte " + std::to_string(at);
  if (m_fileSize >= 0 && at >= m_fileSize) {
    text += ", padding after the file's " + std::to_string(m_fileSize) +
            (m_fileSize == 1 ? " byte" : " bytes");
  }
  return text;
}

// Port 7 carries only the init sequence, and 0x5F never answers a trigger: either after the init
// sequence means the controller ran it again (a new load, a client that came back).
std::string WireChecker::reinitNote(int port, std::uint8_t got) const {
  const bool looksLikeInit = (port == 7 && got == kInit7[0]) || (port == 5 && got == kInit5[0]);
  return looksLikeInit ? "; the init sequence again? (a new image opened or a client reconnected)"
                       : "";
}

void WireChecker::fail(int port, std::int32_t position, std::uint8_t got, std::uint8_t want) {
  addFailure({port, position,
              "port " + std::to_string(port) + ", byte " + std::to_string(position) + " (" +
                  describe(port, position) + "): got " + hex(got) + ", expected " + hex(want) +
                  reinitNote(port, got)});
}

void WireChecker::failStray(int port, std::int32_t position, std::uint8_t got) {
  // Only the first stray gets a message; once the streams are out of step the rest would repeat
  // it, so they just raise the count.
  const bool first = !m_desynced;
  m_desynced = true;
  if (!first) {
    ++m_failureCount;
    return;
  }
  // The same limit that receiveByte applied: after one trigger 3 bytes on port 5, 1 on port 6, 0
  // on port 7.
  const std::int32_t carried = expected(port, m_triggersSent);
  const std::string bytes = std::to_string(carried) + (carried == 1 ? " byte" : " bytes");
  std::string why = "no trigger has been sent yet";
  if (m_triggersSent == 1) why = "the answer to the one trigger sent carries " + bytes;
  if (m_triggersSent > 1) {
    why = "the answers to the " + std::to_string(m_triggersSent) + " triggers sent carry " + bytes;
  }
  addFailure({port, position,
              "port " + std::to_string(port) + ", byte " + std::to_string(position) + ": got " +
                  hex(got) + ", expected nothing (" + why + ")" + reinitNote(port, got),
              true});
}

void WireChecker::addFailure(WireFailure failure) {
  // Counts past the storage cap as well, so the total stays exact when messages are dropped.
  ++m_failureCount;
  if (static_cast<std::int32_t>(m_failures.size()) < kMaxStoredFailures) {
    m_failures.push_back(std::move(failure));
  }
}
