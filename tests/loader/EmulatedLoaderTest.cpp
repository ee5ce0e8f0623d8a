// The loader over real loopback sockets, on its own thread, against the scripted controller on the
// test's main thread, the way the end-to-end tests use it against the window.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTcpServer>
#include <QTimer>
#include <atomic>
#include <future>
#include <random>

#include "BackgroundLoader.h"
#include "EmulatedLoader.h"
#include "ScriptedController.h"

namespace {

constexpr int kWaitMs = 60000;
// A whole transfer of the largest image: about 2 s here, 72 s seen under Wine on a busy machine.
constexpr int kTransferMs = 600000;

std::vector<std::uint8_t> randomImage(std::size_t size, unsigned seed = 11) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> image(size);
  for (auto& byte : image) byte = static_cast<std::uint8_t>(random());
  return image;
}

LoaderOptions optionsFor(const ScriptedController& controller, bool pipelined = false) {
  LoaderOptions options;
  options.ports = controller.ports();
  options.pipelined = pipelined;
  options.initTimeoutMs = 10000;
  options.replyTimeoutMs = 10000;
  options.quietAfterMs = 20;
  return options;
}

// Like QTest::qWaitFor, but without its 10 ms sleeps between turns, which would pace the scripted
// controller, and with it a lock-step loader, at 10 ms a trigger.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = kWaitMs) {
  if (done()) return true;
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  poll.start(1);
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  loop.exec();
  return done();
}

LoaderResult finish(BackgroundLoader& loader) {
  EXPECT_TRUE(loader.waitFinished(kTransferMs));
  return loader.result();
}

bool startsWith(const std::vector<std::uint8_t>& rebuilt, const std::vector<std::uint8_t>& image) {
  return rebuilt.size() >= image.size() && std::equal(image.begin(), image.end(), rebuilt.begin());
}

}  // namespace

// The worked two-block transfer in both modes: the image and the totals on the wire.
TEST(EmulatedLoader, TwoBlockTransferInBothModes) {
  for (const bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "lock-step");
    const auto image = randomImage(300);
    ScriptedController controller(image);
    BackgroundLoader loader(optionsFor(controller, pipelined));
    const LoaderResult result = finish(loader);

    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.blockTotal, 2);
    EXPECT_TRUE(startsWith(result.image, image));
    EXPECT_EQ(result.image.size(), 512u);
    EXPECT_EQ(result.received, (std::array<std::int32_t, 3>{2815, 703, 0}));
    EXPECT_EQ(result.triggersSent, 706);
    EXPECT_EQ(controller.triggers(), 706);
    EXPECT_EQ(result.framesReceived, 18);
    EXPECT_EQ(result.checksumFailures, 0);
    if (pipelined) {
      EXPECT_TRUE(result.replyNanos.empty());
    } else {
      EXPECT_EQ(result.completionTrigger, 706);
      EXPECT_EQ(result.lastFrameTrigger, 667);
      EXPECT_EQ(result.replyNanos.size(), 706u);
    }
  }
}

TEST(EmulatedLoader, LargestImagePipelinedAndEmptyImage) {
  for (const std::size_t size : {48895u, 0u}) {
    SCOPED_TRACE(size);
    const auto image = randomImage(size);
    ScriptedController controller(image);
    BackgroundLoader loader(optionsFor(controller, true));
    const LoaderResult result = finish(loader);
    const std::int32_t blocks = size == 0 ? 1 : 191;
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.blockTotal, size == 0 ? 0 : 191);
    EXPECT_EQ(result.triggersSent, 4 + 351 * blocks);
    EXPECT_EQ(result.image.size(), static_cast<std::size_t>(256 * blocks));
    EXPECT_TRUE(startsWith(result.image, image));
  }
}

// A flipped data byte: the transfer runs to its end, and the fault names port 6, the position and
// both values.
TEST(EmulatedLoader, CorruptedFrameIsNamed) {
  ScriptedController controller(std::vector<std::uint8_t>(300, 0));
  controller.flip(6, 1 + 39 + 39 + 10, 0x01);  // second data frame, image byte 36
  BackgroundLoader loader(optionsFor(controller));
  const LoaderResult result = finish(loader);
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.complete);
  EXPECT_TRUE(result.fault.empty()) << result.fault;
  EXPECT_EQ(result.checksumFailures, 1);
  EXPECT_EQ(result.error,
            "port 6, byte 117 (block 1 of 2, data frame 0x81, offset 38: checksum of bytes 4 to "
            "37): got 0x86, expected 0x87");
  EXPECT_EQ(result.image[36], 0x01);
}

TEST(EmulatedLoader, WrongInitByteIsNamed) {
  ScriptedController controller(randomImage(10));
  controller.flipInit(5, 3, 0xFF);
  BackgroundLoader loader(optionsFor(controller));
  const LoaderResult result = finish(loader);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "port 5, init byte 4 of 9: got 0xA8, expected 0x57");
}

// Faults that end a session: each gives one clear text and the loader comes back in time.
TEST(EmulatedLoader, FaultsEndTheSession) {
  struct Case {
    const char* name;
    std::function<void(ScriptedController&)> arrange;
    std::string expected;  // the start of the fault
  };
  const std::vector<Case> cases{
      {"stray byte on port 7", [](ScriptedController& c) { c.strayAfter(7, 50); },
       "port 7, byte 0: got 0x00, expected nothing"},
      {"stray byte on port 6", [](ScriptedController& c) { c.strayAfter(6, 1); },
       "port 6, byte 1: got 0x00, expected nothing ("},
      {"stray byte on port 6 between frames", [](ScriptedController& c) { c.strayAfter(6, 50); },
       "port 6, byte 79: got 0x00, expected nothing (the answers to the "},
      {"port 6 closed", [](ScriptedController& c) { c.closeAfter(6, 60); },
       "port 6: the connection to 127.0.0.1:"},
      {"silent controller", [](ScriptedController& c) { c.silentAfter(43); },
       "no answer for 300 ms: trigger 44 awaits its answer; port 5 has 241 of 243 bytes, port 6 "
       "has 79 of 79"},
      {"no init sequence", [](ScriptedController& c) { c.holdInit(); },
       "no init sequence within 300 ms (port 5 had 0 of 9 bytes, port 6 0 of 1, port 7 0 of 2)"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ScriptedController controller(randomImage(600));
    test.arrange(controller);
    LoaderOptions options = optionsFor(controller);
    options.initTimeoutMs = 300;
    options.replyTimeoutMs = 300;
    BackgroundLoader loader(options);
    const LoaderResult result = finish(loader);
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.complete);
    EXPECT_EQ(result.fault.substr(0, test.expected.size()), test.expected) << result.fault;
  }
}

// The controller going away ends any wait at once, also one without a time limit.
TEST(EmulatedLoader, ClosedConnectionEndsEveryWait) {
  struct Case {
    const char* name;
    bool pipelined;
    bool duringInit;
  };
  for (const Case& test :
       {Case{"waiting for the init sequence", false, true},
        Case{"lock-step transfer", false, false}, Case{"pipelined transfer", true, false}}) {
    SCOPED_TRACE(test.name);
    ScriptedController controller(randomImage(2000));
    if (test.duringInit) controller.holdInit();
    if (!test.duringInit) controller.silentAfter(500);
    LoaderOptions options = optionsFor(controller, test.pipelined);
    options.initTimeoutMs = -1;
    options.replyTimeoutMs = -1;
    BackgroundLoader loader(options);
    ASSERT_TRUE(waitUntil(
        [&] {
          return controller.clients() == 3 && (test.duringInit || controller.triggers() > 500);
        },
        kWaitMs));
    controller.drop(6);
    const LoaderResult result = finish(loader);
    EXPECT_FALSE(result.ok);
    const std::string prefix =
        "port 6: the connection to 127.0.0.1:" + std::to_string(controller.ports()[1]) + " ended: ";
    EXPECT_EQ(result.fault.substr(0, prefix.size()), prefix) << result.fault;
  }
}

TEST(EmulatedLoader, RefusedConnectionIsOneClearError) {
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
  const std::uint16_t port = probe.serverPort();
  probe.close();
  LoaderOptions options;
  options.ports = LoaderOptions::portsFrom(port);
  EmulatedLoader loader(options);
  try {
    loader.connectAll();
    FAIL() << "connected to a closed port";
  } catch (const LoaderError& error) {
    EXPECT_EQ(error.kind(), LoaderError::Kind::Refused);
    EXPECT_EQ(std::string(error.what()),
              "cannot connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  }
}

// A new load mid-transfer, and a port-6 client that leaves and comes back: each restarts the link,
// and the next session rebuilds the (new) image from block 1.
TEST(EmulatedLoader, RestartsMidTransfer) {
  for (const bool byReconnect : {false, true}) {
    SCOPED_TRACE(byReconnect ? "port 6 reconnects" : "second load");
    const auto first = randomImage(700, 1);
    const auto second = randomImage(400, 2);
    ScriptedController controller(first);
    std::atomic<bool> paused = false;
    std::promise<void> reloaded;
    std::future<void> reloadedSeen = reloaded.get_future();
    LoaderResult partial;
    BackgroundLoader loader(optionsFor(controller), [&](EmulatedLoader& emulated) {
      emulated.connectAll();
      emulated.awaitInit();
      emulated.transfer(100);
      partial = emulated.result();
      if (byReconnect) {
        emulated.reconnect(6);
      } else {
        paused = true;
        if (reloadedSeen.wait_for(std::chrono::milliseconds(kWaitMs)) !=
            std::future_status::ready) {
          throw std::runtime_error("the controller did not reload");
        }
      }
      emulated.awaitInit();
      emulated.transfer();
    });
    if (!byReconnect) {
      ASSERT_TRUE(waitUntil([&] { return paused.load(); }, kWaitMs));
      controller.reload(second);
      reloaded.set_value();
    }
    const LoaderResult result = finish(loader);
    EXPECT_EQ(partial.triggersSent, 100);
    EXPECT_FALSE(partial.complete);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(controller.initsSent(), 2);
    const auto& expected = byReconnect ? first : second;
    EXPECT_EQ(result.blockTotal, byReconnect ? 3 : 2);
    EXPECT_TRUE(startsWith(result.image, expected));
  }
}

// A loader that waits without limit can still be stopped, and its destructor does not hang.
TEST(EmulatedLoader, BackgroundLoaderStopsOnRequest) {
  ScriptedController controller(randomImage(10));
  controller.holdInit();
  LoaderOptions options = optionsFor(controller);
  options.initTimeoutMs = -1;
  BackgroundLoader loader(options);
  ASSERT_TRUE(waitUntil([&] { return controller.clients() == 3; }, kWaitMs));
  EXPECT_FALSE(loader.finished());
  loader.requestStop();
  const LoaderResult result = finish(loader);
  EXPECT_EQ(result.fault, "the loader was asked to stop");
  EXPECT_FALSE(result.ok);
}
