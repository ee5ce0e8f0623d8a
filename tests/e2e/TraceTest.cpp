// The trace of the wire through the real window and the emulated loader on real sockets: a
// recorded transfer checks clean and rebuilds the image; damaged copies of it each get their
// verdict; a trace that cannot be written is told once and the transfer goes on.
#include <QDir>
#include <QFile>
#include <QTest>
#include <QTextEdit>
#include <algorithm>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TraceChecker.h"
#include "TraceFormat.h"
#include "TraceSwitch.h"
#include "WindowHarness.h"

namespace {

// The panel text that marks the end of a transfer: the tests wait for it before they stop the
// trace.
const QString kSent = QString::fromUtf8("Файл отправлен.");

// Gives an empty string when the file can't be opened, so a missing trace shows up as a failed
// check in the caller. The file is read without text translation, so the trace is seen with the
// line ends it has on disk.
std::string ReadAll(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll().toStdString();
}

// Splits at "\n" and drops it. A final "\n" adds no empty last line, while an empty line in the
// middle is kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    // On a last line without "\n", end is npos; end - at is then larger than what is left, and
    // substr stops at the end of the text.
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// Puts "\n" after the last line too, so Joined(Lines(text)) equals text only when text ends in
// "\n".
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + '\n';
  return text;
}

// Empty for a line that doesn't parse as an event; the parser's reason is dropped.
std::optional<TraceEvent> EventOf(const std::string& line) {
  std::string why;
  return ParseTraceLine(line, why);
}

// Index of the n-th line (from 0) that holds a frame of the given kind on port 6: a header, or a
// data frame (sub-block marker 0x80 + k).
std::size_t FrameLine(const std::vector<std::string>& lines, bool header, int nth) {
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const auto event = EventOf(lines[index]);
    // A frame is recognised by its length of 39 bytes, so the single handshake byte on port 6 is
    // passed over.
    if (!event || event->kind != TraceKind::Out || event->port != 6 || event->bytes.size() != 39)
      continue;
    // Byte 4 tells the two kinds apart: zero in a header, the marker in a data frame. nth goes
    // down only on a frame of the wanted kind, because && stops before it otherwise. With nth = 2
    // and data frames wanted, two are passed and the third is returned.
    if ((event->bytes[4] == 0x00) == header && nth-- == 0) return index;
  }
  // One past the last index means no such frame; callers must check for it before they index.
  return lines.size();
}

class Trace : public WindowHarness {
 protected:
  // The same path on each call within a test, so a test can read, cut or hand to the program the
  // file that Record wrote.
  QString TracePath() const { return m_dir.filePath(QStringLiteral("wire.txt")); }

  // A whole lock-step transfer of image with the trace on; the trace's text once it stopped.
  std::string Record(const QByteArray& image) {
    // Started before the loader exists, so that its connects are in the trace as well.
    m_form->StartTrace(TracePath());
    LoaderOptions options;
    options.fileSize = static_cast<std::int32_t>(image.size());
    BackgroundLoader loader(options);
    // Bits 0 to 2 are the three ports; the mask is needed because a higher bit can be set too.
    // Waiting here makes the loader the first client on port 5 and the stranger below the second.
    // EXPECT is used throughout because a fatal ASSERT needs a function that returns void.
    EXPECT_TRUE(WaitFor([&] { return (LinkState().ReadyMask & 7) == 7; }));
    // A bystander beside the emulator: its bytes are counted, not kept.
    auto stranger = Connect(5);
    stranger->write("hello");
    stranger->flush();
    EXPECT_TRUE(WaitFor([&] { return Server(5).open == 2; }));
    stranger->disconnectFromHost();
    // The bystander is gone before the image is opened, so its events don't mix with those of the
    // transfer.
    EXPECT_TRUE(WaitFor([&] { return Server(5).open == 1; }));
    OpenImage(image);
    const LoaderResult result = Finish(loader);
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_TRUE(WaitFor([&] { return Panel1() == kSent; }));
    m_form->StopTrace();
    Settle();
    return ReadAll(TracePath());
  }
};

TEST_F(Trace, AWholeTransferChecksCleanAndRebuildsTheImageByteForByte) {
  // 190 * 256 + 255: 191 blocks, the last one a byte short of full.
  constexpr int kSize = 48895;
  const QByteArray image = RandomBytes(kSize, 32);
  const std::string text = Record(image);
  EXPECT_TRUE(Log().contains(QStringLiteral("Trace: the wire goes to ")));
  EXPECT_TRUE(Log().contains(QStringLiteral("Trace: stopped, ")));

  const TraceCheck check = CheckTrace(text, kSize);
  ASSERT_TRUE(check.ok) << check.error;
  EXPECT_TRUE(check.complete);
  EXPECT_EQ(check.blockTotal, 191);
  EXPECT_EQ(check.blocksReceived, 191);
  // Four triggers come first, then 351 for each block. A block puts 351 bytes on port 6, which is
  // nine frames of 39, and 1404 on port 5, which is four per trigger; the 1 and the 7 are the
  // first replies.
  EXPECT_EQ(check.triggers, 4 + 351 * 191);
  EXPECT_EQ(check.bytes6, 1 + 351 * 191);
  EXPECT_EQ(check.bytes5, 7 + 1404 * 191);
  EXPECT_GE(check.longestWaitMicros, 0);
  // Must be fatal: the next line reads kSize bytes straight from the vector. The rebuilt image may
  // be longer than the file, since it is made of whole blocks.
  ASSERT_GE(check.image.size(), static_cast<std::size_t>(kSize));
  EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(check.image.data()), kSize), image);

  // The bystander: its connect, its five bytes by count, its leave; none of its bytes.
  const std::vector<std::string> lines = Lines(text);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    const auto event = EventOf(line);
    return event && event->role == 'B' && event->kind == TraceKind::InCount && event->count == 5;
  }));
  // The trace writes bytes as hex, so the search is for the hex form. The image comes from a fixed
  // seed, so chance can't change the answer between runs.
  EXPECT_EQ(text.find("68 65 6C 6C 6F"), std::string::npos);  // "hello"
}

// An exit code of -1 means the program didn't finish in time or crashed, which keeps it apart from
// the 0 and 1 the tests expect.
struct ProgramRun {
  int exitCode = -1;
  QString out;
  QString err;
};

// Runs the built program with --check-trace ahead of the given arguments and collects its exit
// code and console text.
ProgramRun CheckTraceProgram(const QStringList& arguments) {
  ChildProcess program;
  program.start(QStringLiteral(LVS_LOADER_PATH),
                QStringList{QStringLiteral("--check-trace")} + arguments);
  ProgramRun run;
  // After two minutes without an end the defaults are returned: -1 and no text.
  if (!program.waitForFinished(120000)) return run;
  // QProcess gives a meaningful exit code only after a normal exit.
  run.exitCode = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
  run.out = ConsoleText(program.readAllStandardOutput());
  run.err = ConsoleText(program.readAllStandardError());
  return run;
}

TEST_F(Trace, DamagedTracesEachGetTheirVerdict) {
  const QByteArray image = RandomBytes(12 * 256 - 100, 7);  // twelve blocks
  // The recording is now held twice: in the file, which the program reads and which is cut below,
  // and in lines, which stays whole as the source of the damaged copies.
  const std::vector<std::string> lines = Lines(Record(image));
  // The undamaged text must pass after the split and join, so that a failure further down comes
  // from the damage alone.
  ASSERT_TRUE(CheckTrace(Joined(lines)).ok);

  // The program: exit 0 and the image for the trace as written, 1 and nothing for a cut one.
  const QString rebuilt = m_dir.filePath(QStringLiteral("rebuilt.rom"));
  // The size is passed because twelve blocks hold 3072 bytes and the image has 2972; the output is
  // compared with the image without its 100 bytes of padding.
  const ProgramRun clean = CheckTraceProgram(
      {TracePath(), QStringLiteral("--size"), QString::number(image.size()), rebuilt});
  EXPECT_EQ(clean.exitCode, 0) << clean.err.toStdString();
  EXPECT_TRUE(clean.out.contains(QStringLiteral("blocks 12 of 12"))) << clean.out.toStdString();
  EXPECT_TRUE(clean.out.contains(QStringLiteral("the longest wait for a reply ")));
  QFile written(rebuilt);
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  EXPECT_EQ(written.readAll(), image);
  written.close();
  QFile cut(TracePath());
  // ReadWrite, because WriteOnly by itself would empty the file before its size is read.
  ASSERT_TRUE(cut.open(QIODevice::ReadWrite));
  ASSERT_TRUE(cut.resize(cut.size() / 3));
  cut.close();
  // The output of the good run has to go first, or the check that the failed run wrote nothing
  // would find it.
  ASSERT_TRUE(QFile::remove(rebuilt));
  const ProgramRun broken = CheckTraceProgram({TracePath(), rebuilt});
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_TRUE(broken.err.contains(QStringLiteral("the trace is cut short")))
      << broken.err.toStdString();
  EXPECT_FALSE(QFile::exists(rebuilt));

  // Counted from 0: the third data frame, marker 0x82 in block 1, and the seventh header, that of
  // block 7. The verdicts below name these places.
  const std::size_t dataFrame = FrameLine(lines, false, 2);
  const std::size_t header7 = FrameLine(lines, true, 6);
  ASSERT_LT(dataFrame, lines.size());
  ASSERT_LT(header7, lines.size());
  // The trigger that brought block 7's header.
  std::size_t trigger7 = header7;
  while (trigger7 > 0 && EventOf(lines[trigger7])->kind != TraceKind::In) --trigger7;
  // The first 0x55 sent is the handshake reply on port 6, which one case moves to port 5.
  std::size_t handshake = 0;
  while (handshake < lines.size() && lines[handshake].find(" out 55") == std::string::npos)
    ++handshake;
  ASSERT_LT(handshake, lines.size());

  // Edits one line of a fresh copy, so the cases don't affect each other. The change may append
  // "\n" and more text, which becomes a line of its own once joined.
  const auto changed = [&](std::size_t index, auto change) {
    std::vector<std::string> copy = lines;
    change(copy[index]);
    return Joined(copy);
  };
  const auto without = [&](std::size_t index) {
    std::vector<std::string> copy = lines;
    copy.erase(copy.begin() + static_cast<std::ptrdiff_t>(index));
    return Joined(copy);
  };
  // The large time keeps the added end line from going back in time. Since end is left out,
  // upTo(trigger7) stops with block 6 answered, while upTo(trigger7 + 1) keeps the trigger but not
  // its reply.
  const auto upTo = [&](std::size_t end) {  // the lines before end, and a clean end line
    std::vector<std::string> copy(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(end));
    copy.push_back("  99999999 - - end");
    return Joined(copy);
  };
  const std::string whole = Joined(lines);
  // The verdict holds fragments that must all appear in the error, not its full wording.
  const struct {
    const char* name;
    std::string text;
    std::vector<const char*> verdict;
  } cases[] = {
      {"a byte changed in a data frame",
       changed(dataFrame,
               [](std::string& line) {
                 // The tenth byte, "out" and nine bytes in.
                 const std::size_t at = line.find(" out ") + 5 + 9 * 3;
                 // Writes 01 over 00 and 00 over anything else, so the byte is sure to differ from
                 // the one recorded.
                 line.replace(at, 2, line.compare(at, 2, "00") == 0 ? "01" : "00");
               }),
       {"port 6", "block 1 of 12, data frame 0x82", "checksum", " s: "}},
      {"a frame missing",
       without(dataFrame),
       {"port 5: sent while 39 bytes on port 6 that come first were still owed"}},
      {"a reply on the wrong port",
       changed(handshake,
               [](std::string& line) {
                 const std::size_t at = line.find(" 6 L");
                 line.replace(at, 4, " 5 L");
               }),
       {"port 5, byte 1 (strobe pair 1, first byte): got 0x55, expected 0x60"}},
      {"the file cut in a line",
       whole.substr(0, whole.size() / 2),
       {"the trace is cut short", "after block "}},
      {"a garbage line",
       changed(header7, [](std::string& line) { line += "\nsomething else entirely"; }),
       {"the trace is damaged", "something else entirely"}},
      {"events dropped",
       changed(header7, [](std::string& line) { line += "\n  99999999 - - dropped 3"; }),
       {"3 events were lost here"}},
      {"the emulator stopped", upTo(trigger7), {"the emulator stopped after block 6 of 12"}},
      {"a trigger without its answer",
       upTo(trigger7 + 1),
       {"the controller did not answer trigger", "after block 6 of 12"}},
      {"lines out of order",
       [&] {
         std::vector<std::string> copy = lines;
         // The time fills the first ten columns. Raising it on this line makes the line after it
         // the one that goes back.
         copy[header7].replace(0, 10, "  99999990");
         return Joined(copy);
       }(),
       {"the time goes back"}},
      {"not a trace", "hello\n", {"not a trace of korvex-lvs"}},
      {"a later version", "korvex-lvs trace 2\n", {"version 2, written by a later korvex-lvs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TraceCheck check = CheckTrace(c.text);
    EXPECT_FALSE(check.ok);
    for (const char* part : c.verdict) {
      EXPECT_NE(check.error.find(part), std::string::npos) << check.error;
    }
  }
}

TEST_F(Trace, ConnectsRefusalsAndLeavesAreTracedWithTheirClients) {
  m_form->StartTrace(TracePath());
  std::vector<std::unique_ptr<QTcpSocket>> clients;
  // The first client on the port is traced as 'L' and the seven after it as 'B'. Eight fill the
  // port, so the next one is refused.
  for (int i = 0; i < 8; ++i) clients.push_back(Connect(7));
  QTcpSocket tooMany;  // closed at once: it may never be seen connected
  tooMany.connectToHost(QStringLiteral("127.0.0.1"), 30362);
  ASSERT_TRUE(WaitFor([&] { return Log().contains(QStringLiteral("refused")); }));
  clients.front()->disconnectFromHost();
  // The first client's leave has to be seen before the listener is closed, or it could be traced
  // as Stopped instead of PeerClosed.
  ASSERT_TRUE(WaitFor([&] { return Server(7).open == 7; }));
  Click("ButClose");  // the other seven leave with the listener
  m_form->StopTrace();
  Settle();
  std::vector<TraceEvent> events;
  for (const std::string& line : Lines(ReadAll(TracePath()))) {
    // Lines that hold no event are passed over.
    if (const auto event = EventOf(line)) events.push_back(*event);
  }
  // The reason is compared for disconnects only; for the other kinds the argument has no effect. A
  // refused client has no role, hence the 0 below.
  const auto count = [&](TraceKind kind, char role, auto why) {
    return std::count_if(events.begin(), events.end(), [&](const TraceEvent& event) {
      return event.kind == kind && event.port == 7 && event.role == role &&
             (kind != TraceKind::Disconnect || event.why == why);
    });
  };
  EXPECT_EQ(count(TraceKind::Connect, 'L', TraceEnd::PeerClosed), 1);
  EXPECT_EQ(count(TraceKind::Connect, 'B', TraceEnd::PeerClosed), 7);
  EXPECT_EQ(count(TraceKind::Refused, 0, TraceEnd::PeerClosed), 1);
  EXPECT_EQ(count(TraceKind::Disconnect, 'L', TraceEnd::PeerClosed), 1);  // the first one
  EXPECT_EQ(count(TraceKind::Disconnect, 'B', TraceEnd::Stopped), 7);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, TraceKind::End);
}

// A folder that is gone, and a file that opens but takes no byte: no space left.
class UnwritableTrace : public Trace, public ::testing::WithParamInterface<const char*> {};

TEST_P(UnwritableTrace, IsToldOnceAndTheTransferGoesOn) {
  // A path that starts with "/" is used as it is; any other is put under the test's own folder,
  // where "gone" was never made.
  const QString path = QString::fromUtf8(GetParam()).startsWith(u'/')
                           ? QString::fromUtf8(GetParam())
                           : m_dir.filePath(QString::fromUtf8(GetParam()));
#ifdef _WIN32
  if (path.startsWith(u'/')) GTEST_SKIP() << "no /dev/full here";
#endif
  // The trace fails while the transfer runs; the image must still arrive whole.
  m_form->StartTrace(path);
  LoaderOptions options;
  options.fileSize = 1000;
  BackgroundLoader loader(options);
  ASSERT_TRUE(WaitFor([&] { return (LinkState().ReadyMask & 7) == 7; }));
  const QByteArray image = RandomBytes(1000, 3);
  OpenImage(image);
  const LoaderResult result = Finish(loader);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(Prefix(result, 1000), image);
  EXPECT_TRUE(WaitFor([&] { return Panel1() == kSent; }));
  m_form->StopTrace();
  Settle();
  EXPECT_TRUE(WaitFor([&] { return Log().contains(QStringLiteral("Trace: cannot write ")); }));
  // Counted after the trace was stopped, so a second message from stopping would show as well. The
  // failure belongs in the log, and the check below wants no error reported.
  EXPECT_EQ(Log().count(QStringLiteral("Trace: cannot write ") + QDir::toNativeSeparators(path)), 1)
      << Log().toStdString();
  EXPECT_TRUE(m_errors.isEmpty()) << m_errors.join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Files, UnwritableTrace, ::testing::Values("gone/wire.txt", "/dev/full"),
                         [](const auto& info) {
                           // Named by index because a test name can't hold the slashes and dots of
                           // a path. A third value would need a name of its own here, since names
                           // must be unique.
                           return std::string(info.index == 0 ? "AFolderThatIsGone" : "NoSpace");
                         });

TEST_F(Trace, CtrlTStartsATraceInTheDocumentsAndStopsIt) {
  m_form->activateWindow();
  // A key click reaches the window's shortcut only while the window is active.
  ASSERT_TRUE(QTest::qWaitForWindowActive(m_form.get()));
  QTest::keyClick(m_form.get(), Qt::Key_T, Qt::ControlModifier);
  Settle();
  ASSERT_TRUE(WaitFor([&] { return Log().contains(QStringLiteral("Trace: the wire goes to ")); }));
  const QString log = Log();
  // 24 is the length of the text searched for, so from points at the first character of the path,
  // which runs up to " (Ctrl+T stops it)".
  const qsizetype from = log.indexOf(QStringLiteral("Trace: the wire goes to ")) + 24;
  const QString path =
      log.mid(from, log.indexOf(QStringLiteral(" (Ctrl+T stops it)"), from) - from);
  EXPECT_TRUE(path.startsWith(QDir::toNativeSeparators(TraceSwitch::DefaultFolder())))
      << path.toStdString();
  QTest::keyClick(m_form.get(), Qt::Key_T, Qt::ControlModifier);
  Settle();
  EXPECT_TRUE(WaitFor([&] { return Log().contains(QStringLiteral("Trace: stopped, ") + path); }));
  const std::vector<std::string> lines = Lines(ReadAll(path));
  // This trace lies outside the test's own folder, so it is removed by hand, and before the fatal
  // check so that a failure there leaves no file behind.
  QFile::remove(path);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), TraceHeaderLine());
  EXPECT_EQ(EventOf(lines.back())->kind, TraceKind::End);
}

}  // namespace
