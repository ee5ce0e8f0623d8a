// The tool as the benchmark drives it: the real window on the offscreen platform, the image loaded
// through the Open File handler with the dialog answered by the path given, listening on PORT_BASE.
// While it runs it measures the longest stall of its event loop; when its standard input closes it
// prints "max_stall_us=N peak_rss_kb=N" and quits.
//
//   lvs-bench-host IMAGE.rom PORT_BASE
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: lvs-bench-host IMAGE.rom PORT_BASE\n");
    return 2;
  }
  const QString image = QString::fromLocal8Bit(argv[1]);
  const auto base = static_cast<std::uint16_t>(std::stoi(argv[2]));

  auto state = std::make_unique<ControllerState>();
  TKorvexForm form(
      *state, {base, static_cast<std::uint16_t>(base + 1), static_cast<std::uint16_t>(base + 2)});
  form.SetFileChooser([image] { return std::optional<QString>(image); });
  form.SetErrorPresenter(
      [](const QString& text) { std::fprintf(stderr, "error: %s\n", qPrintable(text)); });
  form.show();
  form.findChild<QPushButton*>("ButSend")->click();

  // A timer that should fire every 5 ms: how late it fires is how long the loop was kept busy.
  constexpr qint64 kTickUs = 5000;
  QElapsedTimer sinceTick;
  qint64 maxStallUs = 0;
  QTimer ticker;
  ticker.setTimerType(Qt::PreciseTimer);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const qint64 gap = sinceTick.nsecsElapsed() / 1000;
    sinceTick.restart();
    maxStallUs = std::max(maxStallUs, gap - kTickUs);
  });
  sinceTick.start();
  ticker.start(static_cast<int>(kTickUs / 1000));

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[256];
    if (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) return;
    std::printf("max_stall_us=%lld peak_rss_kb=%ld\n", static_cast<long long>(maxStallUs),
                peakRssKb());
    std::fflush(stdout);
    app.quit();
  });
  std::printf("ready\n");
  std::fflush(stdout);
  return app.exec();
}
