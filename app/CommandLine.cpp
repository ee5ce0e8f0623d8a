#include "CommandLine.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QFileInfo>

namespace {

CommandLine Failed(const QString& why) {
  CommandLine line;
  line.action = CommandLine::Action::Fail;
  line.error = QStringLiteral("korvex-lvs: %1 (korvex-lvs --help lists the options)").arg(why);
  return line;
}

}  // namespace

CommandLine ParseCommandLine(const QStringList& given, Conventions conventions) {
  QStringList arguments = given;
  QStringList helpNames{QStringLiteral("h"), QStringLiteral("help")};
  if (conventions == Conventions::Windows) {
    helpNames << QStringLiteral("?");
    // The parser knows dashes only; after "--" a "/?" is a name, as any argument there is.
    for (QString& argument : arguments) {
      if (argument == QLatin1String("--")) break;
      if (argument == QLatin1String("/?")) argument = QStringLiteral("-?");
    }
  }
  QCommandLineParser parser;
  const QCommandLineOption help(helpNames, QString());
  const QCommandLineOption version(QStringLiteral("version"), QString());
  const QCommandLineOption watch(QStringLiteral("watch"), QString());
  const QCommandLineOption trace(QStringLiteral("trace"), QString(), QStringLiteral("FILE"));
  parser.addOptions({help, version, watch, trace});
  // One option per argument: "-hx" is no pair of options but an option nobody knows.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  // The parser wants the program's name first.
  const bool parsed = parser.parse(QStringList{QStringLiteral("korvex-lvs")} + arguments);

  CommandLine line;
  if (parser.isSet(help)) {
    line.action = CommandLine::Action::Help;
    return line;
  }
  if (parser.isSet(version)) {
    line.action = CommandLine::Action::Version;
    return line;
  }
  // Named as it was typed, dashes and any "=value" included, which the parser's own text drops.
  const auto typed = [&] {
    for (const QString& argument : arguments) {
      if (argument == QLatin1String("--")) break;
      if (argument.startsWith(u'-') && argument != QLatin1String("--watch") &&
          argument != QLatin1String("--trace") && !argument.startsWith(QLatin1String("--trace="))) {
        return argument;
      }
    }
    return QString();
  };
  if (!parsed) {
    if (arguments.contains(QLatin1String("--trace")) && typed().isEmpty()) {
      return Failed(QStringLiteral("--trace needs a file name"));
    }
    return Failed(QStringLiteral("unknown option '%1'").arg(typed()));
  }
  const QStringList files = parser.positionalArguments();
  // A lone "-" would be standard input elsewhere; here it is nothing the program knows.
  if (!arguments.contains(QLatin1String("--")) && files.contains(QLatin1String("-"))) {
    return Failed(QStringLiteral("unknown option '-'"));
  }
  if (files.size() > 1) {
    return Failed(QStringLiteral("one ROM file at most, not %1").arg(files.size()));
  }
  if (!files.isEmpty()) line.file = files.front();
  line.watch = parser.isSet(watch);
  line.trace = parser.value(trace);
  if (parser.isSet(trace) && line.trace.isEmpty()) {
    return Failed(QStringLiteral("--trace needs a file name"));
  }
  if (line.watch && line.file.isEmpty()) return Failed(QStringLiteral("--watch needs a ROM file"));
  return line;
}

QString HelpText(Conventions conventions) {
  const QString help = conventions == Conventions::Windows ? QStringLiteral("/?, -h, --help")
                                                           : QStringLiteral("-h, --help");
  return QString::fromUtf8(
             "Usage: korvex-lvs [--watch] [--trace T] [FILE]\n"
             "Virtual LVS controller for the Вектор emulator: listens on 127.0.0.1, TCP "
             "30360-30362\n"
             "(the network adapter's ports 5, 6 and 7) and sends a ROM image to the emulated "
             "machine's\n"
             "network loader.\n"
             "\n"
             "  FILE            load this ROM image once the listeners have started, as Open File\n"
             "                  would\n"
             "  --watch         load FILE again whenever it changes on disk; a change during a\n"
             "                  transfer is loaded after it, for the next handshake\n"
             "  --trace T       write every byte on the ports 5, 6 and 7, with its time, to the\n"
             "                  file T (Ctrl+T in the window starts and stops such a trace)\n"
             "  %1  show this text and exit\n"
             "  --version       show the version and exit\n"
             "\n"
             "A ROM image may also be dropped onto the window.\n")
      .arg(help, -14);
}

QString HelpTextForBox(Conventions conventions) {
  // A message box draws in a proportional font and wraps long lines itself: one paragraph per
  // option, its name first, lets it wrap where it likes without breaking a column.
  QStringList paragraphs;
  bool joining = false;
  for (const QString& line : HelpText(conventions).split(u'\n')) {
    const QString words = line.trimmed();
    const bool option =
        line.startsWith(QLatin1String("  ")) && !line.startsWith(QLatin1String("    "));
    if (words.isEmpty()) {
      paragraphs << QString();
      joining = false;
    } else if (option) {
      const qsizetype gap = words.indexOf(QLatin1String("  "));
      paragraphs << words.left(gap) + QStringLiteral(": ") + words.mid(gap).trimmed();
      joining = true;
    } else if (joining && !line.startsWith(QLatin1String("Usage:"))) {
      paragraphs.last() += u' ' + words;
    } else {
      paragraphs << words;
      joining = !line.startsWith(QLatin1String("Usage:"));
    }
  }
  return paragraphs.join(u'\n');
}

QString MissingFileNote(const QString& file) {
  if (file.isEmpty() || QFileInfo::exists(file)) return {};
  return QStringLiteral("korvex-lvs: %1: no such file\n").arg(file);
}

QString VersionText() { return QStringLiteral("korvex-lvs " LVS_VERSION "\n"); }
