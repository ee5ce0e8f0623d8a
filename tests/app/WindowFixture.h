// A window listening on free TCP ports, with the error dialog replaced by a recorder.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QTextEdit>
#include <memory>
#include <vector>

#include "ControllerState.h"
#include "QtPrinters.h"
#include "TKorvexForm.h"

class QLabel;

class WindowFixture : public ::testing::Test {
 protected:
  void SetUp() override;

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

  std::unique_ptr<ControllerState> state = std::make_unique<ControllerState>();
  std::unique_ptr<TKorvexForm> window;
  std::vector<QString> errors;  // what the error dialog would have shown
};
