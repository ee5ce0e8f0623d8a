// What one session of the emulated loader (an init sequence and the transfer after it) saw.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct LoaderResult {
  // Complete, every byte as expected, no fault.
  bool ok = false;
  bool complete = false;
  // The first thing that went wrong (a wire difference, else the fault); empty when ok.
  std::string error;
  // A fault that ended the session: connection, time-out, stray bytes, abort. Empty if none.
  std::string fault;
  std::vector<std::string> failures;  // wire differences in order (the first 100)
  std::int32_t failureCount = 0;
  std::int32_t checksumFailures = 0;

  std::int32_t blockTotal = -1;            // from the first header; -1 if none came
  std::vector<std::uint8_t> image;         // max(BlockTotal, 1) x 256 bytes as rebuilt
  std::array<std::int32_t, 3> received{};  // bytes on ports 5, 6, 7 after the init sequence
  std::int32_t triggersSent = 0;
  std::int32_t framesReceived = 0;
  // Triggers sent when the last frame's last byte came, and when the transfer was complete (its
  // 39 acknowledgements answered). Exact in lock-step; upper bounds when pipelined.
  std::int32_t lastFrameTrigger = -1;
  std::int32_t completionTrigger = -1;
  std::vector<std::int64_t> replyNanos;  // lock-step: each trigger's round trip, in order
  std::int64_t elapsedNanos = 0;         // first trigger to the last answer
};
