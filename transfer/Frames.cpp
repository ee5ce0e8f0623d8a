/*
 * Lays out header and data frames byte by byte and computes their checksums, keeping no state
 * between calls. A data frame comes in parts: the caller sends the head, then the 32 image bytes,
 * then the checksum, so the image data is not copied here.
 */
#include "Frames.h"

#include <algorithm>

namespace {

constexpr std::size_t kHeaderLowestOffset = 35;
constexpr std::size_t kHeaderTotalOffset = 36;
constexpr std::size_t kHeaderNumberOffset = 37;
constexpr std::uint8_t kLowestBlockNumber = 0x01;

// Lead-in and sync: the four bytes that open every frame.
void putFrameOpening(std::span<std::uint8_t> frame) {
  frame[0] = 0x00;
  frame[1] = 0x00;
  frame[2] = 0x00;
  frame[3] = kFrameSync;
}

std::uint8_t byteSum(std::span<const std::uint8_t> bytes, std::uint8_t start) {
  std::uint8_t sum = start;
  for (const std::uint8_t b : bytes) {
    sum = static_cast<std::uint8_t>(sum + b);
  }
  return sum;
}

}  // namespace

std::uint8_t HeaderChecksum(std::uint8_t blockTotal, std::uint8_t blocksSent) {
  const auto number = static_cast<std::uint8_t>(blockTotal - blocksSent);
  // The zeros filling the rest of the body add nothing, so three bytes decide the sum: total 8
  // with 2 sent gives 8 + 1 + 6 = 15.
  return static_cast<std::uint8_t>(blockTotal + kLowestBlockNumber + number);
}

FrameBytes BuildHeaderFrame(std::uint8_t blockTotal, std::uint8_t blocksSent) {
  FrameBytes frame{};
  putFrameOpening(frame);
  frame[kHeaderLowestOffset] = kLowestBlockNumber;
  frame[kHeaderTotalOffset] = blockTotal;
  frame[kHeaderNumberOffset] = static_cast<std::uint8_t>(blockTotal - blocksSent);
  frame[kFrameSumOffset] = HeaderChecksum(blockTotal, blocksSent);
  return frame;
}

DataFrameHead BuildDataFrameHead(std::uint8_t n, std::uint8_t headerSum) {
  DataFrameHead head{};
  putFrameOpening(head);
  head[4] = static_cast<std::uint8_t>(kSubBlockMarker + n);
  head[5] = headerSum;
  return head;
}

std::uint8_t DataFrameChecksum(std::uint8_t n, std::uint8_t headerSum, DataFrameData data) {
  // The start value covers head bytes 4 and 5; n = 7 with header sum 0x0F starts at 0x96.
  return byteSum(data, static_cast<std::uint8_t>(kSubBlockMarker + n + headerSum));
}
