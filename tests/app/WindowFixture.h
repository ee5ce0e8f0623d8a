// A window listening on free TCP ports, with the error dialog replaced by a recorder.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QTextEdit>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ControllerState.h"
#include "QtPrinters.h"
#include "TKorvexForm.h"

class QLabel;

class WindowFixture : public ::testing::Test {
 private:
  // The link thread's from the window's construction on: read and written through the window.
  // Before the window, so that it outlives it.
  std::unique_ptr<ControllerState> m_linkState = std::make_unique<ControllerState>();

 protected:
  // Far beyond what any awaited result takes, even on a loaded machine: only a hang reaches it.
  static constexpr int kHangMs = 30000;

  void SetUp() override;
  // The TCP ports the window listens on; 0: any free one, another at each start.
  virtual std::array<std::uint16_t, 3> Ports() const { return {0, 0, 0}; }

  // The control named so; fails the test when there is none of that kind.
  template <typename Widget>
  Widget* Control(const char* name) {
    auto* widget = window->findChild<Widget*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }
  QLabel* Panel(int index);
  // Shows the window and waits until it has the keyboard focus.
  void ShowActive();
  // The lines of a log pane.
  static QStringList Lines(const QTextEdit* pane);

  // The link's record and listeners as the link thread has them now (index 0..2: ports 5..7).
  ControllerState LinkState() const { return window->Snapshot().state; }
  ListenerInfo Listener(int index) const;
  std::uint16_t TcpPort(int index) const { return Listener(index).port; }
  // Once the link has run every command posted so far, what they posted back is shown: the
  // barrier for checks that a command changed nothing, or set a text that was there already.
  void Settle();
  static bool WaitFor(const std::function<bool()>& done, int timeoutMs = kHangMs);

  std::unique_ptr<TKorvexForm> window;
  std::vector<QString> errors;  // what the error dialog would have shown
};
