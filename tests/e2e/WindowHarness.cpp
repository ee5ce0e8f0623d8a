#include "WindowHarness.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QThread>
#include <QTimer>

void WindowHarness::SetUp() {
  m_state = std::make_unique<ControllerState>();
  m_form = std::make_unique<TKorvexForm>(*m_state);
  m_form->SetErrorPresenter([this](const QString& text) { m_errors << text; });
  m_form->SetFileChooser([this] { return m_choice; });
  m_form->show();
  ASSERT_TRUE(m_dir.isValid());
  for (int port = 5; port <= 7; ++port) {
    ASSERT_TRUE(Server(port).active) << "port " << port << " is held by another program";
  }
}

void WindowHarness::TearDown() {
  m_form->close();
  m_form.reset();
}

QString WindowHarness::OpenImage(const QByteArray& bytes) {
  const QString path = m_dir.filePath(QStringLiteral("image%1.rom").arg(++m_files));
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
  file.close();
  OpenPath(path);
  return path;
}

void WindowHarness::OpenPath(const std::optional<QString>& path) {
  m_choice = path;
  Click("ButSend");
}

void WindowHarness::Click(const char* button) {
  QPushButton* target = m_form->findChild<QPushButton*>(button);
  ASSERT_NE(target, nullptr) << button;
  QTest::mouseClick(target, Qt::LeftButton);
  Settle();
}

void WindowHarness::Settle() {
  // The snapshot is taken behind every command posted before it, and each command posts its
  // results to the window before it ends.
  static_cast<void>(m_form->Snapshot());
  QCoreApplication::sendPostedEvents(m_form.get(), QEvent::MetaCall);
  // A load's file is read aside: its outcome comes when the read is back, a moment later.
  QElapsedTimer waited;
  waited.start();
  while (m_form->LoadBeingRead() && waited.elapsed() < 30000) {
    QThread::msleep(1);
    static_cast<void>(m_form->Snapshot());
    QCoreApplication::sendPostedEvents(m_form.get(), QEvent::MetaCall);
  }
  EXPECT_FALSE(m_form->LoadBeingRead()) << "a read did not come back";
}

std::unique_ptr<QTcpSocket> WindowHarness::Connect(int port) {
  auto socket = std::make_unique<QTcpSocket>();
  socket->connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(30355 + port));
  EXPECT_TRUE(WaitFor([&] { return socket->state() == QAbstractSocket::ConnectedState; }));
  return socket;
}

std::array<std::unique_ptr<QTcpSocket>, 3> WindowHarness::ConnectAll() {
  std::array<std::unique_ptr<QTcpSocket>, 3> clients{Connect(5), Connect(6), Connect(7)};
  EXPECT_TRUE(WaitFor([&] { return (LinkState().ReadyMask & 7) == 7; }));
  return clients;
}

void WindowHarness::Leave(std::unique_ptr<QTcpSocket>& client, int port) {
  client->disconnectFromHost();
  client.reset();
  EXPECT_TRUE(WaitFor([&] { return Server(port).connections == 0; })) << port;
  Settle();
}

QString WindowHarness::Panel1() const {
  return m_form->findChild<QLabel*>(QStringLiteral("StatusPanel1"))->text();
}

QString WindowHarness::Log() const {
  return m_form->findChild<QTextEdit*>(QStringLiteral("Rich0"))->toPlainText();
}

bool WindowHarness::Ticked(int port) const {
  return m_form->findChild<QCheckBox*>(QStringLiteral("CBox%1").arg(port))->isChecked();
}

ListenerInfo WindowHarness::Server(int port) const {
  return m_form->Snapshot().listeners.at(static_cast<std::size_t>(port - 5));
}

bool WindowHarness::WaitFor(const std::function<bool()>& done, int timeoutMs) {
  // QTest::qWaitFor sleeps 10 ms between turns of the loop, which would pace a transfer at 10 ms a
  // trigger; a real event loop answers the sockets at once and looks at the condition meanwhile.
  if (done()) return true;
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  poll.start(1);
  loop.exec();
  return done();
}

LoaderResult WindowHarness::Finish(BackgroundLoader& loader, int stallMs) {
  // A whole lock-step transfer takes seconds here and a minute or two under Wine on a loaded
  // machine (about 1 ms a round trip): only a loader that sends no trigger for stallMs is stuck.
  std::int32_t triggers = loader.triggersSent();
  QElapsedTimer quiet;
  quiet.start();
  WaitFor(
      [&] {
        if (loader.finished()) return true;
        if (const std::int32_t now = loader.triggersSent(); now != triggers) {
          triggers = now;
          quiet.restart();
        }
        return quiet.elapsed() > stallMs;
      },
      kLongestRunMs);
  EXPECT_TRUE(loader.finished()) << "the loader did not end: " << triggers << " triggers sent";
  return loader.result();
}
