// gtest main for tests that need Qt's event loop: real widgets and sockets, no display.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <cstdlib>
#include <memory>

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // Qt wants a private runtime folder on Unix and warns without one; a run outside a login session
  // (CI, a network namespace) has none, so the tests bring their own.
  std::unique_ptr<QTemporaryDir> runtimeDir;
#ifndef _WIN32
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
    runtimeDir = std::make_unique<QTemporaryDir>();
    if (runtimeDir->isValid()) qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir->path()));
  }
#endif
  // What the window remembers across runs goes to a folder of the run's own, never the user's.
  QTemporaryDir settingsDir;
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
