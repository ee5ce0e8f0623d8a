// lvs-loader: plays the emulated machine against a running LVS controller, checks everything the
// controller sends and writes the image it rebuilt, so that a user can check a set-up end to end.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSaveFile>
#include <QStringList>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "EmulatedLoader.h"
#include "TraceChecker.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

constexpr int kExitFault = 1;
constexpr int kExitUsage = 2;
// Differences beyond this number are only counted, so a stream that went wrong early does not
// flood the terminal.
constexpr int kShownFailures = 10;
constexpr double kDefaultTimeoutSeconds = 10.0;
constexpr int kQuietAfterMs = 100;
constexpr double kDefaultStartWaitSeconds = 30.0;
// Pause between two rounds of connecting while the controller refuses.
constexpr int kRetryEveryMs = 200;

// Printed as it stands, so the defaults quoted in it (10 and 30 seconds, port 30360) have to be
// changed together with the values in the code.
constexpr const char* kHelp =
    R"(Usage: lvs-loader [options] OUT.rom
       lvs-loader --check-trace TRACE [--size N] [OUT.rom]

Plays the emulated Vector machine against a running LVS controller: connects to
its ports 5, 6 and 7 (TCP 30360, 30361 and 30362 on 127.0.0.1), waits for the
controller's init sequence (it comes once all three ports have a client and a
ROM image is open in the controller), runs the handshake and the whole
transfer, checks every byte and every frame checksum, and writes the rebuilt
image to OUT.rom.

The link carries whole blocks of 256 bytes, so OUT.rom gets BlockTotal x 256
bytes: the ROM file followed by the padding of its last block. Give --size N to
keep only the first N bytes, the size of the ROM file, and compare the two files
(cmp on Linux, fc /b on Windows); the padding after those N bytes must then be
zero. OUT.rom is written only when the whole
transfer came as it should; an existing file is then replaced.

Options:
  --host H          the controller's host (default 127.0.0.1)
  --port-base N     use TCP ports N, N+1 and N+2 for ports 5, 6 and 7
                    (default 30360)
  --ports A,B,C     use these three TCP ports for ports 5, 6 and 7
  --pipelined       keep many zero bytes in flight instead of sending one and
                    waiting for its whole answer
  --timeout S       give up when a connection takes longer, or the controller
                    stays silent for S seconds while an answer is due
                    (default 10)
  --start-wait S    while the controller is not listening yet, try again for
                    up to S seconds (default 30; 0: try once)
  --wait S          give up when the init sequence has not come within S
                    seconds (default: wait as long as it takes)
  --size N          the ROM file has N bytes: check that the rest of the last
                    block is zero, and write only the first N bytes
  -h, --help        show this help and exit
  --version         show the version and exit

Prints the blocks received while the transfer runs and, at the end, the bytes,
blocks, checksum failures (0 expected) and time.

Exit status: 0 when the transfer was complete and correct and OUT.rom was
written; 1 on any fault (each is printed with the port, the byte position after
the init sequence, what came and what was expected), when the controller is not
running, or when OUT.rom cannot be written; 2 on bad arguments.

--check-trace TRACE checks a trace of the wire that korvex-lvs wrote (its
--trace option, or Ctrl+T in its window) instead of connecting: the init
sequence, every handshake reply, frame and checksum, the strobe pairs and the
order of the sends across the ports, as for a live transfer. It prints the
first difference with its time and port, or how far the transfer came, and a
summary; with OUT.rom it writes the image rebuilt from a complete transfer.
Exit status 0 for a complete and correct transfer, 1 otherwise.

To check a set-up: run "lvs-loader --size SIZE out.rom" (it waits for the
controller), start the controller afresh, open the ROM file of SIZE bytes in it,
and compare out.rom with that file once lvs-loader has ended.
)";

struct Config {
  LoaderOptions loader;
  QString output;
  QString trace;  // --check-trace: check this file instead of connecting
  // Absent when --size was not given: the padding is then kept and every received block is written
  // whole.
  std::optional<std::int64_t> size;
  std::int32_t startWaitMs = static_cast<std::int32_t>(kDefaultStartWaitSeconds * 1000);
};

// Parsing ends in one of three ways: run with a config, exit now with a code, or a usage error.
struct Parsed {
  // Empty means that main returns exitCode at once; when it is set, exitCode is not looked at.
  std::optional<Config> config;
  int exitCode = 0;
};

void printErr(const std::string& text) {
  std::fputs(("lvs-loader: " + text + "\n").c_str(), stderr);
  // Flushed at once, so messages keep their order with those on stdout and show up without delay
  // when the output goes to a pipe.
  std::fflush(stderr);
}

void printOut(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

bool stdoutIsTerminal() {
#ifdef _WIN32
  return _isatty(_fileno(stdout)) != 0;
#else
  return isatty(fileno(stdout)) != 0;
#endif
}

// Both bounds are included. Text that is not wholly a decimal number gives nothing, just as a
// number out of range does, so callers have a single failure to report.
std::optional<std::int64_t> parseInteger(const QString& text, std::int64_t low, std::int64_t high) {
  bool ok = false;
  const qlonglong value = text.toLongLong(&ok, 10);
  if (!ok || value < low || value > high) return std::nullopt;
  return value;
}

std::optional<std::int32_t> parseSecondsAsMs(const QString& text) {
  bool ok = false;
  const double value = text.toDouble(&ok);
  // Written as a negated comparison so that NaN is refused too. The limit of one day also turns
  // away infinity and keeps the milliseconds, at most 86,400,000, within 32 bits.
  if (!ok || !(value > 0) || value > 86400) return std::nullopt;
  // Rounds to the nearest millisecond: 0.0126 s becomes 12.6 + 0.5 = 13.1, cut to 13.
  return static_cast<std::int32_t>(value * 1000 + 0.5);
}

Parsed usageError(const std::string& text) {
  printErr(text + " (see lvs-loader --help)");
  return {std::nullopt, kExitUsage};
}

// Checks the arguments in a fixed order and stops at the first fault, so one run reports one usage
// error. Nothing is opened or connected here.
Parsed parseArguments(const QStringList& arguments) {
  QCommandLineParser parser;
  const QCommandLineOption help({"h", "help"}, "help");
  const QCommandLineOption version("version", "version");
  const QCommandLineOption host("host", "host", "H");
  const QCommandLineOption portBase("port-base", "port base", "N");
  const QCommandLineOption ports("ports", "ports", "A,B,C");
  const QCommandLineOption pipelined("pipelined", "pipelined");
  const QCommandLineOption timeout("timeout", "timeout", "S");
  const QCommandLineOption wait("wait", "wait", "S");
  const QCommandLineOption startWait("start-wait", "start wait", "S");
  const QCommandLineOption size("size", "size", "N");
  const QCommandLineOption checkTrace("check-trace", "check a trace", "TRACE");
  parser.addOptions({help, version, host, portBase, ports, pipelined, timeout, wait, startWait,
                     size, checkTrace});
  // parse() only reports a fault, whereas QCommandLineParser's process() would print its own
  // message and end the program with its own exit code.
  if (!parser.parse(arguments)) {
    std::string text = parser.errorText().toStdString();
    // usageError adds a hint in brackets after the text, which would read badly behind a full
    // stop.
    if (!text.empty() && text.back() == '.') text.pop_back();
    return usageError(text);
  }
  // Asked before the output file is checked, so that --help and --version work without one.
  if (parser.isSet(help)) {
    printOut(kHelp);
    return {std::nullopt, 0};
  }
  if (parser.isSet(version)) {
    printOut(std::string("lvs-loader ") + LVS_VERSION + "\n");
    return {std::nullopt, 0};
  }

  Config config;
  const QStringList positional = parser.positionalArguments();
  config.trace = parser.value(checkTrace);
  // An empty trace name is how the rest of the program recognises a live transfer, so an
  // explicitly empty value has to be refused here or it would start one.
  if (parser.isSet(checkTrace) && config.trace.isEmpty()) {
    return usageError("--check-trace needs a trace file");
  }
  // Only a trace check may go without an output file; it then gives a verdict and writes nothing.
  if (positional.isEmpty() && config.trace.isEmpty()) return usageError("no output file given");
  if (positional.size() > 1) {
    return usageError("one output file expected, got " + std::to_string(positional.size()) +
                      " arguments");
  }
  if (!positional.isEmpty()) config.output = positional.front();

  if (parser.isSet(host)) {
    config.loader.host = parser.value(host).trimmed();
    if (config.loader.host.isEmpty()) return usageError("--host needs a host name or address");
  }
  if (parser.isSet(portBase) && parser.isSet(ports)) {
    return usageError("give either --port-base or --ports, not both");
  }
  if (parser.isSet(portBase)) {
    // The highest base is 65533 because the third port is base + 2, which then reaches 65535.
    const auto base = parseInteger(parser.value(portBase), 1, 65533);
    if (!base) {
      return usageError("--port-base wants a TCP port from 1 to 65533, not '" +
                        parser.value(portBase).toStdString() + "'");
    }
    config.loader.ports = LoaderOptions::portsFrom(static_cast<std::uint16_t>(*base));
  }
  if (parser.isSet(ports)) {
    const QStringList parts = parser.value(ports).split(',');
    // The loop ends at the first bad part. Ports already stored by then do no harm, as the usage
    // error discards the whole config.
    bool good = parts.size() == 3;
    for (int index = 0; good && index < 3; ++index) {
      const auto port = parseInteger(parts[index].trimmed(), 1, 65535);
      good = port.has_value();
      if (good)
        config.loader.ports[static_cast<std::size_t>(index)] = static_cast<std::uint16_t>(*port);
    }
    if (!good) {
      return usageError("--ports wants three TCP ports A,B,C for ports 5, 6 and 7, not '" +
                        parser.value(ports).toStdString() + "'");
    }
  }
  config.loader.pipelined = parser.isSet(pipelined);
  std::int32_t timeoutMs = static_cast<std::int32_t>(kDefaultTimeoutSeconds * 1000);
  if (parser.isSet(timeout)) {
    const auto ms = parseSecondsAsMs(parser.value(timeout));
    if (!ms) {
      return usageError("--timeout wants a number of seconds above 0, not '" +
                        parser.value(timeout).toStdString() + "'");
    }
    timeoutMs = *ms;
  }
  // A single --timeout governs both connecting and waiting for a due answer; the wait for the init
  // sequence has its own limit below.
  config.loader.connectTimeoutMs = timeoutMs;
  config.loader.replyTimeoutMs = timeoutMs;
  // Negative stands for no limit: the init sequence depends on a person opening a file in the
  // controller.
  config.loader.initTimeoutMs = -1;
  if (parser.isSet(wait)) {
    const auto ms = parseSecondsAsMs(parser.value(wait));
    if (!ms) {
      return usageError("--wait wants a number of seconds above 0, not '" +
                        parser.value(wait).toStdString() + "'");
    }
    config.loader.initTimeoutMs = *ms;
  }
  if (parser.isSet(startWait)) {
    const QString text = parser.value(startWait);
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    // parseSecondsAsMs refuses zero, but here zero has a meaning, a single attempt, so it is let
    // through first.
    const auto ms = ok && seconds == 0 ? std::optional<std::int32_t>(0) : parseSecondsAsMs(text);
    if (!ms) {
      return usageError("--start-wait wants a number of seconds, not '" + text.toStdString() + "'");
    }
    config.startWaitMs = *ms;
  }
  if (parser.isSet(size)) {
    // The upper bound of 2^30 makes the narrowing to 32 bits below lossless. Zero is allowed and
    // leaves an empty output file.
    config.size = parseInteger(parser.value(size), 0, 1 << 30);
    if (!config.size) {
      return usageError("--size wants a number of bytes, not '" + parser.value(size).toStdString() +
                        "'");
    }
    config.loader.fileSize = static_cast<std::int32_t>(*config.size);
  }
  config.loader.quietAfterMs = kQuietAfterMs;
  return {config, 0};
}

// One line that is rewritten on a terminal; a few plain lines otherwise.
class ProgressLine {
 public:
  ProgressLine() : m_terminal(stdoutIsTerminal()) {}

  void show(const LoaderProgress& progress) {
    const std::int32_t done = progress.blocksReceived;
    // Progress may be reported more often than blocks complete, so an unchanged count prints
    // nothing. As the count starts at 0, the first text appears with the first block.
    if (done == m_lastBlocks) return;
    m_lastBlocks = done;
    const std::int32_t total = progress.blocksOnWire;
    const std::string text =
        "blocks received: " + std::to_string(done) + " of " + std::to_string(total);
    if (m_terminal) {
      // The carriage return goes back to the start of the line, so the new text overwrites the old
      // one. The line stays open until close() ends it.
      printOut("\r" + text);
      m_open = true;
      return;
    }
    // Prints once per tenth of the transfer. With 191 blocks, block 1 gives tenth 0 and is
    // printed, blocks 2 to 19 stay at 0, and block 20 gives 200 / 191 = 1. A total of zero counts
    // as finished instead of dividing by it.
    const std::int32_t tenth = total > 0 ? done * 10 / total : 10;
    if (tenth != m_lastTenth) {
      m_lastTenth = tenth;
      printOut(text + "\n");
    }
  }

  // Ends a rewritten line, so that what follows starts on a line of its own.
  void close() {
    // Does nothing when no rewritten line is open, so it can be called on any path.
    if (m_open) printOut("\n");
    m_open = false;
  }

 private:
  bool m_terminal = false;
  bool m_open = false;
  std::int32_t m_lastBlocks = 0;
  // Starts below every real tenth so that the first count is printed even though its tenth is 0.
  std::int32_t m_lastTenth = -1;
};

std::string portRange(const LoaderOptions& options) {
  const auto& ports = options.ports;
  // Three ports in a row are shortened, as in 30360-30362; others are listed with commas. The sums
  // are computed as int, so 65535 + 1 does not wrap round to 0.
  if (ports[1] == ports[0] + 1 && ports[2] == ports[0] + 2) {
    return std::to_string(ports[0]) + "-" + std::to_string(ports[2]);
  }
  return std::to_string(ports[0]) + "," + std::to_string(ports[1]) + "," + std::to_string(ports[2]);
}

std::string secondsText(std::int64_t nanos) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(nanos) / 1e9);
  return text;
}

std::string plural(std::int64_t count, const std::string& one, const std::string& many) {
  // Zero takes the plural, as in "0 checksum failures".
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Writes the rebuilt image, cut to size when one is given, and returns the number of bytes kept.
// On failure it has already printed the reason, so the caller only has to return its exit code.
std::optional<std::int64_t> writeImage(const QString& path, const std::vector<std::uint8_t>& image,
                                       std::optional<std::int64_t> size) {
  const std::int64_t bytes = static_cast<std::int64_t>(image.size());
  std::int64_t keep = bytes;
  if (size) {
    // Checked before the file is opened: keeping more than was received would read past the end of
    // the image.
    if (*size > bytes) {
      printErr("--size " + std::to_string(*size) + " is more than the " + std::to_string(bytes) +
               " bytes received; nothing written to " + path.toStdString());
      return std::nullopt;
    }
    keep = *size;
  }
  QSaveFile output(path);
  // QSaveFile writes to a temporary file and replaces the target only in commit(). The chain stops
  // at the first failure, so a short write is never committed and an existing file stays as it
  // was.
  if (!output.open(QIODevice::WriteOnly) ||
      output.write(reinterpret_cast<const char*>(image.data()), keep) != keep || !output.commit()) {
    printErr("cannot write " + path.toStdString() + ": " + output.errorString().toStdString());
    return std::nullopt;
  }
  return keep;
}

// Checks a recorded trace instead of a live link. The report and the summary go to stdout whatever
// the verdict, while the fault goes to stderr.
int runCheck(const Config& config) {
  QFile file(config.trace);
  if (!file.open(QIODevice::ReadOnly)) {
    printErr("cannot read " + config.trace.toStdString() + ": " + file.errorString().toStdString());
    return kExitFault;
  }
  const QByteArray text = file.readAll();
  // The view points into text, which stays alive here for the whole call. A size of -1 says that
  // none was given.
  const TraceCheck check =
      CheckTrace(std::string_view(text.constData(), static_cast<std::size_t>(text.size())),
                 config.size ? static_cast<std::int32_t>(*config.size) : -1);
  for (const std::string& line : check.report) printOut(line + "\n");
  // Left out when the trace has neither a block total nor a trigger, as there would be nothing to
  // count.
  if (check.blockTotal >= 0 || check.triggers > 0) {
    // Negative totals mean that the trace ended before they were known, and are shown as a
    // question mark.
    std::string summary =
        "blocks " + std::to_string(check.blocksReceived) + " of " +
        (check.blocksOnWire < 0 ? std::string("?") : std::to_string(check.blocksOnWire)) +
        " (BlockTotal " +
        (check.blockTotal < 0 ? std::string("?") : std::to_string(check.blockTotal)) + "), " +
        plural(check.bytes6, "byte", "bytes") + " on port 6 and " + std::to_string(check.bytes5) +
        " on port 5 after the init sequence, " + plural(check.triggers, "trigger", "triggers");
    // Zero is a valid wait, so only a negative value means that none was measured.
    if (check.longestWaitMicros >= 0) {
      summary += "; the longest wait for a reply " + TraceSeconds(check.longestWaitMicros) +
                 " (trigger " + std::to_string(check.longestWaitTrigger) + ", at " +
                 TraceSeconds(check.longestWaitAt) + ")";
    }
    printOut(summary + "\n");
  }
  if (!check.ok) {
    printErr(check.error);
    if (!config.output.isEmpty()) printErr("nothing written to " + config.output.toStdString());
    return kExitFault;
  }
  printOut("the controller's side is correct: the transfer is complete\n");
  if (config.output.isEmpty()) return 0;
  const auto written = writeImage(config.output, check.image, config.size);
  if (!written) return kExitFault;
  printOut("wrote " + plural(*written, "byte", "bytes") + " to " + config.output.toStdString() +
           "\n");
  return 0;
}

// Takes the config by value because it adds its own progress callback before handing the options
// to the loader.
int runTransfer(Config config) {
  // Opened before connecting, so that a path that cannot be written fails at once and not after a
  // whole transfer. Until commit() an existing file is untouched, and every early return below
  // leaves it so.
  QSaveFile output(config.output);
  if (!output.open(QIODevice::WriteOnly)) {
    printErr("cannot write " + config.output.toStdString() + ": " +
             output.errorString().toStdString());
    return kExitFault;
  }

  // Declared before the loader, whose callback refers to it, so that it is destroyed after the
  // loader.
  ProgressLine progress;
  config.loader.onProgress = [&progress](const LoaderProgress& now) { progress.show(now); };
  EmulatedLoader loader(config.loader);
  // Started before the controller, or with it, the loader waits for its listeners instead of
  // failing.
  QElapsedTimer sinceStart;
  sinceStart.start();
  bool toldWaiting = false;
  for (;;) {
    try {
      loader.connectAll();
      break;
    } catch (const LoaderError& error) {
      const bool refused = error.kind() == LoaderError::Kind::Refused;
      // Only a refused connection is tried again, and only if the pause still fits in the time
      // allowed. With 30,000 ms the last retry is granted at 29,800 ms; with 0 the test fails at
      // once, which gives the single attempt.
      if (refused && sinceStart.elapsed() + kRetryEveryMs <= config.startWaitMs) {
        // Said once, not on each of the retries that come about five times a second.
        if (!toldWaiting) {
          printOut("waiting for the controller to listen on " + config.loader.host.toStdString() +
                   ":" + portRange(config.loader) + "\n");
          toldWaiting = true;
        }
        // A round may fail after some of its ports have connected, so the connections are dropped
        // and the next round starts again with all three.
        loader.disconnectAll();
        QThread::msleep(kRetryEveryMs);
        continue;
      }
      printErr(std::string(error.what()) + (refused ? " \u2014 is the controller running?" : ""));
      return kExitFault;
    }
  }
  printOut("connected to " + config.loader.host.toStdString() + ":" + portRange(config.loader) +
           "; waiting for the init sequence (open a ROM file in the controller)\n");
  // The init sequence has to be taken in before the first trigger goes out. If awaitInit throws,
  // transfer is skipped and the result tells of the fault.
  try {
    loader.awaitInit();
    printOut("init sequence received; transfer running\n");
    loader.transfer();
  } catch (const LoaderError&) {
    // The fault is in the result, beside whatever differences came before it.
  }
  // Ends the rewritten line before anything else is printed, on the failing path as well as on the
  // good one.
  progress.close();

  const LoaderResult result = loader.result();
  // Whole blocks only, as the division drops a block whose frames have not all come. With the
  // total still unknown the count is 0.
  const std::int32_t blocks =
      result.blockTotal < 0 ? 0 : result.framesReceived / WireChecker::kFramesPerBlock;
  // Taken from BlockTotal and not from the blocks on the wire: an empty image still sends one
  // block but yields 0 bytes, while a total of 2 yields 512.
  const std::int64_t bytes = std::int64_t{std::max(result.blockTotal, 0)} * WireChecker::kBlockSize;
  if (!result.ok) {
    for (std::size_t index = 0;
         index < result.failures.size() && index < static_cast<std::size_t>(kShownFailures);
         ++index) {
      printErr(result.failures[index]);
    }
    // With 14 differences the first ten are listed and this line accounts for the other 4.
    if (result.failureCount > kShownFailures) {
      printErr("... and " +
               plural(result.failureCount - kShownFailures, "more difference", "more differences"));
    }
    // A desynchronised stream's fault is its first stray byte, already among the failures.
    const bool faultShown = std::find(result.failures.begin(), result.failures.end(),
                                      result.fault) != result.failures.end();
    if (!result.fault.empty() && !faultShown) printErr(result.fault);
    // A BlockTotal of 0 is shown as "of 1", since an empty image still has one block to send.
    printErr("transfer failed after " + plural(result.triggersSent, "trigger", "triggers") + " (" +
             std::to_string(blocks) + " of " +
             (result.blockTotal < 0 ? std::string("?")
                                    : std::to_string(std::max(result.blockTotal, 1))) +
             " blocks): " + plural(result.failureCount, "difference", "differences") + ", " +
             plural(result.checksumFailures, "checksum failure", "checksum failures") +
             "; nothing written to " + config.output.toStdString());
    return kExitFault;
  }

  std::int64_t keep = bytes;
  if (config.size) {
    // Found only after the transfer, because the number of bytes is not known earlier. Returning
    // without commit() leaves the old output file in place.
    if (*config.size > bytes) {
      printErr("--size " + std::to_string(*config.size) + " is more than the " +
               std::to_string(bytes) + " bytes received; nothing written to " +
               config.output.toStdString());
      return kExitFault;
    }
    keep = *config.size;
  }
  printOut("received " + plural(bytes, "byte", "bytes") + " in " +
           plural(blocks, "block", "blocks") + " (BlockTotal " + std::to_string(result.blockTotal) +
           "), " + plural(result.checksumFailures, "checksum failure", "checksum failures") + ", " +
           plural(result.triggersSent, "trigger", "triggers") + " in " +
           secondsText(result.elapsedNanos) + "\n");
  const auto* data = reinterpret_cast<const char*>(result.image.data());
  // A full write followed by commit() is what puts the new file in place; if either fails, the old
  // one remains.
  if (output.write(data, keep) != keep || !output.commit()) {
    printErr("cannot write " + config.output.toStdString() + ": " +
             output.errorString().toStdString());
    return kExitFault;
  }
  printOut("wrote " + plural(keep, "byte", "bytes") + " to " + config.output.toStdString() + "\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Has to exist before arguments() is called below, which reads the command line through it.
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("lvs-loader"));
  QCoreApplication::setApplicationVersion(QStringLiteral(LVS_VERSION));
  Parsed parsed = parseArguments(QCoreApplication::arguments());
  if (!parsed.config) return parsed.exitCode;
  // A non-empty trace name selects the offline check, and no connection is made on that path.
  if (!parsed.config->trace.isEmpty()) return runCheck(*parsed.config);
  return runTransfer(std::move(*parsed.config));
}
