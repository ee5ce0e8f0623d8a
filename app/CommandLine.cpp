#include "CommandLine.h"

namespace {

CommandLine Failed(const QString& why) {
  CommandLine line;
  line.action = CommandLine::Action::Fail;
  line.error = QStringLiteral("korvex-lvs: %1 (korvex-lvs --help lists the options)").arg(why);
  return line;
}

}  // namespace

CommandLine ParseCommandLine(const QStringList& arguments) {
  CommandLine line;
  QStringList files;
  bool optionsEnd = false;
  for (const QString& argument : arguments) {
    if (optionsEnd || !argument.startsWith(u'-')) {
      files << argument;
    } else if (argument == QLatin1String("--")) {
      optionsEnd = true;
    } else if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
      line.action = CommandLine::Action::Help;
      return line;
    } else if (argument == QLatin1String("--version")) {
      line.action = CommandLine::Action::Version;
      return line;
    } else if (argument == QLatin1String("--watch")) {
      line.watch = true;
    } else {
      return Failed(QStringLiteral("unknown option '%1'").arg(argument));
    }
  }
  if (files.size() > 1) {
    return Failed(QStringLiteral("one ROM file at most, not %1").arg(files.size()));
  }
  if (!files.isEmpty()) line.file = files.front();
  if (line.watch && line.file.isEmpty()) return Failed(QStringLiteral("--watch needs a ROM file"));
  return line;
}

QString HelpText() {
  return QString::fromUtf8(
      "Usage: korvex-lvs [--watch] [FILE]\n"
      "Virtual LVS controller for the Вектор emulator: listens on 127.0.0.1, TCP 30360-30362\n"
      "(the network adapter's ports 5, 6 and 7) and sends a ROM image to the emulated machine's\n"
      "network loader.\n"
      "\n"
      "  FILE        load this ROM image once the listeners have started, as Open File would\n"
      "  --watch     load FILE again whenever it changes on disk; a change during a transfer\n"
      "              is loaded after it, for the next handshake\n"
      "  -h, --help  show this text and exit\n"
      "  --version   show the version and exit\n"
      "\n"
      "A ROM image may also be dropped onto the window.\n");
}

QString VersionText() { return QStringLiteral("korvex-lvs " LVS_VERSION "\n"); }
