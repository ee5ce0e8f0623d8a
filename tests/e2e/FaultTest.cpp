// The tool under faults: peers that reset, never read, send garbage or come and go by the thousand,
// a port held by another program, and files that are no ROM image. Nothing lost, nothing crashes.
#include <QFile>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTextEdit>
#include <array>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "ServerConnection.h"
#include "ServerSocket.h"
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

  ASSERT_TRUE(WaitFor([&] { return Server(port)->ConnectionCount() == 0; }));
  EXPECT_TRUE(Log().contains(QStringLiteral("] disconnected: %1").arg(port)));
  EXPECT_FALSE(Ticked(port));
  EXPECT_EQ(m_state->ReadyMask & (1 << (port - 5)), 0);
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
  ASSERT_TRUE(WaitFor([&] { return (m_state->ReadyMask & 7) == 7; }));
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
  ASSERT_TRUE(WaitFor([&] { return Server(5)->ConnectionCount() == 2; }));
  goOn.set_value();

  const LoaderResult result = Finish(loader);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(Prefix(result, image.size()), image);
  EXPECT_EQ(result.completionTrigger, 4 + 351 * ((image.size() + 255) / 256));
  EXPECT_TRUE(m_errors.isEmpty()) << m_errors.join('\n').toStdString();
}

TEST_F(Faults, APeerThatNeverReadsIsCutOffWhileTheWindowGoesOn) {
  auto clients = ConnectAll();
  clients[0]->setReadBufferSize(4096);  // Qt stops taking bytes from the kernel once it holds these
  OpenImage(RandomBytes(256, 50));
  // Every zero byte is answered with at least two bytes that this client never reads: far more
  // than the kernel's buffers and the tool's bound hold together.
  const QByteArray zeros(64 * 1024, '\0');
  int written = 0;
  std::int64_t mostWaiting = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        if (Server(5)->ConnectionCount() > 0) {
          mostWaiting = std::max(mostWaiting, Server(5)->Connection(0)->BytesWaiting());
        }
        if (clients[0]->state() != QAbstractSocket::ConnectedState) return true;
        if (clients[0]->bytesToWrite() < 256 * 1024 && written < 64 * 1024 * 1024) {
          clients[0]->write(zeros);
          written += zeros.size();
        }
        return Server(5)->ConnectionCount() == 0;
      },
      60000))
      << "still connected after " << written << " zero bytes; "
      << (Server(5)->ConnectionCount() ? Server(5)->Connection(0)->BytesWaiting() : -1)
      << " waiting in the tool, " << clients[0]->bytesToWrite() << " in the client";
  // Without the bound the tool would hold every reply the peer never took: over 100 MB here.
  EXPECT_LE(mostWaiting, 2 * ServerConnection::kMaxUnsent);
  EXPECT_GT(mostWaiting, 0);
  EXPECT_TRUE(Log().contains(QStringLiteral("] disconnected: 5")));
  EXPECT_FALSE(Ticked(5));
  EXPECT_TRUE(Server(5)->Active());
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
    ASSERT_TRUE(WaitFor([&] { return Server(port)->ConnectionCount() > 0; })) << i;
    client.disconnectFromHost();
    ASSERT_TRUE(WaitFor([&] { return Server(port)->ConnectionCount() == 0; })) << i;
  }
  EXPECT_EQ(Count(QStringLiteral("] connected: ")), kCycles);
  EXPECT_EQ(Count(QStringLiteral("] disconnected: ")), kCycles);
  EXPECT_EQ(m_state->ReadyMask & 7, 0);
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
    ASSERT_EQ(m_state->ReadyMask & 8, 8);
    OpenPath(c.path);
    EXPECT_EQ(Panel1(), c.text);
    EXPECT_EQ(m_state->ReadyMask & 8, 0);
    EXPECT_EQ(m_state->BlockTotal, 2);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(m_state->RomImage.data()), 500), image);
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
  EXPECT_EQ(rich0->toPlainText(), "Server5 start Ok\nError start Server6\nServer7 start Ok");
  EXPECT_FALSE(form.findChild<ServerSocket*>(QStringLiteral("Server1"))->Active());

  QTest::mouseClick(form.findChild<QPushButton*>(QStringLiteral("ButOpen")), Qt::LeftButton);
  EXPECT_TRUE(rich0->toPlainText().endsWith("Server7 start Ok\nError start Server6"));
  holder.close();
  QTest::mouseClick(form.findChild<QPushButton*>(QStringLiteral("ButOpen")), Qt::LeftButton);
  EXPECT_TRUE(rich0->toPlainText().endsWith("Error start Server6\nServer6 start Ok"));
  EXPECT_TRUE(form.findChild<ServerSocket*>(QStringLiteral("Server1"))->Active());
  EXPECT_TRUE(errors.isEmpty());
}

}  // namespace
