// Starts a program as a Windows user would, without standard handles, and writes to its own
// standard output what the user would have seen:
//   lvs-console-probe screen [--until N TEXT] PROGRAM [ARGS...]
//       from a console, as cmd.exe does (a child of the probe holds it); prints its screen's
//       text once the program has ended, or with --until once TEXT is there N times (then the
//       program is ended)
//   lvs-console-probe box PROGRAM [ARGS...]
//       with no console, as Explorer does; prints the title and text of the first dialog the
//       program shows, then closes it
// Its exit status is the program's, or 100 and up where the probe itself could not do its part
// (then its output says what happened); 120: no window can be made here (Wine without a display).
#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr DWORD kWaitMs = 30000;
constexpr int kNoWindows = 120;
HANDLE g_out = INVALID_HANDLE_VALUE;

void Say(const std::wstring& text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size,
                        nullptr, nullptr);
  DWORD written = 0;
  ::WriteFile(g_out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

int Fail(int status, const std::wstring& what) {
  Say(L"probe: " + what + L" (error " + std::to_wstring(::GetLastError()) + L")\n");
  return status;
}

// As the C runtime splits it again: quotes around each, backslashes doubled before a quote.
std::wstring Quoted(const std::wstring& argument) {
  std::wstring quoted = L"\"";
  std::size_t slashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    quoted.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    quoted += c;
  }
  quoted.append(slashes * 2, L'\\');
  return quoted + L"\"";
}

// No standard handles at all: what a GUI program gets from cmd.exe or Explorer.
bool StartBare(const std::vector<std::wstring>& command, PROCESS_INFORMATION& process) {
  std::wstring line;
  for (const std::wstring& argument : command)
    line += (line.empty() ? L"" : L" ") + Quoted(argument);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  return ::CreateProcessW(command.front().c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          nullptr, &startup, &process) != 0;
}

int Finish(PROCESS_INFORMATION& process, DWORD waitMs = kWaitMs) {
  DWORD status = 0;
  const bool ended = ::WaitForSingleObject(process.hProcess, waitMs) == WAIT_OBJECT_0;
  if (!ended) ::TerminateProcess(process.hProcess, 1);
  ::GetExitCodeProcess(process.hProcess, &status);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  if (!ended) return Fail(101, L"the program did not end");
  return static_cast<int>(status);
}

// The rows written so far, each without its trailing blanks.
bool ReadScreen(HANDLE screen, std::wstring& text) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(screen, &info)) return false;
  text.clear();
  std::wstring row(static_cast<std::size_t>(info.dwSize.X), L' ');
  for (SHORT y = 0; y <= info.dwCursorPosition.Y && y < info.dwSize.Y; ++y) {
    DWORD read = 0;
    if (!::ReadConsoleOutputCharacterW(screen, row.data(), static_cast<DWORD>(row.size()),
                                       COORD{0, y}, &read)) {
      return false;
    }
    std::wstring line = row.substr(0, read);
    line.erase(line.find_last_not_of(L' ') + 1);
    text += line + L"\n";
  }
  return true;
}

std::size_t Count(const std::wstring& text, const std::wstring& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::wstring::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// The console's side: a console without a window of its own, as CREATE_NO_WINDOW gives it (also
// where there is no display, as under Wine in the tests), holding the program's starter.
// "--until N TEXT" first: the program runs on until TEXT is on the screen N times, then ends.
int ConsoleSide(std::vector<std::wstring> command) {
  std::size_t times = 0;
  std::wstring until;
  if (command.size() > 3 && command.front() == L"--until") {
    times = std::stoul(command[1]);
    until = command[2];
    command.erase(command.begin(), command.begin() + 3);
  }
  const HANDLE screen =
      ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (screen == INVALID_HANDLE_VALUE) return Fail(103, L"no CONOUT$");
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(screen, &info)) return Fail(106, L"no screen buffer info");
  // Wide enough that no line of the help wraps; never shorter than it is.
  if (!::SetConsoleScreenBufferSize(screen, COORD{200, std::max<SHORT>(info.dwSize.Y, 100)})) {
    return Fail(104, L"SetConsoleScreenBufferSize failed");
  }
  PROCESS_INFORMATION process{};
  if (!StartBare(command, process)) return Fail(105, L"CreateProcessW failed");
  std::wstring text;
  if (!until.empty()) {
    const DWORD start = ::GetTickCount();
    // Each look waits on the program, so an end before the text is seen at once.
    while (ReadScreen(screen, text) && Count(text, until) < times) {
      if (::WaitForSingleObject(process.hProcess, 20) == WAIT_OBJECT_0) {
        Say(text);
        Finish(process);
        return Fail(113, L"the program ended before the text came");
      }
      if (::GetTickCount() - start > 3 * kWaitMs) break;
    }
    if (Count(text, until) < times) {
      Say(text);
      ::TerminateProcess(process.hProcess, 1);
      Finish(process);
      return Fail(114, L"the text did not come");
    }
    ::TerminateProcess(process.hProcess, 0);
  }
  const int status = Finish(process);
  if (!ReadScreen(screen, text)) return Fail(107, L"the screen cannot be read");
  Say(text);
  return status;
}

// A console of its own for the console's side, whose standard output stays this one's.
int Screen(const std::vector<std::wstring>& command) {
  wchar_t self[MAX_PATH] = {};
  if (::GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return Fail(111, L"no own path");
  std::wstring line = Quoted(self) + L" console-side";
  for (const std::wstring& argument : command) line += L" " + Quoted(argument);
  if (!::SetHandleInformation(g_out, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return Fail(112, L"standard output cannot be inherited");
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = g_out;
  startup.hStdError = g_out;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process)) {
    return Fail(105, L"CreateProcessW failed");
  }
  // Longer than the console's side waits for the text.
  return Finish(process, 4 * kWaitMs);
}

struct Found {
  DWORD processId;
  HWND box;
};

// A dialog of the program's that is shown: its text is in place by then.
BOOL CALLBACK FindBox(HWND window, LPARAM param) {
  auto* found = reinterpret_cast<Found*>(param);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  wchar_t className[16] = {};
  ::GetClassNameW(window, className, 16);
  if (owner != found->processId || std::wstring(className) != L"#32770" ||
      !::IsWindowVisible(window)) {
    return TRUE;
  }
  found->box = window;
  return FALSE;
}

BOOL CALLBACK CollectStatic(HWND window, LPARAM param) {
  wchar_t className[16] = {};
  ::GetClassNameW(window, className, 16);
  if (::lstrcmpiW(className, L"Static") != 0) return TRUE;
  std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(
      ::GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  if (!text.empty()) *reinterpret_cast<std::wstring*>(param) += text;
  return TRUE;
}

int Box(const std::vector<std::wstring>& command) {
  // Wine without a display makes no window at all: then there is no box to look for.
  const HWND trial = ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                       nullptr, nullptr);
  if (trial == nullptr) return Fail(kNoWindows, L"no window can be made here");
  ::DestroyWindow(trial);
  // The probe's starter may have a console: the program must find none to attach to.
  ::FreeConsole();
  PROCESS_INFORMATION process{};
  if (!StartBare(command, process)) return Fail(105, L"CreateProcessW failed");
  Found found{process.dwProcessId, nullptr};
  const DWORD start = ::GetTickCount();
  // Each look waits on the program, so an end without a box is seen at once.
  while (found.box == nullptr) {
    ::EnumWindows(FindBox, reinterpret_cast<LPARAM>(&found));
    if (found.box != nullptr) break;
    if (::WaitForSingleObject(process.hProcess, 20) == WAIT_OBJECT_0) {
      Finish(process);
      return Fail(108, L"the program ended without a box");
    }
    if (::GetTickCount() - start > kWaitMs) {
      Finish(process);
      return Fail(109, L"no box within the wait");
    }
  }
  std::wstring title(static_cast<std::size_t>(::GetWindowTextLengthW(found.box)) + 1, L'\0');
  title.resize(static_cast<std::size_t>(
      ::GetWindowTextW(found.box, title.data(), static_cast<int>(title.size()))));
  std::wstring text;
  ::EnumChildWindows(found.box, CollectStatic, reinterpret_cast<LPARAM>(&text));
  Say(L"title: " + title + L"\n" + text + L"\n");
  ::PostMessageW(found.box, WM_COMMAND, IDOK, 0);
  return Finish(process);
}

}  // namespace

int main() {
  g_out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::wstring> arguments;
  for (int i = 1; wide != nullptr && i < count; ++i) arguments.emplace_back(wide[i]);
  if (wide != nullptr) ::LocalFree(wide);
  if (arguments.size() < 2)
    return Fail(110, L"usage: lvs-console-probe screen|box PROGRAM [ARGS...]");
  const std::wstring mode = arguments.front();
  arguments.erase(arguments.begin());
  if (mode != L"console-side") {
    // Whatever ends the probe ends what it started, down to the program.
    const HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job != nullptr &&
        ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      ::AssignProcessToJobObject(job, ::GetCurrentProcess());
    }
  }
  if (mode == L"screen") return Screen(arguments);
  if (mode == L"console-side") return ConsoleSide(arguments);
  if (mode == L"box") return Box(arguments);
  return Fail(110, L"unknown mode");
}
