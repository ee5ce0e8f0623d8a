// Text for whoever started the program: its help, version, usage errors and --watch notes.
#pragma once

#include <QString>
#include <functional>

enum class ConsoleStream { Out, Err };

// Where nobody started the program from a console (Explorer, a shortcut): help and usage errors
// are still the answer the user asked for, a note is not worth a window.
enum class Unseen { ShowBox, Drop };

// Writes the text ("\n" line ends) to the program's standard output or error. On Windows a
// GUI program has neither when started from cmd.exe: it writes to the console of the process
// that started it, or shows a message box. A write that fails is never fatal (a pipe nobody reads
// can still hold it up once full, as on Linux); false says it failed, for an exit status that
// tells so, as the standard tools' do. Text dropped for want of anyone to see it is no failure.
bool WriteConsoleText(ConsoleStream stream, const QString& text, Unseen unseen);
// The same, with boxText in place of text where it comes in a message box.
bool WriteConsoleText(ConsoleStream stream, const QString& text, Unseen unseen,
                      const QString& boxText);

// Whether text written to the stream is seen on a terminal (a console on Windows, also the starting
// process's, where the text would go), where a line may be rewritten in place.
bool IsTerminal(ConsoleStream stream);

// What a standard handle is, as Windows reports it.
enum class HandleKind {
  Missing,     // none, or INVALID_HANDLE_VALUE
  Unknown,     // a value that is no open handle (FILE_TYPE_UNKNOWN)
  Console,     // a console's screen buffer
  CharDevice,  // a character device that is no console: NUL, a serial port
  FileOrPipe,  // redirected: a file, a pipe
};

enum class Sink {
  Bytes,          // UTF-8 into the standard handle
  Console,        // WriteConsoleW into the standard handle
  ParentConsole,  // WriteConsoleW into the starting process's console, attached for the write
  Box,            // a message box
  Dropped,
};

// The choice, free of the system's calls: attachParent is asked only where the handle is no
// use, and says whether the starting process's console could be attached.
Sink ChooseSink(HandleKind handle, const std::function<bool()>& attachParent, Unseen unseen);
