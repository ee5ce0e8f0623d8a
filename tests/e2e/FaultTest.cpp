// The tool under faults: peers that reset, never read, send garbage or come and go by the thousand,
// a port held by another program, and files that are no ROM image. Nothing lost, nothing crashes.
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTextEdit>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "ResidentMemory.h"
#include "ServerConnection.h"
#include "WindowHarness.h"

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#include <sys/stat.h>
#endif

namespace {

const QString kChosen = QString::fromUtf8("Файл выбран");
const QString kTooLarge = QString::fromUtf8("Размер файла > 48КБ!");
const QString kNotOpened = QString::fromUtf8("Файл НЕ Открыт! - отмена.");

class Faults : public WindowHarness {
 protected:
  // After a fault, the next emulator that connects still gets the whole image.
  void ExpectAGoodTransferOf(const QByteArray& image) {
    BackgroundLoader loader({});
    const LoaderResult result = Finish(loader);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(Prefix(result, image.size()), image);
  }
  int Count(const QString& text) const { return Log().count(text); }
};

class PeerReset : public Faults, public ::testing::WithParamInterface<int> {};

#ifdef Q_OS_UNIX
TEST_P(PeerReset, IsHandledLikeAClose) {
  const int port = GetParam();
  const QByteArray image = RandomBytes(1200, 40 + port);
  auto clients = ConnectAll();
  OpenImage(image);
  clients[0]->write(QByteArray(10, '\0'));  // the handshake and the first frame go out
  ASSERT_TRUE(WaitFor([&] { return clients[1]->bytesAvailable() >= 1 + 1 + 39; }));

  // SO_LINGER of 0 makes close() send a reset instead of the normal end of the stream.
  auto& victim = clients[port - 5];
  const linger reset{1, 0};
  ASSERT_EQ(::setsockopt(static_cast<int>(victim->socketDescriptor()), SOL_SOCKET, SO_LINGER,
                         &reset, sizeof reset),
            0);
  victim->abort();
  victim.reset();

  ASSERT_TRUE(WaitFor([&] { return Server(port).connections == 0; }));
  Settle();
  EXPECT_TRUE(Log().contains(QStringLiteral("] disconnected: %1").arg(port)));
  EXPECT_FALSE(Ticked(port));
  EXPECT_EQ(LinkState().ReadyMask & (1 << (port - 5)), 0);
  EXPECT_TRUE(m_errors.isEmpty()) << m_errors.join('\n').toStdString();

  for (int other = 5; other <= 7; ++other) {
    if (clients[other - 5]) Leave(clients[other - 5], other);
  }
  ExpectAGoodTransferOf(image);
}

INSTANTIATE_TEST_SUITE_P(Ports, PeerReset, ::testing::Values(5, 6, 7));
#endif

// Other local programs on the ports must not touch a transfer under way: an idle extra client on
// every port, one that sends garbage (zero bytes among it) on port 5, a storm of connects and
// closes, and a reset on a fourth connection. The loader still gets the image byte for byte.
TEST_F(Faults, NewcomersLeaveARunningTransferAlone) {
  const QByteArray image = RandomBytes(20000, 60);
  std::promise<void> partway;
  std::promise<void> goOn;
  std::shared_future<void> goOnFuture = goOn.get_future().share();
  BackgroundLoader loader({}, [&](EmulatedLoader& l) {
    l.connectAll();
    l.awaitInit();
    l.transfer(2000);
    partway.set_value();
    if (goOnFuture.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      throw std::runtime_error("the test never let the loader go on");
    }
    l.transfer();
  });
  ASSERT_TRUE(WaitFor([&] { return (LinkState().ReadyMask & 7) == 7; }));
  OpenImage(image);
  auto paused = partway.get_future();
  ASSERT_TRUE(WaitFor(
      [&] { return paused.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));

  std::vector<std::unique_ptr<QTcpSocket>> strangers;
  for (int port = 5; port <= 7; ++port) strangers.push_back(Connect(port));
  QByteArray garbage = RandomBytes(4096, 61);
  for (int i = 0; i < garbage.size(); i += 7) garbage[i] = '\0';
  strangers[0]->write(garbage);
  for (int i = 0; i < 100; ++i) {
    auto passer = Connect(5 + i % 3);
    passer->disconnectFromHost();
  }
#ifdef Q_OS_UNIX
  auto resetter = Connect(7);
  const linger reset{1, 0};
  ASSERT_EQ(::setsockopt(static_cast<int>(resetter->socketDescriptor()), SOL_SOCKET, SO_LINGER,
                         &reset, sizeof reset),
            0);
  resetter->abort();
#endif
  ASSERT_TRUE(WaitFor([&] { return strangers[0]->bytesToWrite() == 0; }));
  // The garbage has been read by the tool once the port has only its two clients left.
  ASSERT_TRUE(WaitFor([&] { return Server(5).connections == 2; }));
  goOn.set_value();

  const LoaderResult result = Finish(loader);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(Prefix(result, image.size()), image);
  EXPECT_EQ(result.completionTrigger, 4 + 351 * ((image.size() + 255) / 256));
  EXPECT_TRUE(m_errors.isEmpty()) << m_errors.join('\n').toStdString();
}

// An idle program beside the emulator must not inherit the link: when the emulator closes its
// three connections and comes back at once, its new connection has the port, and the program
// that was there first is sent nothing, neither the initialisation nor any of the transfer.
class StrayClient : public Faults, public ::testing::WithParamInterface<int> {};

TEST_P(StrayClient, GetsNothingWhenTheEmulatorReconnectsBesideIt) {
  const int port = GetParam();
  const QByteArray image = RandomBytes(1000, 90 + port);
  std::promise<void> strayIn;
  std::shared_future<void> strayInFuture = strayIn.get_future().share();
  std::atomic<bool> back = false;
  LoaderOptions options;
  options.fileSize = image.size();
  options.initTimeoutMs = 60000;  // the test loads the image only once it has seen it come back
  BackgroundLoader loader(options, [&](EmulatedLoader& l) {
    l.connectAll();
    if (strayInFuture.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      throw std::runtime_error("the test never let the loader go on");
    }
    l.disconnectAll();
    l.connectAll();
    back = true;
    l.awaitInit();
    l.transfer();
  });
  ASSERT_TRUE(WaitFor([&] { return (LinkState().ReadyMask & 7) == 7; }));
  auto stray = Connect(port);
  ASSERT_TRUE(WaitFor([&] { return Server(port).connections == 2; }));
  strayIn.set_value();

  // The tool has seen the emulator leave and come back on every port.
  ASSERT_TRUE(WaitFor([&] {
    return back.load() && Count(QStringLiteral("] connected: ")) == 3 + 1 + 3 &&
           Count(QStringLiteral("] disconnected: ")) == 3 && Server(port).connections == 2;
  })) << Log().toStdString();
  ASSERT_TRUE(WaitFor([&] { return (LinkState().ReadyMask & 7) == 7; }));
  OpenImage(image);

  const LoaderResult result = Finish(loader);
  // Anything the tool sent the stray went before the loader's end: it is here by now.
  stray->waitForReadyRead(0);
  EXPECT_EQ(stray->bytesAvailable(), 0) << stray->readAll().toHex().toStdString();
  EXPECT_EQ(stray->state(), QAbstractSocket::ConnectedState);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(Prefix(result, image.size()), image);
  EXPECT_EQ(result.completionTrigger, 4 + 351 * ((image.size() + 255) / 256));
  EXPECT_TRUE(WaitFor([&] { return Panel1() == QString::fromUtf8("Файл отправлен."); }));
  EXPECT_TRUE(m_errors.isEmpty()) << m_errors.join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Ports, StrayClient, ::testing::Values(5, 6, 7));

TEST_F(Faults, APeerThatNeverReadsIsCutOffWhileTheWindowGoesOn) {
  auto clients = ConnectAll();
  clients[0]->setReadBufferSize(4096);  // Qt stops taking bytes from the kernel once it holds these
  OpenImage(RandomBytes(256, 50));
  // Every zero byte is answered with at least two bytes that this client never reads: far more
  // than the kernel's buffers and the tool's bound hold together.
  const QByteArray zeros(64 * 1024, '\0');
  std::int64_t written = 0;
  // The tool runs in this process: what it holds for the peer shows in the memory held here.
  const std::int64_t heldBefore = HeldBytes();
  ASSERT_GT(heldBefore, 0);
  std::int64_t mostGrowth = 0;
  // Under Wine on a loaded machine the tool takes the zeros far more slowly than here: only a
  // minute in which none of them leaves the client is a hang.
  std::int64_t taken = 0;
  bool cut = false;
  QElapsedTimer quiet;
  quiet.start();
  WaitFor(
      [&] {
        mostGrowth = std::max(mostGrowth, HeldBytes() - heldBefore);
        cut = clients[0]->state() != QAbstractSocket::ConnectedState || Server(5).connections == 0;
        if (cut) return true;
        if (clients[0]->bytesToWrite() < 256 * 1024 && written < 64 * 1024 * 1024) {
          clients[0]->write(zeros);
          written += zeros.size();
        }
        // Push the zeros on each turn instead of waiting for the socket's write notification,
        // which Winsock gives only after a refused send.
        clients[0]->flush();
        if (const std::int64_t now = written - clients[0]->bytesToWrite(); now != taken) {
          taken = now;
          quiet.restart();
        }
        return quiet.elapsed() > 60000;
      },
      kLongestRunMs);
  ASSERT_TRUE(cut) << "still connected after " << written << " zero bytes; " << mostGrowth / 1024
                   << " KiB more held here, " << clients[0]->bytesToWrite() << " in the client";
  ASSERT_TRUE(WaitFor([&] { return Server(5).connections == 0; }));
  Settle();
  // Without the bound the tool would hold every reply the peer never took: over 100 MB here.
  EXPECT_LE(mostGrowth, 16 * ServerConnection::kMaxUnsent);
  RecordProperty("held_growth_kib", std::to_string(mostGrowth / 1024));
  EXPECT_TRUE(Log().contains(QStringLiteral("] disconnected: 5")));
  EXPECT_FALSE(Ticked(5));
  EXPECT_TRUE(Server(5).active);
  EXPECT_TRUE(m_errors.isEmpty()) << m_errors.join('\n').toStdString();
}

TEST_F(Faults, RandomBytesOnEveryPortLeaveTheNextTransferIntact) {
  const QByteArray image = RandomBytes(3000, 60);
  auto clients = ConnectAll();
  OpenImage(image);
  for (int i = 0; i < 3; ++i) clients[i]->write(RandomBytes(1024 * 1024, 61 + i));
  ASSERT_TRUE(WaitFor(
      [&] {
        bool flushed = true;
        for (auto& client : clients) {
          client->readAll();
          flushed = flushed && client->bytesToWrite() == 0;
        }
        return flushed;
      },
      60000));
  // Port 5 first: its triggers send on 6, which must still have its client.
  for (int port = 5; port <= 7; ++port) Leave(clients[port - 5], port);
  EXPECT_TRUE(m_errors.isEmpty()) << m_errors.size()
                                  << " errors, first: " << m_errors.value(0).toStdString();
  ExpectAGoodTransferOf(image);
}

TEST_F(Faults, AThousandConnectionsComeAndGoWithoutATrace) {
  constexpr int kCycles = 1000;
  for (int i = 0; i < kCycles; ++i) {
    const int port = 5 + i % 3;
    QTcpSocket client;
    client.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(30355 + port));
    ASSERT_TRUE(WaitFor([&] { return Server(port).connections > 0; })) << i;
    client.disconnectFromHost();
    ASSERT_TRUE(WaitFor([&] { return Server(port).connections == 0; })) << i;
  }
  Settle();
  EXPECT_EQ(Count(QStringLiteral("] connected: ")), kCycles);
  EXPECT_EQ(Count(QStringLiteral("] disconnected: ")), kCycles);
  EXPECT_EQ(LinkState().ReadyMask & 7, 0);
  EXPECT_FALSE(Ticked(5) || Ticked(6) || Ticked(7));
  EXPECT_TRUE(m_errors.isEmpty());
}

TEST_F(Faults, FilesThatAreNoImageAreRefusedAndKeepTheLoadedOne) {
  const QByteArray image = RandomBytes(500, 70);
  OpenImage(image);
  ASSERT_EQ(Panel1(), kChosen);
  const QString tooLarge = m_dir.filePath(QStringLiteral("large.rom"));
  {
    QFile file(tooLarge);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(48896, 'x'));
  }
  struct Case {
    std::optional<QString> path;
    QString text;
  };
  std::vector<Case> cases{
      {m_dir.path(), kNotOpened},
      {m_dir.filePath(QStringLiteral("missing.rom")), kNotOpened},
      {tooLarge, kTooLarge},
      {std::nullopt, kNotOpened},
  };
#ifdef Q_OS_UNIX
  cases.push_back({QStringLiteral("/dev/zero"), kNotOpened});
  const QString fifo = m_dir.filePath(QStringLiteral("fifo.rom"));
  ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
  cases.push_back({fifo, kNotOpened});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.value_or(QStringLiteral("(cancelled)")).toStdString());
    OpenImage(image);
    ASSERT_EQ(LinkState().ReadyMask & 8, 8);
    ASSERT_EQ(Panel1(), kChosen);
    OpenPath(c.path);
    EXPECT_EQ(Panel1(), c.text);
    const ControllerState link = LinkState();
    EXPECT_EQ(link.ReadyMask & 8, 0);
    EXPECT_EQ(link.BlockTotal, 2);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(link.RomImage.data()), 500), image);
  }
  EXPECT_TRUE(m_errors.isEmpty()) << m_errors.join('\n').toStdString();
}

TEST(PortHeld, AtStartAndAtALaterStart) {
  QTcpServer holder;
  ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 30361));
  auto state = std::make_unique<ControllerState>();
  QStringList errors;
  TKorvexForm form(*state);
  form.SetErrorPresenter([&](const QString& text) { errors << text; });
  auto* rich0 = form.findChild<QTextEdit*>(QStringLiteral("Rich0"));
  // The failure line is followed by the system's reason, so that the operator knows what holds it.
#ifdef Q_OS_WIN
  const QString why = QStringLiteral("\nServer6: 127.0.0.1:30361: ");
  EXPECT_TRUE(rich0->toPlainText().startsWith("Server5 start Ok\nError start Server6" + why))
      << rich0->toPlainText().toStdString();
  EXPECT_TRUE(rich0->toPlainText().endsWith("\nServer7 start Ok"));
  EXPECT_EQ(rich0->toPlainText().count(u'\n'), 3);
#else
  const QString why =
      QStringLiteral("\nServer6: 127.0.0.1:30361: ") +
      QString::fromStdString(std::error_code(EADDRINUSE, std::generic_category()).message());
  EXPECT_EQ(rich0->toPlainText(),
            "Server5 start Ok\nError start Server6" + why + "\nServer7 start Ok");
#endif
  EXPECT_FALSE(form.Snapshot().listeners[1].active);

  // Start only tries the listener that is down; its line comes once the link has tried it.
  const auto start = [&](const QString& after) {
    const QString before = rich0->toPlainText();
    QTest::mouseClick(form.findChild<QPushButton*>(QStringLiteral("ButOpen")), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return rich0->toPlainText() == before + after; }, 30000))
        << rich0->toPlainText().toStdString();
  };
  // A later Start's failure is told the same way: its line and the reason.
  const QStringList atStart = rich0->toPlainText().split(u'\n');
  ASSERT_EQ(atStart.size(), 4);
  start(u'\n' + atStart[1] + u'\n' + atStart[2]);
  holder.close();
  start(QStringLiteral("\nServer6 start Ok"));
  EXPECT_TRUE(form.Snapshot().listeners[1].active);
  EXPECT_TRUE(errors.isEmpty());
}

}  // namespace
