// The transfer's progress bar through whole transfers: hidden at rest, at each block's end the
// block count, full at the end, back to the start with a new handshake, hidden with a new image.
#include <QProgressBar>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "WindowHarness.h"

namespace {

const QString kSent = QString::fromUtf8("Файл отправлен.");
// Longer than the bar waits between two updates.
constexpr int kBarSettleMs = 400;

// Holds the loader's thread at numbered stops until the test's thread has looked at the window.
class Stops {
 public:
  // On the loader's thread.
  void Reach(int stop) {
    std::unique_lock lock(m_mutex);
    m_reached = stop;
    if (!m_resumedCv.wait_for(lock, std::chrono::seconds(60), [&] { return m_resumed >= stop; })) {
      throw std::runtime_error("the test never let the loader go on");
    }
  }
  int Reached() const {
    std::lock_guard lock(m_mutex);
    return m_reached;
  }
  void Resume(int stop) {
    {
      std::lock_guard lock(m_mutex);
      m_resumed = stop;
    }
    m_resumedCv.notify_all();
  }

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_resumedCv;
  int m_reached = -1;
  int m_resumed = -1;
};

// The trigger whose answer carries block k's last data frame (k from 1).
int BlockEnd(int k) { return 316 + 351 * (k - 1); }

class TransferProgress : public WindowHarness {
 protected:
  QProgressBar* Bar() const {
    return m_form->findChild<QProgressBar*>(QStringLiteral("TransferBar"));
  }
  static QString Text(int k, int blocks) {
    return QStringLiteral("block %1 of %2").arg(std::min(k + 1, blocks)).arg(blocks);
  }
  // The bar shows k whole blocks of the given number.
  bool Shows(int k, int blocks) const {
    const QProgressBar* bar = Bar();
    return !bar->isHidden() && bar->maximum() == blocks && bar->value() == k &&
           bar->text() == Text(k, blocks);
  }
};

struct SteppedCase {
  int size;
  int blocks;  // an empty image still sends one block
};

class SteppedProgress : public TransferProgress,
                        public ::testing::WithParamInterface<SteppedCase> {};

TEST_P(SteppedProgress, ShowsEachBlockAtItsEndAndNotBefore) {
  const auto [size, blocks] = GetParam();
  QProgressBar* bar = Bar();
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isHidden());
  EXPECT_EQ(bar->geometry(), QRect(5, 56, 308, 24));

  // At rest with an image loaded and no handshake yet, the window shows no bar.
  const QByteArray image = RandomBytes(size, 77);
  OpenImage(image);
  EXPECT_TRUE(bar->isHidden());

  // Stop 0 after the handshake's first trigger; stops 2k-1 and 2k one trigger before and right
  // after block k's last data frame.
  Stops stops;
  BackgroundLoader loader({}, [&](EmulatedLoader& l) {
    l.connectAll();
    l.awaitInit();
    l.transfer(1);
    stops.Reach(0);
    for (int k = 1; k <= blocks; ++k) {
      l.transfer(BlockEnd(k) - 1);
      stops.Reach(2 * k - 1);
      l.transfer(BlockEnd(k));
      stops.Reach(2 * k);
    }
    l.transfer();
  });
  ASSERT_TRUE(WaitFor([&] { return stops.Reached() == 0; }));
  EXPECT_TRUE(WaitFor([&] { return Shows(0, blocks); })) << bar->text().toStdString();
  stops.Resume(0);
  for (int k = 1; k <= blocks; ++k) {
    SCOPED_TRACE(testing::Message() << "block " << k);
    ASSERT_TRUE(WaitFor([&] { return stops.Reached() == 2 * k - 1; }));
    EXPECT_FALSE(WaitFor([&] { return bar->value() != k - 1; }, kBarSettleMs));
    EXPECT_TRUE(Shows(k - 1, blocks)) << bar->text().toStdString();
    stops.Resume(2 * k - 1);
    ASSERT_TRUE(WaitFor([&] { return stops.Reached() == 2 * k; }));
    EXPECT_EQ(LinkState().ImageOffset, 256 * k);
    EXPECT_TRUE(WaitFor([&] { return Shows(k, blocks); })) << bar->text().toStdString();
    stops.Resume(2 * k);
  }
  const LoaderResult result = Finish(loader);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(Prefix(result, size), image);
  ASSERT_TRUE(WaitFor([&] { return Panel1() == kSent; }));
  EXPECT_TRUE(Shows(blocks, blocks));
  EXPECT_EQ(bar->value(), bar->maximum());

  // The loader's next session: its handshake at block 1 takes the bar back to the start.
  Stops again;
  BackgroundLoader next({}, [&](EmulatedLoader& l) {
    l.connectAll();
    l.awaitInit();
    l.transfer(1);
    again.Reach(0);
    l.transfer();
  });
  ASSERT_TRUE(WaitFor([&] { return again.Reached() == 0; }));
  EXPECT_TRUE(WaitFor([&] { return Shows(0, blocks); })) << bar->text().toStdString();
  again.Resume(0);
  ASSERT_TRUE(Finish(next).ok);
  EXPECT_TRUE(WaitFor([&] { return Shows(blocks, blocks); }));

  // A new image: no progress, and nothing in view.
  OpenImage(RandomBytes(300, 78));
  EXPECT_TRUE(bar->isHidden());
  EXPECT_EQ(bar->value(), bar->minimum() - 1);
  EXPECT_FALSE(WaitFor([&] { return !bar->isHidden(); }, kBarSettleMs));
  EXPECT_TRUE(m_errors.isEmpty()) << m_errors.join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Sizes, SteppedProgress,
                         ::testing::Values(SteppedCase{700, 3}, SteppedCase{0, 1}));

// The ways a transfer breaks off: the operator's Stop, the emulator leaving, and the emulator
// giving the transfer up while it stays connected.
enum class BreakOff { Stop, EmulatorLeaves, EmulatorFallsSilent };

class BrokenOffProgress : public TransferProgress,
                          public ::testing::WithParamInterface<BreakOff> {};

// In the middle of block 2 of 3, after a whole transfer whose "sent" is still in panel 1: the bar
// stays at block 2, greyed and saying it stopped, and panel 1 says the transfer broke off. The
// next handshake takes the bar back to its running look.
TEST_P(BrokenOffProgress, TheBarAndPanel1SayTheTransferBrokeOff) {
  QProgressBar* bar = Bar();
  ASSERT_NE(bar, nullptr);
  OpenImage(RandomBytes(700, 80));
  {
    BackgroundLoader whole({});
    ASSERT_TRUE(Finish(whole).ok);
  }
  ASSERT_TRUE(WaitFor([&] { return Panel1() == kSent && Shows(3, 3); }));

  Stops stops;
  BackgroundLoader loader({}, [&](EmulatedLoader& l) {
    l.connectAll();
    l.awaitInit();
    l.transfer(BlockEnd(1) + 5);
    stops.Reach(0);
    // Given up for silence, the emulator leaves too before the next run.
    if (GetParam() != BreakOff::Stop) l.disconnectAll();
  });
  ASSERT_TRUE(WaitFor([&] { return stops.Reached() == 0; }));
  ASSERT_TRUE(WaitFor([&] { return Shows(1, 3); })) << bar->text().toStdString();
  EXPECT_EQ(Panel1(), kSent);
  if (GetParam() == BreakOff::Stop) Click("ButClose");
  const QString brokenOff = QString::fromUtf8("Передача прервана.");
  // Silent but connected: the loader is held at its stop until the window has given up on it.
  if (GetParam() == BreakOff::EmulatorFallsSilent) {
    EXPECT_TRUE(WaitFor([&] { return Panel1() == brokenOff; })) << Panel1().toStdString();
  }
  stops.Resume(0);
  static_cast<void>(Finish(loader));

  EXPECT_TRUE(WaitFor([&] { return Panel1() == brokenOff; })) << Panel1().toStdString();
  EXPECT_TRUE(WaitFor([&] { return !bar->isEnabled(); }));
  EXPECT_FALSE(bar->isHidden());
  EXPECT_EQ(bar->value(), 1);
  EXPECT_EQ(bar->text(), QStringLiteral("stopped in block 2 of 3"));
  // Nothing the link still had on its way undoes it.
  EXPECT_FALSE(WaitFor([&] { return bar->isEnabled() || Panel1() != brokenOff; }, kBarSettleMs));

  if (GetParam() == BreakOff::Stop) Click("ButOpen");
  Stops again;
  BackgroundLoader next({}, [&](EmulatedLoader& l) {
    l.connectAll();
    l.awaitInit();
    l.transfer(1);
    again.Reach(0);
    l.transfer();
  });
  ASSERT_TRUE(WaitFor([&] { return again.Reached() == 0; }));
  EXPECT_TRUE(WaitFor([&] { return Shows(0, 3) && bar->isEnabled(); }))
      << bar->text().toStdString();
  again.Resume(0);
  ASSERT_TRUE(Finish(next).ok);
  EXPECT_TRUE(WaitFor([&] { return Shows(3, 3) && Panel1() == kSent; }));
}

INSTANTIATE_TEST_SUITE_P(Ways, BrokenOffProgress,
                         ::testing::Values(BreakOff::Stop, BreakOff::EmulatorLeaves,
                                           BreakOff::EmulatorFallsSilent),
                         [](const auto& info) {
                           switch (info.param) {
                             case BreakOff::Stop:
                               return "Stop";
                             case BreakOff::EmulatorLeaves:
                               return "EmulatorLeaves";
                             case BreakOff::EmulatorFallsSilent:
                               break;
                           }
                           return "EmulatorFallsSilent";
                         });

// The largest transfer at full speed: the bar moves forward only, never more often than once per
// block, and ends full.
TEST_F(TransferProgress, TheLargestTransferAtSpeedMovesForwardAndEndsFull) {
  QProgressBar* bar = Bar();
  std::vector<int> values;
  QObject::connect(bar, &QProgressBar::valueChanged, bar,
                   [&](int value) { values.push_back(value); });
  OpenImage(RandomBytes(48895, 79));
  LoaderOptions options;
  options.pipelined = true;
  BackgroundLoader loader(options);
  const LoaderResult result = Finish(loader);
  ASSERT_TRUE(result.ok) << result.error;
  ASSERT_TRUE(WaitFor([&] { return Shows(191, 191); })) << bar->text().toStdString();
  ASSERT_FALSE(values.empty());
  EXPECT_LE(values.size(), 192u);
  EXPECT_EQ(values.front(), 0);
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
  EXPECT_EQ(values.back(), 191);
}

}  // namespace
