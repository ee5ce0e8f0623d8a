// The window at work: start-up, focus, hints, the wiring of each event, closing.
#include <QApplication>
#include <QCheckBox>
#include <QHostAddress>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>

#include "WindowFixture.h"

namespace {

// Drives a real window through simulated keys, mouse moves and clicks, and through TCP clients on
// the loopback address, then compares what its controls show with the link state behind them. Most
// tests use the fixture's window; those about construction, default ports and the end of the event
// loop build their own. Whatever passes through the listeners arrives later, so a test polls for a
// condition first and checks the rest once it holds. Where nothing more may happen, the log is
// compared again after settling.
constexpr int kWaitMs = 30000;

// Tests compare the log with sums of these lists, so the order of the lines counts as well as
// their texts.
const QStringList kStartLines{"Server5 start Ok", "Server6 start Ok", "Server7 start Ok"};
const QStringList kStopLines{"Server5 Stop", "Server6 Stop", "Server7 Stop"};

// Adds one check over the listeners to the window fixture; the restart tests inherit it and change
// only the ports.
class FormBehaviourTest : public WindowFixture {
 protected:
  // Active or not, all three alike.
  bool AllAre(bool active) {
    // With the listeners in mixed states both AllAre(true) and AllAre(false) fail, so neither is
    // the negation of the other.
    for (const ListenerInfo& listener : window->Snapshot().listeners) {
      if (listener.active != active) return false;
    }
    return true;
  }
};

TEST_F(FormBehaviourTest, FormCreateRunsBeforeShowClearingTheMaskAndStartingTheListeners) {
  auto ownState = std::make_unique<ControllerState>();
  // Sets bits 0 to 3 beforehand, so that the mask of 0 checked below can only come from the form
  // clearing it.
  ownState->ReadyMask = 0x0F;
  // Port 0 lets the system pick any free port, which is why the ports are only checked below for
  // being non-zero.
  TKorvexForm own(*ownState, std::array<std::uint16_t, 3>{0, 0, 0});
  EXPECT_FALSE(own.isVisible());
  // Shown before the constructor returns, with nothing to wait for.
  EXPECT_EQ(Lines(own.findChild<QTextEdit*>("Rich0")), kStartLines);
  const LinkSnapshot link = own.Snapshot();
  EXPECT_EQ(link.state.ReadyMask, 0);
  for (std::size_t index = 0; index < link.listeners.size(); ++index) {
    EXPECT_TRUE(link.listeners[index].active) << index;
    EXPECT_NE(link.listeners[index].port, 0) << index;
  }
}

TEST(FormDefaultPortsTest, ListensOn30360To30362) {
  auto state = std::make_unique<ControllerState>();
  // No ports are passed, so the form falls back on its defaults; they must be free on the machine
  // running the test.
  TKorvexForm window(*state);
  const std::array<std::uint16_t, 3> expected{30360, 30361, 30362};
  const LinkSnapshot link = window.Snapshot();
  for (std::size_t index = 0; index < expected.size(); ++index) {
    EXPECT_TRUE(link.listeners[index].active) << index;
    EXPECT_EQ(link.listeners[index].port, expected[index]) << index;
  }
}

TEST_F(FormBehaviourTest, TabCyclesRich0StopStartOpenFileRich1) {
  ShowActive();
  // Rich0 stands at both ends, so five Tabs through six entries also prove that the focus wraps
  // round.
  const std::array<QWidget*, 6> cycle{Control<QWidget>("Rich0"),   Control<QWidget>("ButClose"),
                                      Control<QWidget>("ButOpen"), Control<QWidget>("ButSend"),
                                      Control<QWidget>("Rich1"),   Control<QWidget>("Rich0")};
  EXPECT_EQ(QApplication::focusWidget(), cycle[0]);
  for (std::size_t step = 1; step < cycle.size(); ++step) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), cycle[step]) << "after Tab " << step;
  }
  // Starts on the last entry, where the Tabs ended: step 5 goes from Rich0 back to Rich1, and step
  // 1 from ButClose to Rich0.
  for (std::size_t step = cycle.size() - 1; step > 0; --step) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), cycle[step - 1]) << "after Shift+Tab from " << step;
  }
}

TEST_F(FormBehaviourTest, PanelZeroShowsTheHintUnderThePointerAndNothingElsewhere) {
  ShowActive();
  struct Stop {
    const char* control;
    const char* hint;
  };
  // Each control without a hint comes after one with a hint, whose text must go.
  const Stop path[] = {
      {"ButSend", "open ROM-file"}, {"Rich0", ""},
      {"ButOpen", "Start Servers"}, {"Rich1", ""},
      {"ButClose", "Stop Servers"}, {"CBox6", ""},
      {"ButSend", "open ROM-file"}, {"Memo1", ""},
      {"ButOpen", "Start Servers"}, {"StatusPanel1", ""},
  };
  for (const Stop& stop : path) {
    QWidget* widget = Control<QWidget>(stop.control);
    ASSERT_NE(widget, nullptr);
    QTest::mouseMove(widget, widget->rect().center());
    EXPECT_EQ(Panel(0)->text(), QString::fromUtf8(stop.hint)) << "over " << stop.control;
  }
  EXPECT_TRUE(Panel(1)->text().isEmpty());
}

TEST_F(FormBehaviourTest, StopAndStartButtonsRunTheirPasses) {
  auto* rich0 = Control<QTextEdit>("Rich0");
  ShowActive();
  QTest::mouseClick(Control<QPushButton>("ButClose"), Qt::LeftButton);
  // The whole log must match, so a missing, repeated or misplaced line keeps the wait from
  // succeeding.
  EXPECT_TRUE(WaitFor([&] { return Lines(rich0) == kStartLines + kStopLines; }))
      << Lines(rich0).join('|').toStdString();
  EXPECT_TRUE(AllAre(false));

  QTest::mouseClick(Control<QPushButton>("ButOpen"), Qt::LeftButton);
  EXPECT_TRUE(WaitFor([&] { return Lines(rich0) == kStartLines + kStopLines + kStartLines; }))
      << Lines(rich0).join('|').toStdString();
  EXPECT_TRUE(AllAre(true));
  // The wait above ends the moment the log matches; a line written twice would show only in a
  // second look.
  Settle();
  EXPECT_EQ(Lines(rich0), kStartLines + kStopLines + kStartLines);  // and no more
  EXPECT_TRUE(errors.empty());
}

// On the ports the emulator knows, which a Start opens again, unlike free ones.
class FormRestartTest : public FormBehaviourTest {
 protected:
  std::array<std::uint16_t, 3> Ports() const override { return {30360, 30361, 30362}; }
};

// The emulator's three connections just closed, by either side, leave their ports in TIME_WAIT; the
// listeners must come back at once all the same.
TEST_F(FormRestartTest, StopThenStartAtOnceAfterThreeClientsClosedStartsAllThree) {
  // Both rounds use the same window, so the second finds the first one's lines already in the log.
  for (const bool stopClosesThem : {true, false}) {
    SCOPED_TRACE(stopClosesThem ? "Stop closes the clients" : "the clients close first");
    auto* rich0 = Control<QTextEdit>("Rich0");
    const QStringList before = Lines(rich0);
    std::array<std::unique_ptr<QTcpSocket>, 3> peers;
    for (int i = 0; i < 3; ++i) {
      peers[i] = std::make_unique<QTcpSocket>();
      peers[i]->connectToHost(QHostAddress::LocalHost, TcpPort(i));
    }
    // Bits 0, 1 and 2 stand for the three connections: 1 + 2 + 4 = 7 once all are up.
    ASSERT_TRUE(WaitFor([&] { return LinkState().ReadyMask == 7; }));
    // On any other port the restart would not meet the connections just closed, and the test would
    // prove nothing.
    ASSERT_EQ(TcpPort(0), 30360);
    // Whoever closes first keeps the TIME_WAIT: the tool when Stop ends the connections.
    if (stopClosesThem) {
      QTest::mouseClick(Control<QPushButton>("ButClose"), Qt::LeftButton);
      for (auto& peer : peers) {
        ASSERT_TRUE(WaitFor([&] { return peer->state() == QAbstractSocket::UnconnectedState; }));
      }
    } else {
      for (auto& peer : peers) peer->disconnectFromHost();
      // Stop is clicked only after the tool has seen all three leave; otherwise it might be the
      // side that closes first.
      ASSERT_TRUE(WaitFor([&] { return LinkState().ReadyMask == 0; }));
      QTest::mouseClick(Control<QPushButton>("ButClose"), Qt::LeftButton);
    }
    peers = {};
    QTest::mouseClick(Control<QPushButton>("ButOpen"), Qt::LeftButton);
    const QStringList restarted = kStopLines + kStartLines;
    EXPECT_TRUE(WaitFor([&] {
      // Connection lines may come between the old log and the restart, so only the last six lines
      // are compared. The size is tested first: it demands six new lines and keeps last() within
      // the list.
      return Lines(rich0).size() >= before.size() + restarted.size() &&
             Lines(rich0).last(restarted.size()) == restarted;
    })) << Lines(rich0).mid(before.size()).join('|').toStdString();
    EXPECT_TRUE(AllAre(true));
    // And a client finds them there.
    QTcpSocket again;
    again.connectToHost(QHostAddress::LocalHost, TcpPort(0));
    ASSERT_TRUE(WaitFor([&] { return LinkState().ReadyMask == 1; }));
    again.disconnectFromHost();
    // Waits for the mask to fall to 0, so that the next round counts its three clients from a
    // clean start.
    ASSERT_TRUE(WaitFor([&] { return LinkState().ReadyMask == 0; }));
  }
  EXPECT_TRUE(errors.empty());
}

TEST_F(FormBehaviourTest, EachListenerEventReachesItsPortsHandler) {
  struct Row {
    int listener;
    int port;
    const char* box;
    // A pointer to the member that holds the port's last byte, so one loop can read a different
    // cell for each row.
    std::uint8_t ControllerState::*cell;
  };
  const Row rows[] = {{0, 5, "CBox5", &ControllerState::InByte5},
                      {1, 6, "CBox6", &ControllerState::InByte6},
                      {2, 7, "CBox7", &ControllerState::InByte7}};
  auto* rich0 = Control<QTextEdit>("Rich0");
  std::uint8_t byte = 0x41;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.port);
    auto* box = Control<QCheckBox>(row.box);
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, TcpPort(row.listener));
    ASSERT_TRUE(QTest::qWaitFor([&] { return box->isChecked(); }, kWaitMs));
    EXPECT_TRUE(Lines(rich0).last().endsWith(QStringLiteral("] connected: %1").arg(row.port)));

    // The rows send 0x42, 0x43 and 0x44; as they differ, a byte that landed in another port's cell
    // would not pass for the right one.
    ++byte;  // non-zero, so the handshake does not move
    peer.write(reinterpret_cast<const char*>(&byte), 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return LinkState().*row.cell == byte; }, kWaitMs));

    peer.disconnectFromHost();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !box->isChecked(); }, kWaitMs));
    EXPECT_TRUE(Lines(rich0).last().endsWith(QStringLiteral("] disconnected: %1").arg(row.port)));
    EXPECT_EQ(LinkState().ReadyMask, 0);
  }
  EXPECT_TRUE(errors.empty());
}

TEST_F(FormBehaviourTest, ClosingAsksNothingWritesNothingAndStopsTheListeners) {
  ShowActive();
  auto* rich0 = Control<QTextEdit>("Rich0");
  QTcpSocket peer;
  peer.connectToHost(QHostAddress::LocalHost, TcpPort(0));
  // The close must find a live connection, or the peer's disconnection checked at the end could
  // not happen.
  ASSERT_TRUE(QTest::qWaitFor([&] { return Control<QCheckBox>("CBox5")->isChecked(); }, kWaitMs));
  const QStringList before = Lines(rich0);
  // Set up before the close, since a spy records only signals emitted after it is connected.
  QSignalSpy peerClosed(&peer, &QTcpSocket::disconnected);

  EXPECT_TRUE(window->close());
  EXPECT_FALSE(window->isVisible());
  // A question put to the user would show up here as a top-level window still visible.
  for (QWidget* topLevel : QApplication::topLevelWidgets()) {
    EXPECT_FALSE(topLevel->isVisible()) << topLevel->metaObject()->className();
  }
  EXPECT_TRUE(AllAre(false));  // close() returns with the listeners stopped
  Settle();
  // Neither stop lines nor a disconnected line may follow, though a client was connected.
  EXPECT_EQ(Lines(rich0), before);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !peerClosed.isEmpty(); }, kWaitMs));
  EXPECT_TRUE(errors.empty());
}

// The program ends with its window, also while an error dialog is open.
TEST(FormCloseTest, ClosingEndsTheEventLoopEvenWithAnErrorDialogOpen) {
  auto state = std::make_unique<ControllerState>();
  TKorvexForm window(*state, std::array<std::uint16_t, 3>{0, 0, 0});
  // The exception thrown by the chooser is what brings up the error dialog when Open File is
  // clicked.
  window.SetFileChooser([]() -> std::optional<QString> { throw std::runtime_error("busy"); });
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QTest::mouseClick(window.findChild<QPushButton*>("ButSend"), Qt::LeftButton);
  ASSERT_EQ(window.findChildren<QMessageBox*>().size(), 1);

  QSignalSpy lastClosed(qApp, &QGuiApplication::lastWindowClosed);
  bool hung = false;
  // Fires only once exec() is running; a close before that would come too early to end the loop.
  QTimer::singleShot(0, &window, [&] { window.close(); });
  QTimer hangGuard;  // only ends a run that would never end by itself
  hangGuard.setSingleShot(true);
  // Quitting here lets exec() return, so a hang becomes a failed check instead of a stuck run.
  QObject::connect(&hangGuard, &QTimer::timeout, [&] {
    hung = true;
    QApplication::quit();
  });
  hangGuard.start(kWaitMs);
  QApplication::exec();
  EXPECT_FALSE(hung);
  EXPECT_EQ(lastClosed.count(), 1);
}

}  // namespace
