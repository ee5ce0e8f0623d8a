// Whole transfers through the real window: what the emulated machine receives, byte for byte.
#include <QTextEdit>
#include <atomic>
#include <chrono>
#include <future>

#include "WindowHarness.h"

namespace {

const QString kSent = QString::fromUtf8("Файл отправлен.");
const QString kChosen = QString::fromUtf8("Файл выбран");

// Holds a loader script at a point until the test's main thread lets it go on.
class Gate {
 public:
  void Open() { m_promise.set_value(); }
  void Wait() {
    if (m_future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      throw std::runtime_error("the test never opened the gate");
    }
  }

 private:
  std::promise<void> m_promise;
  std::shared_future<void> m_future = m_promise.get_future().share();
};

struct ImageCase {
  int size;
  bool pipelined;
};

class WholeTransfer : public WindowHarness, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(WholeTransfer, RebuildsTheImageByteForByte) {
  const auto [size, pipelined] = GetParam();
  const QByteArray image = RandomBytes(size, 1000 + size);
  LoaderOptions options;
  options.pipelined = pipelined;
  options.fileSize = size;  // the last block's padding is checked to be zero
  BackgroundLoader loader(options);
  ASSERT_TRUE(WaitFor([&] { return (LinkState().ReadyMask & 7) == 7; }));
  OpenImage(image);

  const LoaderResult result = Finish(loader);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.checksumFailures, 0);
  const int blocks = (size + 255) / 256;
  EXPECT_EQ(result.blockTotal, blocks);
  EXPECT_EQ(Prefix(result, size), image);
  if (size == 0) {
    // No block to send still sends one, of zeros.
    EXPECT_EQ(Prefix(result, 256), QByteArray(256, '\0'));
  }
  if (!pipelined) {
    EXPECT_EQ(result.completionTrigger, 4 + 351 * std::max(blocks, 1));
  }
  EXPECT_TRUE(WaitFor([&] { return Panel1() == kSent; }));
  EXPECT_TRUE(m_errors.isEmpty()) << m_errors.join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Sizes, WholeTransfer,
                         ::testing::Values(ImageCase{0, false}, ImageCase{1, false},
                                           ImageCase{256, false}, ImageCase{257, false},
                                           ImageCase{48895, false}, ImageCase{48895, true}),
                         [](const auto& info) {
                           return std::to_string(info.param.size) +
                                  (info.param.pipelined ? "_pipelined" : "_lockstep");
                         });

using Transfer = WindowHarness;

const QString kNotOpened = QString::fromUtf8("Файл НЕ Открыт! - отмена.");

// Without an image (none chosen yet, or the last choice was no image) three clients that run a
// whole transfer's triggers get the first replies and nothing else; the next good load's init
// sequence is the next thing on the wire.
class WithoutAnImage : public WindowHarness, public ::testing::WithParamInterface<bool> {};

TEST_P(WithoutAnImage, TheTriggersGetOnlyTheFirstReplies) {
  if (GetParam()) {
#ifdef Q_OS_LINUX
    OpenImage(RandomBytes(500, 60));
    ASSERT_EQ(Panel1(), kChosen);
    OpenPath(QStringLiteral("/proc/version"));  // procfs: size 0, yet it holds text
    ASSERT_EQ(Panel1(), kNotOpened);
#else
    GTEST_SKIP() << "needs procfs";
#endif
  }
  auto clients = ConnectAll();
  ASSERT_EQ(LinkState().ReadyMask, 7);

  // A one-block transfer's worth of triggers, then a byte that moves nothing: once it is in
  // InByte5, every trigger before it has been answered.
  clients[0]->write(QByteArray(355, '\0') + QByteArray(1, '\x01'));
  ASSERT_TRUE(WaitFor([&] { return LinkState().InByte5 == 1; }));
  EXPECT_NE(Panel1(), kSent);

  OpenImage(RandomBytes(100, 61));
  ASSERT_EQ(Panel1(), kChosen);
  ASSERT_TRUE(WaitFor([&] { return clients[1]->bytesAvailable() >= 2; }));
  ASSERT_TRUE(WaitFor([&] { return clients[0]->bytesAvailable() >= 7 + 9; }));
  // Before any InitLVS the strobe pair is two zero bytes.
  EXPECT_EQ(clients[0]->readAll(), QByteArray(7, '\0') + QByteArray::fromHex("5f575f575f575f574f"));
  EXPECT_EQ(clients[1]->readAll(), QByteArray::fromHex("5500"));
  EXPECT_TRUE(m_errors.isEmpty()) << m_errors.join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Choices, WithoutAnImage, ::testing::Values(false, true),
                         [](const auto& info) {
                           return std::string(info.param ? "AfterAFileThatIsNoImage"
                                                         : "NothingChosen");
                         });

// A short image after a longer one: its last block is the file, then zeros.
TEST_F(Transfer, AShorterImageAfterALongerOneIsPaddedWithZeros) {
  OpenImage(QByteArray(256, '\xAA'));
  const QByteArray image = RandomBytes(10, 62);
  OpenImage(image);
  ASSERT_EQ(Panel1(), kChosen);
  LoaderOptions options;
  options.fileSize = image.size();
  BackgroundLoader loader(options);

  const LoaderResult result = Finish(loader);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(Prefix(result, 256), image + QByteArray(246, '\0'));
  EXPECT_TRUE(WaitFor([&] { return Panel1() == kSent; }));
}

TEST_F(Transfer, TwoBlocksCarryTheirTotalsAndCompleteOnTrigger706) {
  const QByteArray image = RandomBytes(300, 7);
  std::atomic<bool> held = false;
  Gate checked;
  BackgroundLoader loader({}, [&](EmulatedLoader& l) {
    l.connectAll();
    l.awaitInit();
    l.transfer(705);
    held = true;
    checked.Wait();
    l.transfer();
  });
  ASSERT_TRUE(WaitFor([&] { return (LinkState().ReadyMask & 7) == 7; }));
  OpenImage(image);
  // The loader holds with 705 triggers answered: the transfer is not complete yet.
  ASSERT_TRUE(WaitFor([&] { return held.load(); }));
  EXPECT_EQ(Panel1(), kChosen);
  checked.Open();

  const LoaderResult result = Finish(loader);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.received[0], 2815);
  EXPECT_EQ(result.received[1], 703);
  EXPECT_EQ(result.received[2], 0);
  EXPECT_EQ(result.completionTrigger, 706);
  EXPECT_EQ(result.triggersSent, 706);
  EXPECT_EQ(Prefix(result, 300), image);
  EXPECT_TRUE(WaitFor([&] { return Panel1() == kSent; }));
}

TEST_F(Transfer, EachLoadWithAllPortsConnectedSendsTheInitialisationAndOnlyThen) {
  const QByteArray init5 = QByteArray::fromHex("5f575f575f575f574f");
  auto clients = ConnectAll();
  for (int load = 1; load <= 2; ++load) {
    OpenImage(RandomBytes(100, load));
    EXPECT_EQ(Panel1(), kChosen);
    ASSERT_TRUE(WaitFor([&] { return clients[0]->bytesAvailable() >= 9; })) << load;
    ASSERT_TRUE(WaitFor([&] { return clients[2]->bytesAvailable() >= 2; })) << load;
    EXPECT_EQ(clients[0]->readAll(), init5);
    EXPECT_EQ(clients[1]->readAll(), QByteArray(1, '\0'));
    EXPECT_EQ(clients[2]->readAll(), QByteArray(2, '\0'));
  }
  // Port 7 gone: the load is accepted and sends nothing.
  Leave(clients[2], 7);
  OpenImage(RandomBytes(100, 3));
  EXPECT_EQ(Panel1(), kChosen);
  EXPECT_FALSE(WaitFor(
      [&] { return clients[0]->bytesAvailable() + clients[1]->bytesAvailable() > 0; }, 300));
  EXPECT_TRUE(m_errors.isEmpty()) << m_errors.join('\n').toStdString();
}

class Reconnection : public WindowHarness, public ::testing::WithParamInterface<int> {};

TEST_P(Reconnection, AClientThatLeavesAndComesBackRestartsTheTransferFromBlockOne) {
  const int port = GetParam();
  const QByteArray image = RandomBytes(1000, 20 + port);
  BackgroundLoader loader({}, [&](EmulatedLoader& l) {
    l.connectAll();
    l.awaitInit();
    l.transfer(500);
    l.reconnect(port);
    l.awaitInit();
    l.transfer();
  });
  ASSERT_TRUE(WaitFor([&] { return (LinkState().ReadyMask & 7) == 7; }));
  OpenImage(image);

  const LoaderResult result = Finish(loader);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(Prefix(result, image.size()), image);
  EXPECT_EQ(result.completionTrigger, 4 + 351 * 4);
  const QString left = QStringLiteral("] disconnected: %1").arg(port);
  EXPECT_TRUE(Log().contains(left)) << Log().toStdString();
  EXPECT_TRUE(m_errors.isEmpty()) << m_errors.join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Ports, Reconnection, ::testing::Values(5, 6, 7));

TEST_F(Transfer, StopStartAndReconnectTransfersAgain) {
  const QByteArray image = RandomBytes(700, 31);
  Gate stopped;
  std::atomic<bool> received = false;
  BackgroundLoader first({}, [&](EmulatedLoader& l) {
    l.connectAll();
    l.awaitInit();
    l.transfer();
    received = true;
    stopped.Wait();  // keep the connections until the tool has closed them
  });
  ASSERT_TRUE(WaitFor([&] { return (LinkState().ReadyMask & 7) == 7; }));
  OpenImage(image);
  ASSERT_TRUE(WaitFor([&] { return received.load(); }));
  EXPECT_EQ(Panel1(), kSent);

  Click("ButClose");
  EXPECT_FALSE(Server(5).active);
  EXPECT_TRUE(Log().contains("Server5 Stop\nServer6 Stop\nServer7 Stop"));
  EXPECT_EQ(LinkState().ReadyMask, 8);
  EXPECT_FALSE(Ticked(5) || Ticked(6) || Ticked(7));
  stopped.Open();
  const LoaderResult before = Finish(first);
  ASSERT_TRUE(before.ok) << before.error;

  Click("ButOpen");
  BackgroundLoader second({});
  const LoaderResult after = Finish(second);
  ASSERT_TRUE(after.ok) << after.error;
  EXPECT_EQ(Prefix(after, image.size()), image);
  EXPECT_EQ(after.completionTrigger, 4 + 351 * 3);
  EXPECT_TRUE(m_errors.isEmpty()) << m_errors.join('\n').toStdString();
}

}  // namespace
