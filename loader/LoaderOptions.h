// How the emulated loader reaches the controller and paces the transfer.
#pragma once

#include <QString>
#include <array>
#include <cstdint>
#include <functional>

// Where a transfer stands, reported once per completed frame.
struct LoaderProgress {
  std::int32_t framesReceived = 0;
  std::int32_t framesOnWire = 0;
  std::int32_t blocksReceived = 0;  // whole blocks: a header and its eight data frames
  std::int32_t blocksOnWire = 0;    // BlockTotal, or 1 for an empty image
  std::int32_t blockTotal = 0;      // as the first header said
  std::int32_t triggersSent = 0;
};

struct LoaderOptions {
  static constexpr std::uint16_t kDefaultPortBase = 30360;

  QString host = QStringLiteral("127.0.0.1");
  std::array<std::uint16_t, 3> ports{kDefaultPortBase, kDefaultPortBase + 1,
                                     kDefaultPortBase + 2};  // ports 5, 6 and 7
  // Lock-step: one trigger, then its whole answer. Pipelined: up to pipelineDepth triggers in
  // flight.
  bool pipelined = false;
  std::int32_t pipelineDepth = 256;
  std::int32_t connectTimeoutMs = 5000;
  std::int32_t initTimeoutMs = 10000;   // below 0: wait for the init sequence as long as it takes
  std::int32_t replyTimeoutMs = 10000;  // the longest silence while an answer is due
  std::int32_t quietAfterMs = 50;       // after the last answer, watch this long for stray bytes
  // The ROM file's size when known (below 0: not known): the rest of its last block must be zero.
  std::int32_t fileSize = -1;
  // Once the transfer's last trigger is sent, bytes past its answers are the start of the next
  // session (a new image loaded at the transfer's end), kept for awaitInit, not strays.
  bool nextSessionMayFollow = false;
  // Called on the loader's own thread.
  std::function<void(const LoaderProgress&)> onProgress;

  static std::array<std::uint16_t, 3> portsFrom(std::uint16_t base) {
    return {base, static_cast<std::uint16_t>(base + 1), static_cast<std::uint16_t>(base + 2)};
  }
};
