// The program's command line: korvex-lvs [--watch] [--trace T] [--ports A,B,C | --port-base N]
// [--listen ADDRESS] [FILE | --send FILE [--timeout S]], --help, --version (and /? on Windows).
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "ListenPlace.h"

struct CommandLine {
  enum class Action { Run, Help, Version, Fail };
  // The exit status of a command line that is not understood.
  static constexpr int kUsageExitStatus = 2;

  Action action = Action::Run;
  QString file;  // empty: none
  bool watch = false;
  QString trace;  // empty: no trace of the wire
  ListenPlace place;
  QString error;  // Fail: one line, without its end
  // --send: the file is this, and the program ends once its image has gone out (or not).
  bool send = false;
  std::optional<double> timeoutSeconds;  // --timeout; none: wait as long as it takes
};

// The exit statuses of --send, for a script to tell its outcomes apart.
struct SendStatus {
  static constexpr int kSent = 0;
  static constexpr int kRefused = 1;    // not a file, too large, cannot be read
  static constexpr int kTimedOut = 3;   // --timeout passed with no transfer of its image
  static constexpr int kBrokenOff = 4;  // its transfer ended short of its last block
  static constexpr int kReplaced = 5;   // another load took its place before it went out
  static constexpr int kToolGone = 6;   // the running tool ended, did not answer, or no listener
  static constexpr int kOlderTool = 7;  // the running tool is older and cannot tell the outcome
};

// How help is asked for where the program runs: Windows users type "/?" (or "-?").
enum class Conventions { Posix, Windows };
#ifdef _WIN32
inline constexpr Conventions kNativeConventions = Conventions::Windows;
#else
inline constexpr Conventions kNativeConventions = Conventions::Posix;
#endif

// arguments: without the program's own name.
CommandLine ParseCommandLine(const QStringList& arguments,
                             Conventions conventions = kNativeConventions);
QString HelpText(Conventions conventions = kNativeConventions);
// The same for a message box: a paragraph per option, for a box to wrap.
QString HelpTextForBox(Conventions conventions = kNativeConventions);
// What the console is told when the file named on the command line is not there (the window says
// it cannot open it); empty when there is nothing to tell.
QString MissingFileNote(const QString& file);
QString VersionText();
