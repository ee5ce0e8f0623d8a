/*
 * Builds the expected side of the link tests from frame bytes written out by hand, and drives the
 * real link one zero byte at a time. A test loads an image, initialises the link and clears the
 * sink, then compares the sends of each trigger with runs put together here. WorkedTrigger slices
 * the padded image that StartWorkedTransfer keeps, so the latter has to run first.
 */
#include "LinkTest.h"

#include <algorithm>
#include <iomanip>
#include <tuple>

void PrintTo(const SentRun& run, std::ostream* os) {
  *os << "port " << int{run.port} << " [" << run.bytes.size() << "]";
  for (const std::uint8_t b : run.bytes) {
    *os << ' ' << std::hex << std::setw(2) << std::setfill('0') << int{b} << std::dec;
  }
}

std::vector<std::uint8_t> PatternFile(std::int32_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> file(static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < file.size(); ++i) {
    // The remainder is 0 to 254, so adding 1 keeps zero out and padding stands apart from file
    // bytes. Seed 5 starts 6, 43, 80. The pattern repeats after 255 bytes, not 256, so data taken
    // from the wrong block shows up.
    file[i] = static_cast<std::uint8_t>(1 + (i * 37 + seed) % 255);
  }
  return file;
}

namespace {

auto fields(const ControllerState& s) {
  // References, so comparing does not copy the image. A field left out of this list would change
  // unnoticed by SameRecord.
  return std::tie(s.OutByte5, s.OutByte6, s.OutByte7, s.InitBytes, s.StrobePair, s.InByte5,
                  s.InByte6, s.InByte7, s.ReadyMask, s.RomFileName, s.RomFileSize, s.RomImage,
                  s.LinkState, s.BlocksSent, s.BlockTotal, s.HeaderSum, s.AckCount, s.ImageOffset,
                  s.SubBlock, s.ImageLoaded);
}

}  // namespace

bool SameRecord(const ControllerState& a, const ControllerState& b) {
  return fields(a) == fields(b);
}

SentRun Pair() { return {5, {0x60, 0x70}}; }

void AppendPairs(std::vector<SentRun>& runs, int count) {
  for (int i = 0; i < count; ++i) {
    runs.push_back(Pair());
  }
}

SentRun HeaderFrameRun(std::uint8_t total, std::uint8_t number, std::uint8_t sum) {
  std::vector<std::uint8_t> bytes{0x00, 0x00, 0x00, 0xE6};
  bytes.resize(35, 0x00);
  bytes.insert(bytes.end(), {0x01, total, number, sum});
  return {6, bytes};
}

void AppendDataFrameRuns(std::vector<SentRun>& runs, std::uint8_t n, std::uint8_t headerSum,
                         std::span<const std::uint8_t> data32) {
  const auto marker = static_cast<std::uint8_t>(0x80 + n);
  // The sum covers the marker, the header's sum and the 32 data bytes, but not the four bytes that
  // open the frame.
  unsigned sum = marker + headerSum;
  for (const std::uint8_t b : data32) {
    sum += b;
  }
  runs.push_back({6, {0x00, 0x00, 0x00, 0xE6, marker, headerSum}});
  runs.push_back({6, {data32.begin(), data32.end()}});
  runs.push_back({6, {static_cast<std::uint8_t>(sum % 256)}});
}

void LinkTest::Load(std::span<const std::uint8_t> file) {
  const auto end = std::copy(file.begin(), file.end(), m_state.RomImage.begin());
  std::fill(end, m_state.RomImage.end(), std::uint8_t{0});
  m_state.ImageLoaded = true;
  m_state.ImageOffset = 0;
  // Rounds up to whole blocks: 300 bytes give 555 / 256 = 2, and an empty file gives 0.
  m_state.BlockTotal = static_cast<std::uint8_t>((file.size() + 255) / 256);
}

std::vector<SentRun> LinkTest::Trigger() {
  const std::size_t mark = m_sink.Sends().size();
  // The link takes the byte from this cell, so it must be zero before Read_PU is called.
  m_state.InByte5 = 0;
  m_link.Read_PU(5);
  return SendsSince(mark);
}

void LinkTest::Triggers(int count) {
  for (int i = 0; i < count; ++i) {
    Trigger();
  }
}

std::vector<SentRun> LinkTest::SendsSince(std::size_t mark) const {
  const auto& sends = m_sink.Sends();
  return {sends.begin() + static_cast<std::ptrdiff_t>(mark), sends.end()};
}

void LinkTest::StartWorkedTransfer() {
  m_workedImage = PatternFile(300, 5);
  Load(m_workedImage);
  // Padded only after Load, so that BlockTotal comes from the 300 bytes of the file.
  m_workedImage.resize(512, 0x00);
  m_link.InitLVS();
  m_sink.Clear();
}

std::vector<SentRun> LinkTest::WorkedTrigger(int t) const {
  std::vector<SentRun> runs;
  if (t == 1) {
    runs = {{5, {0x70}}, {6, {0x55}}, Pair()};
    return runs;
  }
  // Trigger 355 is the 39th after the last data frame of block 1 (316 + 39), so its reply pair
  // comes before the next header.
  if (t == 4 || t == 355) {
    if (t == 355) {
      runs.push_back(Pair());
    }
    runs.push_back(t == 4 ? HeaderFrameRun(0x02, 0x02, 0x05) : HeaderFrameRun(0x02, 0x01, 0x04));
    AppendPairs(runs, 39);
    return runs;
  }
  runs.push_back(Pair());
  // Data frames come on 43, 82, ..., 316 in block 1 and on 394, 433, ..., 667 in block 2.
  for (int block = 0; block < 2; ++block) {
    const int first = block == 0 ? 43 : 394;
    const int n = (t - first) / 39;
    // The bound on n ends each block after eight frames: trigger 394 gives n = 9 for block 1,
    // which is refused, and n = 0 for block 2, at offset 256.
    if (t >= first && (t - first) % 39 == 0 && n < 8) {
      const auto offset = static_cast<std::size_t>(256 * block + 32 * n);
      AppendDataFrameRuns(runs, static_cast<std::uint8_t>(n), block == 0 ? 0x05 : 0x04,
                          std::span(m_workedImage).subspan(offset, 32));
      AppendPairs(runs, 39);
    }
  }
  return runs;
}
