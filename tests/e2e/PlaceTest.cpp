// The real program on other ports and another address, each fed by a real lvs-loader: two
// emulators side by side, and an emulator reaching it on an address other than 127.0.0.1.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <vector>

#include "ChildProcess.h"
#include "TestBytes.h"

namespace {

constexpr int kWaitMs = 30000;
// A lock-step transfer under Wine on a loaded machine takes minutes; only this is a hang.
constexpr int kLongestRunMs = 600000;

class Place : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

  // Each tool still running is ended as ChildProcess ends one.
  void TearDown() override { m_processes.clear(); }

  QString Write(const QString& name, const QByteArray& bytes) {
    const QString path = m_dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    EXPECT_EQ(file.write(bytes), bytes.size());
    return path;
  }

  // Every tool of a case shares one runtime folder, as the tools of one user do: only the ports
  // keep them apart.
  ChildProcess& StartTool(const QStringList& arguments) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("APPDATA"), m_dir.filePath(QStringLiteral("config")));
    const QString runtime = m_dir.filePath(QStringLiteral("runtime"));
    QDir().mkdir(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    return Start(QStringLiteral(LVS_TOOL_PATH), arguments, environment);
  }

  // lvs-loader waits for the tool's listeners itself (--start-wait).
  ChildProcess& StartLoader(const QStringList& where, const QString& out, int size) {
    return Start(QStringLiteral(LVS_LOADER_PATH),
                 where + QStringList{QStringLiteral("--size"), QString::number(size), out},
                 QProcessEnvironment::systemEnvironment());
  }

  ChildProcess& Start(const QString& program, const QStringList& arguments,
                      const QProcessEnvironment& environment) {
    m_processes.push_back(std::make_unique<ChildProcess>());
    ChildProcess& process = *m_processes.back();
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(m_dir.path());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    EXPECT_TRUE(process.waitForStarted(kWaitMs));
    return process;
  }

  static bool Ended(ChildProcess& process, int withinMs) {
    return QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, withinMs);
  }

  static QByteArray Read(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

  QTemporaryDir m_dir;
  std::vector<std::unique_ptr<ChildProcess>> m_processes;
};

// Two emulators, each with its tool on its own set of ports, both loading at the same time; a
// third start with the first set's ports is no third tool but a hand-off to the first.
TEST_F(Place, TwoToolsOnTwoPortSetsServeTheirOwnLoadersAtOnce) {
  const QByteArray first = RandomBytes(20000, 31);
  const QByteArray second = RandomBytes(30001, 32);
  const QByteArray third = RandomBytes(700, 33);
  const QStringList firstPorts{QStringLiteral("--port-base"), QStringLiteral("30460")};
  const QStringList secondPorts{QStringLiteral("--ports"), QStringLiteral("30475,30471,30479")};
  ChildProcess& toolA = StartTool(firstPorts + QStringList{Write(QStringLiteral("a.rom"), first)});
  ChildProcess& toolB =
      StartTool(secondPorts + QStringList{Write(QStringLiteral("b.rom"), second)});
  const QString outA = m_dir.filePath(QStringLiteral("a.out"));
  const QString outB = m_dir.filePath(QStringLiteral("b.out"));
  ChildProcess& loaderA = StartLoader(firstPorts, outA, static_cast<int>(first.size()));
  ChildProcess& loaderB = StartLoader(secondPorts, outB, static_cast<int>(second.size()));
  ASSERT_TRUE(Ended(loaderA, kLongestRunMs));
  ASSERT_TRUE(Ended(loaderB, kLongestRunMs));
  EXPECT_EQ(loaderA.exitCode(), 0) << loaderA.readAll().toStdString();
  EXPECT_EQ(loaderB.exitCode(), 0) << loaderB.readAll().toStdString();
  EXPECT_EQ(Read(outA), first);
  EXPECT_EQ(Read(outB), second);
  EXPECT_EQ(toolA.state(), QProcess::Running) << toolA.readAll().toStdString();
  EXPECT_EQ(toolB.state(), QProcess::Running) << toolB.readAll().toStdString();

  ChildProcess& later = StartTool(firstPorts + QStringList{Write(QStringLiteral("c.rom"), third)});
  ASSERT_TRUE(Ended(later, kWaitMs));
  EXPECT_EQ(later.exitCode(), 0) << later.readAll().toStdString();
  const QString outC = m_dir.filePath(QStringLiteral("c.out"));
  ChildProcess& loaderC = StartLoader(firstPorts, outC, static_cast<int>(third.size()));
  ASSERT_TRUE(Ended(loaderC, kLongestRunMs));
  EXPECT_EQ(loaderC.exitCode(), 0) << loaderC.readAll().toStdString();
  EXPECT_EQ(Read(outC), third);
}

// --listen 127.0.0.2: the loader finds the tool there, and nothing on 127.0.0.1.
TEST_F(Place, ListensOnTheAddressGivenAndNotOnTheUsualOne) {
  const QByteArray image = RandomBytes(1500, 34);
  const QStringList ports{QStringLiteral("--port-base"), QStringLiteral("30490")};
  ChildProcess& tool =
      StartTool(ports + QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.2"),
                                    Write(QStringLiteral("game.rom"), image)});
  const QString out = m_dir.filePath(QStringLiteral("game.out"));
  // Up and listening first, so that the refusal below is that of the address, not of a tool
  // still starting.
  ChildProcess& reached =
      StartLoader(ports + QStringList{QStringLiteral("--host"), QStringLiteral("127.0.0.2")}, out,
                  static_cast<int>(image.size()));
  ASSERT_TRUE(Ended(reached, kLongestRunMs));
  EXPECT_EQ(reached.exitCode(), 0) << reached.readAll().toStdString();
  EXPECT_EQ(Read(out), image);

  ChildProcess& refused =
      StartLoader(ports + QStringList{QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                                      QStringLiteral("--start-wait"), QStringLiteral("0")},
                  m_dir.filePath(QStringLiteral("refused.out")), static_cast<int>(image.size()));
  ASSERT_TRUE(Ended(refused, kWaitMs));
  const QString said = QString::fromLocal8Bit(refused.readAll());
  EXPECT_EQ(refused.exitCode(), 1) << said.toStdString();
  EXPECT_FALSE(QFile::exists(m_dir.filePath(QStringLiteral("refused.out"))));
  EXPECT_EQ(tool.state(), QProcess::Running);
}

}  // namespace
