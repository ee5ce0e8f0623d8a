#include "Console.h"

#include <cstdio>

#ifndef _WIN32
#include <unistd.h>
#endif

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>
#endif

Sink ChooseSink(HandleKind handle, const std::function<bool()>& attachParent, Unseen unseen) {
  switch (handle) {
    case HandleKind::FileOrPipe:
    case HandleKind::CharDevice:
      return Sink::Bytes;
    case HandleKind::Console:
      return Sink::Console;
    case HandleKind::Missing:
    case HandleKind::Unknown:
      break;
  }
  if (attachParent && attachParent()) return Sink::ParentConsole;
  return unseen == Unseen::ShowBox ? Sink::Box : Sink::Dropped;
}

#ifdef _WIN32
namespace {

HandleKind KindOf(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return HandleKind::Missing;
  switch (::GetFileType(handle)) {
    case FILE_TYPE_DISK:
    case FILE_TYPE_PIPE:
      return HandleKind::FileOrPipe;
    case FILE_TYPE_CHAR: {
      // NUL is a character device too: "> NUL" must swallow the text, not send it to a console.
      DWORD mode = 0;
      return ::GetConsoleMode(handle, &mode) ? HandleKind::Console : HandleKind::CharDevice;
    }
    default:
      return HandleKind::Unknown;
  }
}

bool WriteBytes(HANDLE handle, const QByteArray& bytes) {
  const char* at = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    DWORD written = 0;
    if (!::WriteFile(handle, at, static_cast<DWORD>(left), &written, nullptr) || written == 0)
      return false;
    at += written;
    left -= written;
  }
  return true;
}

// UTF-16 to the console itself, so the text is right whatever its code page.
bool WriteWide(HANDLE handle, const std::wstring& text) {
  const wchar_t* at = text.c_str();
  std::size_t left = text.size();
  while (left > 0) {
    // Old consoles refuse one large write; the help is far below this.
    const DWORD part = static_cast<DWORD>(std::min<std::size_t>(left, 8192));
    DWORD written = 0;
    if (!::WriteConsoleW(handle, at, part, &written, nullptr) || written == 0) return false;
    at += written;
    left -= written;
  }
  return true;
}

// Once the starting process is found to have no console, it will not get one.
std::atomic<bool> g_noParentConsole{false};

constexpr DWORD kStandard[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};

struct StandardHandles {
  HANDLE handles[3];
};

StandardHandles Standard() {
  StandardHandles now{};
  for (int i = 0; i < 3; ++i) now.handles[i] = ::GetStdHandle(kStandard[i]);
  return now;
}

// The console is held only for the write: attached, Ctrl+C at cmd.exe's prompt or closing its
// window later would end this program with it.
bool WriteToParentConsole(const std::wstring& text, bool attachedHere,
                          const StandardHandles& before) {
  const HANDLE screen =
      ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  bool written = false;
  if (screen != INVALID_HANDLE_VALUE) {
    written = WriteWide(screen, text);
    ::CloseHandle(screen);
  }
  if (!attachedHere) return written;
  ::FreeConsole();
  // Attaching may have set them to the console's handles, which are gone now and whose values
  // could be reused for any handle opened later.
  for (int i = 0; i < 3; ++i) ::SetStdHandle(kStandard[i], before.handles[i]);
  return written;
}

}  // namespace

bool WriteConsoleText(ConsoleStream stream, const QString& text, Unseen unseen) {
  return WriteConsoleText(stream, text, unseen, text);
}

bool WriteConsoleText(ConsoleStream stream, const QString& text, Unseen unseen,
                      const QString& boxText) {
  QString lines = text;
  lines.replace(u'\n', QStringLiteral("\r\n"));
  const HANDLE handle =
      ::GetStdHandle(stream == ConsoleStream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  const StandardHandles before = Standard();
  bool attachedHere = false;
  const auto attachParent = [&] {
    if (g_noParentConsole.load()) return false;
    if (::AttachConsole(ATTACH_PARENT_PROCESS)) {
      attachedHere = true;
      return true;
    }
    // Denied: this process has a console of its own already, which is where the text belongs.
    if (::GetLastError() == ERROR_ACCESS_DENIED) return true;
    g_noParentConsole = true;
    return false;
  };
  switch (ChooseSink(KindOf(handle), attachParent, unseen)) {
    case Sink::Bytes:
      return WriteBytes(handle, lines.toUtf8());
    case Sink::Console:
      return WriteWide(handle, lines.toStdWString());
    case Sink::ParentConsole:
      return WriteToParentConsole(lines.toStdWString(), attachedHere, before);
    case Sink::Box:
      return ::MessageBoxW(
                 nullptr,
                 QString(boxText).replace(u'\n', QStringLiteral("\r\n")).toStdWString().c_str(),
                 L"korvex-lvs",
                 MB_OK | MB_SETFOREGROUND |
                     (stream == ConsoleStream::Err ? MB_ICONERROR : MB_ICONINFORMATION)) != 0;
    case Sink::Dropped:
      break;
  }
  return true;
}

bool IsTerminal(ConsoleStream stream) {
  const HandleKind kind =
      KindOf(::GetStdHandle(stream == ConsoleStream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE));
  // Without a handle the text goes to the starting process's console, if it has one.
  return kind == HandleKind::Console ||
         ((kind == HandleKind::Missing || kind == HandleKind::Unknown) &&
          !g_noParentConsole.load());
}

#else

bool IsTerminal(ConsoleStream stream) {
  return ::isatty(stream == ConsoleStream::Out ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

bool WriteConsoleText(ConsoleStream stream, const QString& text, Unseen unseen) {
  return WriteConsoleText(stream, text, unseen, text);
}

bool WriteConsoleText(ConsoleStream stream, const QString& text, Unseen, const QString&) {
  std::FILE* file = stream == ConsoleStream::Out ? stdout : stderr;
  const bool written = std::fputs(text.toUtf8().constData(), file) >= 0;
  // The stream's error stays set, which would fail every later write that did go through.
  const bool flushed = std::fflush(file) == 0;
  std::clearerr(file);
  return written && flushed;
}

#endif
