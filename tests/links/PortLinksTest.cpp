// The port links over real loopback listeners on free ports, with the real protocol core, a
// recording view and sends recorded in the same order as the view's events.
#include <gtest/gtest.h>

#include <QLocale>
#include <QRegularExpression>
#include <QTcpServer>
#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "ControllerState.h"
#include "LinkLoop.h"
#include "LinkPump.h"
#include "LinksTestClient.h"
#include "LinksView.h"
#include "LvsLink.h"
#include "NativeSocket.h"
#include "PortChannel.h"
#include "PortLinks.h"
#include "ServerSocket.h"
#include "SocketBatch.h"
#include "StatusView.h"

namespace {

struct Event {
  enum class Kind { Log, Tick, Send } kind;
  QString line;
  LogStyle style = LogStyle::Current;
  std::uint8_t port = 0;
  bool ticked = false;
  QByteArray bytes;
};

class RecordingView : public LinksView {
 public:
  explicit RecordingView(std::vector<Event>& events) : m_events(events) {}
  void AppendLog(const QString& line, LogStyle style) override {
    m_events.push_back({Event::Kind::Log, line, style, 0, false, {}});
  }
  void SetPortTicked(std::uint8_t port, bool ticked) override {
    m_events.push_back({Event::Kind::Tick, {}, LogStyle::Current, port, ticked, {}});
    m_ticked[port - 5] = ticked;
  }
  bool Ticked(std::uint8_t port) const { return m_ticked[port - 5]; }

 private:
  std::vector<Event>& m_events;
  std::array<bool, 3> m_ticked{};
};

// Every send the protocol makes is recorded as tried, then made.
class RecordingLinks : public PortLinks {
 public:
  RecordingLinks(ControllerState& state, std::array<ServerSocket*, 3> servers, LinksView& view,
                 std::vector<Event>& events)
      : PortLinks(state, servers, view), m_events(events) {}
  void SendToPort(std::uint8_t port, std::span<const std::uint8_t> bytes) override {
    m_events.push_back({Event::Kind::Send,
                        {},
                        LogStyle::Current,
                        port,
                        false,
                        QByteArray(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<qsizetype>(bytes.size()))});
    PortLinks::SendToPort(port, bytes);
  }

 private:
  std::vector<Event>& m_events;
};

class NoStatus : public StatusView {
 public:
  void SetStatusText(std::string_view) override {}
};

// The twelve bytes of the link's initialisation, send by send.
const std::vector<std::pair<std::uint8_t, std::uint8_t>> kInitSends{
    {5, 0x5F}, {6, 0x00}, {7, 0x00}, {5, 0x57}, {5, 0x5F}, {5, 0x57},
    {5, 0x5F}, {5, 0x57}, {5, 0x5F}, {5, 0x57}, {7, 0x00}, {5, 0x4F}};
const QByteArray kInitPort5 = Bytes({0x5F, 0x57, 0x5F, 0x57, 0x5F, 0x57, 0x5F, 0x57, 0x4F});
const QByteArray kInitPort6 = Bytes({0x00});
const std::uint8_t kInitPort5Bytes[] = {0x5F, 0x57, 0x5F, 0x57, 0x5F, 0x57, 0x5F, 0x57, 0x4F};
const std::span<const std::uint8_t> kInitPort5Span{kInitPort5Bytes};
const QByteArray kInitPort7 = Bytes({0x00, 0x00});

QString QS(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

bool IsConnectLine(const Event& event, std::uint8_t port) {
  static const QRegularExpression pattern(R"(^\[\d\d:\d\d:\d\d\] connected: (\d)$)");
  const auto match = pattern.match(event.line);
  return event.kind == Event::Kind::Log && event.style == LogStyle::Connected && match.hasMatch() &&
         match.captured(1) == QString::number(port);
}

bool IsDisconnectLine(const Event& event, std::uint8_t port) {
  static const QRegularExpression pattern(R"(^\[\d\d:\d\d:\d\d\] disconnected: (\d)$)");
  const auto match = pattern.match(event.line);
  return event.kind == Event::Kind::Log && event.style == LogStyle::Disconnected &&
         match.hasMatch() && match.captured(1) == QString::number(port);
}

std::size_t IndexOf(std::uint8_t port) { return static_cast<std::size_t>(port - 5); }

// What the system took, send by send, with the listening port of the connection it went to.
struct SystemSend {
  std::uint16_t tcpPort;
  QByteArray bytes;
};
std::vector<SystemSend>* g_systemSends = nullptr;

void RecordSystemSend(native::Descriptor socket, std::span<const std::uint8_t> taken) {
  if (g_systemSends == nullptr) return;
  g_systemSends->push_back(
      {native::BoundPort(socket), QByteArray(reinterpret_cast<const char*>(taken.data()),
                                             static_cast<qsizetype>(taken.size()))});
}

class PortLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));  // 24-hour, leading zeros
    links.SetLink(&link);
    links.SetTcpPorts({0, 0, 0});
    for (std::size_t index = 0; index < servers.size(); ++index) {
      ServerSocket* server = &servers[index];
      // As the link side does: every handler inside an error guard.
      server->SetConnectHandler([this, index](ServerConnection* c) {
        Guard([&] { links.ClientConnect(index, c); });
        if (afterConnect) afterConnect(index);
      });
      server->SetDisconnectHandler([this, index](ServerConnection* c) {
        Guard([&] { links.ClientDisconnect(index, c); });
        if (afterDisconnect) afterDisconnect(index);
      });
      server->SetReadHandler([this, index](ServerConnection*, std::uint8_t byte) {
        Guard([&] { links.ClientRead(index, byte); });
      });
    }
  }

  template <class F>
  void Guard(F&& handler) {
    try {
      handler();
    } catch (const std::exception& error) {
      errors.emplace_back(error.what());
    }
  }

  void TearDown() override {
    native::SetSendObserver(nullptr);
    g_systemSends = nullptr;
  }

  ServerSocket& Server(std::uint8_t port) { return servers[IndexOf(port)]; }

  void WatchSystemSends() {
    g_systemSends = &systemSends;
    native::SetSendObserver(&RecordSystemSend);
  }

  // What the system took since the last call, by emulated port, with consecutive sends to one
  // port joined: a TCP stream keeps no boundaries, so only the order across ports is the tool's.
  std::vector<std::pair<std::uint8_t, QByteArray>> TakeSystemSends() {
    std::vector<std::pair<std::uint8_t, QByteArray>> joined;
    for (const SystemSend& send : systemSends) {
      std::uint8_t port = 0;
      for (std::uint8_t p = 5; p <= 7; ++p) {
        if (Server(p).Port() == send.tcpPort) port = p;
      }
      if (!joined.empty() && joined.back().first == port) {
        joined.back().second += send.bytes;
      } else {
        joined.emplace_back(port, send.bytes);
      }
    }
    systemSends.clear();
    return joined;
  }

  std::unique_ptr<LinksTestClient> Connect(std::uint8_t port) {
    const auto before = CountOf([port](const Event& e) { return IsConnectLine(e, port); });
    auto client = std::make_unique<LinksTestClient>(Server(port).Port());
    EXPECT_TRUE(pump.Until([&] {
      return CountOf([port](const Event& e) { return IsConnectLine(e, port); }) > before;
    }));
    return client;
  }

  template <class P>
  std::size_t CountOf(P predicate) const {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), predicate));
  }

  std::vector<QString> LogLines() const {
    std::vector<QString> lines;
    for (const Event& event : events) {
      if (event.kind == Event::Kind::Log) lines.push_back(event.line);
    }
    return lines;
  }

  std::vector<std::pair<std::uint8_t, QByteArray>> Sends() const {
    std::vector<std::pair<std::uint8_t, QByteArray>> sends;
    for (const Event& event : events) {
      if (event.kind == Event::Kind::Send) sends.emplace_back(event.port, event.bytes);
    }
    return sends;
  }

  // All three listening, the image loaded, a client on every port, the initialisation received.
  void ConnectAllReady() {
    links.FormCreate();
    state.ImageLoaded = true;  // as a load of an empty file leaves it
    links.MarkReady(8);
    clients[0] = Connect(5);
    clients[1] = Connect(6);
    clients[2] = Connect(7);
    ASSERT_TRUE(clients[0]->WaitForBytes(kInitPort5.size()));
    ASSERT_TRUE(clients[1]->WaitForBytes(kInitPort6.size()));
    ASSERT_TRUE(clients[2]->WaitForBytes(kInitPort7.size()));
    events.clear();
  }

  std::unique_ptr<ControllerState> stateOwner = std::make_unique<ControllerState>();
  ControllerState& state = *stateOwner;
  std::vector<Event> events;
  std::vector<std::string> errors;
  RecordingView view{events};
  // The test thread runs the listeners' loop whenever it waits.
  LinkLoop loop;
  LinkPump pump{loop};
  SocketBatch batch;
  std::array<ServerSocket, 3> servers{{{loop, batch}, {loop, batch}, {loop, batch}}};
  RecordingLinks links{state, {&servers[0], &servers[1], &servers[2]}, view, events};
  NoStatus status;
  LvsLink link{state, links, status};
  std::array<std::unique_ptr<LinksTestClient>, 3> clients;
  std::vector<SystemSend> systemSends;
  std::function<void(std::size_t)> afterConnect;
  std::function<void(std::size_t)> afterDisconnect;
};

// The emulator may read port 6 as soon as it sees port 5's strobes: what the protocol issues
// across ports must reach the system in that order, for the initialisation, the handshake and the
// frames alike.
TEST_F(PortLinksTest, SendsReachTheSystemInTheOrderIssuedAcrossPorts) {
  using Sends = std::vector<std::pair<std::uint8_t, QByteArray>>;
  state.BlockTotal = 1;
  state.RomFileSize = 256;
  WatchSystemSends();
  ConnectAllReady();  // port 7's connect completes the set and runs the initialisation
  EXPECT_EQ(TakeSystemSends(), (Sends{{5, Bytes({0x5F})},
                                      {6, Bytes({0x00})},
                                      {7, Bytes({0x00})},
                                      {5, Bytes({0x57, 0x5F, 0x57, 0x5F, 0x57, 0x5F, 0x57})},
                                      {7, Bytes({0x00})},
                                      {5, Bytes({0x4F})}}));

  const QByteArray pair = Bytes({0x60, 0x70});
  qsizetype port5 = kInitPort5.size();
  qsizetype port6 = kInitPort6.size();
  auto trigger = [&](int count, qsizetype more5, qsizetype more6) {
    clients[0]->Write(QByteArray(count, '\0'));
    port5 += more5;
    port6 += more6;
    ASSERT_TRUE(clients[0]->WaitForBytes(port5));
    ASSERT_TRUE(clients[1]->WaitForBytes(port6));
  };
  trigger(1, 3, 1);
  EXPECT_EQ(TakeSystemSends(), (Sends{{5, Bytes({0x70})}, {6, Bytes({0x55})}, {5, pair}}));
  trigger(2, 4, 0);
  EXPECT_EQ(TakeSystemSends(), (Sends{{5, pair + pair}}));

  // The header trigger has no reply of its own: the frame, then its 39 pairs.
  trigger(1, 78, 39);
  Sends header = TakeSystemSends();
  ASSERT_EQ(header.size(), 2u);
  EXPECT_EQ(header[0].first, 6);
  EXPECT_EQ(header[0].second.size(), 39);
  EXPECT_EQ(header[1], (std::pair<std::uint8_t, QByteArray>{5, pair.repeated(39)}));

  // 39 acknowledgements in one segment: their replies, the first data frame, its pairs.
  trigger(39, 78 + 78, 39);
  Sends data = TakeSystemSends();
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0], (std::pair<std::uint8_t, QByteArray>{5, pair.repeated(39)}));
  EXPECT_EQ(data[1].first, 6);
  EXPECT_EQ(data[1].second.size(), 39);
  EXPECT_EQ(data[2], (std::pair<std::uint8_t, QByteArray>{5, pair.repeated(39)}));
  EXPECT_TRUE(errors.empty());
}

// An emulator that restarts drops its connections and connects again at once. The tool must take
// in the old connection's end before the new one's connect, so that the new one is the port's
// client when the link starts: it gets every byte, and the log shows the leaving first.
constexpr int kReconnectTries = 1000;

struct Reconnect {
  std::uint8_t port;
  bool reset;  // a reset instead of a normal close
};

class ReconnectAtOnce : public PortLinksTest, public ::testing::WithParamInterface<Reconnect> {};

TEST_P(ReconnectAtOnce, TheNewConnectionGetsTheInitialisation) {
  const auto [port, reset] = GetParam();
  const QByteArray init[] = {kInitPort5, kInitPort6, kInitPort7};
  const QByteArray& mine = init[IndexOf(port)];
  ConnectAllReady();
  for (int attempt = 0; attempt < kReconnectTries; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    events.clear();
    auto& client = clients[IndexOf(port)];
    // Last words before it goes (a byte that moves nothing): the end behind them must still be
    // met before the new connect.
    client->Write(Bytes({0x07}));
    if (reset) {
      client->Reset();
    } else {
      client->Close();
    }
    client = std::make_unique<LinksTestClient>(Server(port).Port());
    ASSERT_TRUE(client->WaitForBytes(mine.size()));
    EXPECT_EQ(client->Received(), mine);
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(IsDisconnectLine(events.front(), port));
    EXPECT_TRUE(IsConnectLine(*std::find_if(events.begin(), events.end(),
                                            [](const Event& e) {
                                              return e.kind == Event::Kind::Log &&
                                                     e.style == LogStyle::Connected;
                                            }),
                              port));
    if (HasFailure()) break;
  }
  EXPECT_TRUE(errors.empty());
}

INSTANTIATE_TEST_SUITE_P(EachPort, ReconnectAtOnce,
                         ::testing::Values(Reconnect{5, false}, Reconnect{6, false},
                                           Reconnect{7, false}, Reconnect{5, true},
                                           Reconnect{6, true}, Reconnect{7, true}),
                         [](const auto& info) {
                           return std::string(info.param.reset ? "Reset" : "Close") +
                                  std::to_string(info.param.port);
                         });

// All three dropped and opened again at once: each new connection gets its part of one
// initialisation, and the first trigger is answered on the new links.
TEST_F(PortLinksTest, RestartOfAllThreeAtOnceInitialisesTheNewLinksOnce) {
  ConnectAllReady();
  for (int attempt = 0; attempt < kReconnectTries; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    events.clear();
    for (auto& client : clients) client->Close();
    for (std::uint8_t port = 5; port <= 7; ++port) {
      clients[IndexOf(port)] = std::make_unique<LinksTestClient>(Server(port).Port());
    }
    ASSERT_TRUE(clients[2]->WaitForBytes(kInitPort7.size()));
    clients[0]->Write(Bytes({0x00}));
    const QByteArray reply = Bytes({0x70, 0x60, 0x70});
    ASSERT_TRUE(clients[0]->WaitForBytes(kInitPort5.size() + reply.size()));
    ASSERT_TRUE(clients[1]->WaitForBytes(kInitPort6.size() + 1));
    // A second initialisation would have come before the reply on the same connection.
    EXPECT_EQ(clients[0]->Received(), kInitPort5 + reply);
    EXPECT_EQ(clients[1]->Received(), kInitPort6 + Bytes({0x55}));
    EXPECT_EQ(clients[2]->Received(), kInitPort7);
    // Every port's leaving is logged before its new connect.
    for (std::uint8_t port = 5; port <= 7; ++port) {
      const auto left = std::find_if(events.begin(), events.end(),
                                     [port](const Event& e) { return IsDisconnectLine(e, port); });
      const auto came = std::find_if(events.begin(), events.end(),
                                     [port](const Event& e) { return IsConnectLine(e, port); });
      ASSERT_NE(left, events.end());
      ASSERT_NE(came, events.end());
      EXPECT_LT(left - events.begin(), came - events.begin()) << "port " << int{port};
    }
    if (HasFailure()) break;
  }
  EXPECT_TRUE(errors.empty());
}

TEST_F(PortLinksTest, FormCreateStartsAllThreeWithTheirLines) {
  state.ReadyMask = 7;
  links.FormCreate();
  EXPECT_EQ(state.ReadyMask, 0);
  EXPECT_EQ(LogLines(),
            (std::vector<QString>{"Server5 start Ok", "Server6 start Ok", "Server7 start Ok"}));
  for (const Event& event : events) EXPECT_EQ(event.style, LogStyle::Current);
  for (const ServerSocket& server : servers) EXPECT_TRUE(server.Active());
  EXPECT_TRUE(errors.empty());
}

// Any address beyond loopback lets other machines take the link: the log says so at each Start
// that starts a listener, before its lines; loopback ones, IPv4 or IPv6, say nothing more.
TEST_F(PortLinksTest, AnAddressOtherMachinesReachIsWarnedOfAtEachStart) {
  const struct {
    const char* address;
    bool warned;
  } cases[] = {
      {"127.0.0.1", false}, {"127.0.0.2", false}, {"::1", false}, {"0.0.0.0", true}, {"::", true}};
  const std::vector<QString> started{"Server5 start Ok", "Server6 start Ok", "Server7 start Ok"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    links.SetPlace({c.address, {0, 0, 0}});
    events.clear();
    links.FormCreate();
    std::vector<QString> expected = started;
    const QString warning = QStringLiteral(
                                "Warning: listening on %1, not on loopback: any machine that "
                                "reaches it can take the link and read the image")
                                .arg(QString::fromLatin1(c.address));
    if (c.warned) expected.insert(expected.begin(), warning);
    // A system without IPv6 cannot listen on it; the warning is what is checked then.
    const std::vector<QString> lines = LogLines();
    if (lines.size() > 1 && lines[c.warned ? 1 : 0] == QS(kPortChannels[0].startFailureLine)) {
      EXPECT_EQ(QString::fromLatin1(c.address).contains(u':'), true) << lines[1].toStdString();
      EXPECT_EQ(lines.front() == warning, c.warned);
    } else {
      EXPECT_EQ(lines, expected);
      for (const ServerSocket& server : servers) EXPECT_TRUE(server.Active());
    }
    links.StopPass();
    events.clear();
    links.StartPass();
    EXPECT_EQ(!LogLines().empty() && LogLines().front() == warning, c.warned);
    events.clear();
    links.StartPass();  // all active: nothing starts, nothing is said
    if (servers[0].Active()) {
      EXPECT_TRUE(LogLines().empty());
    }
    links.ClosePass();
  }
  EXPECT_TRUE(errors.empty());
}

// One port held by another program at window creation and at a later Start.
class HeldPortLinksTest : public PortLinksTest, public ::testing::WithParamInterface<int> {};

TEST_P(HeldPortLinksTest, FailureLineThenRetriedByStartOnly) {
  const auto held = static_cast<std::size_t>(GetParam());
  QTcpServer holder;
  ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
  std::array<std::uint16_t, 3> ports{0, 0, 0};
  ports[held] = holder.serverPort();
  links.SetTcpPorts(ports);

  // The failure line, then the listener's port and the system's reason, in the same colour.
  const QString failure = QS(kPortChannels[held].startFailureLine);
  const QString reason =
      QStringLiteral("Server%1: 127.0.0.1:%2: ")
          .arg(QString::number(kPortChannels[held].port), QString::number(holder.serverPort()));
  const auto expectFailure = [&](const std::vector<QString>& before,
                                 const std::vector<QString>& after) {
    const std::vector<QString> lines = LogLines();
    ASSERT_EQ(lines.size(), before.size() + 2 + after.size());
    EXPECT_EQ(std::vector<QString>(lines.begin(), lines.begin() + before.size()), before);
    EXPECT_EQ(lines[before.size()], failure);
    const QString& why = lines[before.size() + 1];
#ifdef Q_OS_WIN
    EXPECT_TRUE(why.startsWith(reason) && why.size() > reason.size() + 4) << why.toStdString();
    // Words, the system's or the tool's own, never a bare code.
    EXPECT_FALSE(why.contains(QLatin1String("Winsock error"))) << why.toStdString();
#else
    EXPECT_EQ(why, reason + QString::fromStdString(
                                std::error_code(EADDRINUSE, std::generic_category()).message()));
#endif
    EXPECT_EQ(std::vector<QString>(lines.end() - after.size(), lines.end()), after);
    for (const Event& event : events) EXPECT_EQ(event.style, LogStyle::Current);
  };
  std::vector<QString> started{"Server5 start Ok", "Server6 start Ok", "Server7 start Ok"};
  links.FormCreate();
  expectFailure(std::vector<QString>(started.begin(), started.begin() + held),
                std::vector<QString>(started.begin() + held + 1, started.end()));
  EXPECT_FALSE(servers[held].Active());

  events.clear();
  links.StartPass();
  expectFailure({}, {});

  holder.close();
  events.clear();
  links.StartPass();
  EXPECT_EQ(LogLines(), std::vector<QString>{QS(kPortChannels[held].startLine)});
  for (const ServerSocket& server : servers) EXPECT_TRUE(server.Active());
  EXPECT_TRUE(errors.empty());
}

INSTANTIATE_TEST_SUITE_P(EachPort, HeldPortLinksTest, ::testing::Values(0, 1, 2));

TEST_F(PortLinksTest, StartWithAllActiveAndStopWithNoneActiveWriteNothing) {
  links.FormCreate();
  events.clear();
  links.StartPass();
  EXPECT_TRUE(events.empty());
  links.StopPass();
  EXPECT_EQ(LogLines(), (std::vector<QString>{"Server5 Stop", "Server6 Stop", "Server7 Stop"}));
  events.clear();
  links.StopPass();
  links.ClosePass();
  EXPECT_TRUE(events.empty());
}

TEST_F(PortLinksTest, ConnectAndDisconnectLinesTicksAndBits) {
  links.FormCreate();
  events.clear();
  auto client = Connect(6);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(IsConnectLine(events[0], 6)) << events[0].line.toStdString();
  EXPECT_EQ(events[1].kind, Event::Kind::Tick);
  EXPECT_EQ(events[1].port, 6);
  EXPECT_TRUE(events[1].ticked);
  EXPECT_EQ(state.ReadyMask, 2);

  events.clear();
  client->Close();
  ASSERT_TRUE(pump.Until([&] { return Server(6).ConnectionCount() == 0; }));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(IsDisconnectLine(events[0], 6)) << events[0].line.toStdString();
  EXPECT_EQ(events[1].kind, Event::Kind::Tick);
  EXPECT_FALSE(events[1].ticked);
  EXPECT_EQ(state.ReadyMask, 0);
  EXPECT_TRUE(errors.empty());
}

TEST_F(PortLinksTest, StopWithThreeClientsClosesThemWithoutDisconnectLinesAndClearsTheirPorts) {
  links.FormCreate();
  links.MarkReady(8);
  for (std::uint8_t port : {5, 6, 7}) clients[IndexOf(port)] = Connect(port);
  events.clear();
  links.StopPass();
  EXPECT_EQ(LogLines(), (std::vector<QString>{"Server5 Stop", "Server6 Stop", "Server7 Stop"}));
  for (auto& client : clients) EXPECT_TRUE(client->WaitForClose());
  pump.Turn();
  EXPECT_EQ(LogLines().size(), 3u);  // no disconnect lines came after
  for (std::uint8_t port : {5, 6, 7}) EXPECT_FALSE(view.Ticked(port));
  EXPECT_EQ(state.ReadyMask, 8);
  EXPECT_TRUE(errors.empty());
}

TEST_F(PortLinksTest, ClosingStopsWithoutLinesAndClearsThePorts) {
  links.FormCreate();
  for (std::uint8_t port : {5, 6, 7}) clients[IndexOf(port)] = Connect(port);
  events.clear();
  links.ClosePass();
  EXPECT_TRUE(LogLines().empty());
  for (auto& client : clients) EXPECT_TRUE(client->WaitForClose());
  for (const ServerSocket& server : servers) EXPECT_FALSE(server.Active());
  for (std::uint8_t port : {5, 6, 7}) EXPECT_FALSE(view.Ticked(port));
  EXPECT_EQ(state.ReadyMask, 0);
}

TEST_F(PortLinksTest, ImageFirstThenClients765InitialisesOnceInsidePort5Connect) {
  links.FormCreate();
  links.MarkReady(8);
  events.clear();
  for (std::uint8_t port : {7, 6, 5}) clients[IndexOf(port)] = Connect(port);
  ASSERT_TRUE(clients[0]->WaitForBytes(kInitPort5.size()));
  ASSERT_TRUE(clients[1]->WaitForBytes(kInitPort6.size()));
  ASSERT_TRUE(clients[2]->WaitForBytes(kInitPort7.size()));

  ASSERT_EQ(events.size(), 6u + kInitSends.size());
  for (std::size_t i = 0; i < 3; ++i) {
    const auto port = static_cast<std::uint8_t>(7 - i);
    EXPECT_TRUE(IsConnectLine(events[2 * i], port)) << i;
    EXPECT_EQ(events[2 * i + 1].kind, Event::Kind::Tick);
    EXPECT_EQ(events[2 * i + 1].port, port);
  }
  for (std::size_t i = 0; i < kInitSends.size(); ++i) {
    const Event& send = events[6 + i];
    EXPECT_EQ(send.kind, Event::Kind::Send) << i;
    EXPECT_EQ(send.port, kInitSends[i].first) << i;
    EXPECT_EQ(send.bytes, Bytes({kInitSends[i].second})) << i;
  }
  EXPECT_EQ(state.ReadyMask, 15);
  EXPECT_EQ(state.LinkState, 0);
  pump.Turn();
  EXPECT_EQ(clients[0]->Received(), kInitPort5);
  EXPECT_EQ(clients[1]->Received(), kInitPort6);
  EXPECT_EQ(clients[2]->Received(), kInitPort7);
  EXPECT_TRUE(errors.empty());
}

TEST_F(PortLinksTest, ThreeBytesInOneSegmentAreThreeReadsInOrder) {
  ConnectAllReady();
  clients[0]->Write(Bytes({0x00, 0x00, 0x07}));  // two triggers, then a byte that moves nothing
  const QByteArray port5 = Bytes({0x70, 0x60, 0x70, 0x60, 0x70});
  ASSERT_TRUE(clients[0]->WaitForBytes(kInitPort5.size() + port5.size()));
  ASSERT_TRUE(clients[1]->WaitForBytes(kInitPort6.size() + 1));
  EXPECT_EQ(clients[0]->Received(), kInitPort5 + port5);
  EXPECT_EQ(clients[1]->Received(), kInitPort6 + Bytes({0x55}));
  const std::vector<std::pair<std::uint8_t, QByteArray>> expected{
      {5, Bytes({0x70})}, {6, Bytes({0x55})}, {5, Bytes({0x60, 0x70})}, {5, Bytes({0x60, 0x70})}};
  EXPECT_EQ(Sends(), expected);
  EXPECT_EQ(state.InByte5, 0x07);
  EXPECT_EQ(state.LinkState, 2);
}

TEST_F(PortLinksTest, BytesOnPorts6And7AreStoredAndMoveNothing) {
  ConnectAllReady();
  clients[1]->Write(Bytes({0x00, 0x11}));
  clients[2]->Write(Bytes({0x00, 0x22}));
  ASSERT_TRUE(pump.Until([&] { return state.InByte6 == 0x11 && state.InByte7 == 0x22; }));
  EXPECT_TRUE(Sends().empty());
  EXPECT_EQ(state.LinkState, 0);
}

// A second client on port 5 is a bystander: its line, and the port stays ticked, but it never has
// the link, not even once the client that had it has gone. The next client to connect takes it.
TEST_F(PortLinksTest, TwoClientsOnPort5) {
  ConnectAllReady();
  auto second = Connect(5);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(IsConnectLine(events[0], 5));
  EXPECT_TRUE(view.Ticked(5));
  EXPECT_EQ(state.ReadyMask, 15);
  EXPECT_TRUE(Sends().empty());

  // A trigger from the bystander moves nothing; the link client's trigger is answered.
  events.clear();
  second->Write(Bytes({0x00}));
  clients[0]->Write(Bytes({0x00}));
  ASSERT_TRUE(clients[0]->WaitForBytes(kInitPort5.size() + 3));
  EXPECT_EQ(clients[0]->Received(), kInitPort5 + Bytes({0x70, 0x60, 0x70}));
  EXPECT_EQ(state.LinkState, 1);

  // The link client leaves: its line, and its bit goes; the bystander keeps the port ticked.
  events.clear();
  clients[0]->Close();
  ASSERT_TRUE(pump.Until([&] { return Server(5).ConnectionCount() == 1; }));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(IsDisconnectLine(events[0], 5));
  EXPECT_TRUE(view.Ticked(5));
  EXPECT_EQ(state.ReadyMask, 14);
  EXPECT_EQ(Server(5).OpenLinkClient(), nullptr);

  // The bystander's triggers still move nothing, and a send to port 5 goes nowhere, silently.
  events.clear();
  second->Write(Bytes({0x00, 0x00}));
  Guard([&] { links.SendToPort(5, kInitPort5Span); });
  EXPECT_TRUE(errors.empty());

  // A newcomer takes the link: its bit completes the set, so it gets the initialisation.
  auto third = Connect(5);
  ASSERT_TRUE(third->WaitForBytes(kInitPort5.size()));
  EXPECT_EQ(state.ReadyMask, 15);
  third->Write(Bytes({0x00}));
  ASSERT_TRUE(third->WaitForBytes(kInitPort5.size() + 3));
  const QByteArray handshake6 = kInitPort6 + Bytes({0x55});
  ASSERT_TRUE(clients[1]->WaitForBytes(2 * handshake6.size()));
  ASSERT_TRUE(clients[2]->WaitForBytes(2 * kInitPort7.size()));
  EXPECT_EQ(third->Received(), kInitPort5 + Bytes({0x70, 0x60, 0x70}));
  EXPECT_EQ(clients[1]->Received(), handshake6 + handshake6);
  EXPECT_EQ(clients[2]->Received(), kInitPort7 + kInitPort7);
  EXPECT_EQ(state.LinkState, 1);

  // Past the bystander's end all it sent has been read: it was never answered, nor sent to.
  second->EndSending();
  ASSERT_TRUE(second->WaitForClose());
  EXPECT_TRUE(second->Received().isEmpty());
  std::vector<std::pair<std::uint8_t, QByteArray>> expected{{5, kInitPort5}};
  for (const auto& [port, byte] : kInitSends) expected.emplace_back(port, Bytes({byte}));
  expected.insert(expected.end(),
                  {{5, Bytes({0x70})}, {6, Bytes({0x55})}, {5, Bytes({0x60, 0x70})}});
  EXPECT_EQ(Sends(), expected);
  EXPECT_TRUE(view.Ticked(5));
  EXPECT_EQ(state.ReadyMask, 15);
  EXPECT_EQ(state.LinkState, 1);
  EXPECT_TRUE(errors.empty());
}

// While the closed link client still heads port 5's list, a send to the port reaches nobody: not
// the bystander behind it, and without an error.
TEST_F(PortLinksTest, WhileTheClosedLinkClientHeadsTheListSendsToItsPortReachNobody) {
  ConnectAllReady();
  auto second = Connect(5);
  WatchSystemSends();
  std::vector<std::size_t> listAtDisconnect;
  afterDisconnect = [&](std::size_t index) {
    listAtDisconnect.push_back(servers[index].ConnectionCount());
    Guard([&] { links.SendToPort(5, kInitPort5Span); });
  };
  clients[0]->Close();
  ASSERT_TRUE(pump.Until([&] { return Server(5).ConnectionCount() == 1; }));
  afterDisconnect = {};
  EXPECT_EQ(listAtDisconnect, std::vector<std::size_t>{2});
  EXPECT_EQ(Sends(), (std::vector<std::pair<std::uint8_t, QByteArray>>{{5, kInitPort5}}));
  EXPECT_TRUE(TakeSystemSends().empty());
  EXPECT_TRUE(errors.empty());
  // Past its end, whatever was sent to the bystander has arrived.
  second->EndSending();
  ASSERT_TRUE(second->WaitForClose());
  EXPECT_TRUE(second->Received().isEmpty());
}

// An idle program connected to port 5 beside the emulator must not inherit the link when the
// emulator restarts and connects all three again: the emulator's new port-5 connection is
// initialised and answered, and the stray never gets a byte.
struct RestartBesideAStray {
  std::array<std::uint8_t, 3> order;  // in which the emulator's ports connect again
  bool atOnce;  // the listeners meet the closes and all three connects in one turn
};

constexpr int kStrayRestarts = 200;

class RestartBesideAStrayTest : public PortLinksTest,
                                public ::testing::WithParamInterface<RestartBesideAStray> {};

TEST_P(RestartBesideAStrayTest, TheNewPort5ConnectionTakesTheLink) {
  const auto [order, atOnce] = GetParam();
  ConnectAllReady();
  auto stray = Connect(5);
  EXPECT_EQ(state.ReadyMask, 15);
  EXPECT_TRUE(Sends().empty());
  const QByteArray reply = Bytes({0x70, 0x60, 0x70});
  for (int attempt = 0; attempt < kStrayRestarts; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    events.clear();
    for (auto& client : clients) client->Close();
    {
      std::optional<LinkPump::Hold> hold;
      if (atOnce) hold.emplace(pump);
      for (const std::uint8_t port : order) {
        clients[IndexOf(port)] = std::make_unique<LinksTestClient>(Server(port).Port());
      }
    }
    ASSERT_TRUE(clients[0]->WaitForBytes(kInitPort5.size()));
    clients[0]->Write(Bytes({0x00}));
    ASSERT_TRUE(clients[0]->WaitForBytes(kInitPort5.size() + reply.size()));
    ASSERT_TRUE(clients[1]->WaitForBytes(kInitPort6.size() + 1));
    ASSERT_TRUE(clients[2]->WaitForBytes(kInitPort7.size()));
    EXPECT_EQ(clients[0]->Received(), kInitPort5 + reply);
    EXPECT_EQ(clients[1]->Received(), kInitPort6 + Bytes({0x55}));
    EXPECT_EQ(clients[2]->Received(), kInitPort7);
    EXPECT_EQ(state.ReadyMask, 15);
    EXPECT_EQ(state.LinkState, 1);
    EXPECT_TRUE(stray->Received().isEmpty());
    // With the stray still there, port 5 never lost its tick.
    EXPECT_EQ(CountOf([](const Event& e) {
                return e.kind == Event::Kind::Tick && e.port == 5 && !e.ticked;
              }),
              0u);
    if (HasFailure()) break;
  }
  // Past the stray's end, whatever was sent to it has arrived.
  stray->EndSending();
  ASSERT_TRUE(stray->WaitForClose());
  EXPECT_TRUE(stray->Received().isEmpty());
  EXPECT_TRUE(view.Ticked(5));
  EXPECT_EQ(state.ReadyMask, 15);
  EXPECT_TRUE(errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Orders, RestartBesideAStrayTest,
                         ::testing::Values(RestartBesideAStray{{5, 6, 7}, false},
                                           RestartBesideAStray{{6, 7, 5}, false},
                                           RestartBesideAStray{{5, 6, 7}, true},
                                           RestartBesideAStray{{6, 7, 5}, true}),
                         [](const auto& info) {
                           std::string name = info.param.atOnce ? "AtOnce" : "OneByOne";
                           for (const std::uint8_t port : info.param.order)
                             name += std::to_string(port);
                           return name;
                         });

// A client that connects to any port while a transfer runs gets nothing of it, and what it sends
// moves nothing: the transfer goes on with the emulator's connections as if it had not come.
class NewcomerMidTransferTest : public PortLinksTest,
                                public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(NewcomerMidTransferTest, GetsNothingAndMovesNothing) {
  const std::uint8_t port = GetParam();
  state.BlockTotal = 1;
  state.RomFileSize = 256;
  ConnectAllReady();
  // The handshake and the header trigger: its frame on port 6, its pairs, 39 acks to come.
  clients[0]->Write(QByteArray(4, '\0'));
  ASSERT_TRUE(clients[0]->WaitForBytes(kInitPort5.size() + 3 + 2 + 2 + 78));
  ASSERT_TRUE(clients[1]->WaitForBytes(kInitPort6.size() + 1 + 39));
  ASSERT_EQ(state.LinkState, 3);
  ASSERT_EQ(state.AckCount, 0);
  const QByteArray port5Before = clients[0]->Received();

  events.clear();
  auto newcomer = Connect(port);
  EXPECT_EQ(state.ReadyMask, 15);
  // Zeros enough to finish the header's acks and bring a data frame, then a byte to be stored.
  newcomer->Write(QByteArray(40, '\0') + Bytes({0x33}));
  // Past its end, all it sent has been read and whatever was sent to it has arrived.
  newcomer->EndSending();
  ASSERT_TRUE(newcomer->WaitForClose());
  EXPECT_TRUE(newcomer->Received().isEmpty());
  EXPECT_TRUE(Sends().empty());
  EXPECT_EQ(state.LinkState, 3);
  EXPECT_EQ(state.AckCount, 0);
  EXPECT_NE(state.*kPortChannels[IndexOf(port)].receiveCell, 0x33);
  EXPECT_TRUE(view.Ticked(port));
  EXPECT_EQ(state.ReadyMask, 15);

  // The emulator's next ack is answered as the first of the 39.
  clients[0]->Write(Bytes({0x00}));
  ASSERT_TRUE(clients[0]->WaitForBytes(port5Before.size() + 2));
  EXPECT_EQ(clients[0]->Received(), port5Before + Bytes({0x60, 0x70}));
  EXPECT_EQ(Sends(), (std::vector<std::pair<std::uint8_t, QByteArray>>{{5, Bytes({0x60, 0x70})}}));
  EXPECT_EQ(state.AckCount, 1);
  EXPECT_TRUE(errors.empty());
}

INSTANTIATE_TEST_SUITE_P(EachPort, NewcomerMidTransferTest, ::testing::Values(5, 6, 7),
                         [](const auto& info) { return "Port" + std::to_string(info.param); });

TEST_F(PortLinksTest, Port6ClientLeavesMidTransfer) {
  ConnectAllReady();
  clients[0]->Write(Bytes({0x00}));  // first handshake reply, with 0x55 on port 6
  ASSERT_TRUE(clients[1]->WaitForBytes(kInitPort6.size() + 1));
  ASSERT_EQ(state.LinkState, 1);

  // While the closed connection is still in the list, a send to port 6 reaches nobody, silently.
  std::vector<std::size_t> listAtDisconnect;
  afterDisconnect = [&](std::size_t index) {
    listAtDisconnect.push_back(servers[index].ConnectionCount());
    Guard([&] {
      const std::uint8_t frame[] = {0, 0, 0, 0xE6};
      links.SendToPort(6, frame);
    });
  };
  events.clear();
  clients[1]->Close();
  ASSERT_TRUE(pump.Until([&] { return Server(6).ConnectionCount() == 0; }));
  EXPECT_EQ(listAtDisconnect, std::vector<std::size_t>{1});
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(IsDisconnectLine(events[0], 6));
  EXPECT_FALSE(view.Ticked(6));
  EXPECT_EQ(state.ReadyMask, 13);
  EXPECT_EQ(state.LinkState, 1);

  // After it has left, the header frame's send on port 6 ends that read with the empty-list error.
  clients[0]->Write(Bytes({0x00, 0x00, 0x00}));
  ASSERT_TRUE(pump.Until([&] { return !errors.empty(); }));
  EXPECT_EQ(errors, std::vector<std::string>{"List index out of bounds (0)"});
  EXPECT_EQ(state.LinkState, 3);
}

TEST_F(PortLinksTest, PeerResetGetsDisconnectHandlingAndNoError) {
  ConnectAllReady();
  clients[0]->Reset();
  ASSERT_TRUE(pump.Until([&] { return Server(5).ConnectionCount() == 0; }));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(IsDisconnectLine(events[0], 5));
  EXPECT_FALSE(view.Ticked(5));
  EXPECT_EQ(state.ReadyMask, 14);
  EXPECT_TRUE(errors.empty());
}

TEST_F(PortLinksTest, PeerThatNeverReadsIsClosedAndSendsThenStopSilently) {
  ConnectAllReady();
  clients[1]->StopReading();
  // Frames on port 6 as a transfer would make them, until the unsent bytes pass the bound.
  const std::vector<std::uint8_t> frame(39, 0xE6);
  std::int64_t sent = 0;
  while (Server(6).Connection(0)->Connected() && sent < (std::int64_t{256} << 20)) {
    Guard([&] { links.SendToPort(6, frame); });
    sent += 39;
  }
  EXPECT_TRUE(errors.empty());
  EXPECT_GT(sent, ServerConnection::kMaxUnsent);
  EXPECT_EQ(CountOf([](const Event& e) { return IsDisconnectLine(e, 6); }), 1u);
  EXPECT_FALSE(view.Ticked(6));
  EXPECT_EQ(state.ReadyMask, 13);
  Guard([&] { links.SendToPort(6, frame); });  // closed, still listed: silent
  EXPECT_TRUE(errors.empty());
  ASSERT_TRUE(pump.Until([&] { return Server(6).ConnectionCount() == 0; }));
  Guard([&] { links.SendToPort(6, frame); });
  EXPECT_EQ(errors, std::vector<std::string>{"List index out of bounds (0)"});
}

TEST_F(PortLinksTest, ErrorInsideConnectDropsTheNewConnectionAndReachesTheGuard) {
  links.FormCreate();
  // Bits that claim clients on 6 and 7 which are not there: the link's send to port 6 fails.
  state.ReadyMask = 8 | 2 | 4;
  events.clear();
  std::vector<std::size_t> listAfterConnect;
  afterConnect = [&](std::size_t index) {
    listAfterConnect.push_back(servers[index].ConnectionCount());
  };
  auto client = std::make_unique<LinksTestClient>(Server(5).Port());
  ASSERT_TRUE(pump.Until([&] { return !errors.empty(); }));
  EXPECT_EQ(errors, std::vector<std::string>{"List index out of bounds (0)"});
  EXPECT_EQ(listAfterConnect, std::vector<std::size_t>{0});
  EXPECT_TRUE(client->WaitForClose());
  pump.Turn();
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(IsConnectLine(events[0], 5));
  EXPECT_EQ(CountOf([](const Event& e) { return IsDisconnectLine(e, 5); }), 0u);
  EXPECT_FALSE(view.Ticked(5));
  EXPECT_EQ(state.ReadyMask & 1, 0);
}

// A connect storm past the client bound: the first refusal has its line at once, the rest of the
// second one line with their count, not a line each.
TEST_F(PortLinksTest, RefusalsOfACrowdTakeOneLineASecondWithTheirCount) {
  links.SetLoop(&loop);
  links.FormCreate();
  std::vector<std::unique_ptr<LinksTestClient>> crowd;
  for (std::size_t i = 0; i < ServerSocket::kMaxClients; ++i) crowd.push_back(Connect(6));
  events.clear();
  constexpr int kRefused = 40;
  // The storm's length is the machine's (Wine on a busy machine takes seconds for 40 connects):
  // what is bounded is the lines per second it lasted.
  const auto stormBegan = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<LinksTestClient>> refusedClients;
  for (int i = 0; i < kRefused; ++i) {
    refusedClients.push_back(std::make_unique<LinksTestClient>(Server(6).Port()));
  }
  static const QRegularExpression line(
      R"(^\[\d\d:\d\d:\d\d\] refused: 6 \(too many clients\)(, (\d+) more in the last second)?$)");
  int counted = 0;
  ASSERT_TRUE(pump.Until(
      [&] {
        counted = 0;
        for (const QString& text : LogLines()) {
          const auto match = line.match(text);
          if (match.hasMatch()) counted += match.hasCaptured(2) ? match.captured(2).toInt() : 1;
        }
        return counted >= kRefused;
      },
      15000));
  const auto lasted = std::chrono::steady_clock::now() - stormBegan;
  EXPECT_EQ(counted, kRefused);
  const std::vector<QString> lines = LogLines();
  // A line at once, then at most one for each second the storm lasted.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(lasted).count();
  EXPECT_GE(lines.size(), 2u);
  EXPECT_LE(static_cast<std::int64_t>(lines.size()), 1 + seconds)
      << "storm of " << kRefused << " over " << seconds << " s";
  ASSERT_FALSE(lines.empty());
  EXPECT_FALSE(line.match(lines.front()).hasCaptured(2)) << lines.front().toStdString();
  for (const QString& text : lines) EXPECT_TRUE(line.match(text).hasMatch()) << text.toStdString();
}

TEST_F(PortLinksTest, SendToPortWithoutAClientRaisesTheEmptyListError) {
  links.FormCreate();
  const std::uint8_t pair[] = {0x60, 0x70};
  for (std::uint8_t port : {5, 6, 7}) {
    try {
      links.SendToPort(port, pair);
      ADD_FAILURE() << "no error on port " << int{port};
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "List index out of bounds (0)");
    }
  }
}

}  // namespace
