// Read watches over real loopback connections: what each reports, alone or in the shared set.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QObject>
#include <QTest>
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "LinksTestClient.h"
#include "NativeSocket.h"
#include "ReadWatch.h"

namespace {

constexpr int kWaitMs = 10000;

// One accepted socket with its watch; the reader takes what the system holds, as a connection
// does, and stops watching at the end of the stream.
class Peer : public ReadWatch::Reader {
 public:
  Peer(native::Descriptor listener, std::uint16_t port) {
    client = std::make_unique<LinksTestClient>(port);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return native::Accept(listener, socket) == native::AcceptOutcome::Accepted; },
        kWaitMs));
    watch = std::make_unique<ReadWatch>(socket, *this, &owner);
  }
  ~Peer() {
    watch.reset();
    native::Close(socket);
  }

  void OnSocketReadable() override {
    ++calls;
    if (onReadable && onReadable()) return;
    std::array<std::uint8_t, 256> buffer;
    const std::ptrdiff_t got = native::Receive(socket, buffer);
    if (got > 0) {
      received.append(reinterpret_cast<const char*>(buffer.data()), got);
      if (markBusy) watch->MarkBusy();
    } else if (got != native::kWouldBlock) {
      ended = true;
      watch->SetEnabled(false);
    }
  }

  QObject owner;  // keeps a notifier the watch leaves behind
  std::unique_ptr<LinksTestClient> client;
  native::Descriptor socket = 0;
  std::unique_ptr<ReadWatch> watch;
  QByteArray received;
  int calls = 0;
  bool ended = false;
  bool markBusy = true;
  std::function<bool()> onReadable;  // true: the call was taken, nothing read
};

class ReadWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(native::Listen(0, listener));
    port = native::BoundPort(listener);
  }
  void TearDown() override {
    peers.clear();
    native::Close(listener);
  }

  Peer& Add() {
    peers.push_back(std::make_unique<Peer>(listener, port));
    return *peers.back();
  }

  static bool WaitFor(const std::function<bool()>& done) { return QTest::qWaitFor(done, kWaitMs); }

  // Every watch except the busy ones waits in the shared set where there is one.
  void ExpectOnlyAlone(std::initializer_list<const Peer*> busy) {
    for (const auto& peer : peers) {
      const bool alone =
          !ReadWatch::SharesHere() || std::find(busy.begin(), busy.end(), peer.get()) != busy.end();
      EXPECT_EQ(peer->watch->WatchedAlone(), alone);
    }
  }

  native::Descriptor listener = 0;
  std::uint16_t port = 0;
  std::vector<std::unique_ptr<Peer>> peers;
};

TEST_F(ReadWatchTest, BytesAndEndsReachEveryWatchWhileTheBusyOnesMoveAlone) {
  for (int i = 0; i < 12; ++i) Add();
  ExpectOnlyAlone({});

  // Three busy at once are all watched alone; a fourth sends the longest alone back.
  const std::array<Peer*, 4> busy = {peers[3].get(), peers[7].get(), peers[0].get(),
                                     peers[11].get()};
  for (std::size_t i = 0; i < busy.size(); ++i) {
    busy[i]->client->Write("a");
    ASSERT_TRUE(WaitFor([&] { return busy[i]->received == "a"; }));
  }
  ExpectOnlyAlone({busy[1], busy[2], busy[3]});

  // The one moved back to the set is still heard, and moves alone again in place of the next.
  busy[0]->client->Write("bc");
  busy[3]->client->Write("bc");
  ASSERT_TRUE(WaitFor([&] { return busy[0]->received == "abc" && busy[3]->received == "abc"; }));
  ExpectOnlyAlone({busy[2], busy[3], busy[0]});

  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (i % 2 == 0) {
      peers[i]->client->Reset();
    } else {
      peers[i]->client->Close();
    }
  }
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& peer : peers) {
      if (!peer->ended) return false;
    }
    return true;
  }));
  for (const auto& peer : peers) EXPECT_FALSE(peer->watch->Enabled());
}

// A disabled watch stays quiet while its bytes wait, alone or shared, and hears them once enabled.
class DisabledWatchTest : public ReadWatchTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DisabledWatchTest, HearsNothingUntilEnabledAgain) {
  const bool alone = GetParam();
  Peer& quiet = Add();
  quiet.markBusy = alone;
  Peer& sentinel = Add();
  sentinel.markBusy = false;
  if (alone) {
    quiet.client->Write("x");
    ASSERT_TRUE(WaitFor([&] { return quiet.received == "x"; }));
    ASSERT_TRUE(quiet.watch->WatchedAlone());
  }
  const int callsBefore = quiet.calls;
  quiet.watch->SetEnabled(false);
  quiet.client->Write("y");
  // Sent after the quiet one's byte: once it is heard, that byte has long been there.
  sentinel.client->Write("s");
  ASSERT_TRUE(WaitFor([&] { return sentinel.received == "s"; }));
  EXPECT_EQ(quiet.calls, callsBefore);

  quiet.watch->SetEnabled(true);
  ASSERT_TRUE(WaitFor([&] { return quiet.received.endsWith("y"); }));
  EXPECT_EQ(quiet.watch->WatchedAlone(), alone || !ReadWatch::SharesHere());
}

INSTANTIATE_TEST_SUITE_P(AloneAndShared, DisabledWatchTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Alone" : "Shared"; });

TEST_F(ReadWatchTest, AWatchDestroyedByAnEarlierReaderIsNotCalled) {
  constexpr int kGroup = 20;
  for (int i = 0; i < kGroup; ++i) Add();
  Peer& sentinel = Add();
  int groupCalls = 0;
  for (int i = 0; i < kGroup; ++i) {
    peers[static_cast<std::size_t>(i)]->onReadable = [this, &groupCalls] {
      ++groupCalls;
      // The first one heard takes every watch of the group away, its own included.
      for (int j = 0; j < kGroup; ++j) peers[static_cast<std::size_t>(j)]->watch.reset();
      return true;
    };
  }
  // All of them ready before the loop looks: in the shared set they come in one wake-up.
  for (int i = 0; i < kGroup; ++i) peers[static_cast<std::size_t>(i)]->client->Write("z");
  sentinel.client->Write("s");
  ASSERT_TRUE(WaitFor([&] { return sentinel.received == "s"; }));
  EXPECT_EQ(groupCalls, 1);
}

TEST_F(ReadWatchTest, MoreReadyAtOnceThanOneWakeUpTakesAreAllHeard) {
  constexpr int kPeers = 150;
  for (int i = 0; i < kPeers; ++i) Add().markBusy = false;
  for (const auto& peer : peers) peer->client->Write("m");
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& peer : peers) {
      if (peer->received != "m") return false;
    }
    return true;
  }));
  ExpectOnlyAlone({});
}

TEST_F(ReadWatchTest, ANumberHandedOutAgainIsWatchedForItsNewSocket) {
  Add();
  Peer& other = Add();
  other.client->Write("o");  // a busy one, so that the next is shared
  ASSERT_TRUE(WaitFor([&] { return other.received == "o"; }));
  const native::Descriptor number = peers[0]->socket;
  peers.erase(peers.begin());  // watch gone, then the socket closed
  Peer& next = Add();
  if (next.socket != number) GTEST_LOG_(INFO) << "the system gave a new number this time";
  next.client->Write("n");
  ASSERT_TRUE(WaitFor([&] { return next.received == "n"; }));
}

}  // namespace
