// One responding side as the driver runs it (its process, its three connections, any strangers
// around it) and what it did; and the passes of one mode over every side, round by round.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Crowd.h"
#include "DriverOptions.h"
#include "LoaderWire.h"
#include "SideProcess.h"
#include "Statistics.h"

namespace bench {

struct Session {
  std::string name;
  bool isTool = false;
  std::unique_ptr<Side> side;
  std::unique_ptr<Ports> ports;
  std::vector<std::unique_ptr<Port>> idle;
  std::unique_ptr<Crowd> crowd;  // after the side and its ports, so that it stops before them
  std::uint16_t base = 0;
  std::vector<Round> rounds;
  long peakRssKb = -1;
  long maxStallUs = -1;
  long startRssKb = -1;  // once connected, before any crowd
  long endRssKb = -1;
  std::optional<CrowdFigures> crowdFigures;
};

std::string referenceStyleOf(bool pipelined, const Options& options);

// Every pass of one mode: the first pass's sessions, holding every pass's rounds and the worst
// of their figures, and the size of each round.
struct ModeRun {
  std::vector<std::unique_ptr<Session>> sessions;
  std::vector<std::int32_t> sizes;
};

// Each pass starts fresh sides, gives each the same stretch of triggers in turn, in an order
// rotated from round to round, checks every byte and ends them.
ModeRun runPasses(bool pipelined, const std::string& imagePath,
                  const std::vector<std::uint8_t>& image, const Expectations& expected,
                  const Options& options);

// The side's line of figures over all its rounds (and the crowd's, where there was one).
void printSide(const Session& session, bool pipelined, std::int32_t triggers);

}  // namespace bench
