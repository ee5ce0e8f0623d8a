// An error that ends a handler is shown once, and the next event is handled as usual; the
// window's own error dialog leaves the event loop running.
#include <QApplication>
#include <QCheckBox>
#include <QHostAddress>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QTextEdit>
#include <functional>
#include <optional>
#include <stdexcept>

#include "WindowFixture.h"

namespace {

constexpr int kWaitMs = 30000;
const QString kRefused = QString::fromUtf8("Файл НЕ Открыт! - отмена.");

class ErrorGuardTest : public WindowFixture {
 protected:
  // The chooser runs the thrower on its first call and reports a cancel afterwards.
  void ChooserThrowingOnce(std::function<void()> thrower) {
    window->SetFileChooser([this, thrower]() -> std::optional<QString> {
      if (chooserCalls++ == 0) thrower();
      return std::nullopt;
    });
  }
  void ClickOpenFile() { QTest::mouseClick(Control<QPushButton>("ButSend"), Qt::LeftButton); }

  int chooserCalls = 0;
};

TEST_F(ErrorGuardTest, AThrowingHandlerShowsItsTextOnceAndTheNextEventIsHandled) {
  struct Case {
    const char* what;
    std::function<void()> thrower;
    QString shown;
  };
  const Case cases[] = {
      {"runtime_error", [] { throw std::runtime_error("Нет доступа к диску (5)"); },
       QString::fromUtf8("Нет доступа к диску (5)")},
      {"logic_error", [] { throw std::out_of_range("index 7"); }, QStringLiteral("index 7")},
      {"not a std::exception", [] { throw 42; }, QStringLiteral("Unknown error")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    errors.clear();
    chooserCalls = 0;
    Panel(1)->clear();
    ChooserThrowingOnce(c.thrower);

    ClickOpenFile();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], c.shown);
    Settle();
    EXPECT_TRUE(Panel(1)->text().isEmpty());  // the handler ended where it threw: no load

    ClickOpenFile();
    EXPECT_TRUE(WaitFor([&] { return Panel(1)->text() == kRefused; }))
        << Panel(1)->text().toStdString();
    EXPECT_EQ(errors.size(), 1u);
  }
}

TEST_F(ErrorGuardTest, AnErrorInASocketHandlerStaysOutOfTheEventLoop) {
  // Everything but port 6 counts as ready, so its client makes InitLVS send to port 5, which has
  // no client.
  window->ChangeLinkState([](ControllerState& state) { state.ReadyMask = 0x0D; });
  QTcpSocket port6;
  QSignalSpy dropped(&port6, &QTcpSocket::disconnected);
  port6.connectToHost(QHostAddress::LocalHost, TcpPort(1));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !errors.empty(); }, kWaitMs));
  EXPECT_EQ(errors, std::vector<QString>{QStringLiteral("List index out of bounds (0)")});
  // The drop may already have come in the same pass of the event loop as the error.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !dropped.isEmpty(); }, kWaitMs));
  EXPECT_TRUE(QTest::qWaitFor([&] { return Listener(1).connections == 0; }, kWaitMs));

  QTcpSocket port7;
  port7.connectToHost(QHostAddress::LocalHost, TcpPort(2));
  EXPECT_TRUE(QTest::qWaitFor([&] { return Control<QCheckBox>("CBox7")->isChecked(); }, kWaitMs));
  EXPECT_TRUE(WindowFixture::Lines(Control<QTextEdit>("Rich0")).last().endsWith("connected: 7"));
  Settle();
  EXPECT_EQ(errors.size(), 1u);
}

// The window's own presenter: a box per error, titled with the window's caption, left open while
// the handler returns.
TEST(ErrorDialogTest, ShowsACriticalBoxWithOneOkAndTheTextWithoutWaiting) {
  auto state = std::make_unique<ControllerState>();
  TKorvexForm window(*state, std::array<std::uint16_t, 3>{0, 0, 0});
  int calls = 0;
  window.SetFileChooser([&]() -> std::optional<QString> {
    throw std::runtime_error(++calls == 1 ? "first" : "second");
  });
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  auto* openFile = window.findChild<QPushButton*>("ButSend");
  QTest::mouseClick(openFile, Qt::LeftButton);  // returns: no nested event loop runs the box
  QTest::mouseClick(openFile, Qt::LeftButton);  // a further error, a further box

  QStringList texts;
  for (QMessageBox* box : window.findChildren<QMessageBox*>()) {
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
    EXPECT_EQ(box->windowTitle(), QString::fromUtf8("Виртуальный контроллер ЛВС"));
    texts << box->text();
  }
  texts.sort();
  EXPECT_EQ(texts, (QStringList{"first", "second"}));

  QPointer<QMessageBox> box = window.findChildren<QMessageBox*>().front();
  QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
  EXPECT_TRUE(QTest::qWaitFor([&] { return box.isNull(); }, kWaitMs));
  EXPECT_EQ(window.findChildren<QMessageBox*>().size(), 1);
}

}  // namespace
