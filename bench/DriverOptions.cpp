/*
 * Turns the driver's command line into the settings of a run, then into the sets of CPUs it is
 * measured on. The driver's main parses first, reads its own CPU mask, has the placements built
 * from both, and applies each placement's mask just before that placement's transfers. A bad
 * option or CPU throws through fail, so it ends the driver before any transfer starts.
 */
#include "DriverOptions.h"

#include <algorithm>
#include <string>

#include "DriverBasics.h"

#ifndef LVS_BENCH_HOST
#error "LVS_BENCH_HOST must name the tool's benchmark host program"
#endif
#ifndef LVS_REFERENCE
#error "LVS_REFERENCE must name the reference responder"
#endif

namespace bench {

// Walks the arguments left to right, so a repeated option takes its last value. The two program
// paths start from the build's macros and --tool or --reference replaces them. A number std::stoi
// cannot read throws as well, and main prints that like any other failure.
Options parse(int argc, char** argv) {
  Options options;
  options.tool = LVS_BENCH_HOST;
  options.reference = LVS_REFERENCE;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--unpinned") {
      options.pinned = false;
      continue;
    }
    if (name == "--no-control") {
      options.control = false;
      continue;
    }
    if (name == "--stall") {
      options.stall = true;
      continue;
    }
    // The switches above take no value and have already continued, so one of them may stand last.
    // From here on every option consumes the next argument, whatever it looks like.
    if (i + 1 >= argc) fail("missing value after " + name);
    const std::string value = argv[++i];
    if (name == "--chunk") {
      options.chunk = std::max(1, std::stoi(value));
    } else if (name == "--pipelined-chunk") {
      options.pipelinedChunk = std::max(1, std::stoi(value));
    } else if (name == "--passes") {
      options.passes = std::max(1, std::stoi(value));
    } else if (name == "--pipelined-passes") {
      options.pipelinedPasses = std::max(1, std::stoi(value));
    } else if (name == "--placement") {
      if (value != "pinned" && value != "free3" && value != "both") {
        fail("--placement takes pinned, free3 or both");
      }
      // Each flag is cleared only by the other's name: "both" leaves the two set, "pinned" gives
      // true and false.
      options.placePinned = value != "free3";
      options.placeFree3 = value != "pinned";
    } else if (name == "--reference-style") {
      if (value != "bare" && value != "as-tool" && value != "per-run") {
        fail("--reference-style takes bare, as-tool or per-run");
      }
      options.referenceStyle = value;
    } else if (name == "--cpu") {
      options.cpu = std::stoi(value);
    } else if (name == "--port-base") {
      options.base = static_cast<std::uint16_t>(std::stoi(value));
    } else if (name == "--image-size") {
      options.imageSize = std::clamp(std::stoi(value), 1, kLargestImage);
    } else if (name == "--window") {
      options.window = std::max(1, std::stoi(value));
    } else if (name == "--mode") {
      if (value != "lock-step" && value != "pipelined" && value != "both") {
        fail("--mode takes lock-step, pipelined or both");
      }
      options.lockStep = value != "pipelined";
      options.pipelined = value != "lock-step";
    } else if (name == "--tool") {
      options.tool = value;
    } else if (name == "--reference") {
      options.reference = value;
    } else if (name == "--idle-clients") {
      options.idleClients = std::clamp(std::stoi(value), 0, 64);
    } else if (name == "--noisy-clients") {
      options.noisyClients = std::clamp(std::stoi(value), 0, 64);
    } else if (name == "--connect-rate") {
      options.connectRate = std::clamp(std::stoi(value), 0, 100000);
    } else if (name == "--crowd-cpu") {
      options.crowdCpu = std::stoi(value);
    } else if (name == "--only") {
      if (value != "tool" && value != "reference") fail("--only takes tool or reference");
      options.only = value;
    } else {
      fail("unknown option " + name);
    }
  }
  return options;
}

// own must be the mask from before the first restrictTo, since free3 needs CPUs that the pinned
// run has given up by then.
std::vector<Placement> placementsOf(const Options& options, const cpu_set_t& own) {
  std::vector<Placement> placements;
  // The count CPUs from options.cpu up: with --cpu 2 and a count of 3, CPUs 2, 3 and 4, each of
  // which must be in own.
  auto firstCpus = [&](int count) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = options.cpu; cpu < options.cpu + count; ++cpu) {
      // The range is tested first because CPU_ISSET is meaningful only below CPU_SETSIZE.
      if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &own)) {
        fail("CPU " + std::to_string(cpu) +
             " is not one this driver may use (see --cpu, --placement, --unpinned)");
      }
      CPU_SET(cpu, &set);
    }
    return set;
  };
  // A negative crowdCpu means the crowd keeps the placement's CPUs, so there is nothing to check.
  if (options.crowdCpu >= 0 &&
      (options.crowdCpu >= CPU_SETSIZE || !CPU_ISSET(options.crowdCpu, &own))) {
    fail("CPU " + std::to_string(options.crowdCpu) +
         " is not one this driver may use (see --crowd-cpu)");
  }
  // Unpinned overrides --placement and leaves --cpu unchecked.
  if (!options.pinned) {
    placements.push_back({"unpinned", "the driver and every side on the CPUs it was given", own});
  } else {
    if (options.placePinned) {
      // main compares this name to choose the reply goal, 1.10 here and 1.15 for the others.
      placements.push_back(
          {"pinned", "the driver and every side pinned to CPU " + std::to_string(options.cpu),
           firstCpus(1)});
    }
    if (options.placeFree3) {
      placements.push_back({"free3",
                            "the driver and every side on CPUs " + std::to_string(options.cpu) +
                                "-" + std::to_string(options.cpu + 2) +
                                ", the scheduler free among them",
                            firstCpus(3)});
    }
  }
  return placements;
}

// Pid 0 is the calling thread; processes and threads it starts afterwards inherit the mask, so
// this has to come before the sides are launched.
void restrictTo(const cpu_set_t& set) {
  if (sched_setaffinity(0, sizeof set, &set) != 0) failSystem("sched_setaffinity");
}

}  // namespace bench
