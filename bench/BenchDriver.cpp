// Runs the largest transfer (48,895 bytes, 67,045 triggers) against the tool and against the
// reference responder, alternating them, with the loader and the responding side pinned to one CPU,
// in lock-step and pipelined mode, and prints the figures.
//
//   lvs-bench [--rounds N] [--cpu C] [--port-base P]
#include <sched.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "EmulatedLoader.h"

#ifndef LVS_BENCH_HOST
#error "LVS_BENCH_HOST must name the tool's benchmark host program"
#endif
#ifndef LVS_REFERENCE
#error "LVS_REFERENCE must name the reference responder"
#endif

namespace {

constexpr int kImageSize = 48895;

struct Figures {
  double seconds = 0;
  double triggersPerSecond = 0;
  double medianUs = 0;
  double p99Us = 0;
  double maxUs = 0;
  long maxStallUs = -1;
  long peakRssKb = -1;
};

double percentileUs(std::vector<std::int64_t> nanos, double fraction) {
  if (nanos.empty()) return 0;
  std::sort(nanos.begin(), nanos.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(nanos.size() - 1));
  return static_cast<double>(nanos[index]) / 1000.0;
}

Figures runOnce(const QString& program, const QString& image, int cpu, std::uint16_t base,
                bool pipelined, const QByteArray& expected) {
  QProcess side;
  side.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  side.start("taskset", {"-c", QString::number(cpu), program, image, QString::number(base)});
  if (!side.waitForStarted(5000) || !side.waitForReadyRead(10000) ||
      !side.readLine().startsWith("ready")) {
    throw std::runtime_error("cannot start " + program.toStdString());
  }

  LoaderOptions options;
  options.ports = LoaderOptions::portsFrom(base);
  options.pipelined = pipelined;
  options.quietAfterMs = 0;
  EmulatedLoader loader(options);
  LoaderResult result = loader.run();
  if (!result.ok) throw std::runtime_error("transfer failed: " + result.error);
  if (QByteArray(reinterpret_cast<const char*>(result.image.data()), kImageSize) != expected) {
    throw std::runtime_error("the rebuilt image differs from the file");
  }

  Figures figures;
  figures.seconds = static_cast<double>(result.elapsedNanos) / 1e9;
  figures.triggersPerSecond = result.triggersSent / figures.seconds;
  figures.medianUs = percentileUs(result.replyNanos, 0.5);
  figures.p99Us = percentileUs(result.replyNanos, 0.99);
  figures.maxUs = percentileUs(result.replyNanos, 1.0);
  loader.disconnectAll();

  side.closeWriteChannel();
  if (side.waitForReadyRead(5000)) {
    const QByteArray line = side.readLine();
    std::sscanf(line.constData(), "max_stall_us=%ld peak_rss_kb=%ld", &figures.maxStallUs,
                &figures.peakRssKb);
  }
  side.terminate();
  side.waitForFinished(5000);
  return figures;
}

void print(const char* who, const Figures& f) {
  std::printf("  %-9s %7.3f s  %9.0f triggers/s  median %7.1f us  p99 %7.1f us  max %8.1f us", who,
              f.seconds, f.triggersPerSecond, f.medianUs, f.p99Us, f.maxUs);
  if (f.peakRssKb >= 0) {
    std::printf("  stall %6.1f ms  peak %ld KiB", static_cast<double>(f.maxStallUs) / 1000.0,
                f.peakRssKb);
  }
  std::printf("\n");
  std::fflush(stdout);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int rounds = 5;
  int cpu = 1;
  std::uint16_t base = 31360;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0)
      rounds = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--cpu") == 0)
      cpu = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--port-base") == 0)
      base = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");

  QTemporaryDir dir;
  const QString image = dir.filePath("bench.rom");
  QByteArray bytes(kImageSize, '\0');
  QRandomGenerator rng(20261218);
  for (auto& b : bytes) b = static_cast<char>(rng.bounded(256));
  QFile file(image);
  file.open(QIODevice::WriteOnly);
  file.write(bytes);
  file.close();

  std::printf(
      "48,895-byte image, 67,045 triggers; loader and responder pinned to CPU %d; %d rounds\n", cpu,
      rounds);
  try {
    for (bool pipelined : {false, true}) {
      std::printf("%s:\n", pipelined ? "pipelined" : "lock-step");
      std::vector<double> tool, reference, toolP99, referenceP99;
      long maxStall = 0, peak = 0;
      double maxReply = 0;
      for (int round = 0; round < rounds; ++round) {
        // Alternate who goes first, so neither side always meets a warm or a cold machine.
        for (int side = 0; side < 2; ++side) {
          const bool isTool = (side + round) % 2 == 0;
          const Figures f =
              runOnce(isTool ? LVS_BENCH_HOST : LVS_REFERENCE, image, cpu, base, pipelined, bytes);
          print(isTool ? "tool" : "reference", f);
          (isTool ? tool : reference).push_back(f.seconds);
          (isTool ? toolP99 : referenceP99).push_back(f.p99Us);
          if (isTool) {
            maxStall = std::max(maxStall, f.maxStallUs);
            peak = std::max(peak, f.peakRssKb);
            maxReply = std::max(maxReply, f.maxUs);
          }
        }
      }
      std::printf("  => median time: tool %.3f s, reference %.3f s, ratio %.2f\n", median(tool),
                  median(reference), median(tool) / median(reference));
      if (!pipelined) {
        std::printf("  => median p99 reply: tool %.1f us, reference %.1f us, ratio %.2f\n",
                    median(toolP99), median(referenceP99), median(toolP99) / median(referenceP99));
        std::printf("  => longest single reply of the tool: %.1f us\n", maxReply);
      }
      std::printf("  => tool: longest event-loop stall %.1f ms, peak memory %ld KiB\n",
                  static_cast<double>(maxStall) / 1000.0, peak);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lvs-bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
