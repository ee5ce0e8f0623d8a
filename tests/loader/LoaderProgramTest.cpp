// The lvs-loader program as a user runs it: its exit codes, its lines and the file it writes.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <array>
#include <random>

#include "ChildProcess.h"
#include "ScriptedController.h"

namespace {

// Starts the built lvs-loader as a child process and checks its exit code, its output lines and
// the file it leaves. Where a transfer is needed, a ScriptedController in the test process plays
// the other side, so the test thread must keep its event loop turning while the child runs;
// runLoader does that and returns once the child has ended. The tests expect exit code 0 for
// success, 1 for a failed connection, transfer or size check, and 2 for bad arguments. This limit
// bounds each wait, so that a hang becomes a failure.
constexpr int kWaitMs = 60000;

// An exit code of -1 stands for a program that crashed or had to be killed, so it matches none of
// the codes the tests expect.
struct ProgramRun {
  int exitCode = -1;
  QStringList out;  // lines of stdout
  QStringList err;  // lines of stderr
};

// Windows ends a console line with "\r\n".
QStringList lines(const QByteArray& bytes) {
  // The text's last line break leaves an empty piece, which is dropped: "a\r\nb\r\n" gives two
  // lines. Empty output also splits into one empty piece and so becomes an empty list, which the
  // isEmpty() checks rely on. Just one piece is dropped, so an extra blank line at the end still
  // counts.
  QStringList result = QString::fromUtf8(bytes).split(QRegularExpression(QStringLiteral("\r?\n")));
  if (!result.isEmpty() && result.back().isEmpty()) result.pop_back();
  return result;
}

// Runs the program while the test's event loop keeps the scripted controller answering.
ProgramRun runLoader(const QStringList& arguments) {
  ChildProcess process;
  process.start(QStringLiteral(LVS_LOADER_PATH), arguments);
  EXPECT_TRUE(process.waitForStarted(kWaitMs));
  QEventLoop loop;
  QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
  // The timer belongs to the loop object and goes with it, so it cannot fire into a later run.
  QTimer::singleShot(kWaitMs, &loop, &QEventLoop::quit);
  // A program that has already ended, or did not start, sends no further finished signal; entering
  // the loop then would wait for the whole time limit.
  if (process.state() != QProcess::NotRunning) loop.exec();
  // Still running here means that the timer ended the loop. The wait after the kill lets the
  // process object learn of the end before its exit status is read.
  if (process.state() != QProcess::NotRunning) {
    process.kill();
    process.waitForFinished();
    ADD_FAILURE() << "lvs-loader did not finish";
  }
  ProgramRun run;
  run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  // Read after the end, so the lines are complete; stdout and stderr stay apart because the tests
  // check them separately.
  run.out = lines(process.readAllStandardOutput());
  run.err = lines(process.readAllStandardError());
  return run;
}

// Three distinct ports that nothing listens on (closed again when the probes go).
std::array<std::uint16_t, 3> closedPorts() {
  std::array<std::uint16_t, 3> ports{};
  // All three probes listen at the same time until the function returns, so the system cannot give
  // out one port twice. Port 0 asks it for a free one.
  std::array<QTcpServer, 3> probes;
  for (std::size_t index = 0; index < 3; ++index) {
    EXPECT_TRUE(probes[index].listen(QHostAddress::LocalHost, 0));
    ports[index] = probes[index].serverPort();
  }
  return ports;
}

// Gives the form that --ports takes, in the order of ports 5, 6 and 7.
QString portList(const std::array<std::uint16_t, 3>& ports) {
  return QStringLiteral("%1,%2,%3").arg(ports[0]).arg(ports[1]).arg(ports[2]);
}

std::vector<std::uint8_t> randomImage(std::size_t size) {
  // The fixed seed gives the same bytes in each run, and a shorter image is the beginning of a
  // longer one.
  std::mt19937 random(5);
  std::vector<std::uint8_t> image(size);
  for (auto& byte : image) byte = static_cast<std::uint8_t>(random());
  return image;
}

QByteArray bytesOf(const std::vector<std::uint8_t>& image) {
  return QByteArray(reinterpret_cast<const char*>(image.data()),
                    static_cast<qsizetype>(image.size()));
}

QByteArray readFile(const QString& path) {
  QFile file(path);
  // A missing file reads as empty, just like an empty one, so the tests that expect no file ask
  // QFile::exists instead.
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

// Nobody listening: one line, after trying again for the time given (none with 0).
TEST(LoaderProgram, RefusedConnectionIsOneLine) {
  struct Case {
    const char* startWait;
    bool toldWaiting;
  };
  // With "0" the first refusal ends the program without a word on stdout. With "0.5" it first says
  // that it is waiting, then ends with the same error.
  for (const Case& test : {Case{"0", false}, Case{"0.5", true}}) {
    SCOPED_TRACE(test.startWait);
    const auto ports = closedPorts();
    QTemporaryDir dir;
    const ProgramRun run = runLoader(
        {"--ports", portList(ports), "--start-wait", test.startWait, dir.filePath("out.rom")});
    EXPECT_EQ(run.exitCode, 1);
    if (test.toldWaiting) {
      EXPECT_EQ(run.out, QStringList{QStringLiteral("waiting for the controller to listen on "
                                                    "127.0.0.1:%1")
                                         .arg(portList(ports))});
    } else {
      EXPECT_TRUE(run.out.isEmpty()) << run.out.join('\n').toStdString();
    }
    // One line although three ports are closed: the error names the first port and the others are
    // not mentioned.
    ASSERT_EQ(run.err.size(), 1) << run.err.join('\n').toStdString();
    EXPECT_EQ(run.err.front(),
              QStringLiteral("lvs-loader: cannot connect to 127.0.0.1:%1: Connection "
                             "refused \u2014 is the controller running?")
                  .arg(ports[0]));
    EXPECT_FALSE(QFile::exists(dir.filePath("out.rom")));
  }
}

// Started before the controller, as the README's recipe does: it waits, then loads the image.
TEST(LoaderProgram, WaitsForAControllerThatStartsLater) {
  const auto ports = closedPorts();
  const auto image = randomImage(300);
  QTemporaryDir dir;
  const QString out = dir.filePath("out.rom");
  ChildProcess process;
  QByteArray output;
  // Connected before the start, so that no early output is missed. The text has to be gathered
  // while the program runs, because the test waits for one of its lines.
  QObject::connect(&process, &QProcess::readyReadStandardOutput,
                   [&] { output += process.readAllStandardOutput(); });
  process.start(QStringLiteral(LVS_LOADER_PATH),
                {"--ports", portList(ports), "--size", "300", out});
  ASSERT_TRUE(process.waitForStarted(kWaitMs));
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return output.contains("waiting for the controller"); }, kWaitMs))
      << output.toStdString();
  // Created once the program has said that it is waiting, which proves that it began without a
  // controller. It takes over the ports that were given on the command line.
  ScriptedController controller(image, ports);
  // qWaitFor handles events while it waits, and this is what lets the controller answer the
  // loader.
  ASSERT_TRUE(QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, kWaitMs));
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
  EXPECT_EQ(readFile(out), bytesOf(image));
  EXPECT_TRUE(lines(output).contains("wrote 300 bytes to " + out)) << output.toStdString();
}

TEST(LoaderProgram, BadArgumentsAreOneLineEach) {
  struct Case {
    QStringList arguments;
    QString line;
  };
  // No controller runs here: the arguments must be refused before any connection is tried. The
  // highest port base is 65533 because the two ports after it, 65534 and 65535, must still exist.
  // A zero is wrong for --timeout, while --start-wait accepts it and so its message does not say
  // "above 0".
  const std::vector<Case> cases{
      {{}, "lvs-loader: no output file given (see lvs-loader --help)"},
      {{"a.rom", "b.rom"},
       "lvs-loader: one output file expected, got 2 arguments (see lvs-loader --help)"},
      {{"--bogus", "a.rom"}, "lvs-loader: Unknown option 'bogus' (see lvs-loader --help)"},
      {{"a.rom", "--port-base"},
       "lvs-loader: Missing value after '--port-base' (see lvs-loader --help)"},
      {{"--port-base", "65534", "a.rom"},
       "lvs-loader: --port-base wants a TCP port from 1 to 65533, not '65534' (see lvs-loader "
       "--help)"},
      {{"--ports", "1,2", "a.rom"},
       "lvs-loader: --ports wants three TCP ports A,B,C for ports 5, 6 and 7, not '1,2' (see "
       "lvs-loader --help)"},
      {{"--ports", "1,2,3", "--port-base", "4", "a.rom"},
       "lvs-loader: give either --port-base or --ports, not both (see lvs-loader --help)"},
      {{"--timeout", "0", "a.rom"},
       "lvs-loader: --timeout wants a number of seconds above 0, not '0' (see lvs-loader --help)"},
      {{"--wait", "soon", "a.rom"},
       "lvs-loader: --wait wants a number of seconds above 0, not 'soon' (see lvs-loader --help)"},
      {{"--start-wait", "-1", "a.rom"},
       "lvs-loader: --start-wait wants a number of seconds, not '-1' (see lvs-loader --help)"},
      {{"--size", "-1", "a.rom"},
       "lvs-loader: --size wants a number of bytes, not '-1' (see lvs-loader --help)"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.arguments.join(' ').toStdString());
    const ProgramRun run = runLoader(test.arguments);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.out.isEmpty());
    ASSERT_EQ(run.err.size(), 1) << run.err.join('\n').toStdString();
    EXPECT_EQ(run.err.front(), test.line);
  }
}

TEST(LoaderProgram, HelpDocumentsTheUse) {
  const ProgramRun run = runLoader({"--help"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(run.err.isEmpty());
  const QString text = run.out.join('\n');
  // value(0) gives an empty string when there is no output, so the check fails without an
  // out-of-range access.
  EXPECT_TRUE(run.out.value(0).startsWith("Usage: lvs-loader [options] OUT.rom"));
  for (const char* option :
       {"--host", "--port-base", "--ports", "--pipelined", "--timeout", "--wait", "--start-wait",
        "--size", "Exit status", "BlockTotal x 256"}) {
    EXPECT_TRUE(text.contains(QLatin1String(option))) << option;
  }
}

// A correct two-block transfer: the file, the progress and the closing figures.
TEST(LoaderProgram, WritesTheRebuiltImage) {
  struct Case {
    const char* name;
    QStringList extra;
    std::int32_t size;  // of the written file
  };
  // 300 bytes need two blocks of 256, so the file has 512 bytes unless --size cuts it back to 300.
  // The pipelined case must give the same file and the same lines.
  const std::vector<Case> cases{{"whole blocks", {}, 512},
                                {"trimmed", {"--size", "300"}, 300},
                                {"pipelined", {"--pipelined", "--size", "300"}, 300}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const auto image = randomImage(300);
    ScriptedController controller(image);
    QTemporaryDir dir;
    const QString out = dir.filePath("out.rom");
    // The extra options come after the file name, so this also checks that the program accepts
    // them there.
    const ProgramRun run =
        runLoader(QStringList{"--ports", controller.portList(), out} + test.extra);
    EXPECT_EQ(run.exitCode, 0) << run.err.join('\n').toStdString();
    EXPECT_TRUE(run.err.isEmpty()) << run.err.join('\n').toStdString();
    auto padded = image;
    // The expected file is the image plus 212 zero bytes, cut to the size of the case.
    padded.resize(512, 0);
    EXPECT_EQ(readFile(out), bytesOf(padded).left(test.size));
    // The exact count matters: one line each for the connection and the init sequence, one per
    // block, and two closing lines. The 706 triggers below are 4 plus 351 for each of the two
    // blocks.
    ASSERT_EQ(run.out.size(), 6) << run.out.join('\n').toStdString();
    EXPECT_TRUE(run.out[0].startsWith("connected to 127.0.0.1:")) << run.out[0].toStdString();
    EXPECT_TRUE(run.out[0].contains("; waiting for the init sequence"));
    EXPECT_EQ(run.out[1], "init sequence received; transfer running");
    EXPECT_EQ(run.out[2], "blocks received: 1 of 2");
    EXPECT_EQ(run.out[3], "blocks received: 2 of 2");
    EXPECT_TRUE(run.out[4].startsWith(
        "received 512 bytes in 2 blocks (BlockTotal 2), 0 checksum failures, 706 triggers in "))
        << run.out[4].toStdString();
    EXPECT_EQ(run.out[5], QStringLiteral("wrote %1 bytes to %2").arg(test.size).arg(out));
  }
}

// One flipped byte in a frame: exit 1, the position and both values, and no file.
TEST(LoaderProgram, CorruptedFrameFailsWithThePosition) {
  ScriptedController controller(std::vector<std::uint8_t>(300, 0));
  // One leading byte and block 1's nine frames of 39 bytes come first, so this is byte 1 + 351 + 3
  // = 355. The mask 0x01 turns 0xE6 into 0xE7.
  controller.flip(6, 1 + 9 * 39 + 3, 0x01);  // the sync byte of block 2's header
  QTemporaryDir dir;
  const QString out = dir.filePath("out.rom");
  const ProgramRun run = runLoader({"--ports", controller.portList(), out});
  EXPECT_EQ(run.exitCode, 1);
  ASSERT_EQ(run.err.size(), 2) << run.err.join('\n').toStdString();
  EXPECT_EQ(run.err[0],
            "lvs-loader: port 6, byte 355 (block 2 of 2, header, offset 3: sync byte): got 0xE7, "
            "expected 0xE6");
  // All 706 triggers were sent, so the difference did not cut the transfer short. It counts as a
  // difference but not as a checksum failure.
  EXPECT_EQ(run.err[1], QStringLiteral("lvs-loader: transfer failed after 706 triggers (2 of 2 "
                                       "blocks): 1 difference, 0 checksum failures; nothing "
                                       "written to %1")
                            .arg(out));
  EXPECT_FALSE(QFile::exists(out));
}

// --size names the file's end: what follows it in the last block must be zero.
TEST(LoaderProgram, BytesAfterTheGivenSizeMustBeZero) {
  std::vector<std::uint8_t> sent = randomImage(10);
  // The controller sends a full block whose frames are correct in themselves; it is --size 10 that
  // makes the bytes from 10 on wrong.
  sent.resize(256, 0xAA);  // an earlier image showing through
  ScriptedController controller(sent);
  QTemporaryDir dir;
  const QString out = dir.filePath("out.rom");
  const ProgramRun run = runLoader({"--ports", controller.portList(), "--size", "10", out});
  EXPECT_EQ(run.exitCode, 1);
  ASSERT_GE(run.err.size(), 2) << run.err.join('\n').toStdString();
  // Byte 56 follows the leading byte and the 39-byte header, at offset 16 of the first data frame.
  // The frame's data starts at offset 6, so this is image byte 10, the first one past the given
  // size.
  EXPECT_EQ(run.err[0],
            "lvs-loader: port 6, byte 56 (block 1 of 1, data frame 0x80, offset 16: image byte 10, "
            "padding after the file's 10 bytes): got 0xAA, expected 0x00");
  // Bytes 10 to 255 all differ from zero, which makes 246. The first line names the first of them
  // and the last line gives the total.
  EXPECT_TRUE(run.err.back().contains("246 differences")) << run.err.back().toStdString();
  EXPECT_FALSE(QFile::exists(out));
}

TEST(LoaderProgram, SizeBeyondTheImageIsRefused) {
  ScriptedController controller(randomImage(100));
  QTemporaryDir dir;
  const QString out = dir.filePath("out.rom");
  // The 100-byte image arrives as one block of 256 bytes, so 257 is the smallest size that is too
  // large. The transfer itself succeeds, and so the size error is the one line on stderr.
  const ProgramRun run = runLoader({"--ports", controller.portList(), "--size", "257", out});
  EXPECT_EQ(run.exitCode, 1);
  ASSERT_EQ(run.err.size(), 1);
  EXPECT_EQ(run.err[0],
            QStringLiteral("lvs-loader: --size 257 is more than the 256 bytes received; "
                           "nothing written to %1")
                .arg(out));
  EXPECT_FALSE(QFile::exists(out));
}
