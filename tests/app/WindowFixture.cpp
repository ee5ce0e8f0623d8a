#include "WindowFixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTest>
#include <QThread>
#include <array>
#include <cstdint>

void WindowFixture::SetUp() {
  window = std::make_unique<TKorvexForm>(*m_linkState, Ports());
  window->SetErrorPresenter([this](const QString& text) { errors.push_back(text); });
}

QLabel* WindowFixture::Panel(int index) {
  return Control<QLabel>(index == 0 ? "StatusPanel0" : "StatusPanel1");
}

void WindowFixture::ShowActive() {
  window->show();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
}

QStringList WindowFixture::Lines(const QTextEdit* pane) {
  return pane->toPlainText().split(u'\n', Qt::SkipEmptyParts);
}

ListenerInfo WindowFixture::Listener(int index) const {
  return window->Snapshot().listeners.at(static_cast<std::size_t>(index));
}

void WindowFixture::Settle() {
  // The snapshot is taken behind every command posted before it, and each command posts its
  // results to the window before it ends.
  static_cast<void>(window->Snapshot());
  QCoreApplication::sendPostedEvents(window.get(), QEvent::MetaCall);
  // A load's file is read aside: its outcome comes when the read is back, a moment later.
  QElapsedTimer waited;
  waited.start();
  while (window->LoadBeingRead() && waited.elapsed() < 30000) {
    QThread::msleep(1);
    static_cast<void>(window->Snapshot());
    QCoreApplication::sendPostedEvents(window.get(), QEvent::MetaCall);
  }
  EXPECT_FALSE(window->LoadBeingRead()) << "a read did not come back";
}

bool WindowFixture::WaitFor(const std::function<bool()>& done, int timeoutMs) {
  return QTest::qWaitFor(done, timeoutMs);
}
