// The korvex-lvs program as a user starts it: its command line, a ROM file named on it, and
// --watch with rebuilds between and during transfers, against the emulated loader.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <source_location>
#include <system_error>
#include <vector>

#include "ChildProcess.h"
#include "EmulatedLoader.h"
#include "TestBytes.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/stat.h>
#endif

namespace {

constexpr int kWaitMs = 30000;
const QString kReloaded = QStringLiteral("korvex-lvs: game.rom changed: loaded again");
const QString kDeferred =
    QStringLiteral("korvex-lvs: game.rom changed: loading it after this transfer");

// Without a display: the command line is answered before any window is made.
QProcessEnvironment Headless() {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    environment.remove(QString::fromLatin1(name));
  }
  return environment;
}

struct LineCase {
  QStringList arguments;
  int exitCode;
  const char* stdoutStart;  // nullptr: nothing on stdout
  const char* stderrPart;   // nullptr: nothing on stderr
};

TEST(ProgramCommandLine, HelpVersionAndMistakesAnswerWithoutAWindow) {
  const LineCase cases[] = {
#ifndef _WIN32
      // Where nothing could show the window: one line that says so and what to do, not Qt's abort.
      {{}, 2, nullptr, "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)"},
      {{"game.rom"}, 2, nullptr, "xvfb-run korvex-lvs (Debian package xvfb)"},
#endif
      {{"--help"},
       0,
       "Usage: korvex-lvs [--watch] [--trace T] [--ports A,B,C | --port-base N]\n",
       nullptr},
      {{"-h"},
       0,
       "Usage: korvex-lvs [--watch] [--trace T] [--ports A,B,C | --port-base N]\n",
       nullptr},
#ifdef _WIN32
      {{"/?"},
       0,
       "Usage: korvex-lvs [--watch] [--trace T] [--ports A,B,C | --port-base N]\n",
       nullptr},
      {{"game.rom", "-?"},
       0,
       "Usage: korvex-lvs [--watch] [--trace T] [--ports A,B,C | --port-base N]\n",
       nullptr},
#else
      {{"-?"}, 2, nullptr, "unknown option '-?'"},
#endif
      {{"--version"}, 0, "korvex-lvs " LVS_PROJECT_VERSION "\n", nullptr},
      {{"--bogus"}, 2, nullptr, "unknown option '--bogus'"},
      {{"game.rom", "-v"}, 2, nullptr, "unknown option '-v'"},
      {{"--watch"}, 2, nullptr, "--watch needs a ROM file"},
      {{"a.rom", "b.rom"}, 2, nullptr, "one ROM file at most"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.arguments.join(' ').toStdString());
    ChildProcess program;
    program.setProcessEnvironment(Headless());
    program.start(QStringLiteral(LVS_TOOL_PATH), c.arguments);
    ASSERT_TRUE(program.waitForFinished(kWaitMs));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), c.exitCode);
    const QString out = ConsoleText(program.readAllStandardOutput());
    const QString err = ConsoleText(program.readAllStandardError());
    if (c.stdoutStart == nullptr) {
      EXPECT_TRUE(out.isEmpty()) << out.toStdString();
    } else {
      EXPECT_TRUE(out.startsWith(QString::fromUtf8(c.stdoutStart))) << out.toStdString();
      // Redirected output is UTF-8 on every system, whatever the console's code page.
      if (c.arguments.contains(QStringLiteral("--help"))) {
        EXPECT_TRUE(out.contains(QString::fromUtf8("for the Вектор emulator")))
            << out.toStdString();
      }
    }
    if (c.stderrPart == nullptr) {
      EXPECT_TRUE(err.isEmpty()) << err.toStdString();
    } else {
      EXPECT_TRUE(err.contains(QString::fromUtf8(c.stderrPart))) << err.toStdString();
      EXPECT_EQ(err.count(u'\n'), 1) << err.toStdString();  // one line
      EXPECT_TRUE(err.endsWith(u'\n'));
    }
  }
}

#ifndef _WIN32
// Output that cannot be written (a full disk) fails the command, as it does the standard tools.
TEST(ProgramCommandLine, AnAnswerThatCannotBeWrittenIsAFailure) {
  for (const char* option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    ChildProcess program;
    program.setProcessEnvironment(Headless());
    program.setStandardOutputFile(QStringLiteral("/dev/full"));
    program.start(QStringLiteral(LVS_TOOL_PATH), {QString::fromLatin1(option)});
    ASSERT_TRUE(program.waitForFinished(kWaitMs));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 1);
  }
}
#endif

// The real program on 30360-30362 with game.rom in a scratch folder, and the emulated loader
// on this thread.
class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.isValid());
    m_path = m_dir.filePath(QStringLiteral("game.rom"));
  }

  void TearDown() override { Stop(); }

  void Stop() {
    m_loader.reset();
    if (m_program.state() != QProcess::NotRunning) {
      m_program.terminate();
      if (!m_program.waitForFinished(kWaitMs)) m_program.kill();
      m_program.waitForFinished(kWaitMs);
    }
  }

  // Writes the file in place, as a compiler does.
  void Rebuild(const QByteArray& bytes) {
    QFile file(m_path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
  }

  // Writes a new file beside it and renames it over the old one, as editors and linkers do.
  void Replace(const QByteArray& bytes) {
    const QString temporary = m_dir.filePath(QStringLiteral("game.rom.new"));
    QFile file(temporary);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
    file.close();
    // std::filesystem::rename replaces an existing file on Windows too, where C's rename refuses.
    std::error_code error;
    std::filesystem::rename(std::filesystem::path(temporary.toStdU16String()),
                            std::filesystem::path(m_path.toStdU16String()), error);
    ASSERT_FALSE(error) << error.message();
  }

  // Starts the program in the scratch folder, the file named relative to it, and connects the
  // loader once the listeners are up. A program other than the tool may start it (a shell).
  void Start(const QStringList& arguments, const QString& program = QStringLiteral(LVS_TOOL_PATH),
             std::source_location where = std::source_location::current()) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // What it remembers across runs goes into the scratch folder, not the user's settings.
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("APPDATA"), m_dir.filePath(QStringLiteral("config")));
    if (m_outsideASession) {
      // As a terminal outside a login session has it: no runtime folder, and a temp folder of
      // the test's own for the one it takes.
      environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
      environment.insert(QStringLiteral("TMPDIR"), m_dir.filePath(QStringLiteral("tmp")));
      QDir().mkdir(m_dir.filePath(QStringLiteral("tmp")));
    } else {
      // A runtime folder of its own: a tool the user runs meanwhile must not take its file.
      const QString runtime = m_dir.filePath(QStringLiteral("runtime"));
      QDir().mkdir(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
      environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    }
    m_program.setProcessEnvironment(environment);
    m_program.setWorkingDirectory(m_dir.path());
    m_program.start(program, arguments, where);
    ASSERT_TRUE(m_program.waitForStarted(kWaitMs));
    m_loader = std::make_unique<EmulatedLoader>(m_loaderOptions);
    const bool connected = ConnectWhenListening(*m_loader, kWaitMs);
    ASSERT_TRUE(connected) << "the program's listeners did not start";
  }

  // Waits until the program has written the line to stderr this many times in all. The loader's
  // sockets are read meanwhile, so wait for a note only where no init sequence is due.
  bool AwaitNote(const QString& line, int times) {
    return QTest::qWaitFor(
        [&] {
          m_stderr += ConsoleText(m_program.readAllStandardError());
          return m_stderr.count(line + u'\n') >= times;
        },
        kWaitMs);
  }

  // A whole session: the init sequence, then the transfer from the handshake to its end.
  LoaderResult Session() {
    m_loader->awaitInit();
    m_loader->transfer();
    return m_loader->result();
  }

  QTemporaryDir m_dir;
  QString m_path;
  bool m_outsideASession = false;
  ChildProcess m_program;
  LoaderOptions m_loaderOptions;
  std::unique_ptr<EmulatedLoader> m_loader;
  QString m_stderr;
};

TEST_F(Program, LoadsTheFileNamedOnItsCommandLine) {
  const QByteArray image = RandomBytes(700, 1);
  Rebuild(image);
  Start({QStringLiteral("game.rom")});
  const LoaderResult result = Session();
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.blockTotal, 3);
  EXPECT_EQ(Prefix(result, image.size()), image);
}

// A file named that is not there: the window refuses it as Open File would, and the console it was
// started from is told why.
TEST_F(Program, SaysInTheConsoleWhenTheFileNamedIsNotThere) {
  Start({QStringLiteral("gone.rom")});
  EXPECT_TRUE(AwaitNote(QStringLiteral("korvex-lvs: gone.rom: no such file"), 1))
      << m_stderr.toStdString();
}

#ifdef _WIN32
// The probe starts it from the folder it is given: a path with its drive, as Windows wants it.
QString ToolForProbe() {
  return QDir::toNativeSeparators(QFileInfo(QStringLiteral(LVS_TOOL_PATH)).absoluteFilePath());
}

// Whether Windows' ANSI code page, in which a GUI program's argv comes, can hold the name.
bool InAnsiCodePage(const QString& name) {
  const std::wstring wide = name.toStdWString();
  BOOL lost = FALSE;
  const int size = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(),
                                         static_cast<int>(wide.size()), nullptr, 0, nullptr, &lost);
  return size > 0 && !lost;
}
#endif

// Names as Windows users have them, typed on the command line, given by "Open with" or a drop on
// the program's icon: each is outside some system's ANSI code page (the Cyrillic one outside
// 1252, the Latin-1 one outside 1251, the Japanese one outside both), and at least one must be
// outside the code page this run has, or the case would not test the wide command line.
TEST_F(Program, LoadsAFileWhoseNameIsOutsideTheCodePage) {
  struct NameCase {
    const char* folder;  // "": the scratch folder itself
    const char* file;
  };
  const NameCase cases[] = {
      {"Игры", "игра 1.rom"},
      {"", "café.rom"},
      {"ゲーム", "テスト.rom"},
  };
  int outside = 0;
  quint32 seed = 20;
  for (const NameCase& c : cases) {
    const QString folder = QString::fromUtf8(c.folder);
    const QString relative =
        folder.isEmpty() ? QString::fromUtf8(c.file) : folder + u'/' + QString::fromUtf8(c.file);
    const QString path = QDir::toNativeSeparators(m_dir.filePath(relative));
#ifdef _WIN32
    const bool inCodePage = InAnsiCodePage(path);
    if (!inCodePage) ++outside;
    SCOPED_TRACE(path.toStdString() + (inCodePage ? " (in" : " (outside") + " ANSI code page " +
                 std::to_string(::GetACP()) + ")");
    std::printf("%s: %s ANSI code page %u\n", path.toUtf8().constData(),
                inCodePage ? "in" : "outside", ::GetACP());
#else
    ++outside;  // Linux passes the bytes of any name
    SCOPED_TRACE(path.toStdString());
#endif
    if (!folder.isEmpty()) {
      ASSERT_TRUE(QDir(m_dir.path()).mkpath(folder));
    }
    const QByteArray image = RandomBytes(300 + static_cast<int>(seed), seed);
    ++seed;
    {
      QFile file(path);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      ASSERT_EQ(file.write(image), image.size());
    }
    Start({path});
    const LoaderResult result = Session();
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(Prefix(result, image.size()), image);
    Stop();
  }
  EXPECT_GT(outside, 0);
}

TEST_F(Program, WatchGivesTheNextTransferEachRebuildMadeBetweenTransfers) {
  const QByteArray first = RandomBytes(600, 2);
  Rebuild(first);
  Start({QStringLiteral("--watch"), QStringLiteral("game.rom")});
  LoaderResult result = Session();
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(Prefix(result, first.size()), first);

  struct Step {
    const char* how;
    QByteArray bytes;
  };
  const Step steps[] = {{"written in place", RandomBytes(900, 3)},
                        {"replaced by a rename", RandomBytes(300, 4)}};
  int reloads = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.how);
    if (QLatin1String(step.how) == QLatin1String("written in place")) {
      Rebuild(step.bytes);
    } else {
      Replace(step.bytes);
    }
    // The reload's init sequence starts the loader's next session.
    result = Session();
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_TRUE(AwaitNote(kReloaded, ++reloads)) << m_stderr.toStdString();
    EXPECT_EQ(result.blockTotal, (step.bytes.size() + 255) / 256);
    EXPECT_EQ(Prefix(result, step.bytes.size()), step.bytes);
  }
}

// Into block 4 of 10.
constexpr std::int32_t kMidTransfer = 4 + 351 * 3 + 100;

TEST_F(Program, WatchLeavesARunningTransferWholeAndLoadsTheRebuildAfterIt) {
  const QByteArray old = RandomBytes(2560, 5);
  const QByteArray rebuilt = RandomBytes(1200, 6);
  Rebuild(old);
  // The rebuild is loaded as soon as the transfer has ended: its init sequence may follow the
  // last answer at once.
  m_loaderOptions.nextSessionMayFollow = true;
  Start({QStringLiteral("--watch"), QStringLiteral("game.rom")});
  m_loader->awaitInit();
  m_loader->transfer(kMidTransfer);

  Rebuild(rebuilt);
  ASSERT_TRUE(AwaitNote(kDeferred, 1)) << m_stderr.toStdString();
  m_loader->transfer();
  LoaderResult result = m_loader->result();
  // Every frame checked, no stray byte after the end: the old image whole, block for block.
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.blockTotal, 10);
  EXPECT_EQ(Prefix(result, old.size()), old);
  EXPECT_EQ(m_stderr.count(kReloaded), 0);

  // The reload after the transfer's end sends the init sequence that starts the next session.
  result = Session();
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_TRUE(AwaitNote(kReloaded, 1)) << m_stderr.toStdString();
  EXPECT_EQ(result.blockTotal, 5);
  EXPECT_EQ(Prefix(result, rebuilt.size()), rebuilt);
}

// A rebuild the watch cannot take says so, and what it leaves: bit 3 clear, no image is ready.
TEST_F(Program, WatchSaysWhenARebuildIsRefusedAndWhichImageStays) {
  const QByteArray first = RandomBytes(600, 7);
  Rebuild(first);
  Start({QStringLiteral("--watch"), QStringLiteral("game.rom")});
  LoaderResult result = Session();
  ASSERT_TRUE(result.ok) << result.error;

  Rebuild(RandomBytes(60000, 8));
  EXPECT_TRUE(AwaitNote(QStringLiteral("korvex-lvs: game.rom changed: not loaded (60000 bytes, "
                                       "more than 48895); no image is ready"),
                        1))
      << m_stderr.toStdString();
  EXPECT_EQ(m_stderr.count(kReloaded), 0) << m_stderr.toStdString();

  // The next good build is loaded again and goes out.
  const QByteArray good = RandomBytes(800, 9);
  Rebuild(good);
  result = Session();
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_TRUE(AwaitNote(kReloaded, 1)) << m_stderr.toStdString();
  EXPECT_EQ(Prefix(result, good.size()), good);
}

#ifdef _WIN32
// Started with --watch from cmd.exe, where a windowed program gets no standard handles: each
// note reaches that console, also after the first (the console is let go between notes).
TEST_F(Program, WatchNotesReachTheConsoleItWasStartedFrom) {
  Rebuild(RandomBytes(500, 40));
  Start({QStringLiteral("screen"), QStringLiteral("--until"), QStringLiteral("2"), kReloaded,
         ToolForProbe(), QStringLiteral("--watch"), QStringLiteral("game.rom")},
        QStringLiteral(LVS_CONSOLE_PROBE_PATH));
  m_loader->awaitInit();
  // Each reload's init sequence says it was done; the next rebuild is then a change of its own.
  for (quint32 seed : {41u, 42u}) {
    Rebuild(RandomBytes(600, seed));
    m_loader->awaitInit();
  }
  ASSERT_TRUE(m_program.waitForFinished(kWaitMs * 3));
  const QString screen = ConsoleText(m_program.readAllStandardOutput());
  EXPECT_EQ(m_program.exitCode(), 0) << screen.toStdString();
  EXPECT_EQ(screen.count(kReloaded + u'\n'), 2) << screen.toStdString();
}
#endif

#ifndef _WIN32
// A low limit of descriptors (ulimit -n 64): the reserve kept for the window leaves room for the
// links.
TEST_F(Program, AtALimitOf64DescriptorsTheLinksAreServed) {
  m_program.setChildProcessModifier([] {
    const rlimit limit{64, 64};
    ::setrlimit(RLIMIT_NOFILE, &limit);
  });
  const QByteArray image = RandomBytes(900, 13);
  Rebuild(image);
  Start({QStringLiteral("game.rom")});
  const LoaderResult result = Session();
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(Prefix(result, image.size()), image);
}

// Whoever read its notes has gone (a pipe whose reader quit): the next note must not end it.
TEST_F(Program, ANoteToAReaderThatHasGoneIsDroppedAndTheProgramGoesOn) {
  Rebuild(RandomBytes(500, 10));
  Start({QStringLiteral("--watch"), QStringLiteral("game.rom")});
  LoaderResult result = Session();
  ASSERT_TRUE(result.ok) << result.error;
  m_program.closeReadChannel(QProcess::StandardError);

  const QByteArray rebuilt = RandomBytes(700, 11);
  Rebuild(rebuilt);  // its note meets the closed pipe
  result = Session();
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(Prefix(result, rebuilt.size()), rebuilt);
  EXPECT_EQ(m_program.state(), QProcess::Running);
}

// Started outside a login session (no XDG_RUNTIME_DIR) it says nothing of its runtime folder: it
// takes Qt's default, TEMP/runtime-USER, itself, a folder no other user may enter.
TEST_F(Program, OutsideALoginSessionItSaysNothingOfTheRuntimeFolder) {
  m_outsideASession = true;
  const QByteArray image = RandomBytes(300, 13);
  Rebuild(image);
  Start({QStringLiteral("game.rom")});
  const LoaderResult result = Session();
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(Prefix(result, image.size()), image);
  Stop();
  const QString err = m_stderr + ConsoleText(m_program.readAllStandardError());
  EXPECT_FALSE(err.contains(QStringLiteral("QStandardPaths"))) << err.toStdString();
  const QDir temp(m_dir.filePath(QStringLiteral("tmp")));
  const QStringList made = temp.entryList({QStringLiteral("runtime-*")}, QDir::Dirs);
  ASSERT_EQ(made.size(), 1) << made.join(' ').toStdString();
  struct stat seen {};
  ASSERT_EQ(::stat(QFile::encodeName(temp.filePath(made.front())).constData(), &seen), 0);
  EXPECT_EQ(seen.st_mode & 07777, 0700u);
}

// A file name that is no UTF-8, as Linux allows: the bytes given are the file opened.
TEST_F(Program, AFileNameThatIsNoUtf8IsLoadedAsGiven) {
  const QByteArray name("b\xff\xfe.rom");
  const QByteArray image = RandomBytes(400, 12);
  const QByteArray where = QFile::encodeName(m_dir.path()) + '/' + name;
  std::FILE* file = std::fopen(where.constData(), "wb");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(image.constData(), 1, static_cast<std::size_t>(image.size()), file),
            static_cast<std::size_t>(image.size()));
  std::fclose(file);
  // QProcess can only pass text: a shell hands the program the raw bytes.
  Start({QStringLiteral("-c"), QStringLiteral("exec \"$0\" \"$(printf 'b\\377\\376.rom')\""),
         QStringLiteral(LVS_TOOL_PATH)},
        QStringLiteral("/bin/sh"));
  const LoaderResult result = Session();
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(Prefix(result, image.size()), image);
}

// The watch follows such a name too: each rebuild is loaded again and goes out.
TEST_F(Program, TheWatchFollowsAFileNameThatIsNoUtf8) {
  const QByteArray where = QFile::encodeName(m_dir.path()) + "/b\xff\xfe.rom";
  const auto write = [&](const QByteArray& bytes) {
    std::FILE* file = std::fopen(where.constData(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), file),
              static_cast<std::size_t>(bytes.size()));
    std::fclose(file);
  };
  write(RandomBytes(400, 13));
  Start(
      {QStringLiteral("-c"), QStringLiteral("exec \"$0\" --watch \"$(printf 'b\\377\\376.rom')\""),
       QStringLiteral(LVS_TOOL_PATH)},
      QStringLiteral("/bin/sh"));
  LoaderResult result = Session();
  ASSERT_TRUE(result.ok) << result.error;

  const QByteArray rebuilt = RandomBytes(700, 14);
  write(rebuilt);
  result = Session();
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(Prefix(result, rebuilt.size()), rebuilt);
}
#endif

#ifdef _WIN32
// A Windows user's two ways of starting the program: from cmd.exe (a GUI program gets no standard
// handles there, the console is its starter's) and from Explorer or a shortcut (no console at
// all). The probe starts it so and reports the console's screen or the message box.
struct SeenCase {
  QStringList arguments;
  int exitCode;
  std::vector<const char*> parts;  // each must be in what the user sees
};

QString Probe(const QString& mode, const QStringList& arguments, int& exitCode) {
  ChildProcess probe;
  probe.setProcessEnvironment(Headless());
  probe.start(QStringLiteral(LVS_CONSOLE_PROBE_PATH),
              QStringList{mode, ToolForProbe()} + arguments);
  if (!probe.waitForFinished(kWaitMs * 2)) {
    probe.kill();
    probe.waitForFinished(kWaitMs);
    exitCode = -1;
    return QStringLiteral("the probe did not end");
  }
  exitCode = probe.exitCode();
  return ConsoleText(probe.readAllStandardOutput());
}

// The probe's status where no window can be made (Wine without a display).
constexpr int kProbeNoWindows = 120;

const std::vector<const char*> kHelpParts = {
    "Usage: korvex-lvs [--watch] [--trace T] [--ports A,B,C | --port-base N]\n",
    "Virtual LVS controller for the Вектор emulator:", "--version", "show the version and exit",
    "/?, -h, --help"};

TEST(ProgramConsole, StartedFromAConsoleItAnswersInThatConsole) {
  const SeenCase cases[] = {
      {{"--help"}, 0, kHelpParts},
      {{"/?"}, 0, kHelpParts},
      {{"--version"}, 0, {"korvex-lvs " LVS_PROJECT_VERSION "\n"}},
      {{"--bogus"}, 2, {"korvex-lvs: unknown option '--bogus' (korvex-lvs --help lists"}},
  };
  for (const SeenCase& c : cases) {
    SCOPED_TRACE(c.arguments.join(' ').toStdString());
    int exitCode = 0;
    const QString screen = Probe(QStringLiteral("screen"), c.arguments, exitCode);
    EXPECT_EQ(exitCode, c.exitCode) << screen.toStdString();
    for (const char* part : c.parts) {
      EXPECT_TRUE(screen.contains(QString::fromUtf8(part))) << part << "\n" << screen.toStdString();
    }
  }
}

TEST(ProgramConsole, StartedWithoutAConsoleHelpAndMistakesShowABox) {
  const SeenCase cases[] = {
      {{"--help"}, 0, kHelpParts},
      {{"--version"}, 0, {"korvex-lvs " LVS_PROJECT_VERSION}},
      {{"a.rom", "b.rom"}, 2, {"korvex-lvs: one ROM file at most, not 2"}},
  };
  for (const SeenCase& c : cases) {
    SCOPED_TRACE(c.arguments.join(' ').toStdString());
    int exitCode = 0;
    const QString box = Probe(QStringLiteral("box"), c.arguments, exitCode);
    if (exitCode == kProbeNoWindows) GTEST_SKIP() << box.toStdString();
    EXPECT_EQ(exitCode, c.exitCode) << box.toStdString();
    EXPECT_TRUE(box.startsWith(QStringLiteral("title: korvex-lvs\n"))) << box.toStdString();
    for (const char* part : c.parts) {
      EXPECT_TRUE(box.contains(QString::fromUtf8(part))) << part << "\n" << box.toStdString();
    }
  }
}
#endif

}  // namespace
