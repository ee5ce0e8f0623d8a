// The lock-step replies by what the trigger brings: the triggers that also tell the window (the
// handshake's first, each block's last data frame, the transfer's last) against the other frame
// replies and the bare strobe pairs, for the tool and the reference side by side.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace trigger_kinds {

enum Kind { kFirst, kDataFrame, kBlocksLastFrame, kHeader, kLast, kPairOnly, kKinds };

inline constexpr std::array<const char*, kKinds> kNames{"first trigger",      "data frame",
                                                        "block's last frame", "block header",
                                                        "last trigger",       "strobe pair only"};

// Trigger t (from 1) of a transfer of blockTotal blocks: the fourth brings the first header, and
// from there every acksPerFrame-th acknowledgement the block's next frame, nine frames a block.
inline Kind KindOf(std::int32_t t, std::int32_t blockTotal, std::int32_t acksPerFrame,
                   std::int32_t framesPerBlock) {
  if (t == 1) return kFirst;
  if (t <= 3) return kPairOnly;
  if (t == 4) return kHeader;
  const std::int32_t ack = t - 4;
  if (ack == acksPerFrame * framesPerBlock * blockTotal) return kLast;
  if (ack % acksPerFrame != 0) return kPairOnly;
  const std::int32_t frame = (ack / acksPerFrame) % framesPerBlock;  // 0: the next block's header
  if (frame == 0) return kHeader;
  return frame == framesPerBlock - 1 ? kBlocksLastFrame : kDataFrame;
}

inline double MedianUs(std::vector<std::int64_t> nanos) {
  if (nanos.empty()) return 0;
  const auto middle = nanos.begin() + static_cast<std::ptrdiff_t>(nanos.size() / 2);
  std::nth_element(nanos.begin(), middle, nanos.end());
  return static_cast<double>(*middle) / 1000.0;
}

// replies: per side, every reply in trigger order over whole transfers of `total` triggers.
inline void Print(const std::vector<const char*>& sides,
                  const std::vector<std::vector<std::int64_t>>& replies, std::int32_t total,
                  std::int32_t blockTotal, std::int32_t acksPerFrame, std::int32_t framesPerBlock) {
  std::printf("  median reply by kind of trigger (us):\n    %-20s", "");
  for (const char* side : sides) std::printf(" %10s", side);
  std::printf("   count\n");
  for (int kind = 0; kind < kKinds; ++kind) {
    std::printf("    %-20s", kNames[static_cast<std::size_t>(kind)]);
    std::size_t count = 0;
    for (const auto& side : replies) {
      std::vector<std::int64_t> mine;
      for (std::size_t i = 0; i < side.size(); ++i) {
        const auto t = static_cast<std::int32_t>(i % static_cast<std::size_t>(total)) + 1;
        if (KindOf(t, blockTotal, acksPerFrame, framesPerBlock) == kind) mine.push_back(side[i]);
      }
      count = mine.size();
      std::printf(" %10.1f", MedianUs(mine));
    }
    std::printf("   %zu\n", count);
  }
}

}  // namespace trigger_kinds
