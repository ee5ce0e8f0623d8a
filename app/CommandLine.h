// The program's command line: korvex-lvs [--watch] [FILE], --help, --version.
#pragma once

#include <QString>
#include <QStringList>

struct CommandLine {
  enum class Action { Run, Help, Version, Fail };
  // The exit status of a command line that is not understood.
  static constexpr int kUsageExitStatus = 2;

  Action action = Action::Run;
  QString file;  // empty: none
  bool watch = false;
  QString error;  // Fail: one line, without its end
};

// arguments: without the program's own name.
CommandLine ParseCommandLine(const QStringList& arguments);
QString HelpText();
QString VersionText();
