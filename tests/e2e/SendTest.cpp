// `korvex-lvs --send FILE` as a script runs it, against the emulated loader: each exit status on a
// real transfer (or its want), without a window and through one, two sends at once, and a running
// tool too old to tell a load's outcome.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "CommandLine.h"
#include "EmulatedLoader.h"
#include "SingleInstance.h"
#include "TestBytes.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace {

constexpr int kWaitMs = 30000;
// A lock-step transfer under Wine on a loaded machine takes minutes; only this is a hang.
constexpr int kLongestRunMs = 600000;
// Into block 4 of 10.
constexpr std::int32_t kMidTransfer = 4 + 351 * 3 + 100;

class Send : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.isValid());
    m_runtime = m_dir.filePath(QStringLiteral("runtime"));
    ASSERT_TRUE(QDir().mkdir(m_runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  }

  // Each program still running is ended as ChildProcess ends one.
  void TearDown() override {
    m_loaders.clear();
    m_processes.clear();
    m_seen.clear();
  }

  QString Write(const QString& name, const QByteArray& bytes) {
    const QString path = m_dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    EXPECT_EQ(file.write(bytes), bytes.size());
    return path;
  }

  // Every program of a case shares one runtime folder, as the programs of one user do; a send
  // without a window needs no display.
  QProcessEnvironment Environment(bool window) const {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
      environment.remove(QString::fromLatin1(name));
    }
    if (window) environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("APPDATA"), m_dir.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime);
    return environment;
  }

  // A window is ended outright at the case's end (no close request reaches a window the offscreen
  // platform never made), and Wine now and then keeps such a copy's pipe and ports open for good:
  // there every turn that starts a window has ports of its own, which no later case meets.
  void OwnPorts([[maybe_unused]] int turn) {
#ifdef _WIN32
    const char* name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::size_t slot = std::hash<std::string>{}(name) % 140;  // four turns a case at most
    m_ports = LoaderOptions::portsFrom(static_cast<std::uint16_t>(31000 + 12 * slot + 3 * turn));
#endif
  }

  ChildProcess& Start(const QStringList& arguments, bool window) {
    m_processes.push_back(std::make_unique<ChildProcess>());
    ChildProcess& process = *m_processes.back();
    process.setProcessEnvironment(Environment(window));
    process.setWorkingDirectory(m_dir.path());
    QStringList place;
    if (m_ports != ListenPlace::kUsualPorts) {
      place << QStringLiteral("--port-base") << QString::number(m_ports[0]);
    }
    process.start(QStringLiteral(LVS_TOOL_PATH), place + arguments);
    EXPECT_TRUE(process.waitForStarted(kWaitMs));
    return process;
  }

  ChildProcess& StartSend(const QString& file, const QStringList& more = {}) {
    return Start(QStringList{QStringLiteral("--send"), file} + more, false);
  }

  // The window, once it takes hand-offs.
  void StartWindow() {
    Start({}, true);
    AwaitRendezvous();
  }

  // Until the tool answers on its rendezvous; this client then leaves at once, as a stranger may.
  void AwaitRendezvous() {
#ifdef _WIN32
    const QString name = SingleInstance::DefaultName(m_ports);
#else
    const QString name = QDir(m_runtime).filePath(QStringLiteral("korvex-lvs"));
#endif
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          QLocalSocket probe;
          probe.connectToServer(name);
          const bool answered = probe.waitForConnected(1000);
          probe.abort();
          return answered;
        },
        kWaitMs))
        << "nothing answered on " << name.toStdString();
  }

  // A loader connected once the tool listens (its sockets are read whenever the test waits, so
  // connect it only once no more waits but its own come); nextSessionMayFollow, as an image loaded
  // at the end of a transfer sends its init sequence at once.
  EmulatedLoader& Loader() {
    LoaderOptions options;
    options.nextSessionMayFollow = true;
    options.ports = m_ports;
    EmulatedLoader& loader = *m_loaders.emplace_back(std::make_unique<EmulatedLoader>(options));
    EXPECT_TRUE(ConnectWhenListening(loader, kWaitMs)) << "the tool's listeners did not start";
    return loader;
  }

  static LoaderResult Session(EmulatedLoader& loader) {
    loader.awaitInit();
    loader.transfer();
    return loader.result();
  }

  // What the program has written to its standard error so far, "\n" line ends.
  QString& Seen(ChildProcess& process) {
    QString& seen = m_seen[&process];
    seen += ConsoleText(process.readAllStandardError());
    return seen;
  }

  bool AwaitText(ChildProcess& process, const QString& part) {
    return QTest::qWaitFor([&] { return Seen(process).contains(part); }, kWaitMs);
  }

  // Its exit status once it has ended, -1 if it did not.
  int Status(ChildProcess& process, int withinMs = kWaitMs) {
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, withinMs)) {
      return -1;
    }
    Seen(process);
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  }

  QTemporaryDir m_dir;
  QString m_runtime;
  std::array<std::uint16_t, 3> m_ports = ListenPlace::kUsualPorts;
  std::vector<std::unique_ptr<ChildProcess>> m_processes;
  std::vector<std::unique_ptr<EmulatedLoader>> m_loaders;
  std::map<const ChildProcess*, QString> m_seen;
};

TEST_F(Send, WithoutAToolItServesTheFileItselfAndEndsOnceItWentOutWhole) {
  const QByteArray image = RandomBytes(5000, 71);  // 20 blocks
  ChildProcess& send = StartSend(Write(QStringLiteral("a.rom"), image));
  const LoaderResult result = Session(Loader());
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(Prefix(result, image.size()), image);
  ASSERT_EQ(Status(send, kLongestRunMs), SendStatus::kSent) << Seen(send).toStdString();
  const QString& seen = Seen(send);
  EXPECT_TRUE(seen.endsWith(QStringLiteral("a.rom: sent (20 blocks)\n"))) << seen.toStdString();
  // Into a pipe: a line per tenth, from the handshake to the last block, none rewritten.
  static const QRegularExpression kBlockLine(QStringLiteral("^block (\\d+) of 20$"),
                                             QRegularExpression::MultilineOption);
  QStringList blocks;
  for (auto match = kBlockLine.globalMatch(seen); match.hasNext();)
    blocks << match.next().captured(1);
  EXPECT_EQ(blocks, QStringList({"0", "2", "4", "6", "8", "10", "12", "14", "16", "18", "20"}))
      << seen.toStdString();
  EXPECT_FALSE(seen.contains(u'\r'));
}

#ifndef _WIN32
// On a terminal the progress is one line that each block rewrites, ended before the last word.
TEST_F(Send, OnATerminalOneLineShowsTheBlocksAsTheyGo) {
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const std::string side = ::ptsname(terminal);
  ::fcntl(terminal, F_SETFL, ::fcntl(terminal, F_GETFL) | O_NONBLOCK);
  m_processes.push_back(std::make_unique<ChildProcess>());
  ChildProcess& send = *m_processes.back();
  send.setProcessEnvironment(Environment(false));
  send.setWorkingDirectory(m_dir.path());
  send.setChildProcessModifier([side] {
    const int fd = ::open(side.c_str(), O_RDWR | O_NOCTTY);
    if (fd >= 0) ::dup2(fd, STDERR_FILENO);
  });
  const QByteArray image = RandomBytes(5000, 82);
  send.start(QStringLiteral(LVS_TOOL_PATH),
             {QStringLiteral("--send"), Write(QStringLiteral("a.rom"), image)});
  ASSERT_TRUE(send.waitForStarted(kWaitMs));
  const LoaderResult result = Session(Loader());
  ASSERT_TRUE(result.ok) << result.error;
  QByteArray screen;
  const auto readScreen = [&] {
    char bytes[4096];
    for (ssize_t got; (got = ::read(terminal, bytes, sizeof bytes)) > 0;) screen.append(bytes, got);
  };
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        readScreen();
        return send.state() == QProcess::NotRunning;
      },
      kWaitMs));
  readScreen();
  ::close(terminal);
  EXPECT_EQ(send.exitCode(), SendStatus::kSent) << screen.toStdString();
  const QString text =
      QString::fromUtf8(screen).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  EXPECT_GE(text.count(QStringLiteral("\rblock ")), 2) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("\rblock 20 of 20   \nkorvex-lvs: ")))
      << text.toStdString();
  EXPECT_FALSE(text.contains(QStringLiteral("block 10 of 20\n"))) << text.toStdString();
  EXPECT_TRUE(text.endsWith(QStringLiteral("a.rom: sent (20 blocks)\n"))) << text.toStdString();
}
#endif

TEST_F(Send, AFileNoToolCouldSendIsRefusedAtOnceWithItsReason) {
  QDir(m_dir.path()).mkdir(QStringLiteral("folder.rom"));
  const struct {
    QString file;
    const char* reason;
  } cases[] = {
#ifdef _WIN32
      {QStringLiteral("gone.rom"), "no such file"},
      {QStringLiteral("folder.rom"), "a folder, not a file"},
#else
      {QStringLiteral("gone.rom"), "No such file or directory"},
      {QStringLiteral("folder.rom"), "Is a directory"},
#endif
      {Write(QStringLiteral("big.rom"), QByteArray(60000, 'x')),
       "60000 bytes, more than the 48895 a ROM image may have"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.toStdString());
    ChildProcess& send = StartSend(c.file);
    EXPECT_EQ(Status(send), SendStatus::kRefused);
    EXPECT_TRUE(Seen(send).contains(QStringLiteral(": not sent: %1\n").arg(c.reason)))
        << Seen(send).toStdString();
  }
}

TEST_F(Send, NoEmulatorWithinTheTimeoutEndsItWithItsOwnStatus) {
  ChildProcess& send = StartSend(Write(QStringLiteral("a.rom"), RandomBytes(700, 72)),
                                 {QStringLiteral("--timeout"), QStringLiteral("0.5")});
  EXPECT_EQ(Status(send), SendStatus::kTimedOut) << Seen(send).toStdString();
  EXPECT_TRUE(Seen(send).contains(QStringLiteral("a.rom: no transfer within 0.5 s")))
      << Seen(send).toStdString();
}

TEST_F(Send, AnEmulatorLeavingMidTransferEndsItAsBrokenOff) {
  ChildProcess& send = StartSend(Write(QStringLiteral("a.rom"), RandomBytes(2560, 73)));
  EmulatedLoader& loader = Loader();
  loader.awaitInit();
  loader.transfer(kMidTransfer);
  loader.disconnectAll();
  EXPECT_EQ(Status(send), SendStatus::kBrokenOff) << Seen(send).toStdString();
  EXPECT_TRUE(Seen(send).contains(QStringLiteral("a.rom: the transfer broke off in block 4 of 10")))
      << Seen(send).toStdString();
}

// Through the window beside the emulator and through a tool without one alike: the second send
// waits its turn, and each image goes out whole in a transfer of its own.
TEST_F(Send, TwoSendsAtOnceGoOutOneAfterTheOtherEachWithItsOwnStatus) {
  for (const bool window : {false, true}) {
    SCOPED_TRACE(window ? "to the window" : "without a window");
    OwnPorts(window ? 1 : 0);
    const QByteArray first = RandomBytes(3000, window ? 74 : 75);
    const QByteArray second = RandomBytes(1800, window ? 76 : 77);
    if (window) StartWindow();
    ChildProcess& a = StartSend(Write(QStringLiteral("a.rom"), first));
    if (window) {
      ASSERT_TRUE(AwaitText(a, QStringLiteral("a.rom handed to the running korvex-lvs\n")))
          << Seen(a).toStdString();
    } else {
      AwaitRendezvous();
    }
    ChildProcess& b = StartSend(Write(QStringLiteral("b.rom"), second));
    ASSERT_TRUE(AwaitText(b, QStringLiteral("b.rom handed to the running korvex-lvs\n")))
        << Seen(b).toStdString();
    EmulatedLoader* loader = &Loader();
    LoaderResult result = Session(*loader);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(Prefix(result, first.size()), first);
    EXPECT_EQ(result.blockTotal, 12);
    result = Session(*loader);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(Prefix(result, second.size()), second);
    EXPECT_EQ(result.blockTotal, 8);
    m_loaders.clear();
    EXPECT_EQ(Status(a, kLongestRunMs), SendStatus::kSent) << Seen(a).toStdString();
    EXPECT_EQ(Status(b, kLongestRunMs), SendStatus::kSent) << Seen(b).toStdString();
    EXPECT_TRUE(Seen(a).contains(QStringLiteral("a.rom: sent (12 blocks)\n")));
    EXPECT_TRUE(Seen(b).contains(QStringLiteral("b.rom: sent (8 blocks)\n")));
    TearDown();
  }
}

// The operator (here a plain later start) loads another file while the send waits for the
// emulator: the send ends, and says why; so too when that file is refused, which leaves no image
// ready. A tool without a window takes such a start's file too: it is the tool on those ports.
TEST_F(Send, AnotherLoadTakingItsPlaceEndsItWithItsOwnStatus) {
  int turn = 0;
  for (const bool window : {false, true}) {
    for (const bool refused : {false, true}) {
      SCOPED_TRACE(window ? "to the window" : "without a window");
      SCOPED_TRACE(refused ? "the later file is refused" : "the later file is loaded");
      OwnPorts(turn++);
      if (window) {
        StartWindow();
        Loader();
      }
      ChildProcess& send = StartSend(Write(QStringLiteral("a.rom"), RandomBytes(700, 78)));
      if (window) {
        ASSERT_TRUE(AwaitText(send, QStringLiteral("handed to the running korvex-lvs")));
      } else {
        AwaitRendezvous();
      }
      const QByteArray later = refused ? QByteArray(48896, 'x') : RandomBytes(900, 79);
      ChildProcess& start = Start({Write(QStringLiteral("b.rom"), later)}, true);
      EXPECT_EQ(Status(start), 0) << Seen(start).toStdString();
      EXPECT_EQ(Status(send), SendStatus::kReplaced) << Seen(send).toStdString();
      EXPECT_TRUE(Seen(send).contains(
          QStringLiteral("a.rom: another load took its place before it went out\n")));
      TearDown();
    }
  }
}

TEST_F(Send, TheRunningToolEndingEndsItWithItsOwnStatus) {
  OwnPorts(0);
  StartWindow();
  ChildProcess& window = *m_processes.front();
  ChildProcess& send = StartSend(Write(QStringLiteral("a.rom"), RandomBytes(700, 80)));
  ASSERT_TRUE(AwaitText(send, QStringLiteral("handed to the running korvex-lvs")));
  window.kill();
  EXPECT_EQ(Status(send), SendStatus::kToolGone) << Seen(send).toStdString();
  EXPECT_TRUE(
      Seen(send).contains(QStringLiteral("the running korvex-lvs ended before it went out")));
}

// A running copy of an earlier version knows only the kinds S, O and W, and closes on any other
// at once, as its strict parser did; the send must say so, never claim its image went out.
TEST_F(Send, AnOlderRunningToolIsToldPlainlyNotTakenForSuccess) {
  QLocalServer older;
  older.setSocketOptions(QLocalServer::UserAccessOption);
#ifdef _WIN32
  const QString name = SingleInstance::DefaultName();
#else
  const QString name = QDir(m_runtime).filePath(QStringLiteral("korvex-lvs"));
#endif
  QLocalServer::removeServer(name);
  ASSERT_TRUE(older.listen(name)) << older.errorString().toStdString();
  int closedOn = 0;
  QObject::connect(&older, &QLocalServer::newConnection, [&] {
    while (QLocalSocket* socket = older.nextPendingConnection()) {
      QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, &closedOn] {
        const QByteArray bytes = socket->peek(6);
        if (bytes.size() < 6) return;
        if (!QByteArray("SOW").contains(bytes.at(5))) {
          ++closedOn;
          socket->abort();
          socket->deleteLater();
        }
      });
    }
  });
  ChildProcess& send = StartSend(Write(QStringLiteral("a.rom"), RandomBytes(700, 81)));
  EXPECT_EQ(Status(send), SendStatus::kOlderTool) << Seen(send).toStdString();
  EXPECT_GT(closedOn, 0);
  const QString& seen = Seen(send);
  EXPECT_TRUE(seen.contains(QStringLiteral("is older and cannot report what becomes of a load")))
      << seen.toStdString();
  EXPECT_FALSE(seen.contains(QStringLiteral("sent (")));
}

}  // namespace
