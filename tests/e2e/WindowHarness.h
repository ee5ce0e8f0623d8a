// The real window listening on 30360-30362, with its dialogs answered by the test: the file chooser
// returns the path the test set, the error presenter records the texts.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "BackgroundLoader.h"
#include "ControllerState.h"
#include "TKorvexForm.h"
#include "TestBytes.h"

class WindowHarness : public ::testing::Test {
 private:
  // The link thread's from the window's construction on: read and written through the window.
  // Before the window, so that it outlives it.
  std::unique_ptr<ControllerState> m_state;

 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes bytes to a fresh .rom file and opens it through the Open File button.
  QString OpenImage(const QByteArray& bytes);
  // Opens a path as the operator would have typed it (nullopt: the dialog is cancelled).
  void OpenPath(const std::optional<QString>& path);
  // Clicks the button and waits until the link has run the command and its results are shown.
  void Click(const char* button);
  // Once the link has run every command posted so far, what they posted back is shown.
  void Settle();

  // A raw client of port 5, 6 or 7 that the test drives by hand.
  std::unique_ptr<QTcpSocket> Connect(int port);
  std::array<std::unique_ptr<QTcpSocket>, 3> ConnectAll();
  // Closes a client and waits until its port has no connection left and its lines are shown.
  void Leave(std::unique_ptr<QTcpSocket>& client, int port);

  QString Panel1() const;
  QString Log() const;
  bool Ticked(int port) const;
  // The link's record and port 5, 6 or 7's listener as the link thread has them now.
  ControllerState LinkState() const { return m_form->Snapshot().state; }
  ListenerInfo Server(int port) const;

  // Runs the event loop until done() holds or timeoutMs pass; true if it held.
  static bool WaitFor(const std::function<bool()>& done, int timeoutMs = 30000);
  // Waits for the loader's thread to end and returns what it saw.
  // Under the test's own CTest time-out, so that a stuck run still reports what it saw.
  static constexpr int kLongestRunMs = 880000;
  // Waits for the loader to end; fails when it sends no trigger for stallMs.
  static LoaderResult Finish(BackgroundLoader& loader, int stallMs = 60000);

  std::unique_ptr<TKorvexForm> m_form;
  QStringList m_errors;
  std::optional<QString> m_choice;
  QTemporaryDir m_dir;
  int m_files = 0;
};
