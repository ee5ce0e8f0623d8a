// One tool per machine: a later start hands its file to the running copy and ends; strangers on
// the local server load nothing and cannot keep a hand-off out; the window takes a hand-off as it
// takes a file from the Open File dialog.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <QtEndian>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "EmulatedLoader.h"
#include "ResidentMemory.h"
#include "SingleInstance.h"
#include "WindowHarness.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#endif

namespace {

using namespace std::chrono_literals;

constexpr int kWaitMs = 30000;

QByteArray Frame(char kind, const QByteArray& path) {
  QByteArray bytes("KLVS1");
  bytes.append(kind);
  char length[4];
  qToBigEndian(static_cast<quint32>(path.size()), length);
  bytes.append(length, 4);
  return bytes + path;
}

QByteArray AbsoluteRom(const char* name) {
#ifdef _WIN32
  return QByteArray("C:\\roms\\") + name;
#else
  return QByteArray("/roms/") + name;
#endif
}

// --- The request on the wire ---------------------------------------------------------------------

TEST(SingleInstanceWire, RequestsComeThroughWholeAndEachPartWantsTheRest) {
  const HandOff requests[] = {
      {HandOff::Kind::Show, ""},
      {HandOff::Kind::Open, AbsoluteRom("game.rom").toStdString()},
      {HandOff::Kind::OpenAndWatch, AbsoluteRom("игра.rom").toStdString()},
#ifndef _WIN32
      {HandOff::Kind::Open, "/roms/b\xff\xfe.rom"},  // Linux names need not be UTF-8
#endif
      {HandOff::Kind::Open, "/" + std::string(SingleInstance::kMaxPathBytes - 1, 'a')},
  };
  for (const HandOff& request : requests) {
    SCOPED_TRACE(request.path.substr(0, 40));
    const QByteArray bytes = EncodeHandOff(request);
    HandOff parsed;
    ASSERT_EQ(ParseHandOff(bytes, parsed), HandOffParse::Done);
    EXPECT_EQ(parsed, request);
    for (qsizetype size = 0; size < bytes.size(); size += std::max<qsizetype>(1, size / 7)) {
      EXPECT_EQ(ParseHandOff(QByteArrayView(bytes).first(size), parsed), HandOffParse::More)
          << size;
    }
  }
}

TEST(SingleInstanceWire, WhatCannotBeOneWellFormedRequestIsGarbage) {
  const QByteArray path = AbsoluteRom("game.rom");
  struct Case {
    const char* what;
    QByteArray bytes;
  };
  const Case cases[] = {
      {"another tag", "KLVS2O" + Frame('O', path).mid(6)},
      {"text", "GET / HTTP/1.0\r\n\r\n"},
      {"an unknown kind", Frame('X', path)},
      {"a show with a path", Frame('S', path)},
      {"an open without a path", Frame('O', {})},
      {"a path past the bound", Frame('O', "/" + QByteArray(SingleInstance::kMaxPathBytes, 'a'))},
      {"a length past the bound, alone", Frame('O', {}).first(6) + QByteArray("\x7f\xff\xff\xff")},
      {"a byte after the request", Frame('O', path) + 'x'},
      {"a relative path", Frame('O', "roms/game.rom")},
      {"a NUL in the path", Frame('O', path + QByteArray(1, '\0') + "x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HandOff parsed{HandOff::Kind::Show, "untouched"};
    EXPECT_EQ(ParseHandOff(c.bytes, parsed), HandOffParse::Garbage);
    EXPECT_EQ(parsed.path, "untouched");
  }
}

// --- The server in this process; each later start on a thread of its own ------------------------

class SingleInstanceServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.isValid());
#ifdef _WIN32
    m_name = QStringLiteral("korvex-lvs-test-") + QUuid::createUuid().toString(QUuid::Id128);
#else
    m_name = m_dir.filePath(QStringLiteral("korvex-lvs"));
#endif
  }

  void BecomeFirst() {
    m_first = std::make_unique<SingleInstance>(m_name);
    ASSERT_EQ(m_first->Claim({}), SingleInstance::Role::First);
    m_first->SetHandler([this](const HandOff& request) { m_taken.push_back(request); });
  }

  // Claim as a later start does, while this thread serves the first copy.
  SingleInstance::Role LaterStart(const HandOff& request) {
    auto later = std::async(std::launch::async, [name = m_name, request] {
      SingleInstance copy(name);
      return copy.Claim(request);
    });
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return later.wait_for(0s) == std::future_status::ready; }, kWaitMs));
    return later.get();
  }

  std::unique_ptr<QLocalSocket> Stranger() {
    auto socket = std::make_unique<QLocalSocket>();
    socket->connectToServer(m_name);
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return socket->state() == QLocalSocket::ConnectedState; }, kWaitMs));
    return socket;
  }

  static bool ClosedByServer(QLocalSocket& socket) {
    return QTest::qWaitFor([&] { return socket.state() == QLocalSocket::UnconnectedState; },
                           kWaitMs);
  }

  QTemporaryDir m_dir;
  QString m_name;
  std::unique_ptr<SingleInstance> m_first;
  std::vector<HandOff> m_taken;
};

TEST_F(SingleInstanceServer, EachLaterStartIsTakenOnceAsItWasSent) {
  BecomeFirst();
  const HandOff requests[] = {
      {HandOff::Kind::Open, AbsoluteRom("one.rom").toStdString()},
      {HandOff::Kind::Show, ""},
      {HandOff::Kind::OpenAndWatch, AbsoluteRom("two.rom").toStdString()},
  };
  for (const HandOff& request : requests) {
    SCOPED_TRACE(request.path);
    EXPECT_EQ(LaterStart(request), SingleInstance::Role::HandedOff);
    // The acknowledgement goes before the handler runs; both happen in one turn of the loop.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_taken.empty(); }, kWaitMs));
    EXPECT_EQ(m_taken, std::vector<HandOff>{request});
    m_taken.clear();
  }
  EXPECT_TRUE(QTest::qWaitFor([&] { return m_first->ClientCount() == 0; }, kWaitMs));
}

TEST_F(SingleInstanceServer, GarbageAndAHalfRequestLoadNothingAndAreClosed) {
  BecomeFirst();
  const QByteArray request = Frame('O', AbsoluteRom("game.rom"));
  const QByteArray garbage[] = {
      "KLVS2" + request.mid(5),
      Frame('X', AbsoluteRom("game.rom")),
      request + "trailing",
      Frame('O', "game.rom"),
      QByteArray(100000, 'z'),
      // Half a request, then silence: closed when its time is up, never completed by a guess.
      request.first(request.size() / 2),
  };
  std::vector<std::unique_ptr<QLocalSocket>> strangers;
  for (const QByteArray& bytes : garbage) {
    strangers.push_back(Stranger());
    strangers.back()->write(bytes);
  }
  for (std::size_t i = 0; i < strangers.size(); ++i) {
    EXPECT_TRUE(ClosedByServer(*strangers[i])) << i;
    EXPECT_EQ(strangers[i]->readAll(), QByteArray()) << "acknowledged garbage " << i;
  }
  EXPECT_TRUE(m_taken.empty());
  EXPECT_TRUE(QTest::qWaitFor([&] { return m_first->ClientCount() == 0; }, kWaitMs));
}

TEST_F(SingleInstanceServer, AnIdleCrowdIsBoundedAndCannotKeepAHandOffOut) {
  BecomeFirst();
  std::vector<std::unique_ptr<QLocalSocket>> crowd;
  std::size_t most = 0;
  for (std::size_t i = 0; i < 3 * SingleInstance::kMaxClients; ++i) {
    crowd.push_back(Stranger());
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_first->AcceptedCount() == i + 1; }, kWaitMs));
    most = std::max(most, m_first->ClientCount());
    EXPECT_LE(m_first->ClientCount(), SingleInstance::kMaxClients) << i;
  }
  EXPECT_EQ(most, SingleInstance::kMaxClients);
  // Each newcomer past the bound pushed out the one that had waited longest.
  EXPECT_TRUE(ClosedByServer(*crowd.front()));
  EXPECT_EQ(crowd.back()->state(), QLocalSocket::ConnectedState);
  const HandOff request{HandOff::Kind::Open, AbsoluteRom("game.rom").toStdString()};
  EXPECT_EQ(LaterStart(request), SingleInstance::Role::HandedOff);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !m_taken.empty(); }, kWaitMs));
  EXPECT_EQ(m_taken, std::vector<HandOff>{request});
  // Whoever of the crowd is left goes when its time is up.
  for (auto& stranger : crowd) EXPECT_TRUE(ClosedByServer(*stranger));
  EXPECT_EQ(m_first->ClientCount(), 0U);
}

TEST_F(SingleInstanceServer, AFloodIsCutOffAtOneRequestsSize) {
  BecomeFirst();
  const std::int64_t before = HeldBytes();
  // Well-formed heads that promise the longest path, then more than it, as fast as taken.
  constexpr qint64 kGiveUp = 32 * kMiB;
  const QByteArray chunk(64 * 1024, 'a');
  std::vector<std::unique_ptr<QLocalSocket>> flood;
  for (std::size_t i = 0; i < SingleInstance::kMaxClients; ++i) {
    flood.push_back(Stranger());
    flood.back()->write(Frame('O', "/").first(6) + QByteArray("\x00\x01\x00\x00", 4));
  }
  std::vector<qint64> pushed(flood.size(), 0);
  const bool allClosed = QTest::qWaitFor(
      [&] {
        bool closed = true;
        for (std::size_t i = 0; i < flood.size(); ++i) {
          QLocalSocket& socket = *flood[i];
          if (socket.state() == QLocalSocket::UnconnectedState || pushed[i] >= kGiveUp) continue;
          closed = false;
          if (socket.bytesToWrite() == 0) {
            socket.write(chunk);
            pushed[i] += chunk.size();
          }
        }
        return closed;
      },
      kWaitMs * 4);
  ASSERT_TRUE(allClosed);
  for (std::size_t i = 0; i < flood.size(); ++i) {
    EXPECT_EQ(flood[i]->state(), QLocalSocket::UnconnectedState) << i;
    EXPECT_LT(pushed[i], kGiveUp) << i;
  }
  const std::int64_t after = HeldBytes();
  if (before >= 0) {
    EXPECT_LT(after - before, 16 * kMiB) << before << " -> " << after;
  }
  EXPECT_TRUE(m_taken.empty());
  // And the door is open again.
  const HandOff request{HandOff::Kind::Show, ""};
  EXPECT_EQ(LaterStart(request), SingleInstance::Role::HandedOff);
}

#ifdef _WIN32
// The lock beside the pipe's name, in the user's temp folder: a folder there is not waited on.
TEST_F(SingleInstanceServer, AFolderAtTheLockMakesItRunAloneAtOnce) {
  const QString lock = QDir::temp().filePath(m_name + QStringLiteral(".lock"));
  ASSERT_TRUE(QDir().mkpath(lock));
  const auto start = std::chrono::steady_clock::now();
  SingleInstance copy(m_name);
  EXPECT_EQ(copy.Claim({}), SingleInstance::Role::Alone);
  EXPECT_LT(std::chrono::steady_clock::now() - start, SingleInstance::kHandOffWait);
  EXPECT_TRUE(copy.Problem().contains(QDir::toNativeSeparators(lock)))
      << copy.Problem().toStdString();
  QDir(lock).removeRecursively();
}
#endif

#ifndef _WIN32
// A copy that crashed left its socket file: the next start connects to nobody and takes it over.
TEST_F(SingleInstanceServer, ACrashedCopysSocketFileIsTakenOver) {
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(stale, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const QByteArray path = QFile::encodeName(m_name);
  ASSERT_LT(static_cast<std::size_t>(path.size()), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
  ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(stale);
  ASSERT_TRUE(QFileInfo::exists(m_name));

  BecomeFirst();
  EXPECT_EQ(LaterStart({HandOff::Kind::Show, ""}), SingleInstance::Role::HandedOff);
  EXPECT_TRUE(QTest::qWaitFor([&] { return m_taken.size() == 1; }, kWaitMs));
}
#endif

#ifndef _WIN32
// --- Odd files and other users where the rendezvous is ----------------------------------------

// Another user, for the cases that need one (they run as root).
constexpr uid_t kStranger = 65534;

bool Root() { return ::geteuid() == 0; }

// A listening socket at path, made by this process; -1 if it could not be made.
int BindSocket(const QString& path) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const QByteArray bytes = QFile::encodeName(path);
  if (s < 0 || static_cast<std::size_t>(bytes.size()) >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, bytes.constData(), static_cast<std::size_t>(bytes.size()));
  if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

enum class Odd : std::uint8_t { Fifo, Folder, Symlink, File, StrangersFile, StrangersSocket };

// Puts the odd thing at path; false if it could not.
bool Make(Odd odd, const QString& path, const QString& elsewhere) {
  const QByteArray bytes = QFile::encodeName(path);
  switch (odd) {
    case Odd::Fifo:
      return ::mkfifo(bytes.constData(), 0666) == 0;
    case Odd::Folder:
      return ::mkdir(bytes.constData(), 0700) == 0;
    case Odd::Symlink:
      return QFile::link(elsewhere, path);
    case Odd::File:
    case Odd::StrangersFile: {
      QFile file(path);
      if (!file.open(QIODevice::WriteOnly)) return false;
      file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther |
                          QFile::WriteOther);
      file.close();
      return odd == Odd::File || ::chown(bytes.constData(), kStranger, kStranger) == 0;
    }
    case Odd::StrangersSocket: {
      const int s = BindSocket(path);
      const bool made =
          s >= 0 && ::listen(s, 4) == 0 && ::chown(bytes.constData(), kStranger, kStranger) == 0;
      if (s >= 0) ::close(s);
      return made;
    }
  }
  return false;
}

mode_t TypeAt(const QString& path) {
  struct stat info {};
  return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & S_IFMT) : 0;
}

class SingleInstanceOddFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.isValid());
    m_elsewhere = m_dir.filePath(QStringLiteral("elsewhere"));
    QFile file(m_elsewhere);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }

  // A fresh private folder for each case.
  QString Folder() {
    const QString folder = m_dir.filePath(QStringLiteral("run%1").arg(++m_folders));
    EXPECT_EQ(::mkdir(QFile::encodeName(folder).constData(), 0700), 0);
    return folder;
  }

  struct Outcome {
    SingleInstance::Role role;
    QString problem;
    std::chrono::milliseconds took;
    bool hung;
  };

  // A claim on a thread of its own. One that has not ended well past the hand-off's own wait is
  // hung (an open of a FIFO that nobody writes): it is let go by writers on every FIFO given.
  static Outcome ClaimOnce(const QString& name, const QStringList& fifos = {}) {
    const auto start = std::chrono::steady_clock::now();
    auto claim = std::async(std::launch::async, [name] {
      SingleInstance copy(name);
      const SingleInstance::Role role = copy.Claim({});
      return std::make_pair(role, copy.Problem());
    });
    bool hung = claim.wait_for(2 * SingleInstance::kHandOffWait) != std::future_status::ready;
    if (hung) {
      std::atomic<bool> done{false};
      std::thread writer([&] {
        while (!done) {
          for (const QString& fifo : fifos) {
            const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
          }
          std::this_thread::sleep_for(10ms);
        }
      });
      claim.wait();
      done = true;
      writer.join();
    }
    const auto [role, problem] = claim.get();
    return {role, problem,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start),
            hung};
  }

  struct Case {
    const char* what;
    Odd odd;
    // Where it goes: the lock, the socket or the folder itself.
    enum class At : std::uint8_t { Lock, Socket, FolderItself } at;
  };

  // Each odd thing makes the copy run alone at once with a note that names it; none is removed.
  void RunAlone(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      QString folder = Folder();
      if (c.at == Case::At::FolderItself) {
        ASSERT_TRUE(QDir(folder).removeRecursively());
        if (c.odd == Odd::Symlink) {
          const QString real = Folder();
          ASSERT_TRUE(QFile::link(real, folder));
        } else {
          ASSERT_TRUE(Make(c.odd, folder, m_elsewhere));
          if (c.odd == Odd::Folder) {
            // Made by another user or open to all.
            const QByteArray bytes = QFile::encodeName(folder);
            ASSERT_EQ(Root() ? ::chown(bytes.constData(), kStranger, kStranger)
                             : ::chmod(bytes.constData(), 0777),
                      0);
          }
        }
      }
      const QString name = QDir(folder).filePath(QStringLiteral("korvex-lvs"));
      const QString path = c.at == Case::At::Lock     ? name + QStringLiteral(".lock")
                           : c.at == Case::At::Socket ? name
                                                      : folder;
      if (c.at != Case::At::FolderItself) {
        ASSERT_TRUE(Make(c.odd, path, m_elsewhere));
      }
      const mode_t before = TypeAt(path);
      const Outcome outcome =
          ClaimOnce(name, c.odd == Odd::Fifo ? QStringList{path} : QStringList{});
      EXPECT_FALSE(outcome.hung);
      EXPECT_EQ(outcome.role, SingleInstance::Role::Alone);
      EXPECT_TRUE(outcome.problem.contains(path)) << outcome.problem.toStdString();
      EXPECT_LT(outcome.took, SingleInstance::kHandOffWait) << "waited out the hand-off's wait";
      EXPECT_EQ(TypeAt(path), before);
    }
  }

  QTemporaryDir m_dir;
  QString m_elsewhere;
  int m_folders = 0;
};

TEST_F(SingleInstanceOddFiles, AFifoAFolderOrALinkInTheWayMakesItRunAloneAtOnce) {
  using At = Case::At;
  RunAlone({
      {"a FIFO at the lock", Odd::Fifo, At::Lock},
      {"a folder at the lock", Odd::Folder, At::Lock},
      {"a link at the lock", Odd::Symlink, At::Lock},
      {"a FIFO at the socket", Odd::Fifo, At::Socket},
      {"a folder at the socket", Odd::Folder, At::Socket},
      {"a file at the socket", Odd::File, At::Socket},
      {"a link at the socket", Odd::Symlink, At::Socket},
      {"a FIFO for the folder", Odd::Fifo, At::FolderItself},
      {"a link for the folder", Odd::Symlink, At::FolderItself},
      {"a file for the folder", Odd::File, At::FolderItself},
      {Root() ? "another user's folder" : "a folder open to all", Odd::Folder, At::FolderItself},
  });
}

TEST_F(SingleInstanceOddFiles, AnotherUsersFileOrSocketMakesItRunAloneAtOnce) {
  if (!Root()) GTEST_SKIP() << "needs root to give a file to another user";
  using At = Case::At;
  RunAlone({
      {"another user's file at the lock", Odd::StrangersFile, At::Lock},
      {"another user's file at the socket", Odd::StrangersFile, At::Socket},
      {"another user's socket", Odd::StrangersSocket, At::Socket},
  });
}

TEST_F(SingleInstanceOddFiles, ALockFileLeftByAnEarlierCopyIsNoObstacle) {
  const QString name = QDir(Folder()).filePath(QStringLiteral("korvex-lvs"));
  ASSERT_TRUE(Make(Odd::File, name + QStringLiteral(".lock"), {}));
  {
    SingleInstance first(name);
    ASSERT_EQ(first.Claim({}), SingleInstance::Role::First) << first.Problem().toStdString();
  }
}

// Without a runtime folder (su, cron, a service) the socket goes into a folder of the user's own
// in the temp folder, made private.
TEST_F(SingleInstanceOddFiles, WithoutARuntimeFolderAPrivateOneIsMadeInTheTempFolder) {
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  const QByteArray temp = qgetenv("TMPDIR");
  qunsetenv("XDG_RUNTIME_DIR");
  qputenv("TMPDIR", QFile::encodeName(m_dir.path()));
  const QString name = SingleInstance::DefaultName();
  qputenv("XDG_RUNTIME_DIR", runtime);
  qputenv("TMPDIR", temp);
  const QString folder = m_dir.filePath(QStringLiteral("korvex-lvs-%1").arg(::getuid()));
  EXPECT_EQ(name, QDir(folder).filePath(QStringLiteral("korvex-lvs")));
  {
    SingleInstance first(name);
    ASSERT_EQ(first.Claim({}), SingleInstance::Role::First) << first.Problem().toStdString();
    struct stat info {};
    ASSERT_EQ(::lstat(QFile::encodeName(folder).constData(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700U);
    EXPECT_EQ(info.st_uid, ::getuid());
  }
  // Another user's program that got there first: the tool runs alone at once.
  if (Root()) {
    ASSERT_TRUE(QDir(folder).removeRecursively());
    ASSERT_EQ(::mkdir(QFile::encodeName(folder).constData(), 0777), 0);
    ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), kStranger, kStranger), 0);
    const Outcome outcome = ClaimOnce(name);
    EXPECT_EQ(outcome.role, SingleInstance::Role::Alone);
    EXPECT_LT(outcome.took, SingleInstance::kHandOffWait);
  }
}

// A server that began to listen as another user, standing in the user's own socket file (as one
// renamed in between the look and the connect would): it is handed nothing.
TEST_F(SingleInstanceOddFiles, AServerOfAnotherUsersIsHandedNothing) {
  if (!Root()) GTEST_SKIP() << "needs root to answer as another user";
  const QString name = QDir(Folder()).filePath(QStringLiteral("korvex-lvs"));
  const int listener = BindSocket(name);
  ASSERT_GE(listener, 0);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only calls that are safe after a fork in a program with threads.
    ::close(report[0]);
    if (::setgid(kStranger) != 0 || ::setuid(kStranger) != 0 || ::listen(listener, 4) != 0) {
      ::_exit(2);
    }
    char ready = 'L';
    if (::write(report[1], &ready, 1) != 1) ::_exit(2);
    const int peer = ::accept(listener, nullptr, nullptr);
    std::uint32_t received = 0;
    char buffer[4096];
    pollfd wait{peer, POLLIN, 0};
    while (peer >= 0 && ::poll(&wait, 1, 5000) == 1) {
      const ssize_t got = ::read(peer, buffer, sizeof buffer);
      if (got <= 0) break;
      // Answers as the tool does once a whole request's head is in.
      if (received < 10 && received + static_cast<std::uint32_t>(got) >= 10) {
        static_cast<void>(::write(peer, "KLVS1A", 6));
      }
      received += static_cast<std::uint32_t>(got);
    }
    static_cast<void>(::write(report[1], &received, sizeof received));
    ::_exit(0);
  }
  ::close(listener);
  ::close(report[1]);
  char ready = 0;
  ASSERT_EQ(::read(report[0], &ready, 1), 1);

  SingleInstance later(name);
  const HandOff request{HandOff::Kind::Open, "/home/someone/secret-project.rom"};
  EXPECT_EQ(later.Claim(request), SingleInstance::Role::Alone);
  EXPECT_TRUE(later.Problem().contains(QStringLiteral("another user")))
      << later.Problem().toStdString();
  std::uint32_t received = 0;
  pollfd wait{report[0], POLLIN, 0};
  ASSERT_EQ(::poll(&wait, 1, kWaitMs), 1);
  ASSERT_EQ(::read(report[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  EXPECT_EQ(received, 0U) << "the request went to another user's server";
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
#endif

// --- The window takes a hand-off as it takes the dialog's choice ---------------------------------

class SingleInstanceWindow : public WindowHarness {};

TEST_F(SingleInstanceWindow, AHandOffLoadsAsOpenFileWouldAndBringsTheWindowForward) {
  const QByteArray image = RandomBytes(700, 31);
  const QString good = OpenImage(image);
  const QString big = m_dir.filePath(QStringLiteral("big.rom"));
  {
    QFile file(big);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(60000, 'b'));
  }
  const QString missing = m_dir.filePath(QStringLiteral("missing.rom"));
  const QString paths[] = {good, big, missing};
  // What the dialog's choice of each gives: the status text, whether an image is loaded and the
  // name the dialog offers next.
  struct Outcome {
    QString text;
    bool loaded;
    QString offered;
  };
  std::vector<Outcome> byDialog;
  for (const QString& path : paths) {
    OpenPath(path);
    byDialog.push_back({Panel1(), (LinkState().ReadyMask & 8) != 0, m_form->DialogFileName()});
  }
  ASSERT_NE(byDialog[0].text, byDialog[1].text);
  ASSERT_NE(byDialog[1].text, byDialog[2].text);

  for (std::size_t i = 0; i < std::size(paths); ++i) {
    SCOPED_TRACE(paths[i].toStdString());
    // From another file's outcome, so that the hand-off's own shows.
    OpenPath(paths[(i + 1) % std::size(paths)]);
    ASSERT_NE(Panel1(), byDialog[i].text);
    m_form->showMinimized();
    ASSERT_TRUE(WaitFor([&] { return m_form->isMinimized(); }));
    TakeHandOff(*m_form, MakeHandOff(paths[i], false, std::nullopt));
    Settle();
    EXPECT_EQ(Panel1(), byDialog[i].text);
    EXPECT_EQ((LinkState().ReadyMask & 8) != 0, byDialog[i].loaded);
    EXPECT_EQ(m_form->DialogFileName(), byDialog[i].offered);
    EXPECT_FALSE(m_form->isMinimized());
    EXPECT_TRUE(m_form->isVisible());
  }
  TakeHandOff(*m_form, MakeHandOff(good, false, std::nullopt));
  Settle();
  const ControllerState loaded = LinkState();
  EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(loaded.RomImage.data()), image.size()), image);

  // A maximised window comes back maximised; without a file nothing is loaded.
  m_form->setWindowState(Qt::WindowMaximized | Qt::WindowMinimized);
  OpenPath(missing);
  const QString before = Panel1();
  TakeHandOff(*m_form, HandOff{});
  Settle();
  EXPECT_EQ(m_form->windowState() & ~Qt::WindowActive, Qt::WindowMaximized);
  EXPECT_EQ(Panel1(), before);
  EXPECT_TRUE(m_errors.isEmpty()) << m_errors.join('\n').toStdString();
}

// --- The real program, twice ---------------------------------------------------------------------

#if !defined(_WIN32) && !defined(LVS_UNDER_SANITIZER)
std::int64_t ResidentOf(qint64 pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}
#endif

// Copies of the program in a scratch folder with a runtime folder of their own, so that they
// meet only each other; the emulated loader on this thread.
class SingleInstanceProgram : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // Each case ends a copy outright (no close request reaches a window the offscreen platform
    // never made), and Wine now and then keeps such a copy's pipe and ports open for good, which
    // would hand the next test's file to a dead copy. The pipe itself is tested in this process.
    GTEST_SKIP() << "ends copies outright, which Wine does not always clean up";
#endif
    ASSERT_TRUE(m_dir.isValid());
    m_runtime = m_dir.filePath(QStringLiteral("runtime"));
    ASSERT_TRUE(QDir().mkdir(m_runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    m_rom = m_dir.filePath(QStringLiteral("game.rom"));
  }

  void TearDown() override {
    m_loader.reset();
    for (auto& program : m_programs) Stop(*program);
  }

  static void Stop(ChildProcess& program) {
    if (program.state() == QProcess::NotRunning) return;
    program.terminate();
    if (!program.waitForFinished(kWaitMs)) program.kill();
    program.waitForFinished(kWaitMs);
  }

  void Write(const QByteArray& bytes) {
    QFile file(m_rom);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
  }

  ChildProcess& Launch(const QStringList& arguments,
                       std::source_location where = std::source_location::current()) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("APPDATA"), m_dir.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime);
    auto& program = *m_programs.emplace_back(std::make_unique<ChildProcess>());
    program.setProcessEnvironment(environment);
    program.setWorkingDirectory(m_dir.path());
    program.start(QStringLiteral(LVS_TOOL_PATH), arguments, where);
    EXPECT_TRUE(program.waitForStarted(kWaitMs));
    return program;
  }

  // Connects the loader once some copy listens on the three ports.
  void ConnectLoader() {
    m_loader = std::make_unique<EmulatedLoader>();
    const bool connected = ConnectWhenListening(*m_loader, kWaitMs);
    ASSERT_TRUE(connected) << "no copy's listeners started";
  }

  LoaderResult Session() {
    m_loader->awaitInit();
    m_loader->transfer();
    return m_loader->result();
  }

  // A later start: it ends by itself; its exit status, or -1 if it did not end.
  static int Ended(ChildProcess& program) {
    // waitForFinished says false for a program that has already ended.
    if (program.state() != QProcess::NotRunning && !program.waitForFinished(kWaitMs)) return -1;
    return program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
  }

  bool AwaitNote(ChildProcess& program, QString& seen, const QString& line) {
    return QTest::qWaitFor(
        [&] {
          seen += ConsoleText(program.readAllStandardError());
          return seen.contains(line + u'\n');
        },
        kWaitMs);
  }

  QString ServerName() const {
#ifdef _WIN32
    return SingleInstance::DefaultName();
#else
    return QDir(m_runtime).filePath(QStringLiteral("korvex-lvs"));
#endif
  }

  QTemporaryDir m_dir;
  QString m_runtime;
  QString m_rom;
  std::vector<std::unique_ptr<ChildProcess>> m_programs;
  std::unique_ptr<EmulatedLoader> m_loader;
};

TEST_F(SingleInstanceProgram, ALaterStartHandsItsFileToTheRunningCopyAndEnds) {
  for (const bool watch : {false, true}) {
    SCOPED_TRACE(watch ? "--watch" : "the file alone");
    ChildProcess& first = Launch({});
    ConnectLoader();
    const QByteArray image = RandomBytes(700, watch ? 41 : 42);
    Write(image);
    QStringList arguments{QStringLiteral("game.rom")};
    if (watch) arguments.prepend(QStringLiteral("--watch"));
    ChildProcess& later = Launch(arguments);
    EXPECT_EQ(Ended(later), 0);
    EXPECT_EQ(ConsoleText(later.readAllStandardError()),
              QStringLiteral("korvex-lvs: already running: %1 handed to it\n")
                  .arg(QDir::toNativeSeparators(QFileInfo(m_rom).absoluteFilePath())));
    // The running copy loaded it: the emulated loader gets the very image.
    LoaderResult result = Session();
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(Prefix(result, image.size()), image);

    if (watch) {
      // The watch came over with the file: a rebuild reaches the next transfer.
      const QByteArray rebuilt = RandomBytes(900, 43);
      Write(rebuilt);
      result = Session();
      ASSERT_TRUE(result.ok) << result.error;
      EXPECT_EQ(Prefix(result, rebuilt.size()), rebuilt);
      QString notes;
      EXPECT_TRUE(
          AwaitNote(first, notes, QStringLiteral("korvex-lvs: game.rom changed: loaded again")))
          << notes.toStdString();
    }
    EXPECT_EQ(first.state(), QProcess::Running);
    m_loader.reset();
    Stop(first);
    ASSERT_EQ(first.state(), QProcess::NotRunning);
  }
}

#ifndef _WIN32
// The note is all a later start has to say: one that cannot be written fails it.
TEST_F(SingleInstanceProgram, AHandOffWhoseNoteCannotBeWrittenIsAFailure) {
  Launch({});
  ConnectLoader();
  auto& later = *m_programs.emplace_back(std::make_unique<ChildProcess>());
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime);
  later.setProcessEnvironment(environment);
  later.setStandardErrorFile(QStringLiteral("/dev/full"));
  later.start(QStringLiteral(LVS_TOOL_PATH), QStringList{});
  ASSERT_TRUE(later.waitForStarted(kWaitMs));
  EXPECT_EQ(Ended(later), 1);
}
#endif

TEST_F(SingleInstanceProgram, ALaterStartWithoutAFileLeavesTheRunningCopyAlone) {
  const QByteArray image = RandomBytes(500, 44);
  Write(image);
  ChildProcess& first = Launch({QStringLiteral("game.rom")});
  ConnectLoader();
  LoaderResult result = Session();
  ASSERT_TRUE(result.ok) << result.error;

  ChildProcess& later = Launch({});
  EXPECT_EQ(Ended(later), 0);
  EXPECT_EQ(ConsoleText(later.readAllStandardError()),
            QStringLiteral("korvex-lvs: already running: its window brought forward\n"));
  // The first copy still holds the ports and serves the emulator with what it had.
  m_loader.reset();
  ConnectLoader();
  result = Session();
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(Prefix(result, image.size()), image);
  EXPECT_EQ(first.state(), QProcess::Running);
}

#ifndef _WIN32
TEST_F(SingleInstanceProgram, AStartAfterACrashTakesOverTheSocketFileLeft) {
  ChildProcess& crashed = Launch({});
  ConnectLoader();
  m_loader.reset();
  crashed.kill();  // SIGKILL: nothing is cleaned up
  ASSERT_TRUE(crashed.waitForFinished(kWaitMs));
  ASSERT_TRUE(QFileInfo(ServerName()).exists());

  const QByteArray image = RandomBytes(600, 45);
  Write(image);
  ChildProcess& next = Launch({QStringLiteral("game.rom")});
  ConnectLoader();
  const LoaderResult result = Session();
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(Prefix(result, image.size()), image);
  EXPECT_EQ(next.state(), QProcess::Running);
}
#endif

#ifndef _WIN32
// Without a runtime folder (su, cron), FIFOs of another user's in the temp folder, where the
// private folder goes and beside it: the program says so in a line and runs on its own at once,
// its listeners up.
TEST_F(SingleInstanceProgram, AFifoWhereThePrivateFolderGoesIsNotWaitedOn) {
  const QString temp = m_dir.filePath(QStringLiteral("tmp"));
  ASSERT_TRUE(QDir().mkdir(temp));
  const QString folder = QDir(temp).filePath(QStringLiteral("korvex-lvs-%1").arg(::getuid()));
  // Qt's runtime folder, which the tool would take first, is taken too.
  const passwd* user = ::getpwuid(::getuid());
  ASSERT_NE(user, nullptr);
  const QString qtRuntime =
      QDir(temp).filePath(QStringLiteral("runtime-") + QFile::decodeName(user->pw_name));
  for (const QString& fifo : {qtRuntime, folder, folder + QStringLiteral(".lock")}) {
    const QByteArray bytes = QFile::encodeName(fifo);
    ASSERT_EQ(::mkfifo(bytes.constData(), 0666), 0);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(bytes.constData(), 65534, 65534), 0);
    }
  }
  auto& program = *m_programs.emplace_back(std::make_unique<ChildProcess>());
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
  environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
  environment.insert(QStringLiteral("TMPDIR"), temp);
  program.setProcessEnvironment(environment);
  program.start(QStringLiteral(LVS_TOOL_PATH), QStringList{});
  ASSERT_TRUE(program.waitForStarted(kWaitMs));
  QString notes;
  EXPECT_TRUE(AwaitNote(program, notes,
                        QStringLiteral("korvex-lvs: %1 is no folder of the user's own: not looking "
                                       "for a running copy")
                            .arg(folder)))
      << notes.toStdString();
  ConnectLoader();
  EXPECT_EQ(program.state(), QProcess::Running);
}
#endif

TEST_F(SingleInstanceProgram, TwoCopiesStartedTogetherMakeOneTool) {
  const QByteArray image = RandomBytes(400, 46);
  Write(image);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    ChildProcess& a = Launch({QStringLiteral("game.rom")});
    ChildProcess& b = Launch({QStringLiteral("game.rom")});
    // Both first would keep both running; both handing off to nobody would end both.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return a.state() == QProcess::NotRunning || b.state() == QProcess::NotRunning; },
        kWaitMs));
    ChildProcess& ended = a.state() == QProcess::NotRunning ? a : b;
    ChildProcess& running = &ended == &a ? b : a;
    EXPECT_EQ(Ended(ended), 0) << ConsoleText(ended.readAllStandardError()).toStdString();
    ConnectLoader();
    const LoaderResult result = Session();
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(Prefix(result, image.size()), image);
    EXPECT_EQ(running.state(), QProcess::Running);
    m_loader.reset();
    Stop(running);
    ASSERT_EQ(running.state(), QProcess::NotRunning);
  }
}

TEST_F(SingleInstanceProgram, StrangersOnItsLocalServerCannotKeepAHandOffOut) {
  ChildProcess& first = Launch({});
  ConnectLoader();
  std::vector<std::unique_ptr<QLocalSocket>> strangers;
  const auto stranger = [&] {
    auto& socket = *strangers.emplace_back(std::make_unique<QLocalSocket>());
    socket.connectToServer(ServerName());
    EXPECT_TRUE(socket.waitForConnected(kWaitMs));
    return &socket;
  };
  for (int i = 0; i < 20; ++i) stranger();  // idle
  for (const QByteArray& bytes : {QByteArray("KLVS2O\0\0\0\x01/", 11), QByteArray(4096, '\0')}) {
    QLocalSocket* garbage = stranger();
    garbage->write(bytes);
    EXPECT_TRUE(garbage->waitForDisconnected(kWaitMs));
  }
  // The program's resident size; a sanitizer's quarantine and shadow would inflate it, so there
  // the in-process flood case alone speaks for memory.
#if !defined(_WIN32) && !defined(LVS_UNDER_SANITIZER)
  const std::int64_t before = ResidentOf(first.processId());
#endif
  // Floods, one after another: each is cut off once it has sent more than a request can hold.
  const QByteArray chunk(64 * 1024, 'a');
  for (int i = 0; i < 40; ++i) {
    QLocalSocket* flood = stranger();
    flood->write(QByteArray("KLVS1O\0\1\0\0", 10));
    qint64 pushed = 0;
    while (flood->state() == QLocalSocket::ConnectedState && pushed < 16 * kMiB) {
      flood->write(chunk);
      pushed += chunk.size();
      if (!flood->waitForBytesWritten(kWaitMs)) break;
    }
    EXPECT_LT(pushed, 16 * kMiB);
  }
#if !defined(_WIN32) && !defined(LVS_UNDER_SANITIZER)
  const std::int64_t after = ResidentOf(first.processId());
  EXPECT_LT(after - before, 16 * kMiB) << before << " -> " << after;
#endif

  const QByteArray image = RandomBytes(800, 47);
  Write(image);
  ChildProcess& later = Launch({QStringLiteral("game.rom")});
  EXPECT_EQ(Ended(later), 0) << ConsoleText(later.readAllStandardError()).toStdString();
  const LoaderResult result = Session();
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(Prefix(result, image.size()), image);
  EXPECT_EQ(first.state(), QProcess::Running);
}

}  // namespace
