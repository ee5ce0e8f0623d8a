// A rebuild of the watched file during a transfer that the emulator gives up: the handshake it
// starts next, at block 1, carries the rebuilt image whole.
#include <QFile>
#include <QProgressBar>
#include <QTcpSocket>
#include <QTextEdit>
#include <chrono>
#include <future>

#include "WindowHarness.h"

namespace {

// Holds the loader's thread at a point until the test's thread lets it go on.
class Gate {
 public:
  void Open() { m_promise.set_value(); }
  bool IsOpen() const {
    return m_future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  void Wait() const {
    if (m_future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      throw std::runtime_error("the test never opened the gate");
    }
  }

 private:
  std::promise<void> m_promise;
  std::shared_future<void> m_future = m_promise.get_future().share();
};

using Watch = WindowHarness;

TEST_F(Watch, ARebuildDuringAnAbandonedTransferComesInAtTheNextHandshake) {
  const QByteArray old = RandomBytes(2560, 40);
  const QByteArray rebuilt = RandomBytes(1200, 41);
  const QString path = m_dir.filePath(QStringLiteral("game.rom"));
  const auto write = [&](const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
  };
  write(old);
  m_form->WatchFile(path);
  m_form->LoadFile(path);

  Gate midway;
  Gate gone;
  Gate back;
  BackgroundLoader loader({}, [&](EmulatedLoader& l) {
    l.connectAll();
    l.awaitInit();
    l.transfer(4 + 351 * 3 + 100);  // into block 4 of 10
    midway.Open();
    gone.Wait();
    l.disconnectAll();
    back.Wait();
    l.connectAll();
    l.awaitInit();
    l.transfer();
  });
  ASSERT_TRUE(WaitFor([&] { return midway.IsOpen(); }));
  write(rebuilt);
  ASSERT_TRUE(WaitFor([&] {
    return Log().contains(QStringLiteral("game.rom changed: loading it after this transfer"));
  }));
  EXPECT_EQ(LinkState().BlockTotal, 10);  // the running transfer keeps its image

  gone.Open();
  ASSERT_TRUE(WaitFor([&] { return (LinkState().ReadyMask & 7) == 0; }));
  back.Open();
  const LoaderResult result = Finish(loader);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.blockTotal, 5);
  EXPECT_EQ(Prefix(result, rebuilt.size()), rebuilt);
  EXPECT_TRUE(Log().contains(QStringLiteral("game.rom changed: loaded again")));
  EXPECT_TRUE(m_errors.isEmpty()) << m_errors.join('\n').toStdString();
}

// The emulator begins its handshake before there is any image (the file is not built yet): that
// is no transfer to wait for, and the build, when it comes, is loaded at once.
TEST_F(Watch, AHandshakeWithoutAnImageHoldsNoRebuildBack) {
  const QString path = m_dir.filePath(QStringLiteral("late.rom"));
  m_form->WatchFile(path);
  auto clients = ConnectAll();
  // Three triggers: the first replies go out, without an image nothing more.
  clients[0]->write(QByteArray(3, '\0'));
  ASSERT_TRUE(WaitFor([&] { return clients[0]->bytesAvailable() >= 7; }));
  ASSERT_EQ(LinkState().LinkState, 13);

  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  ASSERT_EQ(file.write(RandomBytes(300, 42)), 300);
  file.close();
  ASSERT_TRUE(WaitFor([&] {
    return Log().contains(QStringLiteral("late.rom changed: loaded again"));
  })) << Log().toStdString();
  EXPECT_FALSE(Log().contains(QStringLiteral("after this transfer")));
  EXPECT_EQ(Panel1(), QString::fromUtf8("Файл выбран"));
  EXPECT_EQ(LinkState().BlockTotal, 2);
}

// The bar counted a transfer of an image; a load that is refused leaves it nothing to count.
TEST_F(Watch, ARefusedLoadAfterATransferTakesTheBarAway) {
  OpenImage(RandomBytes(300, 43));
  BackgroundLoader loader({});
  const LoaderResult result = Finish(loader);
  ASSERT_TRUE(result.ok) << result.error;
  auto* bar = m_form->findChild<QProgressBar*>(QStringLiteral("TransferBar"));
  ASSERT_NE(bar, nullptr);
  ASSERT_TRUE(WaitFor([&] { return bar->isVisible() && bar->value() == bar->maximum(); }));

  OpenImage(QByteArray(60000, '\x11'));
  ASSERT_TRUE(WaitFor([&] { return Panel1() == QString::fromUtf8("Размер файла > 48КБ!"); }));
  Settle();
  EXPECT_FALSE(bar->isVisible());
}

}  // namespace
