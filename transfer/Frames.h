// The two 39-byte frame layouts of the link and their checksums, as pure functions on byte buffers.
//
// Both frames are three 0x00 bytes, the sync byte 0xE6, a 34-byte body (offsets 4 to 37) and at
// offset 38 the sum modulo 256 of the body. A header frame's body is 31 zeros, then 0x01, the
// block total and the number of this block counting down; a data frame's body is 0x80 + n, the
// block's header checksum and 32 image bytes. All arithmetic wraps as unsigned bytes do.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr std::size_t kFrameSize = 39;
inline constexpr std::size_t kFrameBodyBegin = 4;  // first byte the checksum covers
inline constexpr std::size_t kFrameSumOffset = 38;
inline constexpr std::uint8_t kFrameSync = 0xE6;
inline constexpr std::size_t kDataFrameHeadSize = 6;
inline constexpr std::size_t kDataFrameDataSize = 32;
inline constexpr std::uint8_t kSubBlockMarker = 0x80;  // data frame n carries 0x80 + n at offset 4

using FrameBytes = std::array<std::uint8_t, kFrameSize>;
using DataFrameHead = std::array<std::uint8_t, kDataFrameHeadSize>;
using DataFrameData = std::span<const std::uint8_t, kDataFrameDataSize>;

// The header frame's checksum, (blockTotal + 1 + (blockTotal - blocksSent)) mod 256.
std::uint8_t HeaderChecksum(std::uint8_t blockTotal, std::uint8_t blocksSent);
// The whole header frame of the block that follows blocksSent whole blocks.
FrameBytes BuildHeaderFrame(std::uint8_t blockTotal, std::uint8_t blocksSent);

// Bytes 0 to 5 of data frame n: lead-in, sync, 0x80 + n, the block's header checksum.
DataFrameHead BuildDataFrameHead(std::uint8_t n, std::uint8_t headerSum);
// Byte 38 of data frame n: (0x80 + n + headerSum + the 32 data bytes) mod 256.
std::uint8_t DataFrameChecksum(std::uint8_t n, std::uint8_t headerSum, DataFrameData data);
