#include <QApplication>
#include <QFileInfo>
#include <cstdlib>
#include <memory>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
// shellapi.h needs what windows.h defines.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
#else
#include <QDir>
#include <QFile>
#include <csignal>
#endif

#include "AppIcon.h"
#include "CommandLine.h"
#include "Console.h"
#include "ControllerState.h"
#include "RuntimeFolder.h"
#include "SendCommand.h"
#include "SendQueue.h"
#include "SingleInstance.h"
#include "TKorvexForm.h"
#include "Translations.h"

namespace {

// The arguments as the system gives them: on Windows the wide command line (argv is in the ANSI
// code page, which loses names outside it); elsewhere bytes, decoded as file names are.
QStringList Arguments([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
  QStringList arguments;
#ifdef _WIN32
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  for (int i = 1; wide != nullptr && i < count; ++i) arguments << QString::fromWCharArray(wide[i]);
  if (wide != nullptr) ::LocalFree(wide);
#else
  for (int i = 1; i < argc; ++i) arguments << QFile::decodeName(argv[i]);
#endif
  return arguments;
}

// The file named on the command line, as the loader is to open it: on Linux the very bytes given,
// which need not be UTF-8 (a name no text can hold would otherwise be refused as missing).
std::optional<std::string> SystemPath([[maybe_unused]] int argc, [[maybe_unused]] char** argv,
                                      [[maybe_unused]] const QString& file) {
#ifdef _WIN32
  return std::nullopt;
#else
  for (int i = argc - 1; i > 0; --i) {
    if (QFile::decodeName(argv[i]) != file) continue;
    std::string bytes(argv[i]);
    if (bytes.empty() || bytes.front() != '/') {
      bytes = QFile::encodeName(QDir::currentPath()).toStdString() + '/' + bytes;
    }
    return bytes;
  }
  return std::nullopt;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const CommandLine line = ParseCommandLine(Arguments(argc, argv));
  switch (line.action) {
    // Output that could not be written is a failure, as `--help > /dev/full` is for the standard
    // tools.
    case CommandLine::Action::Help:
      return WriteConsoleText(ConsoleStream::Out, HelpText(), Unseen::ShowBox, HelpTextForBox())
                 ? 0
                 : 1;
    case CommandLine::Action::Version:
      return WriteConsoleText(ConsoleStream::Out, VersionText(), Unseen::ShowBox) ? 0 : 1;
    case CommandLine::Action::Fail:
      WriteConsoleText(ConsoleStream::Err, line.error + u'\n', Unseen::ShowBox);
      return CommandLine::kUsageExitStatus;
    case CommandLine::Action::Run:
      break;
  }

#ifndef _WIN32
  // A note for a terminal that has gone (stderr piped to a reader that quit) is dropped; it must
  // not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  // Without a window, and so without a display.
  if (line.send) {
    ChoosePrivateRuntimeFolder();
    return RunSend(argc, argv, line, SystemPath(argc, argv, line.file));
  }
  // Qt would abort with a generic hint about reinstalling; say what is missing and what to do.
  const auto unset = [](const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr || *value == '\0';
  };
  if (unset("DISPLAY") && unset("WAYLAND_DISPLAY") && unset("QT_QPA_PLATFORM")) {
    WriteConsoleText(
        ConsoleStream::Err,
        QStringLiteral("korvex-lvs: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): "
                       "start it from a desktop session, or under a virtual display with "
                       "xvfb-run korvex-lvs (Debian package xvfb)\n"),
        Unseen::Drop);
    return CommandLine::kUsageExitStatus;
  }
  // Outside a login session Qt would warn at every start that it takes TEMP/runtime-USER.
  ChoosePrivateRuntimeFolder();
#endif

#ifdef _WIN32
  if (line.send) return RunSend(argc, argv, line, SystemPath(argc, argv, line.file));
#endif

  // The window will say it cannot open it; whoever typed the name hears why where they typed it.
  if (const QString note = MissingFileNote(line.file); !note.isEmpty()) {
    WriteConsoleText(ConsoleStream::Err, note, Unseen::Drop);
  }

  auto state = std::make_unique<ControllerState>();
  // The arguments are ours alone; Qt takes its settings from the environment.
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  InstallAppIcon();
  // The user's languages as the system has them, not the locale of numbers and times.
  const auto translation = InstallTranslation(app, QLocale::system());
  // One tool per set of ports: a later start gives its file to the running one and ends.
  SingleInstance single(SingleInstance::DefaultName(line.place.tcpPorts));
  const HandOff handOff = MakeHandOff(line.file, line.watch, SystemPath(argc, argv, line.file));
  if (const std::optional<int> status = single.StartOrHandOff(handOff)) return *status;
  TKorvexForm KorvexForm(*state, line.place);
  if (!line.trace.isEmpty()) KorvexForm.StartTrace(line.trace);
  single.SetHandler([&KorvexForm](const HandOff& request) { TakeHandOff(KorvexForm, request); });
  // A --send's load goes through the window as any other, each in its turn, and tells its client.
  SendQueue sends([&KorvexForm](const std::string& path) { return SendLoad(KorvexForm, path); });
  KorvexForm.SetLoadListener(
      [&sends](LoadId id, LoadStage stage) { sends.LoadReached(id, stage); });
  KorvexForm.SetTransferListener(
      [&sends](TransferStep step, std::int32_t blocksSent, std::int32_t blockTotal) {
        sends.TransferStepped(step, blocksSent, blockTotal);
      },
      [&sends] { sends.TransferBrokenOff(); });
  QObject replies;
  single.SetSendHandler(
      [&sends, &replies, &KorvexForm](const HandOff& request, QLocalSocket* socket) {
        new SendReply(socket, sends, request.path, &replies);
        KorvexForm.BringToFront();
      });
  KorvexForm.show();
  if (!line.file.isEmpty()) {
    const QString path = QFileInfo(line.file).absoluteFilePath();
    const std::optional<std::string> systemPath = SystemPath(argc, argv, line.file);
    if (line.watch) KorvexForm.WatchFile(path, systemPath);
    KorvexForm.LoadFile(path, systemPath);
  }
  return app.exec();
}
