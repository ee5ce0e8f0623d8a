// Frame layouts and checksums against hand-computed bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "Frames.h"

namespace {

// The check a receiver makes, worked out apart from the code under test: the sum modulo 256 of
// bytes 4 to 37.
std::uint8_t FrameChecksum(const FrameBytes& frame) {
  unsigned sum = 0;
  for (std::size_t i = kFrameBodyBegin; i < kFrameSumOffset; ++i) sum += frame[i];
  return static_cast<std::uint8_t>(sum % 256);
}

// A data frame as it is on the wire once its three runs (head, data, checksum) have gone out.
FrameBytes BuildDataFrame(std::uint8_t n, std::uint8_t headerSum, DataFrameData data) {
  FrameBytes frame{};
  const DataFrameHead head = BuildDataFrameHead(n, headerSum);
  std::copy(head.begin(), head.end(), frame.begin());
  std::copy(data.begin(), data.end(), frame.begin() + kDataFrameHeadSize);
  // The sum comes from the parts, not from the assembled frame, so FrameChecksum over the whole
  // frame is an independent check of it.
  frame[kFrameSumOffset] = DataFrameChecksum(n, headerSum, data);
  return frame;
}

// The last four bytes are 0x01, the block total, the total less the blocks sent, and the checksum,
// each modulo 256. For 191 blocks with none sent, 1 + 191 + 191 = 383 wraps to 127, 0x7F; for 2
// blocks with 3 sent, 2 - 3 wraps to 0xFF.
struct HeaderCase {
  const char* name;
  std::uint8_t blockTotal;
  std::uint8_t blocksSent;
  std::array<std::uint8_t, 4> bytes35to38;
};

const HeaderCase kHeaderCases[] = {
    {"two blocks, first", 2, 0, {0x01, 0x02, 0x02, 0x05}},
    {"two blocks, second", 2, 1, {0x01, 0x02, 0x01, 0x04}},
    {"largest image, first block: sum wraps", 191, 0, {0x01, 0xBF, 0xBF, 0x7F}},
    {"largest image, last block", 191, 190, {0x01, 0xBF, 0x01, 0xC1}},
    {"empty image", 0, 0, {0x01, 0x00, 0x00, 0x01}},
    {"past the last block: number wraps", 2, 3, {0x01, 0x02, 0xFF, 0x02}},
};

TEST(FramesTest, HeaderFrames) {
  for (const HeaderCase& c : kHeaderCases) {
    SCOPED_TRACE(c.name);
    const FrameBytes frame = BuildHeaderFrame(c.blockTotal, c.blocksSent);
    std::vector<std::uint8_t> expected{0x00, 0x00, 0x00, 0xE6};
    // Zeros fill indexes 4 to 34, so only the last four bytes vary between cases and add to the
    // sum; 0xE6 at index 3 lies before the summed range.
    expected.resize(35, 0x00);
    expected.insert(expected.end(), c.bytes35to38.begin(), c.bytes35to38.end());
    EXPECT_EQ(std::vector<std::uint8_t>(frame.begin(), frame.end()), expected);
    EXPECT_EQ(HeaderChecksum(c.blockTotal, c.blocksSent), c.bytes35to38[3]);
    EXPECT_EQ(FrameChecksum(frame), c.bytes35to38[3]);
  }
}

// The marker is 0x80 plus n, and the checksum adds marker, header sum and the 32 data bytes modulo
// 256. With 0xFF data, 32 * 255 = 8160 leaves 0xE0, and 0x80 + 0x05 + 0xE0 = 0x165 wraps to 0x65.
struct DataCase {
  const char* name;
  std::uint8_t n;
  std::uint8_t headerSum;
  std::uint8_t fill;  // every one of the 32 data bytes
  std::uint8_t marker;
  std::uint8_t checksum;
};

const DataCase kDataCases[] = {
    {"sub-block 0 over zeros", 0, 0x05, 0x00, 0x80, 0x85},
    {"sub-block 7 over zeros", 7, 0x05, 0x00, 0x87, 0x8C},
    {"sub-block 0 over 0xFF: sum wraps", 0, 0x05, 0xFF, 0x80, 0x65},
    {"header sum 0xFF wraps with the marker", 7, 0xFF, 0x00, 0x87, 0x86},
};

TEST(FramesTest, DataFrames) {
  for (const DataCase& c : kDataCases) {
    SCOPED_TRACE(c.name);
    std::array<std::uint8_t, 32> data{};
    data.fill(c.fill);
    const DataFrameHead head = BuildDataFrameHead(c.n, c.headerSum);
    EXPECT_EQ(head, (DataFrameHead{0x00, 0x00, 0x00, 0xE6, c.marker, c.headerSum}));
    EXPECT_EQ(DataFrameChecksum(c.n, c.headerSum, data), c.checksum);

    const FrameBytes frame = BuildDataFrame(c.n, c.headerSum, data);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), frame.begin()));
    // Offsets 6 and 38 are written out, while BuildDataFrame places the runs by the named
    // constants, so a constant that moved would fail here.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), frame.begin() + 6));
    EXPECT_EQ(frame[38], c.checksum);
    EXPECT_EQ(FrameChecksum(frame), c.checksum);
  }
}

// The cases above fill all data with one value and cannot notice swapped or shifted bytes; here
// all 32 bytes differ.
TEST(FramesTest, DataFrameCarriesItsBytesInOrder) {
  std::array<std::uint8_t, 32> data{};
  // Starts with what the head adds to the sum: marker 0x82 for sub-block 2 and header sum 0x10.
  unsigned sum = 0x82 + 0x10;
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<std::uint8_t>(i * 9 + 1);
    // Adds the byte already cut to 8 bits, as the frame carries it: index 29 gives 262, stored as
    // 6.
    sum += data[i];
  }
  const FrameBytes frame = BuildDataFrame(2, 0x10, data);
  for (std::size_t i = 0; i < data.size(); ++i) {
    EXPECT_EQ(frame[6 + i], data[i]) << "data byte " << i;
  }
  // The head's 146 and the data's 3728 make 3874, which leaves 34.
  EXPECT_EQ(frame[38], sum % 256);
}

}  // namespace
