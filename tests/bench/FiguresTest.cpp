// The benchmark's figures and verdicts: a wrong quantile or a verdict judged past a noisy control
// would mislead every comparison made with it.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "Statistics.h"
#include "Verdicts.h"

namespace {

using namespace bench;

TEST(BenchStatisticsTest, QuantilesInterpolateAndPercentilesTakeTheLowerReply) {
  const std::vector<double> values{4, 1, 3, 2};  // unsorted on purpose
  struct Case {
    double fraction;
    double quantile;
  };
  for (const Case& c : {Case{0.0, 1.0}, Case{0.25, 1.75}, Case{0.5, 2.5}, Case{1.0, 4.0}}) {
    EXPECT_DOUBLE_EQ(quantile(values, c.fraction), c.quantile) << c.fraction;
  }
  EXPECT_EQ(quantile({}, 0.5), 0);

  const std::vector<std::int64_t> nanos{4000, 1000, 3000, 2000};
  struct Percentile {
    double fraction;
    double us;
  };
  for (const Percentile& p : {Percentile{0.5, 2.0}, Percentile{0.99, 3.0}, Percentile{1.0, 4.0}}) {
    EXPECT_DOUBLE_EQ(percentileUs(nanos, p.fraction), p.us) << p.fraction;
  }
  EXPECT_EQ(percentileUs({}, 0.5), 0);
}

TEST(BenchStatisticsTest, RatiosAreRoundByRoundAndLeaveOutRoundsUnderHalfAChunk) {
  const std::vector<Round> a{{2.0, {}}, {3.0, {}}, {8.0, {}}, {1.0, {}}};
  const std::vector<Round> b{{1.0, {}}, {2.0, {}}, {4.0, {}}, {4.0, {}}};
  // The last round of a transfer is what is left of it: here 499 triggers of a 1,000 chunk.
  const std::vector<std::int32_t> sizes{1000, 1000, 500, 499};
  EXPECT_EQ(ratios(a, b, roundSeconds, 1000, sizes), (std::vector<double>{2.0, 1.5, 2.0}));

  const std::vector<Round> medians{{0, {10'000, 30'000, 20'000}}};
  const std::vector<Round> base{{0, {5'000, 5'000, 10'000}}};
  EXPECT_EQ(ratios(medians, base, roundMedian, 1, {3}), (std::vector<double>{4.0}));
}

TEST(BenchVerdictTest, JudgedOnlyWhenTheControlStayedWithinItsTolerance) {
  struct Case {
    double ratio;
    double goal;
    std::optional<double> control;
    Judgement judgement;
  };
  const Case cases[] = {
      {1.05, 1.10, 1.00, Judgement::Met},
      {1.10, 1.10, 0.98, Judgement::Met},  // the goal itself is met
      {1.11, 1.10, 1.02, Judgement::NotMet},
      {1.05, 1.10, 1.04, Judgement::TooNoisy},
      {1.50, 1.10, 0.96, Judgement::TooNoisy},
      {1.05, 1.10, std::nullopt, Judgement::NoControl},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(judgementOf(c.ratio, c.goal, c.control), c.judgement)
        << c.ratio << " against " << c.goal << ", control " << c.control.value_or(-1);
  }
}

}  // namespace
