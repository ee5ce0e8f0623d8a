// A recorded trace of the wire (TraceFormat), checked as the emulated loader checks a live
// session: the controller's side of each session (from an init sequence to the next, or to the
// trace's end) byte by byte with WireChecker, the order of the sends across the ports for each
// trigger, and how the last transfer ended. Reads the text of any trace version up to its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct TraceCheck {
  bool ok = false;
  // The first difference with its line, time and port, or why the session is not complete;
  // empty when ok.
  std::string error;
  // What was found, one line each: the trace, its sessions, notes (bytes before the first
  // init sequence, restarts, the trace's end).
  std::vector<std::string> report;

  // The session judged: the last one with a trigger, else the last one.
  int sessions = 0;
  bool complete = false;
  std::int32_t blockTotal = -1;
  std::int32_t blocksOnWire = -1;
  std::int32_t blocksReceived = 0;  // whole blocks: a header and its eight data frames
  std::int32_t triggers = 0;
  std::int64_t bytes5 = 0;  // sent after the init sequence
  std::int64_t bytes6 = 0;
  std::int64_t longestWaitMicros = -1;  // trigger to the last byte of its answer
  std::int32_t longestWaitTrigger = 0;
  std::int64_t longestWaitAt = 0;   // the trigger's time
  std::vector<std::uint8_t> image;  // max(BlockTotal, 1) x 256 bytes as rebuilt
};

// fileSize >= 0: the ROM file's size, so that its last block's padding must be zero.
TraceCheck CheckTrace(std::string_view text, std::int32_t fileSize = -1);

// Seconds with microseconds, as the checker's messages give times: "12.345678 s".
std::string TraceSeconds(std::int64_t micros);
