/*
 * Runs one mode of the benchmark and prints a side's figures. For each pass, runPasses has
 * startSessions launch and connect the sides, hands them the same stretches of triggers one side
 * after another, and has finishSession check the received bytes, read the memory figures and end
 * the processes. A Session carries process, ports and results between these steps. The first
 * pass's sessions become the result and later passes are folded into them, so printSide needs only
 * the merged figures and no live process.
 */
#include "Sessions.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>

namespace bench {

namespace {

constexpr int kStartTimeoutMs = 120000;  // generous: a side may run under a profiler

// The returned order is tool, reference, control, less those not wanted. It depends on the options
// alone, which is what lets runPasses merge later passes by index.
std::vector<std::unique_ptr<Session>> startSessions(const std::string& imagePath, bool pipelined,
                                                    const Options& options) {
  struct Want {
    const char* name;
    bool isTool;
  };
  std::vector<Want> wants;
  if (options.only != "reference") wants.push_back({"tool", true});
  if (options.only != "tool") wants.push_back({"reference", false});
  // The control runs the same program as the reference with the same style, so a ratio between
  // those two shows what the machine adds by itself. It is left out when a single side was picked.
  if (options.only.empty() && options.control) wants.push_back({"control", false});
  std::vector<std::unique_ptr<Session>> sessions;
  for (std::size_t i = 0; i < wants.size(); ++i) {
    auto session = std::make_unique<Session>();
    session->name = wants[i].name;
    session->isTool = wants[i].isTool;
    // Sides sit ten ports apart by their place in the list: with options.base at 5000 they get
    // 5000, 5010 and 5020. A side picked alone is first and so gets the base itself.
    const auto base = static_cast<std::uint16_t>(options.base + 10 * i);
    session->base = base;
    std::vector<std::string> arguments{imagePath, std::to_string(base)};
    if (session->isTool && options.stall) arguments.emplace_back("--stall");
    const std::string style = referenceStyleOf(pipelined, options);
    // "bare" is the reference's behaviour without a flag, so only another style is passed on, and
    // never to the tool.
    if (!session->isTool && style != "bare") arguments.push_back("--" + style);
    session->side =
        std::make_unique<Side>(session->isTool ? options.tool : options.reference, arguments);
    sessions.push_back(std::move(session));
  }
  // All start together; each is connected once it says it is ready (the tool: painted).
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    Session& session = *sessions[i];
    // readLine gives an empty string on a timeout or when the side has ended, which fails this
    // prefix test as well.
    if (session.side->readLine(kStartTimeoutMs).rfind("ready", 0) != 0) {
      fail(session.name + " did not get ready");
    }
    session.ports = std::make_unique<Ports>(static_cast<std::uint16_t>(options.base + 10 * i));
    checkInit(session.ports->p5, kInitPort5);
    checkInit(session.ports->p6, kInitPort6);
    checkInit(session.ports->p7, kInitPort7);
    if (!session.isTool) continue;
    // Read before the idle clients below and the crowd connect, so that endRssKb can be held
    // against a figure without them.
    session.startRssKb = session.side->rssKb();
    for (int n = 0; n < options.idleClients; ++n) {
      for (std::uint16_t port = 0; port < 3; ++port) {
        session.idle.push_back(
            std::make_unique<Port>(static_cast<std::uint16_t>(options.base + 10 * i + port)));
      }
    }
  }
  // The crowd comes once every side is connected, and stays for the whole transfer: the other
  // sides' turns too, where it is load on the machine that they share with the tool.
  if (options.noisyClients > 0 || options.connectRate > 0) {
    for (auto& session : sessions) {
      if (session->isTool) {
        session->crowd = std::make_unique<Crowd>(session->base, options.noisyClients,
                                                 options.connectRate, options.crowdCpu);
      }
    }
  }
  return sessions;
}

// Every byte checked, the figures that only the side knows taken, and the side ended.
void finishSession(Session& session, std::int32_t blockTotal, const Expectations& expected,
                   const std::vector<std::uint8_t>& image, const Options& options) {
  // The crowd must stop before the checks and the memory readings, and its figures are taken from
  // stop() before the object goes.
  if (session.crowd) {
    session.crowdFigures = session.crowd->stop();
    session.crowd.reset();
  }
  watchForStrays(*session.ports);
  checkPort5(session.ports->p5.received(), expected.upTo5.back());
  checkPort6(session.ports->p6.received(), blockTotal, image);
  // Both readings come from /proc under the side's process id, so they have to be made before
  // terminate() reaps it.
  session.peakRssKb = session.side->peakRssKb();
  session.endRssKb = session.side->rssKb();
  if (session.isTool && options.stall) {
    session.side->closeInput();
    const std::string line = session.side->readLine(kTimeoutMs);
    // A line that does not match leaves the fields alone: maxStallUs stays -1 and peakRssKb keeps
    // the reading from /proc. A full match replaces that reading with the side's own.
    std::sscanf(line.c_str(), "max_stall_us=%ld peak_rss_kb=%ld", &session.maxStallUs,
                &session.peakRssKb);
  }
  session.ports.reset();
  // The reference ends with its connections; a program standing in for it may not.
  session.side->terminate();
}

}  // namespace

// A style given in the options wins in both modes; the mode only decides the default.
std::string referenceStyleOf(bool pipelined, const Options& options) {
  return options.referenceStyle.value_or(pipelined ? "as-tool" : "bare");
}

ModeRun runPasses(bool pipelined, const std::string& imagePath,
                  const std::vector<std::uint8_t>& image, const Expectations& expected,
                  const Options& options) {
  // Rounded up, so a last partial block counts as one: an image of kBlockSize + 1 bytes makes two
  // blocks.
  const auto blockTotal = static_cast<std::int32_t>((image.size() + kBlockSize - 1) / kBlockSize);
  const std::int32_t total = expected.triggers();
  const std::int32_t chunk = pipelined ? options.pipelinedChunk : options.chunk;
  const int passes = pipelined ? options.pipelinedPasses : options.passes;
  ModeRun run;
  std::vector<std::unique_ptr<Session>>& sessions = run.sessions;
  // One entry per round, not per side, across all passes. Rounds are merged in pass order below,
  // so sizes[r] belongs to rounds[r] of each session.
  std::vector<std::int32_t>& sizes = run.sizes;
  for (int pass = 0; pass < passes; ++pass) {
    std::vector<std::unique_ptr<Session>> now = startSessions(imagePath, pipelined, options);
    // Every order of the sides in turn, so that each follows and precedes each as often.
    std::vector<std::size_t> order(now.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Each pass starts one order further on, since a new pass would otherwise begin with the same
    // side first. With three sides pass 0 starts at 0 1 2 and pass 1 at 0 2 1; after the sixth
    // order it wraps round to 0 1 2.
    for (int skip = 0; skip < pass; ++skip) std::next_permutation(order.begin(), order.end());
    for (std::int32_t from = 0; from < total; from += chunk) {
      // The last round takes what is left: 1000 triggers in chunks of 300 give rounds of 300, 300,
      // 300 and 100. The chunk must be above zero for the loop to advance.
      const std::int32_t to = std::min(from + chunk, total);
      sizes.push_back(to - from);
      for (const std::size_t i : order) {
        Session& session = *now[i];
        Round& round = session.rounds.emplace_back();
        // Reserved before the clock starts, so that growing the vector does not count as reply
        // time. A pipelined round leaves it empty.
        round.replyNanos.reserve(static_cast<std::size_t>(to - from));
        const auto start = Clock::now();
        if (pipelined) {
          runPipelined(*session.ports, expected, from, to, options.window);
        } else {
          runLockStep(*session.ports, expected, from, to, round.replyNanos);
        }
        round.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      }
      std::next_permutation(order.begin(), order.end());
    }
    for (auto& session : now) finishSession(*session, blockTotal, expected, image, options);
    // The first pass's sessions are kept whole, with startRssKb staying that pass's own; later
    // passes add their rounds and raise the maxima. A figure of -1, not measured, loses to any
    // real one.
    if (sessions.empty()) {
      sessions = std::move(now);
      continue;
    }
    for (std::size_t i = 0; i < now.size(); ++i) {
      Session& into = *sessions[i];
      for (Round& round : now[i]->rounds) into.rounds.push_back(std::move(round));
      into.peakRssKb = std::max(into.peakRssKb, now[i]->peakRssKb);
      into.maxStallUs = std::max(into.maxStallUs, now[i]->maxStallUs);
      into.endRssKb = std::max(into.endRssKb, now[i]->endRssKb);
      if (into.crowdFigures && now[i]->crowdFigures) into.crowdFigures->add(*now[i]->crowdFigures);
    }
  }
  return run;
}

// The seconds are summed over the rounds of every pass, so triggers has to be the total over all
// passes too, or the rate comes out too low.
void printSide(const Session& session, bool pipelined, std::int32_t triggers) {
  double seconds = 0;
  std::vector<std::int64_t> all;
  for (const Round& round : session.rounds) {
    seconds += round.seconds;
    all.insert(all.end(), round.replyNanos.begin(), round.replyNanos.end());
  }
  std::printf("  %-9s %7.3f s  %9.0f triggers/s", session.name.c_str(), seconds,
              triggers / seconds);
  if (!pipelined) {
    // Counted from 1 and running on across passes: with 1000 triggers a pass, 1200 is trigger 200
    // of the second. Among equal replies the earliest is named.
    const auto slowest = std::max_element(all.begin(), all.end()) - all.begin() + 1;
    std::printf("  median %6.1f us  p99 %6.1f us  max %8.1f us (trigger %ld)",
                percentileUs(all, 0.5), percentileUs(all, 0.99), percentileUs(all, 1.0),
                static_cast<long>(slowest));
  }
  if (session.isTool) {
    std::printf("  peak %ld KiB", session.peakRssKb);
    if (session.maxStallUs >= 0) {
      std::printf("  stall %.1f ms", static_cast<double>(session.maxStallUs) / 1000.0);
    }
  }
  std::printf("\n");
  if (const auto& crowd = session.crowdFigures) {
    // What the strangers did, and the tool's memory before them and after: growth shows here.
    std::printf("  %-9s %d senders (%d closed by the tool) %.0f MiB in %.2f s (%.0f MiB/s)",
                "crowd", crowd->senders, crowd->sendersClosed,
                static_cast<double>(crowd->bytesSent) / 1048576.0, crowd->seconds,
                static_cast<double>(crowd->bytesSent) / 1048576.0 / crowd->seconds);
    std::printf("  %ld connects (%.0f/s, %ld failed)", static_cast<long>(crowd->connects),
                static_cast<double>(crowd->connects) / crowd->seconds,
                static_cast<long>(crowd->connectsFailed));
    std::printf("  tool memory at start %ld KiB, at end %ld KiB\n", session.startRssKb,
                session.endRssKb);
  }
}

}  // namespace bench
