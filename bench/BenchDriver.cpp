// Runs the largest transfer (48,895 bytes, 67,045 triggers; shorter ones on request) against the
// tool, the reference responder and a second copy of the reference (the control) at once, in
// chunks: each round gives every side the same stretch of its transfer in turn, the order rotated
// from round to round, so that all of them meet the machine as it is at that moment. The ratio of
// the tool's figures to the reference's is taken per round; the control's ratio to the reference
// shows how far the machine alone moves such a ratio.
//
// The driver plays the loader on plain blocking POSIX sockets, with no event loop, so that what it
// measures is the responding side and the system, not the driver. It still checks every byte:
// the initialisation sequence, the count each trigger must bring, the strobe pairs on port 5,
// every frame's layout and checksum on port 6, the image rebuilt from the data frames against the
// file, and that nothing comes after the last answer.
//
//   lvs-bench [--chunk N] [--passes N] [--pipelined-chunk N] [--pipelined-passes N] [--window W]
//             [--mode lock-step|pipelined|both]
//             [--placement pinned|free3|both] [--cpu C | --unpinned] [--port-base P]
//             [--no-control] [--stall] [--tool PROGRAM] [--reference PROGRAM]
//             [--reference-style bare|as-tool|per-run] [--only tool|reference]
//             [--image-size BYTES] [--idle-clients N] [--noisy-clients N] [--connect-rate R]
//             [--crowd-cpu C]
// Each placement is a run of its own with its own control: "pinned" puts the driver and every side
// on CPU C, "free3" on CPUs C to C+2 with the scheduler free among them; --unpinned leaves the
// driver's own CPUs as they are. The sides inherit the driver's CPUs.
// --idle-clients connects N more clients to each of the tool's ports, which never send or read:
// what a crowd of idle strangers costs a transfer. --noisy-clients connects N more to each of the
// tool's ports that write without pause and never read, and --connect-rate makes R connects a
// second over its ports, each closed at once; both run on threads of their own for the whole
// transfer, and the tool's figures with and without them say what a noisy crowd costs. Their
// threads share the placement's CPUs unless --crowd-cpu gives them one of their own.
// --tool and --reference take any program with the same arguments (a wrapper that runs the real
// one under perf, strace or valgrind, an older build); --only drives that side alone, without
// ratios; --image-size shortens the transfer for slow profilers.
#include <sched.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "DriverBasics.h"
#include "DriverOptions.h"
#include "LoaderWire.h"
#include "Sessions.h"
#include "Statistics.h"
#include "TriggerKinds.h"
#include "Verdicts.h"

using namespace bench;

namespace {

// One mode over every side: the passes, each side's figures, and the verdicts on the tool.
std::vector<Verdict> runMode(bool pipelined, const std::string& imagePath,
                             const std::vector<std::uint8_t>& image, const Options& options) {
  const auto blockTotal = static_cast<std::int32_t>((image.size() + kBlockSize - 1) / kBlockSize);
  const Expectations expected(blockTotal);
  const std::int32_t total = expected.triggers();
  const std::int32_t chunk = pipelined ? options.pipelinedChunk : options.chunk;
  const int passes = pipelined ? options.pipelinedPasses : options.passes;
  const ModeRun run = runPasses(pipelined, imagePath, image, expected, options);
  const auto& sessions = run.sessions;

  const std::string title =
      pipelined ? "pipelined (window " + std::to_string(options.window) + ")" : "lock-step";
  std::printf("%s: %d transfer%s, %zu rounds of up to %d triggers%s; reference %s\n", title.c_str(),
              passes, passes > 1 ? "s" : "", run.sizes.size(), chunk,
              sessions.size() > 1 ? ", the order of the sides rotated" : "",
              referenceStyleOf(pipelined, options).c_str());
  for (const auto& session : sessions) printSide(*session, pipelined, total * passes);
  if (!pipelined) {
    std::vector<const char*> names;
    std::vector<std::vector<std::int64_t>> replies;
    for (const auto& session : sessions) {
      names.push_back(session->name.c_str());
      auto& all = replies.emplace_back();
      for (const Round& round : session->rounds) {
        all.insert(all.end(), round.replyNanos.begin(), round.replyNanos.end());
      }
    }
    trigger_kinds::Print(names, replies, total, blockTotal, kAcksPerFrame, kFramesPerBlock);
  }
  std::vector<Verdict> verdicts;
  if (sessions.size() < 2) return verdicts;
  const SideRounds rounds{sessions[0]->rounds,
                          sessions[1]->rounds,
                          sessions.size() > 2 ? &sessions[2]->rounds : nullptr,
                          chunk,
                          run.sizes,
                          passes};
  auto judged = [&](const char* what, Measure measure, double goal) {
    verdicts.push_back(
        compare(rounds, what, measure, goal, std::string(pipelined ? "pipelined " : "") + what));
  };
  if (pipelined) {
    judged("time", roundSeconds, 1.5);
  } else {
    judged("median reply", roundMedian, options.replyGoal);
    judged("p99 reply", roundP99, 1.5);
    judged("time", roundSeconds, options.replyGoal);
  }
  std::fflush(stdout);
  return verdicts;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options options = parse(argc, argv);
    cpu_set_t own;
    if (sched_getaffinity(0, sizeof own, &own) != 0) failSystem("sched_getaffinity");
    const std::vector<Placement> placements = placementsOf(options, own);

    char dirTemplate[] = "/tmp/lvs-bench-XXXXXX";
    if (::mkdtemp(dirTemplate) == nullptr) failSystem("mkdtemp");
    const std::filesystem::path dir = dirTemplate;
    // Qt wants a private runtime directory; without one it complains on every start.
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 0);
    const std::string imagePath = (dir / "bench.rom").string();
    std::vector<std::uint8_t> image(static_cast<std::size_t>(options.imageSize));
    std::mt19937 random(20261218);
    for (auto& b : image) b = static_cast<std::uint8_t>(random());
    std::ofstream(imagePath, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));

    const auto blockTotal = static_cast<std::int32_t>((image.size() + kBlockSize - 1) / kBlockSize);
    std::printf("%d-byte image, %d triggers\n", options.imageSize, triggerTotal(blockTotal));
    int status = 0;
    std::vector<std::pair<std::string, std::vector<Verdict>>> placed;
    try {
      for (const Placement& placement : placements) {
        restrictTo(placement.cpus);
        options.replyGoal = placement.name == "pinned" ? 1.10 : 1.15;
        std::printf("\n[%s] %s\n", placement.name.c_str(), placement.text.c_str());
        std::vector<Verdict> verdicts;
        if (options.lockStep) verdicts = runMode(false, imagePath, image, options);
        if (options.pipelined) {
          std::vector<Verdict> more = runMode(true, imagePath, image, options);
          verdicts.insert(verdicts.end(), more.begin(), more.end());
        }
        placed.emplace_back(placement.name, std::move(verdicts));
      }
      if (!placed.empty() && !placed.front().second.empty()) {
        std::printf("\n");
        printSummary(placed);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "lvs-bench: %s\n", e.what());
      status = 1;
    }
    std::filesystem::remove_all(dir);
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lvs-bench: %s\n", e.what());
    return 1;
  }
}
