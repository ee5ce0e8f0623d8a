// The tool as the benchmark drives it: the shipped program's window and event loop, on the
// platform a user would have (offscreen where there is no display), the image loaded through the
// Open File handler with the dialog answered by the path given, listening on PORT_BASE. It prints
// "ready" once the window has painted for the first time, so no trigger waits for that paint.
//
// Nothing is added to the loop while it runs: the driver reads the peak memory from /proc and
// ends the host with SIGTERM. With --stall, a 5 ms timer measures the longest stall of the loop
// and a notifier on standard input waits for it to close, then "max_stall_us=N peak_rss_kb=N" is
// printed and the host quits; both cost the loop work of their own on every turn.
//
// With --probe (lvs-bench-latency), each line on standard input is a probe, answered by one line
// with how long the link took to meet it, from the window's thread: "command" a posted command
// (the window's wait for a snapshot of the link), "stop" the Stop button's command and a snapshot
// behind it, "start" the Start button's the same way. "us=N" is the answer.
//
//   lvs-bench-host IMAGE.rom PORT_BASE [--stall | --probe]
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "ControllerState.h"
#include "TKorvexForm.h"

namespace {

long peakRssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Says "ready" on the turn after the window's first paint, then takes itself off the window.
class FirstPaint : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !m_seen) {
      m_seen = true;
      watched->removeEventFilter(this);
      QTimer::singleShot(0, [] {
        std::printf("ready\n");
        std::fflush(stdout);
      });
    }
    return false;
  }

 private:
  bool m_seen = false;
};

}  // namespace

int main(int argc, char** argv) {
  const bool hasDisplay = std::getenv("DISPLAY") != nullptr ||
                          std::getenv("WAYLAND_DISPLAY") != nullptr ||
                          qEnvironmentVariableIsSet("QT_QPA_PLATFORM");
  if (!hasDisplay) qputenv("QT_QPA_PLATFORM", "offscreen");
  auto state = std::make_unique<ControllerState>();
  QApplication app(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: lvs-bench-host IMAGE.rom PORT_BASE [--stall]\n");
    return 2;
  }
  const QString image = QString::fromLocal8Bit(argv[1]);
  const auto base = static_cast<std::uint16_t>(std::stoi(argv[2]));
  const bool watchStall = argc > 3 && std::string_view(argv[3]) == "--stall";
  const bool probe = argc > 3 && std::string_view(argv[3]) == "--probe";

  TKorvexForm form(
      *state, {base, static_cast<std::uint16_t>(base + 1), static_cast<std::uint16_t>(base + 2)});
  // LVS_BENCH_TRACE=PREFIX: the same run with the trace of the wire on, one file per host.
  if (const char* trace = std::getenv("LVS_BENCH_TRACE"); trace != nullptr && *trace != '\0') {
    form.StartTrace(QStringLiteral("%1-%2-%3.txt")
                        .arg(QString::fromLocal8Bit(trace))
                        .arg(base)
                        .arg(QCoreApplication::applicationPid()));
  }
  form.SetFileChooser([image] { return std::optional<QString>(image); });
  form.SetErrorPresenter(
      [](const QString& text) { std::fprintf(stderr, "error: %s\n", qPrintable(text)); });
  FirstPaint firstPaint;
  form.installEventFilter(&firstPaint);
  form.show();
  form.findChild<QPushButton*>("ButSend")->click();

  // A timer that should fire every 5 ms: how late it fires is how long the loop was kept busy.
  constexpr qint64 kTickUs = 5000;
  QElapsedTimer sinceTick;
  qint64 maxStallUs = 0;
  QTimer ticker;
  std::unique_ptr<QSocketNotifier> input;
  if (watchStall) {
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
      const qint64 gap = sinceTick.nsecsElapsed() / 1000;
      sinceTick.restart();
      maxStallUs = std::max(maxStallUs, gap - kTickUs);
    });
    sinceTick.start();
    ticker.start(static_cast<int>(kTickUs / 1000));
    input = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(input.get(), &QSocketNotifier::activated, [&] {
      char buffer[256];
      if (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) return;
      std::printf("max_stall_us=%lld peak_rss_kb=%ld\n", static_cast<long long>(maxStallUs),
                  peakRssKb());
      std::fflush(stdout);
      app.quit();
    });
  }
  std::string probeInput;
  if (probe) {
    input = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(input.get(), &QSocketNotifier::activated, [&] {
      char buffer[256];
      const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (got <= 0) return app.quit();
      probeInput.append(buffer, static_cast<std::size_t>(got));
      for (auto newline = probeInput.find('\n'); newline != std::string::npos;
           newline = probeInput.find('\n')) {
        const std::string what = probeInput.substr(0, newline);
        probeInput.erase(0, newline + 1);
        QElapsedTimer took;
        took.start();
        if (what == "stop") form.findChild<QPushButton*>("ButClose")->click();
        if (what == "start") form.findChild<QPushButton*>("ButOpen")->click();
        static_cast<void>(form.Snapshot());  // behind the button's command, if any
        std::printf("us=%.1f\n", static_cast<double>(took.nsecsElapsed()) / 1000.0);
        std::fflush(stdout);
      }
    });
  }
  return app.exec();
}
