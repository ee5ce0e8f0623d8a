// The fixture of the protocol core's tests: a fresh record, a recording sink and status panel, the
// link under test, and the expected runs of the frames written out byte by byte.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <vector>

#include "ControllerState.h"
#include "LvsLink.h"
#include "RecordingSink.h"
#include "RecordingStatus.h"

void PrintTo(const SentRun& run, std::ostream* os);

// A file of the given size whose bytes differ from their neighbours and from zero.
std::vector<std::uint8_t> PatternFile(std::int32_t size, std::uint8_t seed);
// Every field of the two records is equal.
bool SameRecord(const ControllerState& a, const ControllerState& b);

SentRun Pair();
void AppendPairs(std::vector<SentRun>& runs, int count);
// A header frame as one run on port 6, from its bytes 36 to 38.
SentRun HeaderFrameRun(std::uint8_t total, std::uint8_t number, std::uint8_t sum);
// A data frame as its three runs on port 6; the checksum is summed here.
void AppendDataFrameRuns(std::vector<SentRun>& runs, std::uint8_t n, std::uint8_t headerSum,
                         std::span<const std::uint8_t> data32);

class LinkTest : public ::testing::Test {
 protected:
  // As a successful load leaves the record: the file from index 0 and zeros after it, the image
  // loaded, ImageOffset 0, BlockTotal.
  void Load(std::span<const std::uint8_t> file);
  // One zero byte on port 5; returns the sends it caused. A throwing send propagates.
  std::vector<SentRun> Trigger();
  void Triggers(int count);
  std::vector<SentRun> SendsSince(std::size_t mark) const;

  // The two-block transfer: a 300-byte file is loaded, the link initialised, the sink cleared.
  void StartWorkedTransfer();
  // What trigger t (from 1) of the two-block transfer sends, run by run.
  std::vector<SentRun> WorkedTrigger(int t) const;

  static constexpr int kWorkedTriggers = 706;

  std::unique_ptr<ControllerState> m_record = std::make_unique<ControllerState>();
  ControllerState& m_state = *m_record;
  RecordingSink m_sink;
  RecordingStatus m_status;
  LvsLink m_link{m_state, m_sink, m_status};
  std::vector<std::uint8_t> m_workedImage;  // the file, then zeros up to 512 bytes
};
