// gtest main for tests that need Qt's event loop: real widgets and sockets, no display.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <cstdlib>
#include <memory>
#include <string_view>

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // --scale=F runs the tests on a screen scaled by F (1.25 is 125 %), as a scaled Windows desktop
  // would: Qt takes it only before the application exists.
  const std::string_view scaleOption = "--scale=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.substr(0, scaleOption.size()) == scaleOption) {
      qputenv("QT_SCALE_FACTOR", QByteArray(arg.substr(scaleOption.size()).data()));
    }
  }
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
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(settingsDir.path()));
  qputenv("APPDATA", QFile::encodeName(settingsDir.path()));
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
