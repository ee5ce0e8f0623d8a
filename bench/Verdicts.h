// The verdicts: the tool's per-round ratios to the reference against their goal, judged only
// where the control's ratio shows the machine itself steady enough; and their closing summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Statistics.h"

namespace bench {

// A control ratio further than this from 1 says the machine moved the figures more than the
// difference to be judged.
constexpr double kControlTolerance = 0.03;

// Met or not only where the control stayed within the tolerance.
enum class Judgement { Met, NotMet, TooNoisy, NoControl };

Judgement judgementOf(double ratio, double goal, std::optional<double> control);

// A verdict's figures, kept for the closing summary.
struct Verdict {
  std::string what;
  double ratio = 0;
  std::optional<double> control;
  double goal = 0;
};

// The sides' rounds of one mode, side by side: the size of each round, the chunk a full one has,
// and how many transfers (each with processes of its own) they came from.
struct SideRounds {
  const std::vector<Round>& tool;
  const std::vector<Round>& reference;
  const std::vector<Round>* control;  // none without a control run
  std::int32_t chunk;
  const std::vector<std::int32_t>& sizes;
  int passes;
};

// Prints the per-round ratios by one measure and the line that judges them; the verdict is
// called what.
Verdict compare(const SideRounds& rounds, const char* title, Measure measure, double goal,
                const std::string& what);

// One line per verdict and placement: what to copy when runs are compared.
void printSummary(const std::vector<std::pair<std::string, std::vector<Verdict>>>& placed);

}  // namespace bench
