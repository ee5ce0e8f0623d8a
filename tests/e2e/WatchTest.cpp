// A rebuild of the watched file during a transfer that the emulator gives up: the handshake it
// starts next, at block 1, carries the rebuilt image whole.
#include <QFile>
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

}  // namespace
