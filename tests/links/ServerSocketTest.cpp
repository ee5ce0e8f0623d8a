// The listener layer over real loopback connections on any free port.
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QNetworkInterface>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "LinkLoop.h"
#include "LinkPump.h"
#include "LinkThread.h"
#include "LinksTestClient.h"
#include "ResidentMemory.h"
#include "ServerSocket.h"
#include "SocketBatch.h"

#ifdef Q_OS_UNIX
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#endif

namespace {

struct Read {
  ServerConnection* connection;
  std::uint8_t byte;
};

// A started listener whose events are recorded; each hook, when set, runs inside its event. The
// test thread runs the listener's loop whenever it waits.
class ServerSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.SetConnectHandler([this](ServerConnection* c) {
      connects.push_back(c);
      if (onConnect) onConnect(c);
    });
    server.SetDisconnectHandler([this](ServerConnection* c) {
      disconnects.push_back(c);
      if (onDisconnect) onDisconnect(c);
    });
    server.SetReadHandler([this](ServerConnection* c, std::uint8_t byte) {
      reads.push_back({c, byte});
      if (onRead) onRead(c, byte);
    });
    server.SetRefusedHandler([this] { ++refused; });
    ASSERT_TRUE(server.Start(0));
  }

  std::unique_ptr<LinksTestClient> Connect() {
    const std::size_t before = connects.size();
    auto client = std::make_unique<LinksTestClient>(server.Port());
    EXPECT_TRUE(client->WasConnected());
    EXPECT_TRUE(pump.Until([&] { return connects.size() > before; }));
    return client;
  }

  bool WaitForReads(std::size_t count) {
    return pump.Until([&] { return reads.size() >= count; });
  }

  LinkLoop loop;
  LinkPump pump{loop};
  SocketBatch batch;
  ServerSocket server{loop, batch};
  std::size_t refused = 0;
  std::vector<ServerConnection*> connects;
  std::vector<ServerConnection*> disconnects;
  std::vector<Read> reads;
  std::function<void(ServerConnection*)> onConnect;
  std::function<void(ServerConnection*)> onDisconnect;
  std::function<void(ServerConnection*, std::uint8_t)> onRead;
};

TEST_F(ServerSocketTest, StartStopAndPort) {
  EXPECT_TRUE(server.Active());
  const std::uint16_t port = server.Port();
  EXPECT_NE(port, 0);
  EXPECT_TRUE(server.Start(0));  // already active: kept as it is
  EXPECT_EQ(server.Port(), port);
  server.Stop();
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(server.Port(), 0);
  LinksTestClient refused(port);
  EXPECT_FALSE(refused.WasConnected());
}

// A port that another program listens on, on the loopback, any IPv4 or any address.
class HeldPortTest : public ::testing::TestWithParam<QHostAddress::SpecialAddress> {};

TEST_P(HeldPortTest, StartFailsLeavingNothingOpenAndWorksOnceFree) {
  QTcpServer holder;
  ASSERT_TRUE(holder.listen(GetParam(), 0));
  const std::uint16_t port = holder.serverPort();
  LinkLoop loop;
  SocketBatch batch;
  ServerSocket server{loop, batch};
  EXPECT_FALSE(server.Start(port));
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(server.Port(), 0);
  // The address, then the system's own words for why.
  const std::string where = "127.0.0.1:" + std::to_string(port) + ": ";
  EXPECT_EQ(server.StartFailure().substr(0, where.size()), where) << server.StartFailure();
#ifdef Q_OS_WIN
  EXPECT_GT(server.StartFailure().size(), where.size() + 4) << server.StartFailure();
#else
  EXPECT_EQ(server.StartFailure(),
            where + std::error_code(EADDRINUSE, std::generic_category()).message());
#endif
  holder.close();
  EXPECT_TRUE(server.Start(port));
  EXPECT_EQ(server.Port(), port);
  EXPECT_EQ(server.StartFailure(), "");
}

INSTANTIATE_TEST_SUITE_P(Holders, HeldPortTest,
                         ::testing::Values(QHostAddress::LocalHost, QHostAddress::AnyIPv4,
                                           QHostAddress::Any));

TEST_F(ServerSocketTest, ListensOnLoopbackOnly) {
  QHostAddress outside;
  for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
    if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback()) {
      outside = address;
      break;
    }
  }
  if (outside.isNull()) GTEST_SKIP() << "no IPv4 address besides the loopback";
  QTcpSocket client;
  client.connectToHost(outside, server.Port());
  ASSERT_TRUE(pump.Until([&] {
    return client.state() == QAbstractSocket::UnconnectedState ||
           client.state() == QAbstractSocket::ConnectedState;
  }));
  EXPECT_EQ(client.error(), QAbstractSocket::ConnectionRefusedError);
  EXPECT_TRUE(connects.empty());
}

// --listen: the listener is on the address named and on no other, so that the loopback one and a
// second loopback one are two places, as are IPv4 and IPv6.
TEST(ServerSocketAddressTest, ListensOnTheAddressGivenAndNoOther) {
  const struct {
    const char* address;
    const char* reached;
    const char* refused;
  } cases[] = {{"127.0.0.2", "127.0.0.2", "127.0.0.1"},
               {"127.0.0.1", "127.0.0.1", "127.0.0.2"},
               {"::1", "::1", "127.0.0.1"},
               {"127.0.0.1", "127.0.0.1", "::1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " reached at " + c.reached + ", not at " + c.refused);
    LinkLoop loop;
    LinkPump pump{loop};
    SocketBatch batch;
    ServerSocket server{loop, batch};
    std::size_t connects = 0;
    server.SetConnectHandler([&](ServerConnection*) { ++connects; });
    // The same port on the address that must refuse is held bound, not listening: ports are per
    // address, so another test's listener there would otherwise answer the refused connect.
    QTcpSocket held;
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (!server.Start(0, c.address)) {
        // A system without IPv6 on its loopback has no such place.
        ASSERT_TRUE(std::string(c.address).find(':') != std::string::npos) << server.StartFailure();
        GTEST_SKIP() << server.StartFailure();
      }
      if (held.bind(QHostAddress(QString::fromLatin1(c.refused)), server.Port(),
                    QAbstractSocket::DontShareAddress)) {
        break;
      }
      server.Stop();
    }
    ASSERT_EQ(held.state(), QAbstractSocket::BoundState) << held.errorString().toStdString();
    const auto outcome = [&](const char* address) {
      QTcpSocket client;
      client.connectToHost(QHostAddress(QString::fromLatin1(address)), server.Port());
      EXPECT_TRUE(pump.Until([&] {
        return client.state() == QAbstractSocket::UnconnectedState ||
               client.state() == QAbstractSocket::ConnectedState;
      }));
      return client.state();
    };
    const auto refusedState = outcome(c.refused);
    EXPECT_EQ(refusedState, QAbstractSocket::UnconnectedState);
    EXPECT_EQ(connects, 0u);
    EXPECT_EQ(outcome(c.reached), QAbstractSocket::ConnectedState);
    EXPECT_TRUE(pump.Until([&] { return connects == 1; }));
  }
}

TEST(ServerSocketAddressTest, AnAddressThatIsNoNumberIsAFailureThatNamesIt) {
  LinkLoop loop;
  SocketBatch batch;
  ServerSocket server{loop, batch};
  for (const char* address : {"localhost", "", "1.2.3"}) {
    SCOPED_TRACE(address);
    EXPECT_FALSE(server.Start(30360, address));
    EXPECT_FALSE(server.Active());
    EXPECT_EQ(server.StartFailure(), std::string(address) +
                                         ":30360: not a numeric IPv4 or IPv6 "
                                         "address");
  }
  EXPECT_FALSE(server.Start(30360, "::1x"));
  EXPECT_EQ(server.StartFailure(), "[::1x]:30360: not a numeric IPv4 or IPv6 address");
}

TEST_F(ServerSocketTest, EmptyListEntryZeroRaisesTheIndexError) {
  EXPECT_EQ(server.ConnectionCount(), 0u);
  try {
    server.Connection(0);
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "List index out of bounds (0)");
  }
}

TEST_F(ServerSocketTest, ConnectComesOnceInTheListOldestFirst) {
  std::vector<std::size_t> countAtConnect;
  onConnect = [&](ServerConnection* c) {
    countAtConnect.push_back(server.ConnectionCount());
    EXPECT_EQ(server.Connection(server.ConnectionCount() - 1), c);
    EXPECT_TRUE(c->Connected());
  };
  auto first = Connect();
  auto second = Connect();
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_EQ(countAtConnect, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(server.Connection(0), connects[0]);
  EXPECT_EQ(server.Connection(1), connects[1]);
  EXPECT_EQ(server.OpenConnectionCount(), 2u);
}

TEST_F(ServerSocketTest, DisconnectComesOnceWhileInTheListThenItLeaves) {
  auto first = Connect();
  auto second = Connect();
  onDisconnect = [&](ServerConnection* c) {
    EXPECT_EQ(server.ConnectionCount(), 2u);
    EXPECT_EQ(server.Connection(0), c);
    EXPECT_FALSE(c->Connected());
    EXPECT_EQ(server.OpenConnectionCount(), 1u);
    const std::uint8_t ignored[] = {1, 2, 3};
    c->Send(ignored);  // closed: nothing, no error
  };
  first->Close();
  ASSERT_TRUE(pump.Until([&] { return server.ConnectionCount() == 1; }));
  ASSERT_EQ(disconnects.size(), 1u);
  EXPECT_EQ(disconnects[0], connects[0]);
  EXPECT_EQ(server.Connection(0), connects[1]);
  // A later client's connect comes after everything the system had reported before it.
  auto third = Connect();
  EXPECT_EQ(disconnects.size(), 1u);
}

TEST_F(ServerSocketTest, PeerResetIsHandledAsAClose) {
  auto client = Connect();
  client->Reset();
  ASSERT_TRUE(pump.Until([&] { return server.ConnectionCount() == 0; }));
  ASSERT_EQ(disconnects.size(), 1u);
  EXPECT_EQ(disconnects[0], connects[0]);
}

TEST_F(ServerSocketTest, EveryByteOfTheLinkClientGetsItsOwnReadInStreamOrder) {
  auto first = Connect();
  auto second = Connect();
  QByteArray one;
  QByteArray two;
  for (int i = 0; i < 40000; ++i) {  // more than one receive chunk
    one.append(static_cast<char>(i));
    two.append(static_cast<char>(i * 7));
  }
  // The newer client's bytes are read and let go while the older one has the link.
  second->Write(two);
  first->Write(one);
  ASSERT_TRUE(WaitForReads(one.size()));
  // Once the newer one's end has been met, every byte it sent has been read.
  second->EndSending();
  ASSERT_TRUE(second->WaitForClose());
  ASSERT_EQ(reads.size(), static_cast<std::size_t>(one.size()));
  QByteArray gotOne;
  for (const Read& read : reads) {
    ASSERT_EQ(read.connection, connects[0]);
    gotOne.append(static_cast<char>(read.byte));
  }
  EXPECT_EQ(gotOne, one);
}

// How the link client leaves: its own close, a reset, or the listener dropping it.
enum class Leave { Close, Reset, Drop };

class LinkClientTest : public ServerSocketTest, public ::testing::WithParamInterface<Leave> {};

// The link stays with the first client; once it has gone, the next client to connect takes it,
// never one that was already there.
TEST_P(LinkClientTest, OnlyTheNextNewcomerTakesTheLinkOfALeavingClient) {
  auto first = Connect();
  auto bystander = Connect();
  ServerConnection* const linkClient = connects[0];
  EXPECT_EQ(server.OpenLinkClient(), linkClient);
  EXPECT_TRUE(server.IsOpenLinkClient(linkClient));
  EXPECT_TRUE(server.IsLinkClient(linkClient));
  EXPECT_FALSE(server.IsLinkClient(connects[1]));
  EXPECT_FALSE(server.IsLinkClient(nullptr));

  struct AtDisconnect {
    ServerConnection* connection;
    bool linkClient;
    ServerConnection* current;
  };
  std::vector<AtDisconnect> atDisconnect;
  onDisconnect = [&](ServerConnection* c) {
    atDisconnect.push_back({c, server.IsLinkClient(c), server.OpenLinkClient()});
  };
  switch (GetParam()) {
    case Leave::Close:
      first->Close();
      break;
    case Leave::Reset:
      first->Reset();
      break;
    case Leave::Drop:
      server.Drop(linkClient);
      break;
  }
  ASSERT_TRUE(pump.Until([&] { return server.ConnectionCount() == 1; }));
  if (GetParam() == Leave::Drop) {
    EXPECT_TRUE(atDisconnect.empty());
  } else {
    // Closed but still listed: still the link client, no longer the current one.
    ASSERT_EQ(atDisconnect.size(), 1u);
    EXPECT_EQ(atDisconnect[0].connection, linkClient);
    EXPECT_TRUE(atDisconnect[0].linkClient);
    EXPECT_EQ(atDisconnect[0].current, nullptr);
  }
  EXPECT_EQ(server.OpenLinkClient(), nullptr);
  EXPECT_FALSE(server.IsLinkClient(connects[1]));

  bystander->Write(Bytes({1, 2, 3}));
  auto newcomer = Connect();
  ServerConnection* const next = connects[2];
  EXPECT_EQ(server.OpenLinkClient(), next);
  EXPECT_TRUE(server.IsLinkClient(next));
  EXPECT_FALSE(server.IsLinkClient(connects[1]));
  auto later = Connect();
  EXPECT_EQ(server.OpenLinkClient(), next);
  EXPECT_FALSE(server.IsLinkClient(connects[3]));

  later->Write(Bytes({7, 8, 9}));
  bystander->Write(Bytes({4, 5, 6}));
  newcomer->Write(Bytes({10, 11, 12}));
  ASSERT_TRUE(WaitForReads(3));
  // Past the bystanders' ends, all they sent has been read and let go.
  atDisconnect.clear();
  for (LinksTestClient* client : {bystander.get(), later.get()}) {
    client->EndSending();
    ASSERT_TRUE(client->WaitForClose());
    EXPECT_TRUE(client->Received().isEmpty());
  }
  ASSERT_EQ(atDisconnect.size(), 2u);
  for (const AtDisconnect& gone : atDisconnect) {
    EXPECT_FALSE(gone.linkClient);
    EXPECT_EQ(gone.current, next);  // a bystander leaving changes nothing
  }
  ASSERT_EQ(reads.size(), 3u);
  for (std::size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ(reads[i].connection, next) << i;
    EXPECT_EQ(reads[i].byte, static_cast<std::uint8_t>(10 + i)) << i;
  }
  ASSERT_TRUE(pump.Until([&] { return server.ConnectionCount() == 1; }));
  EXPECT_EQ(server.OpenLinkClient(), next);
}

INSTANTIATE_TEST_SUITE_P(EachWayOut, LinkClientTest,
                         ::testing::Values(Leave::Close, Leave::Reset, Leave::Drop),
                         [](const auto& info) {
                           switch (info.param) {
                             case Leave::Close:
                               return std::string("Close");
                             case Leave::Reset:
                               return std::string("Reset");
                             case Leave::Drop:
                               return std::string("Drop");
                           }
                           return std::string();
                         });

// A Stop takes the link client with the rest: after a new Start the first client has it again.
TEST_F(ServerSocketTest, AfterAStopTheFirstClientOfTheNextStartHasTheLink) {
  auto before = Connect();
  server.Stop();
  EXPECT_EQ(server.OpenLinkClient(), nullptr);
  ASSERT_TRUE(before->WaitForClose());
  ASSERT_TRUE(server.Start(0));
  auto first = Connect();
  auto second = Connect();
  EXPECT_EQ(server.OpenLinkClient(), connects[1]);
  EXPECT_TRUE(server.IsLinkClient(connects[1]));
  EXPECT_FALSE(server.IsLinkClient(connects[2]));
}

TEST_F(ServerSocketTest, BytesSentBeforeANormalCloseAreReadFirst) {
  auto client = Connect();
  onDisconnect = [&](ServerConnection*) { EXPECT_EQ(reads.size(), 3u); };
  client->Write(Bytes({1, 2, 3}));
  client->Close();
  ASSERT_TRUE(pump.Until([&] { return !disconnects.empty(); }));
  EXPECT_EQ(reads.size(), 3u);
}

TEST_F(ServerSocketTest, StopDropsEveryConnectionWithoutDisconnectEvents) {
  auto first = Connect();
  auto second = Connect();
  server.Stop();
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(server.ConnectionCount(), 0u);
  EXPECT_TRUE(first->WaitForClose());
  EXPECT_TRUE(second->WaitForClose());
  EXPECT_TRUE(disconnects.empty());
}

TEST_F(ServerSocketTest, DropInsideConnectTakesItAtOnce) {
  onConnect = [&](ServerConnection* c) {
    server.Drop(c);
    EXPECT_EQ(server.ConnectionCount(), 0u);
  };
  auto client = Connect();
  EXPECT_TRUE(client->WaitForClose());
  EXPECT_TRUE(disconnects.empty());
  EXPECT_TRUE(server.Active());
}

// A read handler that ends its own connection: the rest of the bytes are not handed on.
class EndInsideReadTest : public ServerSocketTest,
                          public ::testing::WithParamInterface<bool /*stop, else drop*/> {};

TEST_P(EndInsideReadTest, LaterBytesAreDiscardedWithoutACrash) {
  auto client = Connect();
  onRead = [&](ServerConnection* c, std::uint8_t byte) {
    if (byte != 2) return;
    if (GetParam()) {
      server.Stop();
    } else {
      server.Drop(c);
    }
  };
  client->Write(Bytes({1, 2, 3, 4, 5}));
  ASSERT_TRUE(client->WaitForClose());
  pump.Turn();
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[1].byte, 2);
  EXPECT_TRUE(disconnects.empty());
  EXPECT_EQ(server.ConnectionCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(StopOrDrop, EndInsideReadTest, ::testing::Bool());

TEST_F(ServerSocketTest, RunsQueuedBehindAFullPeerReachItWholeAndInOrder) {
  auto client = Connect();
  client->StopReading();
  ServerConnection* connection = connects[0];
  // Frame-sized runs until the system refuses more and runs wait in the queue.
  QByteArray expected;
  std::vector<std::uint8_t> run(39);
  for (int n = 0; connection->BytesWaiting() < (qint64{256} << 10) && n < 1'000'000; ++n) {
    for (std::size_t i = 0; i < run.size(); ++i) run[i] = static_cast<std::uint8_t>(n * 3 + i);
    connection->Send(run);
    expected.append(reinterpret_cast<const char*>(run.data()), static_cast<qsizetype>(run.size()));
    if (n % 1000 == 0) pump.Turn();  // the loop pushes what it can
  }
  ASSERT_GE(connection->BytesWaiting(), qint64{256} << 10);
  ASSERT_TRUE(connection->Connected());
  client->ResumeReading();
  ASSERT_TRUE(client->WaitForBytes(expected.size()));
  EXPECT_EQ(client->Received().size(), expected.size());
  EXPECT_TRUE(client->Received() == expected);
  EXPECT_EQ(connection->BytesWaiting(), 0);
  EXPECT_TRUE(disconnects.empty());
}

TEST_F(ServerSocketTest, PeerThatNeverReadsIsClosedWithDisconnectHandling) {
  auto client = Connect();
  client->StopReading();
  ServerConnection* connection = connects[0];
  // Inside read handling, as a reply would: the close happens during a send, re-entrantly.
  std::int64_t sent = 0;
  std::int64_t mostWaiting = 0;
  onRead = [&](ServerConnection* c, std::uint8_t) {
    const std::vector<std::uint8_t> run(4096, 0x60);
    while (c->Connected() && sent < (std::int64_t{256} << 20)) {
      mostWaiting = std::max(mostWaiting, c->BytesWaiting());
      c->Send(run);
      sent += static_cast<std::int64_t>(run.size());
    }
  };
  // The loop's deferred work deletes it right after its disconnect: asked there, not later.
  bool openAtDisconnect = true;
  onDisconnect = [&](ServerConnection* c) { openAtDisconnect = c->Connected(); };
  client->Write(Bytes({0, 0, 0}));
  ASSERT_TRUE(pump.Until([&] { return !disconnects.empty(); }));
  EXPECT_EQ(disconnects[0], connection);
  EXPECT_FALSE(openAtDisconnect);
  EXPECT_GT(sent, ServerConnection::kMaxUnsent);
  EXPECT_LT(sent, std::int64_t{256} << 20);
  EXPECT_GT(mostWaiting, ServerConnection::kMaxUnsent / 2);  // it did queue
  EXPECT_LE(mostWaiting, ServerConnection::kMaxUnsent);      // but never past the bound
  EXPECT_EQ(reads.size(), 1u);  // the rest came after the connection's last event
  ASSERT_TRUE(pump.Until([&] { return server.ConnectionCount() == 0; }));
  EXPECT_EQ(disconnects.size(), 1u);
}

}  // namespace

TEST_F(ServerSocketTest, ClientsPastTheBoundAreClosedAtOnceAndTheOthersStay) {
  std::vector<std::unique_ptr<LinksTestClient>> clients;
  for (std::size_t i = 0; i < ServerSocket::kMaxClients; ++i) clients.push_back(Connect());
  LinksTestClient extra(server.Port());
  ASSERT_TRUE(pump.Until([&] { return refused == 1; }));
  EXPECT_TRUE(extra.WaitForClose());
  EXPECT_EQ(server.OpenConnectionCount(), ServerSocket::kMaxClients);
  // One leaves: the next newcomer is taken.
  clients.front()->Close();
  ASSERT_TRUE(pump.Until([&] { return disconnects.size() == 1; }));
  clients.push_back(Connect());
  EXPECT_EQ(refused, 1u);
}

#ifdef Q_OS_UNIX
namespace {

// Plain non-blocking client sockets, so that hundreds cost the test nothing but descriptors.
int OpenClientSocket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  return fd;
}

bool StartConnect(int fd, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  return result == 0 || errno == EINPROGRESS;
}

double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The lowest descriptor number the next open would get: a limit there leaves none to open.
int LowestFreeDescriptor() {
  const int fd = ::dup(0);
  ::close(fd);
  return fd;
}

}  // namespace

// Out of descriptors, a listener that retried at once would spin at full CPU; it must wait, keep
// the window's loop free, and take the waiting clients once descriptors are free again.
TEST_F(ServerSocketTest, AtTheDescriptorLimitAcceptingPausesAndRecovers) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers' own checks open descriptors, and there are none left here";
#endif
  constexpr int kClients = 150;
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(OpenClientSocket());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(LowestFreeDescriptor());  // not one left to accept with
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  for (const int fd : clients) ASSERT_TRUE(StartConnect(fd, server.Port()));

  const double before = CpuSeconds();
  pump.For(2000);  // a measuring window, not a wait for an event
  const double spent = CpuSeconds() - before;
  EXPECT_TRUE(connects.empty());
  EXPECT_LT(spent, 0.5) << "CPU seconds in 2 s at the descriptor limit";
  RecordProperty("cpu_ms_in_2s", static_cast<int>(spent * 1000));

  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(pump.Until([&] {
    return connects.size() + refused == static_cast<std::size_t>(kClients);
  })) << connects.size()
      << " connected, " << refused << " refused";
  EXPECT_EQ(connects.size(), ServerSocket::kMaxClients);
  for (const int fd : clients) ::close(fd);
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// Near the descriptor limit the listener refuses clients while the program still has its reserve:
// the window's own dialog, fonts and pipes must find descriptors when a crowd has come.
TEST_F(ServerSocketTest, NearTheDescriptorLimitClientsAreRefusedAndTheReserveStaysFree) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers' own checks open descriptors, and there are none to spare here";
#endif
  constexpr int kRoom = 3;  // descriptors above the reserve: at most this many are accepted
  constexpr int kClients = 20;
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(OpenClientSocket());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  // The lowest limit that leaves kRoom above the reserve kept at it.
  const auto above = static_cast<std::uint64_t>(LowestFreeDescriptor() + kRoom);
  std::uint64_t limit = above;
  while (limit - native::DescriptorReserve(limit) < above) ++limit;
  const int reserve = static_cast<int>(native::DescriptorReserve(limit));
  tight.rlim_cur = static_cast<rlim_t>(limit);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  for (const int fd : clients) ASSERT_TRUE(StartConnect(fd, server.Port()));
  const bool allHandled =
      pump.Until([&] { return connects.size() + refused == static_cast<std::size_t>(kClients); });
  // What the window would need meanwhile: the reserve, less a few for the loop's own use.
  std::vector<int> spare;
  for (int i = 0; i < reserve - 8; ++i) {
    const int fd = ::dup(0);
    if (fd < 0) break;
    spare.push_back(fd);
  }
  const std::size_t spareFound = spare.size();
  for (const int fd : spare) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(allHandled) << connects.size() << " connected, " << refused << " refused";
  EXPECT_LE(connects.size(), static_cast<std::size_t>(kRoom));
  EXPECT_GE(refused, static_cast<std::size_t>(kClients - kRoom));
  EXPECT_EQ(spareFound, static_cast<std::size_t>(reserve - 8));
  for (const int fd : clients) ::close(fd);
}

// A burst far beyond a small backlog: every client is accepted (and past the bound, closed), none
// waits for a retry.
TEST_F(ServerSocketTest, ABurstOfAThousandConnectsIsAllAccepted) {
  constexpr int kClients = 1000;
  // The test holds the thousand client ends itself, beside what the server accepts: under a
  // desktop's usual soft limit of 1,024 descriptors the server would have none to spare.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  constexpr rlim_t kNeeded = kClients + 512;
  if (saved.rlim_cur < kNeeded) {
    if (saved.rlim_max < kNeeded)
      GTEST_SKIP() << "the hard limit of descriptors is below " << kNeeded;
    rlimit raised = saved;
    raised.rlim_cur = kNeeded;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(OpenClientSocket());
    ASSERT_TRUE(StartConnect(clients.back(), server.Port()));
  }
  EXPECT_TRUE(pump.Until(
      [&] { return connects.size() + refused == static_cast<std::size_t>(kClients); }, 30000))
      << connects.size() << " connected, " << refused << " refused";
  EXPECT_EQ(connects.size(), ServerSocket::kMaxClients);
  for (const int fd : clients) ::close(fd);
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// A stranger's bytes are let go at a stranger's pace, but all of them: one that fills every buffer
// on the way and then leaves still gets its disconnect, and the link client's bytes meanwhile all
// arrive, in order, and only the link client's.
TEST_F(ServerSocketTest, AStrangerThatFloodsAndLeavesIsMetWhileTheLinkClientGoesOn) {
  auto link = Connect();
  const int stranger = OpenClientSocket();
  ASSERT_TRUE(StartConnect(stranger, server.Port()));
  ASSERT_TRUE(pump.Until([&] { return connects.size() == 2; }));
  static const std::vector<std::uint8_t> chunk(64 * 1024, 0x00);
  std::size_t flooded = 0;
  std::size_t written = 0;  // bytes of the link client, each its count's low byte
  const auto writeNext = [&] { link->Write(Bytes({static_cast<std::uint8_t>(written++)})); };
  // Until the system takes nothing more in a row of turns: the stranger's unsent bytes are
  // as many as its buffers hold.
  for (int refusedInARow = 0; refusedInARow < 50;) {
    const ssize_t n = ::send(stranger, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n > 0) {
      flooded += static_cast<std::size_t>(n);
      refusedInARow = 0;
    } else {
      ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
      ++refusedInARow;
      writeNext();
      pump.Turn();
    }
  }
  ::close(stranger);
  for (int i = 0; i < 50; ++i) writeNext();
  RecordProperty("flooded_kib", static_cast<int>(flooded / 1024));
  ASSERT_TRUE(pump.Until([&] { return !disconnects.empty() && reads.size() == written; }, 60000))
      << disconnects.size() << " disconnects, " << reads.size() << " of " << written << " read";
  EXPECT_EQ(disconnects.size(), 1u);
  EXPECT_EQ(disconnects.front(), connects[1]);
  for (std::size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ(reads[i].connection, connects[0]) << i;
    EXPECT_EQ(reads[i].byte, static_cast<std::uint8_t>(i)) << i;
  }
  EXPECT_EQ(server.OpenLinkClient(), connects[0]);
}

// Whatever clients send, the tool holds a bounded chunk at a time: 500 clients that each send
// 2 MB and then sit idle leave its memory where it was.
TEST_F(ServerSocketTest, FloodsOfInputFromManyClientsKeepMemoryFlat) {
  constexpr int kClients = 500;
  constexpr std::size_t kEach = std::size_t{2} << 20;
  static const std::vector<std::uint8_t> chunk(64 * 1024, 0x5A);
  const std::int64_t heldBefore = HeldBytes();
  std::vector<int> clients;
  std::vector<std::size_t> sent(kClients, 0);
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(OpenClientSocket());
    ASSERT_TRUE(StartConnect(clients.back(), server.Port()));
  }
  ASSERT_TRUE(pump.Until(
      [&] { return connects.size() + refused == static_cast<std::size_t>(kClients); }, 30000));
  // Only the open ones can deliver; the refused ones see their sends fail.
  std::size_t bytesIn = 0;
  for (int round = 0; round < 100000; ++round) {
    bool more = false;
    for (int i = 0; i < kClients; ++i) {
      if (sent[i] >= kEach || clients[i] < 0) continue;
      const ssize_t n =
          ::send(clients[i], chunk.data(), std::min(chunk.size(), kEach - sent[i]), MSG_NOSIGNAL);
      if (n > 0) {
        sent[i] += static_cast<std::size_t>(n);
        bytesIn += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        ::close(clients[i]);
        clients[i] = -1;
        continue;
      }
      more = more || sent[i] < kEach;
    }
    if (!more) break;
    pump.Turn();
  }
  EXPECT_GE(bytesIn, ServerSocket::kMaxClients * kEach);
  const std::int64_t heldAfter = HeldBytes();
  RecordProperty("held_growth_kib", static_cast<int>((heldAfter - heldBefore) / 1024));
  EXPECT_LT(heldAfter - heldBefore, 20 * kMiB)
      << "held " << heldBefore << " bytes before, " << heldAfter << " after";
  for (const int fd : clients) {
    if (fd >= 0) ::close(fd);
  }
}
#endif

namespace {

// How the stream of the test below ends: it stops sending, it closes, it resets.
enum class StreamEnd { Quiet, Close, Reset };

// The link on its own thread, as the tool runs it: listener A's link client is followed by the
// loop (LinkClientReader), listener B's not. What the handlers see is copied under a lock for the
// test thread.
class ServerWaitingReadsTest : public ::testing::Test {
 protected:
  struct Seen {
    std::vector<std::uint8_t> linkBytes;  // of A's link client
    bool waitedInReads = false;           // the loop followed A's client while one was handled
    int connectsA = 0;
    int connectsB = 0;
    int disconnectsA = 0;
    int linkClientDisconnects = 0;
    int readsB = 0;
  };

  void SetUp() override {
    link.Call([this] {
      batch = std::make_unique<SocketBatch>();
      for (auto* server : {&a, &b}) *server = std::make_unique<ServerSocket>(link.Loop(), *batch);
      a->SetLinkClientFollowed(true);
      a->SetConnectHandler([this](ServerConnection*) { Note([](Seen& s) { ++s.connectsA; }); });
      b->SetConnectHandler([this](ServerConnection*) { Note([](Seen& s) { ++s.connectsB; }); });
      a->SetDisconnectHandler([this](ServerConnection* c) {
        const bool linkClient = a->IsLinkClient(c);
        Note([linkClient](Seen& s) {
          ++s.disconnectsA;
          if (linkClient) ++s.linkClientDisconnects;
        });
      });
      a->SetReadHandler([this](ServerConnection*, std::uint8_t byte) {
        const bool waiting = link.Loop().LinkClientReads().Streaming();
        Note([byte, waiting](Seen& s) {
          s.linkBytes.push_back(byte);
          s.waitedInReads = s.waitedInReads || waiting;
        });
      });
      b->SetReadHandler(
          [this](ServerConnection*, std::uint8_t) { Note([](Seen& s) { ++s.readsB; }); });
      a->Start(0);
      b->Start(0);
      ports = {a->Port(), b->Port()};
    });
    ASSERT_NE(ports[0], 0);
    ASSERT_NE(ports[1], 0);
  }

  void TearDown() override {
    StopStream();
    ReleaseStream();
    link.Call([this] {
      a.reset();
      b.reset();
      batch.reset();
    });
  }

  template <typename Change>
  void Note(Change change) {
    const std::lock_guard lock(m_seenLock);
    change(m_seen);
  }
  Seen Now() {
    const std::lock_guard lock(m_seenLock);
    return m_seen;
  }
  bool Until(const std::function<bool(const Seen&)>& done) {
    return PumpUntil([&] { return done(Now()); }, LinkPump::kWaitMs);
  }
  // Runs task on the link thread; false when it has not run within a hang's bound.
  bool PostAndWait(std::function<void()> task) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    link.Post([task = std::move(task), done] {
      task();
      done->store(true);
    });
    return PumpUntil([&] { return done->load(); }, LinkPump::kWaitMs);
  }

  // A's link client on a thread of its own, writing one byte at a time with no pause until told
  // how to end: the thread never finds it quiet for long.
  using End = StreamEnd;
  void StartStream() {
    m_stream = std::thread([this] {
      QTcpSocket socket;
      socket.connectToHost(QHostAddress::LocalHost, ports[0]);
      if (!socket.waitForConnected(LinkPump::kWaitMs)) return;
      std::uint8_t next = 0;
      while (!m_stop.load()) {
        const char byte = static_cast<char>(next);
        if (socket.write(&byte, 1) != 1 || !socket.waitForBytesWritten(LinkPump::kWaitMs)) break;
        ++next;
        m_sent.store(m_sent.load() + 1);
      }
      m_streamDone.store(true);
      if (m_end == End::Reset) {
        ResetConnection(socket);
      } else if (m_end == End::Close) {
        socket.disconnectFromHost();
      } else {
        // Quiet: stays connected, sending nothing, until the test is done with it.
        m_released.wait();
      }
    });
  }
  void StopStream(End end = End::Quiet) {
    if (!m_stream.joinable() || m_stop.load()) return;
    m_end = end;
    m_stop.store(true);
    if (end != End::Quiet) m_stream.join();
  }
  void ReleaseStream() {
    if (!m_stream.joinable()) return;
    if (m_end == End::Quiet) m_release.set_value();
    m_stream.join();
  }

  LinkThread link;
  std::unique_ptr<SocketBatch> batch;
  std::unique_ptr<ServerSocket> a;
  std::unique_ptr<ServerSocket> b;
  std::array<std::uint16_t, 2> ports{};
  std::atomic<std::int64_t> m_sent{0};
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_streamDone{false};  // its last byte counted in m_sent

 private:
  std::mutex m_seenLock;
  Seen m_seen;
  std::thread m_stream;
  std::promise<void> m_release;
  std::shared_future<void> m_released = m_release.get_future().share();
  End m_end = End::Quiet;  // written before m_stop, read after it
};

}  // namespace

class ServerStreamEndTest : public ServerWaitingReadsTest,
                            public ::testing::WithParamInterface<StreamEnd> {};

// While A's link client never lets up, the thread still meets everything else: a bystander that
// comes and leaves on A, a newcomer on B and its byte. However the stream ends, its bytes have
// come in order, its end goes through the usual disconnect, and the thread leaves its reads for
// the wait without end; posted work is taken while the link client is quiet.
TEST_P(ServerStreamEndTest, OthersAreMetDuringAStreamAndItsEndLeavesTheReads) {
  StartStream();
  ASSERT_TRUE(Until([](const Seen& s) { return s.connectsA == 1 && s.linkBytes.size() >= 64; }));
  auto bystander = std::make_unique<LinksTestClient>(ports[0]);
  LinksTestClient newcomer(ports[1]);
  ASSERT_TRUE(Until([](const Seen& s) { return s.connectsA == 2 && s.connectsB == 1; }));
  newcomer.Write(Bytes({0x42}));
  bystander->Close();
  ASSERT_TRUE(Until([](const Seen& s) { return s.readsB == 1 && s.disconnectsA == 1; }));
  EXPECT_EQ(Now().linkClientDisconnects, 0);
  EXPECT_FALSE(m_stop.load());  // all of it met while the stream went on

  const End end = GetParam();
  StopStream(end);
  if (end == End::Quiet) {
    ASSERT_TRUE(Until([this](const Seen& s) {
      return m_streamDone.load() && static_cast<std::int64_t>(s.linkBytes.size()) == m_sent.load();
    }));
  } else {
    ASSERT_TRUE(Until([](const Seen& s) { return s.linkClientDisconnects == 1; }));
  }
  // Looked at from a timer, not a post: a post rings the wake-up, which ends the bounded wait
  // early and rightly keeps the reader on.
  auto stillFollowing = std::make_shared<std::atomic<int>>(-1);
  ASSERT_TRUE(PostAndWait([&, stillFollowing] {
    link.Loop().StartTimer(std::chrono::milliseconds(20), [this, stillFollowing] {
      stillFollowing->store(link.Loop().LinkClientReads().Streaming() ? 1 : 0);
    });
  }));
  ASSERT_TRUE(PumpUntil([&] { return stillFollowing->load() >= 0; }, LinkPump::kWaitMs));
  EXPECT_EQ(stillFollowing->load(), 0);
  bool active = true;
  ASSERT_TRUE(PostAndWait([&] {
    a->Stop();
    active = a->Active();
  }));
  EXPECT_FALSE(active);

  const Seen seen = Now();
  EXPECT_TRUE(seen.waitedInReads);
  EXPECT_EQ(seen.linkClientDisconnects, end == End::Quiet ? 0 : 1);
  EXPECT_EQ(seen.disconnectsA, end == End::Quiet ? 1 : 2);
  // A reset may take bytes the system still held: what came is a prefix, in order.
  if (end != End::Reset) {
    EXPECT_EQ(static_cast<std::int64_t>(seen.linkBytes.size()), m_sent.load());
  }
  for (std::size_t i = 0; i < seen.linkBytes.size(); ++i) {
    ASSERT_EQ(seen.linkBytes[i], static_cast<std::uint8_t>(i)) << "byte " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, ServerStreamEndTest,
                         ::testing::Values(StreamEnd::Quiet, StreamEnd::Close, StreamEnd::Reset),
                         [](const auto& info) {
                           switch (info.param) {
                             case StreamEnd::Quiet:
                               return std::string("Quiet");
                             case StreamEnd::Close:
                               return std::string("Close");
                             case StreamEnd::Reset:
                               return std::string("Reset");
                           }
                           return std::string();
                         });
