/*
 * Turns the program's arguments into a CommandLine and builds the help, version and missing-file
 * texts; it hands back values and strings and leaves printing and exiting to the caller.
 * ParseCommandLine lets Qt's parser split the arguments, then checks the options in a fixed order,
 * and the first check that fails returns a result made by Failed. Port numbers pass through
 * TcpPort, listening addresses through native::IsListenAddress. HelpTextForBox derives its
 * paragraphs from the layout of HelpText, so the indentation and spacing there are input to code
 * as well as looks.
 */
#include "CommandLine.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QFileInfo>
#include <algorithm>
#include <optional>

#include "NativeSocket.h"

namespace {

// A TCP port from 1 to most, written in decimal digits alone.
std::optional<std::uint16_t> TcpPort(const QString& text, int most) {
  // The length is bounded before the conversion: five digits make at most 99999, so toInt cannot
  // overflow. The digit test turns away signs, spaces and non-ASCII digits. Leading zeros pass
  // within the five characters: "00080" gives 80, "000080" is refused.
  if (text.isEmpty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; })) {
    return std::nullopt;
  }
  const int value = text.toInt();
  if (value < 1 || value > most) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Starts from a fresh CommandLine, so nothing parsed before the error, such as a file or half a
// list of ports, reaches the caller along with it.
CommandLine Failed(const QString& why) {
  CommandLine line;
  line.action = CommandLine::Action::Fail;
  line.error = QStringLiteral("korvex-lvs: %1 (korvex-lvs --help lists the options)").arg(why);
  return line;
}

}  // namespace

// The order of the checks matters: help and version win over any error, and later checks rely on
// fields set by earlier ones, such as line.send and line.file.
CommandLine ParseCommandLine(const QStringList& given, Conventions conventions) {
  QStringList arguments = given;
  QStringList helpNames{QStringLiteral("h"), QStringLiteral("help")};
  if (conventions == Conventions::Windows) {
    helpNames << QStringLiteral("?");
    // The parser knows dashes only; after "--" a "/?" is a name, as any argument there is.
    for (QString& argument : arguments) {
      if (argument == QLatin1String("--")) break;
      // Only an argument that is exactly "/?" is rewritten, so a path that starts with a slash
      // stays a file name.
      if (argument == QLatin1String("/?")) argument = QStringLiteral("-?");
    }
  }
  // The parser is run with parse(), which reports failure by its result; process() would print a
  // message and end the program itself.
  QCommandLineParser parser;
  const QCommandLineOption help(helpNames, QString());
  const QCommandLineOption version(QStringLiteral("version"), QString());
  const QCommandLineOption watch(QStringLiteral("watch"), QString());
  const QCommandLineOption trace(QStringLiteral("trace"), QString(), QStringLiteral("FILE"));
  const QCommandLineOption ports(QStringLiteral("ports"), QString(), QStringLiteral("A,B,C"));
  const QCommandLineOption portBase(QStringLiteral("port-base"), QString(), QStringLiteral("N"));
  const QCommandLineOption listen(QStringLiteral("listen"), QString(), QStringLiteral("ADDRESS"));
  const QCommandLineOption send(QStringLiteral("send"), QString(), QStringLiteral("FILE"));
  const QCommandLineOption timeout(QStringLiteral("timeout"), QString(), QStringLiteral("S"));
  parser.addOptions({help, version, watch, trace, ports, portBase, listen, send, timeout});
  // One option per argument: "-hx" is no pair of options but an option nobody knows.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  // The parser wants the program's name first.
  const bool parsed = parser.parse(QStringList{QStringLiteral("korvex-lvs")} + arguments);

  CommandLine line;
  // Asked before the parse result is looked at, so "--help --bogus" still shows the help. Help
  // also comes before version when both are given.
  if (parser.isSet(help)) {
    line.action = CommandLine::Action::Help;
    return line;
  }
  if (parser.isSet(version)) {
    line.action = CommandLine::Action::Version;
    return line;
  }
  // These are the options declared above with a value name. An option added there with a value
  // belongs here too, or a failed parse could name it as the unknown one.
  const QStringList valued{QStringLiteral("--trace"),     QStringLiteral("--ports"),
                           QStringLiteral("--port-base"), QStringLiteral("--listen"),
                           QStringLiteral("--send"),      QStringLiteral("--timeout")};
  // Named as it was typed, dashes and any "=value" included, which the parser's own text drops.
  const auto typed = [&] {
    for (const QString& argument : arguments) {
      if (argument == QLatin1String("--")) break;
      const bool known = argument == QLatin1String("--watch") || valued.contains(argument) ||
                         std::any_of(valued.begin(), valued.end(), [&](const QString& name) {
                           // The "=" must follow the name directly: "--ports=1,2,3" is known,
                           // "--portsx" is not. "--watch" has no such form, so "--watch=1" is
                           // reported as unknown, as it was typed.
                           return argument.startsWith(name + u'=');
                         });
      if (argument.startsWith(u'-') && !known) return argument;
    }
    return QString();
  };
  if (!parsed) {
    // An empty result means that each argument with a dash, up to any "--", is a known one. An
    // empty list parses without error, so there is a last argument to read. For "--send" alone the
    // message is "--send needs a file name", for "--ports" alone "--ports needs a value".
    if (typed().isEmpty()) {
      // Only a value can be missing: the last argument is an option that wants one.
      const QString& last = arguments.back();
      return Failed(last == QLatin1String("--trace") || last == QLatin1String("--send")
                        ? QStringLiteral("%1 needs a file name").arg(last)
                        : QStringLiteral("%1 needs a value").arg(last));
    }
    return Failed(QStringLiteral("unknown option '%1'").arg(typed()));
  }
  // The parser counts a lone "-" as a positional argument, so it turns up in this list and not as
  // a parse error. With "--" among the arguments it is let through as a file name.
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
  // An empty trace stands for no trace in CommandLine, so "--trace=" has to be refused here or it
  // would be silently ignored.
  if (parser.isSet(trace) && line.trace.isEmpty()) {
    return Failed(QStringLiteral("--trace needs a file name"));
  }
  if (parser.isSet(send)) {
    // At this point line.file can hold only the positional file. This has to be checked before
    // line.file is overwritten with the value of --send below, or the extra file would vanish
    // without a word.
    if (!line.file.isEmpty()) {
      return Failed(QStringLiteral("--send takes the ROM file; '%1' is one more").arg(line.file));
    }
    if (line.watch) return Failed(QStringLiteral("--watch cannot go with --send"));
    line.send = true;
    line.file = parser.value(send);
    if (line.file.isEmpty()) return Failed(QStringLiteral("--send needs a file name"));
  }
  if (parser.isSet(timeout)) {
    // Relies on the --send block above having set line.send already; the order on the command line
    // itself does not matter.
    if (!line.send) return Failed(QStringLiteral("--timeout goes only with --send"));
    const QString text = parser.value(timeout).trimmed();
    bool number = false;
    // The test below is written as !(seconds > 0) so that it also catches NaN, for which every
    // comparison is false. The upper bound of 1e6 seconds is 1e9 milliseconds, which still fits a
    // 32-bit int.
    const double seconds = text.toDouble(&number);
    // A day and more is no timeout a script means; a bound keeps the timer's count whole.
    if (!number || !(seconds > 0) || seconds > 1e6) {
      return Failed(
          QStringLiteral("--timeout wants a number of seconds above 0, not '%1'").arg(text));
    }
    line.timeoutSeconds = seconds;
  }
  // --watch together with --send has been refused above, so a file found here is the positional
  // one.
  if (line.watch && line.file.isEmpty()) return Failed(QStringLiteral("--watch needs a ROM file"));
  if (parser.isSet(ports) && parser.isSet(portBase)) {
    return Failed(QStringLiteral("give either --port-base or --ports, not both"));
  }
  // The last of a repeated option counts, as for --trace.
  if (parser.isSet(portBase)) {
    const QString text = parser.value(portBase);
    // The limit is 65533 because two more ports follow the base: 65533 gives 65533, 65534 and
    // 65535, and a higher base would wrap round in 16 bits.
    const std::optional<std::uint16_t> base = TcpPort(text, 65533);
    if (!base) {
      return Failed(
          QStringLiteral("--port-base wants a TCP port from 1 to 65533, not '%1'").arg(text));
    }
    line.place.tcpPorts = {*base, static_cast<std::uint16_t>(*base + 1),
                           static_cast<std::uint16_t>(*base + 2)};
  }
  if (parser.isSet(ports)) {
    const QString text = parser.value(ports);
    const QStringList parts = text.split(u',');
    // The count is checked first because the loop indexes parts up to 2. Spaces around a number
    // are dropped, so "30400, 30401, 30402" as one argument is accepted, while "30400,,30402"
    // fails on its empty middle part.
    bool good = parts.size() == 3;
    for (qsizetype index = 0; good && index < 3; ++index) {
      const std::optional<std::uint16_t> port = TcpPort(parts[index].trimmed(), 65535);
      good = port.has_value();
      // Written straight into the result even though a later part may still fail; that is
      // harmless, since Failed returns a new object.
      if (good) line.place.tcpPorts[static_cast<std::size_t>(index)] = *port;
    }
    const auto& chosen = line.place.tcpPorts;
    // One listener per port: a port named twice could never start its second.
    good = good && chosen[0] != chosen[1] && chosen[0] != chosen[2] && chosen[1] != chosen[2];
    // A wrong count, a bad number and a repeated port all end in this one message.
    if (!good) {
      return Failed(
          QStringLiteral("--ports wants three different TCP ports A,B,C for ports 5, 6 and 7, "
                         "not '%1'")
              .arg(text));
    }
  }
  if (parser.isSet(listen)) {
    QString address = parser.value(listen).trimmed();
    // "[::1]" as URLs write it is the same address.
    if (address.startsWith(u'[') && address.endsWith(u']')) address = address.mid(1).chopped(1);
    if (!native::IsListenAddress(address.toStdString())) {
      // Quotes the value as given, brackets and spaces included, whereas the check and the stored
      // address use the stripped form.
      return Failed(
          QStringLiteral("--listen wants a numeric IPv4 or IPv6 address of this machine, not '%1'")
              .arg(parser.value(listen)));
    }
    line.place.address = address.toStdString();
  }
  return line;
}

// HelpTextForBox reads this layout: an option line starts with two or three spaces, its
// continuation with at least four, and the first double space in an option line ends the name.
// Keep to that when adding an option.
QString HelpText(Conventions conventions) {
  const QString help = conventions == Conventions::Windows ? QStringLiteral("/?, -h, --help")
                                                           : QStringLiteral("-h, --help");
  // The width of -14 pads the help names on the right to 14 characters: "-h, --help" gets four
  // spaces, "/?, -h, --help" fills it exactly. Either way the description starts in the same
  // column as the others.
  return QString::fromUtf8(
             "Usage: korvex-lvs [--watch] [--trace T] [--ports A,B,C | --port-base N]\n"
             "                  [--listen ADDR] [FILE | --send FILE [--timeout S]]\n"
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
             "  --port-base N   listen on TCP N, N+1 and N+2 for the ports 5, 6 and 7, for a\n"
             "                  second emulator beside the first (default 30360)\n"
             "  --ports A,B,C   listen on these three TCP ports for the ports 5, 6 and 7\n"
             "  --listen ADDR   listen on this IPv4 or IPv6 address of the machine instead of\n"
             "                  127.0.0.1, for an emulator in a virtual machine or on another\n"
             "                  computer (0.0.0.0: every address); anyone who reaches it can\n"
             "                  take the link\n"
             "  --send FILE     load FILE, wait until its image has gone out whole, then end;\n"
             "                  through the tool running on these ports if there is one,\n"
             "                  else without a window; sends wait their turn\n"
             "  --timeout S     with --send: give up after S seconds in place with no transfer\n"
             "                  (default: wait as long as it takes)\n"
             "  %1  show this text and exit\n"
             "  --version       show the version and exit\n"
             "\n"
             "A ROM image may also be dropped onto the window.\n"
             "One tool runs per set of ports: a later start with the same ports gives its\n"
             "FILE to the running one and ends.\n"
             "\n"
             "Exit status of --send:\n"
             "  0  the image went out whole\n"
             "  1  the file was refused: not a file, too large or unreadable (it says why)\n"
             "  2  the command line is not understood\n"
             "  3  the timeout passed with no transfer (no emulator, or no network load)\n"
             "  4  the transfer broke off (the emulator left, Stop)\n"
             "  5  another load took its place before it went out\n"
             "  6  the running tool ended or did not answer, or the ports could not be had\n"
             "  7  the running tool is older and cannot say what becomes of a load\n")
      .arg(help, -14);
}

QString HelpTextForBox(Conventions conventions) {
  // A message box draws in a proportional font and wraps long lines itself: one paragraph per
  // option, its name first, lets it wrap where it likes without breaking a column.
  QStringList paragraphs;
  // joining says that a plain line continues the last paragraph. It is set only after a paragraph
  // has been added, so paragraphs.last() exists wherever it is used; a blank line ends it.
  bool joining = false;
  bool inUsage = false;
  for (const QString& line : HelpText(conventions).split(u'\n')) {
    const QString words = line.trimmed();
    const bool option =
        line.startsWith(QLatin1String("  ")) && !line.startsWith(QLatin1String("    "));
    // The usage's own continuation, indented under its options.
    if (inUsage && line.startsWith(QLatin1String("    "))) {
      paragraphs.last() += u' ' + words;
      continue;
    }
    inUsage = line.startsWith(QLatin1String("Usage:"));
    if (words.isEmpty()) {
      paragraphs << QString();
      joining = false;
    } else if (option) {
      // Splits at the column gap: "--version       show the version and exit" becomes "--version:
      // show the version and exit". The exit statuses take the same path, "0  the image went out
      // whole" becoming "0: the image went out whole".
      const qsizetype gap = words.indexOf(QLatin1String("  "));
      paragraphs << words.left(gap) + QStringLiteral(": ") + words.mid(gap).trimmed();
      joining = true;
    } else if (joining && !line.startsWith(QLatin1String("Usage:"))) {
      paragraphs.last() += u' ' + words;
    } else {
      paragraphs << words;
      // The usage line does not let plain text join it, so the description after it starts a
      // paragraph of its own.
      joining = !line.startsWith(QLatin1String("Usage:"));
    }
  }
  return paragraphs.join(u'\n');
}

QString MissingFileNote(const QString& file) {
  // A directory counts as existing, so it gets no note here. A relative name is looked up from the
  // current directory.
  if (file.isEmpty() || QFileInfo::exists(file)) return {};
  return QStringLiteral("korvex-lvs: %1: no such file\n").arg(file);
}

// LVS_VERSION is joined to its neighbours by the preprocessor's pasting of adjacent literals, so
// the build must define it as a quoted string.
QString VersionText() { return QStringLiteral("korvex-lvs " LVS_VERSION "\n"); }
