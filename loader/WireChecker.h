// What the emulated machine receives from the LVS controller, checked byte by byte per port against
// the wire format, with the image rebuilt from the data frames. Knows no transport: the caller
// feeds it each port's bytes as they arrive and tells it how many triggers (zero bytes on port 5)
// it sent.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct WireFailure {
  int port = 0;               // 5, 6 or 7
  std::int32_t position = 0;  // in the port's stream after the init sequence; -1 inside it
  std::string text;           // the whole message: port, position, what came, what was expected
  bool desync = false;        // a byte where none belongs: the streams no longer line up
};

class WireChecker {
 public:
  static constexpr std::int32_t kFrameSize = 39;
  static constexpr std::int32_t kAcksPerFrame = 39;
  static constexpr std::int32_t kFramesPerBlock = 9;
  static constexpr std::int32_t kBlockSize = 256;
  static constexpr std::int32_t kDataPerFrame = 32;
  // Three handshake triggers, then the one that brings the first header.
  static constexpr std::int32_t kHeaderTrigger = 4;
  static constexpr std::int32_t kMaxStoredFailures = 100;

  // Bytes that arrived on port 5, 6 or 7, in order.
  void receive(int port, std::span<const std::uint8_t> bytes);
  // Call before the trigger bytes go out, so that their answers are never taken for strays.
  void noteTriggersSent(std::int32_t count);
  // The ROM file's size, when the caller knows it: every image byte from there to the end of the
  // last block must then be zero, so that nothing of an earlier image passes for padding.
  void expectFileSize(std::int32_t size) { m_fileSize = size; }

  bool initComplete() const;
  // Bytes of the port's init sequence received so far, and how many it has.
  std::int32_t initReceived(int port) const;
  static std::int32_t initLength(int port);

  std::int32_t triggersSent() const { return m_triggersSent; }
  // Bytes received on the port after its init sequence.
  std::int32_t received(int port) const;
  // Bytes the port carries after the init sequence once triggers 1..trigger are answered.
  std::int32_t expected(int port, std::int32_t trigger) const;
  bool answered(std::int32_t trigger) const;

  // From byte 36 of the first header; -1 until it came.
  std::int32_t blockTotal() const { return m_blockTotal; }
  // Blocks on the wire: BlockTotal, but one for an empty image (BlockTotal 0); -1 until known.
  std::int32_t blocksOnWire() const;
  // The trigger whose answer ends the transfer (the 39th after the last data frame); -1 until
  // known.
  std::int32_t completionTrigger() const;
  // How far the caller may send triggers now: only up to the header trigger before BlockTotal is
  // known.
  std::int32_t sendableTriggers() const;
  bool complete() const;

  std::int32_t framesReceived() const { return static_cast<std::int32_t>(m_frameTriggers.size()); }
  // For each completed frame, the number of triggers sent when its last byte came.
  const std::vector<std::int32_t>& frameTriggers() const { return m_frameTriggers; }
  std::int32_t checksumFailures() const { return m_checksumFailures; }

  // Every difference, in the order found (the first kMaxStoredFailures; failureCount() counts all).
  const std::vector<WireFailure>& failures() const { return m_failures; }
  std::int32_t failureCount() const { return m_failureCount; }
  bool desynced() const { return m_desynced; }

  // BlocksOnWire x 256 bytes, as rebuilt from the data frames (unreceived bytes are zero).
  const std::vector<std::uint8_t>& image() const { return m_image; }

 private:
  static int portIndex(int port);
  void receiveByte(int port, std::uint8_t byte);
  void checkPort5(std::int32_t position, std::uint8_t byte);
  void checkPort6(std::int32_t position, std::uint8_t byte);
  void checkFrameByte(std::int32_t frame, std::int32_t offset, std::int32_t position,
                      std::uint8_t byte);
  std::int32_t framesOnWire() const;
  std::int32_t framesAnsweredBy(std::int32_t trigger) const;
  std::string describe(int port, std::int32_t position) const;
  std::string reinitNote(int port, std::uint8_t got) const;
  void fail(int port, std::int32_t position, std::uint8_t got, std::uint8_t want);
  void failStray(int port, std::int32_t position, std::uint8_t got);
  void addFailure(WireFailure failure);

  std::array<std::int32_t, 3> m_initReceived{};
  std::array<std::int32_t, 3> m_received{};
  std::int32_t m_triggersSent = 0;
  std::int32_t m_blockTotal = -1;
  std::int32_t m_fileSize = -1;  // -1: not known, the padding is not checked
  std::uint8_t m_frameSum = 0;   // running sum of bytes 4..37 of the frame under way
  std::vector<std::int32_t> m_frameTriggers;
  std::int32_t m_checksumFailures = 0;
  std::vector<WireFailure> m_failures;
  std::int32_t m_failureCount = 0;
  bool m_desynced = false;
  std::vector<std::uint8_t> m_image;
};
