// The driver's command line, and the placements of the driver and its sides that it asks for.
#pragma once

#include <sched.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "LoaderWire.h"

namespace bench {

struct Options {
  std::int32_t chunk = 1000;
  std::int32_t pipelinedChunk = 2000;
  int passes = 1;
  int pipelinedPasses = 10;  // a pipelined transfer is short: several give rounds enough
  int cpu = 1;
  bool pinned = true;  // false: --unpinned
  bool placePinned = true;
  bool placeFree3 = true;
  // The goal of the median reply and the time in lock-step, per placement: on one CPU a reply
  // is all the machine does; across CPUs wake-ups cost more, and the goal leaves room for them.
  double replyGoal = 1.10;
  std::uint16_t base = 31360;
  std::int32_t window = 256;
  std::int32_t imageSize = kLargestImage;
  bool lockStep = true;
  bool pipelined = true;
  bool control = true;
  bool stall = false;
  int idleClients = 0;   // per port, on the tool only: strangers that connect and never speak
  int noisyClients = 0;  // per port, on the tool only: strangers that write and never read
  int connectRate = 0;   // a second over the tool's three ports, each closed at once
  int crowdCpu = -1;     // -1: the crowd shares the placement's CPUs
  std::string only;      // "tool" or "reference": that side alone
  std::string tool;      // the programs built beside the driver unless given
  std::string reference;
  // Unset: bare in lock-step; in pipelined as the tool may batch, since a bare responder's write
  // per trigger would make the reference, not the machine, the limit there.
  std::optional<std::string> referenceStyle;
};

Options parse(int argc, char** argv);

// A placement: a name, a line saying what it is, and the CPUs of the driver and the sides.
struct Placement {
  std::string name;
  std::string text;
  cpu_set_t cpus;
};

// The placements the options ask for, out of the CPUs the driver was given (own).
std::vector<Placement> placementsOf(const Options& options, const cpu_set_t& own);

void restrictTo(const cpu_set_t& set);

}  // namespace bench
