/*
 * Turns the timings of rounds into quantiles, percentiles and side-to-side ratios, sorting copies
 * so that the rounds keep their trigger order.
 */
#include "Statistics.h"

#include <algorithm>
#include <cstddef>

namespace bench {

double quantile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // For 1, 2, 4, 10 at 0.5 this is 1.5, halfway between 2 and 4, so the result is 3. The fraction
  // must lie between 0 and 1.
  const double at = fraction * static_cast<double>(values.size() - 1);
  const auto below = static_cast<std::size_t>(at);
  const std::size_t above = std::min(below + 1, values.size() - 1);
  return values[below] + (values[above] - values[below]) * (at - static_cast<double>(below));
}

double percentileUs(std::vector<std::int64_t> nanos, double fraction) {
  if (nanos.empty()) return 0;
  std::sort(nanos.begin(), nanos.end());
  // Cut down to a whole index, not interpolated: 100 replies at 0.99 give index 98, the second
  // largest.
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(nanos.size() - 1));
  return static_cast<double>(nanos[index]) / 1000.0;
}

double roundMedian(const Round& round) { return percentileUs(round.replyNanos, 0.5); }
double roundP99(const Round& round) { return percentileUs(round.replyNanos, 0.99); }
double roundSeconds(const Round& round) { return round.seconds; }

std::vector<double> ratios(const std::vector<Round>& a, const std::vector<Round>& b,
                           Measure measure, std::int32_t fullChunk,
                           const std::vector<std::int32_t>& sizes) {
  std::vector<double> out;
  for (std::size_t r = 0; r < a.size(); ++r) {
    // Drops rounds under half a chunk: with 300 a full round, 100 is left out and 150 stays.
    if (sizes[r] * 2 < fullChunk) continue;
    out.push_back(measure(a[r]) / measure(b[r]));
  }
  return out;
}

}  // namespace bench
