// What a round of triggers leaves behind, and the figures taken from rounds: quantiles, reply
// percentiles, and the per-round ratios of one side to another.
#pragma once

#include <cstdint>
#include <vector>

namespace bench {

struct Round {
  double seconds = 0;
  std::vector<std::int64_t> replyNanos;  // lock-step only: per trigger, write to whole answer
};

// Linear between the two nearest values; 0 for none.
double quantile(std::vector<double> values, double fraction);

// The value at that fraction of the sorted replies, in microseconds; 0 for none.
double percentileUs(std::vector<std::int64_t> nanos, double fraction);

// What a round says of a side: its median or 99th-percentile reply, or its time.
using Measure = double (*)(const Round&);

double roundMedian(const Round& round);
double roundP99(const Round& round);
double roundSeconds(const Round& round);

// The per-round ratios of a to b, over the rounds long enough to count (sizes: each round's
// triggers).
std::vector<double> ratios(const std::vector<Round>& a, const std::vector<Round>& b,
                           Measure measure, std::int32_t fullChunk,
                           const std::vector<std::int32_t>& sizes);

}  // namespace bench
