/*
 * Compares the tool with the reference round by round, judges the median ratio against a goal and
 * prints the outcome. compare forms the ratios, has judge print the line and returns a Verdict;
 * printSummary later prints such verdicts again. Both get their judgement from judgementOf, so the
 * line and the summary cannot disagree.
 */
#include "Verdicts.h"

#include <cmath>
#include <cstddef>
#include <cstdio>

namespace bench {

namespace {

// "1.23 (rounds: middle half 1.20-1.26, all 1.10-1.40)"; returns the median.
double printRatio(const char* what, const std::vector<double>& values) {
  const double mid = quantile(values, 0.5);
  std::printf("    %-14s %5.2f  (middle half of the rounds %.2f-%.2f, all %.2f-%.2f)\n", what, mid,
              quantile(values, 0.25), quantile(values, 0.75), quantile(values, 0.0),
              quantile(values, 1.0));
  return mid;
}

// One line of judgement: the ratio against its goal, unless the control says the machine moved
// ratios more than the tolerance.
void judge(const char* what, double ratio, double goal, std::optional<double> control) {
  std::printf("  => %s: tool / reference %.3f (goal <= %.2f)", what, ratio, goal);
  const Judgement judgement = judgementOf(ratio, goal, control);
  if (judgement == Judgement::NoControl) {
    std::printf(", no control run: not judged\n");
  } else if (judgement == Judgement::TooNoisy) {
    std::printf(", control %.3f outside 1.00 +- %.2f: too noisy to judge\n", *control,
                kControlTolerance);
  } else {
    std::printf(", control %.3f within 1.00 +- %.2f: %s\n", *control, kControlTolerance,
                judgement == Judgement::Met ? "met" : "NOT met");
  }
}

}  // namespace

// The control is looked at before the goal: a ratio of 0.90 against a goal of 1.00 is still
// TooNoisy when the control came out at 1.05. The control may stray either way, as the distance
// from 1 is what counts.
Judgement judgementOf(double ratio, double goal, std::optional<double> control) {
  if (!control) return Judgement::NoControl;
  if (std::abs(*control - 1.0) > kControlTolerance) return Judgement::TooNoisy;
  return ratio <= goal ? Judgement::Met : Judgement::NotMet;
}

Verdict compare(const SideRounds& rounds, const char* title, Measure measure, double goal,
                const std::string& what) {
  const int passes = rounds.passes;
  std::printf("  %s, per round:\n", title);
  const std::vector<double> toolRatios =
      ratios(rounds.tool, rounds.reference, measure, rounds.chunk, rounds.sizes);
  const double ratio = printRatio("tool / ref", toolRatios);
  if (passes > 1) {
    // Each transfer has processes of its own: one placed badly by the scheduler shows here.
    std::printf("    %-14s", "by transfer");
    // Ratios lie pass after pass, and each pass has the same round sizes and so loses the same
    // short rounds. Three passes of 300, 300, 300 and 100 with a chunk of 300 leave nine ratios,
    // three to a pass. Zero to a pass prints no medians.
    const std::size_t perPass = toolRatios.size() / static_cast<std::size_t>(passes);
    for (int pass = 0; pass < passes && perPass > 0; ++pass) {
      const auto begin = toolRatios.begin() + static_cast<std::ptrdiff_t>(perPass * pass);
      std::printf(" %5.2f", quantile({begin, begin + static_cast<std::ptrdiff_t>(perPass)}, 0.5));
    }
    std::printf("\n");
  }
  // Stays empty without a control run, which judgementOf turns into NoControl.
  std::optional<double> controlRatio;
  if (rounds.control != nullptr) {
    controlRatio = printRatio("control / ref", ratios(*rounds.control, rounds.reference, measure,
                                                      rounds.chunk, rounds.sizes));
  }
  judge(title, ratio, goal, controlRatio);
  return {what, ratio, controlRatio, goal};
}

void printSummary(const std::vector<std::pair<std::string, std::vector<Verdict>>>& placed) {
  std::printf("summary (tool / reference, control / reference in brackets):\n");
  for (const auto& [placement, verdicts] : placed) {
    for (const Verdict& v : verdicts) {
      std::printf("  %-8s %-24s %6.3f", placement.c_str(), v.what.c_str(), v.ratio);
      const Judgement judgement = judgementOf(v.ratio, v.goal, v.control);
      if (judgement == Judgement::NoControl) {
        std::printf("  no control\n");
      } else {
        // The control can be read here because NoControl, the one judgement without it, was
        // handled above.
        std::printf("  (%5.3f)  %s\n", *v.control,
                    judgement == Judgement::TooNoisy ? "too noisy"
                    : judgement == Judgement::Met    ? "met"
                                                     : "NOT met");
      }
    }
  }
}

}  // namespace bench
