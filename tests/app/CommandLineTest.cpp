// What each command line asks for, and the one-line error of one that is not understood.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>

#include "CommandLine.h"
#include "QtPrinters.h"

namespace {

using Action = CommandLine::Action;

// One command line and what must come of it. Which fields count depends on the action: file and
// watch are compared for Run alone, errorPart is read for Fail alone, so in the other rows they
// are only filler.
struct LineCase {
  QStringList arguments;
  Action action;
  QString file;
  bool watch;
  const char* errorPart;  // Fail: a part of the error line
};

// Branches on the action the row expects, not on the one the parser gave. A row that expects Fail
// must therefore carry an errorPart, while a Run or Help row may leave it nullptr.
void Check(const CommandLine& line, const LineCase& c) {
  EXPECT_EQ(line.action, c.action);
  if (c.action == Action::Fail) {
    EXPECT_TRUE(line.error.contains(QString::fromUtf8(c.errorPart))) << line.error.toStdString();
    // The row's errorPart may match anywhere in the message. The start and the absence of a line
    // break are pinned here for every failing row, so that an error stays one console line that
    // names the program.
    EXPECT_TRUE(line.error.startsWith(QStringLiteral("korvex-lvs: ")));
    EXPECT_FALSE(line.error.contains(u'\n'));
    return;
  }
  EXPECT_TRUE(line.error.isEmpty());
  // Help and Version rows end with the empty error checked above. What the parser left in file and
  // watch does not matter for them, as in the "game.rom --help --bogus" row.
  if (c.action == Action::Run) {
    EXPECT_EQ(line.file, c.file);
    EXPECT_EQ(line.watch, c.watch);
  }
}

TEST(CommandLineTest, EachLineAsksForItsAction) {
  // The order of arguments matters in some rows. After "--" a leading dash no longer makes an
  // option, so "-odd.rom" is a file. "--help" wins even though the unknown "--bogus" follows it.
  // An option is quoted whole in its error, with its "=game.rom" part.
  const LineCase cases[] = {
      {{}, Action::Run, "", false, nullptr},
      {{"game.rom"}, Action::Run, "game.rom", false, nullptr},
      {{"--watch", "game.rom"}, Action::Run, "game.rom", true, nullptr},
      {{"game.rom", "--watch"}, Action::Run, "game.rom", true, nullptr},
      {{"--", "-odd.rom"}, Action::Run, "-odd.rom", false, nullptr},
      {{"--help"}, Action::Help, "", false, nullptr},
      {{"-h"}, Action::Help, "", false, nullptr},
      {{"game.rom", "--help", "--bogus"}, Action::Help, "", false, nullptr},
      {{"--version"}, Action::Version, "", false, nullptr},
      {{"--bogus"}, Action::Fail, "", false, "unknown option '--bogus'"},
      {{"-x", "game.rom"}, Action::Fail, "", false, "unknown option '-x'"},
      {{"--watch=game.rom"}, Action::Fail, "", false, "unknown option '--watch=game.rom'"},
      {{"-"}, Action::Fail, "", false, "unknown option '-'"},
      {{"--watch"}, Action::Fail, "", false, "--watch needs a ROM file"},
      {{"a.rom", "b.rom"}, Action::Fail, "", false, "one ROM file at most"},
  };
  // Both systems read these alike; only the ways of asking for help differ (below).
  for (const Conventions conventions : {Conventions::Posix, Conventions::Windows}) {
    for (const LineCase& c : cases) {
      // The trace names the line and the system, as the same row runs twice and a failure inside
      // Check would not say which run it came from.
      SCOPED_TRACE(c.arguments.join(' ').toStdString() +
                   (conventions == Conventions::Windows ? " (Windows)" : " (POSIX)"));
      Check(ParseCommandLine(c.arguments, conventions), c);
    }
  }
}

// The value may follow as the next argument or after "=", and the file may stand before or after
// the option. An empty value after "=" is refused just as a missing one is, and "--tracer" is not
// taken for "--trace" with something added.
TEST(CommandLineTest, TraceNamesItsFile) {
  // A null trace marks a line that must fail, while an empty one means that the line runs and no
  // trace was asked for. The two must not be swapped: the loop picks its branch by the null.
  const struct {
    QStringList arguments;
    const char* trace;  // nullptr: the line fails
    const char* file;
    const char* errorPart;
  } cases[] = {
      {{"--trace", "wire.txt"}, "wire.txt", "", nullptr},
      {{"--trace=wire.txt", "game.rom"}, "wire.txt", "game.rom", nullptr},
      {{"game.rom", "--trace", "wire.txt", "--watch"}, "wire.txt", "game.rom", nullptr},
      {{"game.rom"}, "", "game.rom", nullptr},
      {{"game.rom", "--trace"}, nullptr, "", "--trace needs a file name"},
      {{"--trace="}, nullptr, "", "--trace needs a file name"},
      {{"--trace=w.txt", "--tracer"}, nullptr, "", "unknown option '--tracer'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.join(' ').toStdString());
    const CommandLine line = ParseCommandLine(c.arguments);
    if (c.trace == nullptr) {
      EXPECT_EQ(line.action, Action::Fail);
      EXPECT_TRUE(line.error.contains(QString::fromUtf8(c.errorPart))) << line.error.toStdString();
      continue;
    }
    // The parser's error is streamed into the failure message, so a row that should run but was
    // refused shows the reason.
    EXPECT_EQ(line.action, Action::Run) << line.error.toStdString();
    EXPECT_EQ(line.trace, QString::fromUtf8(c.trace));
    EXPECT_EQ(line.file, QString::fromUtf8(c.file));
  }
  EXPECT_TRUE(HelpText().contains(QStringLiteral("--trace T")));
}

// The ports and the address are spelled as lvs-loader spells them; a set the listeners could not
// take is refused at once, not found out at Start.
TEST(CommandLineTest, PortsAndAddressSayWhereToListen) {
  using Ports = std::array<std::uint16_t, 3>;
  // The ports of a line that names none. Failing rows repeat them only to fill the field, since
  // the loop leaves such a row before it compares ports.
  const Ports usual{30360, 30361, 30362};
  // "--port-base N" stands for N, N+1 and N+2. So 65533 is the last base that fits, giving 65533,
  // 65534 and 65535, and 65534 is refused because its third port would be 65536. "--ports" keeps
  // the order given, allows blanks around a number and refuses a repeated port. An IPv6 address
  // may come in brackets, which are gone from the stored address.
  const struct {
    QStringList arguments;
    Ports ports;
    const char* address;
    const char* errorPart;  // nullptr: the line runs
  } cases[] = {
      {{}, usual, "127.0.0.1", nullptr},
      {{"--port-base", "30370"}, {30370, 30371, 30372}, "127.0.0.1", nullptr},
      {{"--port-base=1", "game.rom"}, {1, 2, 3}, "127.0.0.1", nullptr},
      {{"--port-base", "65533"}, {65533, 65534, 65535}, "127.0.0.1", nullptr},
      {{"--ports", "40000,30000,50000"}, {40000, 30000, 50000}, "127.0.0.1", nullptr},
      {{"--ports", "1, 2 ,65535"}, {1, 2, 65535}, "127.0.0.1", nullptr},
      {{"--listen", "0.0.0.0"}, usual, "0.0.0.0", nullptr},
      {{"--listen", "127.0.0.2", "--port-base", "31000"},
       {31000, 31001, 31002},
       "127.0.0.2",
       nullptr},
      {{"--listen=::1"}, usual, "::1", nullptr},
      {{"--listen", "[::]"}, usual, "::", nullptr},
      {{"--listen", "fe80::1"}, usual, "fe80::1", nullptr},
      {{"--port-base", "65534"}, usual, "", "--port-base wants a TCP port from 1 to 65533"},
      {{"--port-base", "0"}, usual, "", "not '0'"},
      {{"--port-base", "+30360"}, usual, "", "not '+30360'"},
      {{"--port-base", "30360x"}, usual, "", "not '30360x'"},
      {{"--port-base", "99999999999"}, usual, "", "not '99999999999'"},
      {{"--port-base", "30370", "--ports", "1,2,3"}, usual, "", "either --port-base or --ports"},
      {{"--ports", "1,2"}, usual, "", "--ports wants three different TCP ports"},
      {{"--ports", "1,2,3,4"}, usual, "", "not '1,2,3,4'"},
      {{"--ports", "1,2,65536"}, usual, "", "not '1,2,65536'"},
      {{"--ports", "1,1,3"}, usual, "", "not '1,1,3'"},
      {{"--ports", "1,,3"}, usual, "", "not '1,,3'"},
      {{"--ports"}, usual, "", "--ports needs a value"},
      {{"game.rom", "--port-base"}, usual, "", "--port-base needs a value"},
      {{"--listen"}, usual, "", "--listen needs a value"},
      {{"--listen", "localhost"}, usual, "", "--listen wants a numeric IPv4 or IPv6 address"},
      {{"--listen", "127.0.0.1:30360"}, usual, "", "not '127.0.0.1:30360'"},
      {{"--listen", ""}, usual, "", "not ''"},
      {{"--listen", "300.1.1.1"}, usual, "", "not '300.1.1.1'"},
      {{"--portbase", "30370"}, usual, "", "unknown option '--portbase'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.join(' ').toStdString());
    const CommandLine line = ParseCommandLine(c.arguments);
    // Here errorPart itself is the marker of a failing line, unlike the trace table, where the
    // null is in the expected value.
    if (c.errorPart != nullptr) {
      EXPECT_EQ(line.action, Action::Fail);
      EXPECT_TRUE(line.error.contains(QString::fromUtf8(c.errorPart))) << line.error.toStdString();
      continue;
    }
    EXPECT_EQ(line.action, Action::Run) << line.error.toStdString();
    // The whole array is compared, so the order counts too: 40000,30000,50000 must not come back
    // sorted.
    EXPECT_EQ(line.place.tcpPorts, c.ports);
    EXPECT_EQ(line.place.address, c.address);
  }
}

// "/?" is how Windows programs are asked for help; elsewhere it is a path like any other, and
// "-?" an option nobody knows.
TEST(CommandLineTest, HelpIsAskedForAsEachSystemDoes) {
  // Adds the system to a LineCase, so that Check can judge these rows by the same rules as the
  // common ones.
  struct ConventionCase {
    Conventions conventions;
    LineCase line;
  };
  // On Windows "/?" asks for help even after a file, but behind "--" it is a file name again. On
  // POSIX "game.rom /?" is two files and fails for that reason. Only the exact "-?" is help: "-?x"
  // stays an unknown option.
  const ConventionCase cases[] = {
      {Conventions::Windows, {{"/?"}, Action::Help, "", false, nullptr}},
      {Conventions::Windows, {{"-?"}, Action::Help, "", false, nullptr}},
      {Conventions::Windows, {{"game.rom", "/?"}, Action::Help, "", false, nullptr}},
      {Conventions::Windows, {{"--watch", "game.rom", "/?"}, Action::Help, "", false, nullptr}},
      {Conventions::Windows, {{"--", "/?"}, Action::Run, "/?", false, nullptr}},
      {Conventions::Windows, {{"/h"}, Action::Run, "/h", false, nullptr}},
      {Conventions::Windows, {{"-?x"}, Action::Fail, "", false, "unknown option '-?x'"}},
      {Conventions::Posix, {{"/?"}, Action::Run, "/?", false, nullptr}},
      {Conventions::Posix, {{"-?"}, Action::Fail, "", false, "unknown option '-?'"}},
      {Conventions::Posix, {{"game.rom", "/?"}, Action::Fail, "", false, "one ROM file at most"}},
  };
  for (const ConventionCase& c : cases) {
    SCOPED_TRACE(c.line.arguments.join(' ').toStdString() +
                 (c.conventions == Conventions::Windows ? " (Windows)" : " (POSIX)"));
    // The conventions are passed in, not taken from the build, so both halves of the table run on
    // either system.
    Check(ParseCommandLine(c.line.arguments, c.conventions), c.line);
  }
  // The program itself parses as its system does.
#ifdef _WIN32
  EXPECT_EQ(ParseCommandLine({"/?"}).action, Action::Help);
#else
  // Called without conventions, the parser follows the system it was built for, and here "/?" is a
  // file to open.
  EXPECT_EQ(ParseCommandLine({"/?"}).action, Action::Run);
#endif
}

TEST(CommandLineTest, HelpNamesEveryOptionAndVersionTheProgram) {
  const QString help = HelpText();
  // The usage lines are compared with their line break and indent, so a new option has to be added
  // here as well as to the help.
  EXPECT_TRUE(help.startsWith(
      QStringLiteral("Usage: korvex-lvs [--watch] [--trace T] [--ports A,B,C | --port-base N]\n"
                     "                  [--listen ADDR] [FILE | --send FILE [--timeout S]]\n")));
  for (const char* option : {"FILE", "--watch", "--help", "--version", "--ports A,B,C",
                             "--port-base N", "--listen ADDR", "--send FILE", "--timeout S"}) {
    EXPECT_TRUE(help.contains(QLatin1String(option))) << option;
  }
  // The literals are joined by the compiler, so LVS_PROJECT_VERSION has to be defined as a quoted
  // string for this to build.
  EXPECT_EQ(VersionText(), QStringLiteral("korvex-lvs " LVS_PROJECT_VERSION "\n"));
  // Windows users are told of the "/?" they may type; elsewhere it is no option.
  EXPECT_TRUE(HelpText(Conventions::Windows).contains(QLatin1String("  /?, -h, --help  show")));
  EXPECT_FALSE(HelpText(Conventions::Posix).contains(QLatin1String("/?")));
}

// In a message box each option is one paragraph, its name first, that the box wraps as it likes:
// no line is a column's continuation, and no words are lost on the way.
TEST(CommandLineTest, HelpInABoxHasAParagraphPerOption) {
  for (const Conventions conventions : {Conventions::Posix, Conventions::Windows}) {
    const QString box = HelpTextForBox(conventions);
    const QStringList lines = box.split(u'\n');
    for (const QString& line : lines) {
      // An indent or a double blank would be a leftover of the console's columns, which do not
      // line up once the box wraps the text.
      EXPECT_FALSE(line.startsWith(u' ')) << line.toStdString();
      EXPECT_FALSE(line.contains(QLatin1String("  "))) << line.toStdString();
    }
    // The list's contains() matches whole elements, so the paragraph must be this text from end to
    // end, not merely hold it.
    EXPECT_TRUE(lines.contains(QStringLiteral(
        "--watch: load FILE again whenever it changes on disk; a change during a transfer is "
        "loaded after it, for the next handshake")))
        << box.toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("--version: show the version and exit")));
    // The two usage lines of the console become one, with a single blank where the break and the
    // indent were.
    EXPECT_TRUE(lines.front() ==
                QStringLiteral("Usage: korvex-lvs [--watch] [--trace T] [--ports A,B,C | "
                               "--port-base N] [--listen ADDR] [FILE | --send FILE [--timeout S]]"))
        << lines.front().toStdString();
    EXPECT_TRUE(lines.contains(QString::fromUtf8(
        "Virtual LVS controller for the Вектор emulator: listens on 127.0.0.1, TCP 30360-30362 "
        "(the network adapter's ports 5, 6 and 7) and sends a ROM image to the emulated "
        "machine's network loader.")))
        << box.toStdString();
    // Both texts are brought to one form before they are compared: simplified() turns each run of
    // blanks and breaks into one blank, and the colons go because the box puts one after an
    // option's name. "--version: show the version and exit" and its column form both end as
    // "--version show the version and exit".
    QString words = HelpText(conventions).simplified();
    words.remove(u':');
    QString boxWords = box.simplified();
    boxWords.remove(u':');
    EXPECT_EQ(boxWords, words);
  }
}

TEST(CommandLineTest, SendTakesItsFileAndATimeout) {
  // An empty timeout means that none was given, which is not the same as 0, a value that is
  // refused. In failing rows it is filler. The word after "--timeout" is taken as its value even
  // with a dash in front, so "-3" is reported as a bad value and not as an unknown option.
  const struct {
    QStringList arguments;
    const char* file;  // nullptr: the line fails
    std::optional<double> timeout;
    const char* errorPart;
  } cases[] = {
      {{"--send", "game.rom"}, "game.rom", std::nullopt, nullptr},
      {{"--send=game.rom", "--timeout", "30"}, "game.rom", 30.0, nullptr},
      {{"--timeout=0.5", "--send", "game.rom", "--port-base", "30370"}, "game.rom", 0.5, nullptr},
      {{"--send", "game.rom", "--trace", "wire.txt"}, "game.rom", std::nullopt, nullptr},
      {{"--send"}, nullptr, std::nullopt, "--send needs a file name"},
      {{"--send="}, nullptr, std::nullopt, "--send needs a file name"},
      {{"--send", "a.rom", "b.rom"}, nullptr, std::nullopt, "'b.rom' is one more"},
      {{"--send", "a.rom", "--watch"}, nullptr, std::nullopt, "--watch cannot go with --send"},
      {{"game.rom", "--timeout", "5"}, nullptr, std::nullopt, "--timeout goes only with --send"},
      {{"--send", "a.rom", "--timeout", "0"}, nullptr, std::nullopt, "not '0'"},
      {{"--send", "a.rom", "--timeout", "-3"}, nullptr, std::nullopt, "not '-3'"},
      {{"--send", "a.rom", "--timeout", "soon"}, nullptr, std::nullopt, "not 'soon'"},
      {{"--send", "a.rom", "--timeout", "1e9"}, nullptr, std::nullopt, "not '1e9'"},
      {{"--send", "a.rom", "--timeout"}, nullptr, std::nullopt, "--timeout needs a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.join(' ').toStdString());
    const CommandLine line = ParseCommandLine(c.arguments);
    if (c.file == nullptr) {
      EXPECT_EQ(line.action, Action::Fail);
      EXPECT_TRUE(line.error.contains(QString::fromUtf8(c.errorPart))) << line.error.toStdString();
      EXPECT_EQ(line.error.count(u'\n'), 0);
      continue;
    }
    EXPECT_EQ(line.action, Action::Run) << line.error.toStdString();
    EXPECT_TRUE(line.send);
    EXPECT_EQ(line.file, QString::fromUtf8(c.file));
    // Compares the optional as a whole, so a timeout that appears unasked fails as well as a wrong
    // number. 30 and 0.5 are exact as doubles and need no tolerance.
    EXPECT_EQ(line.timeoutSeconds, c.timeout);
  }
  // A bare file name is opened by the program itself and must not turn on sending.
  EXPECT_FALSE(ParseCommandLine({"game.rom"}).send);
}

// A script tells the outcomes of --send apart by the status alone: each is in the help, in the
// console's columns and in the box's paragraphs alike.
TEST(CommandLineTest, HelpNamesEachStatusOfSend) {
  // The usage status comes from CommandLine and the others from SendStatus. They stand in one
  // table because a script sees them as one set of numbers.
  const struct {
    int status;
    const char* words;
  } statuses[] = {
      {SendStatus::kSent, "the image went out whole"},
      {SendStatus::kRefused, "the file was refused"},
      {CommandLine::kUsageExitStatus, "the command line is not understood"},
      {SendStatus::kTimedOut, "the timeout passed with no transfer"},
      {SendStatus::kBrokenOff, "the transfer broke off"},
      {SendStatus::kReplaced, "another load took its place"},
      {SendStatus::kToolGone, "the running tool ended or did not answer"},
      {SendStatus::kOlderTool, "the running tool is older"},
  };
  // Collects the statuses over both passes. The second pass adds nothing new, so the eight rows
  // must leave eight numbers; if two shared a value, the size would be seven.
  std::set<int> distinct;
  for (const Conventions conventions : {Conventions::Posix, Conventions::Windows}) {
    const QString help = HelpText(conventions);
    const QStringList box = HelpTextForBox(conventions).split(u'\n');
    for (const auto& s : statuses) {
      SCOPED_TRACE(s.words);
      distinct.insert(s.status);
      // The line break and the blanks around the number tie it to the start of a column row, so a
      // digit elsewhere in the help cannot match.
      EXPECT_TRUE(help.contains(QStringLiteral("\n  %1  %2").arg(s.status).arg(s.words)))
          << help.toStdString();
      // Only the start of the paragraph is compared, which leaves room for more words after the
      // outcome.
      EXPECT_TRUE(std::any_of(box.begin(), box.end(), [&](const QString& line) {
        return line.startsWith(QStringLiteral("%1: %2").arg(s.status).arg(s.words));
      }));
    }
  }
  EXPECT_EQ(distinct.size(), std::size(statuses));
}

TEST(CommandLineTest, AMissingFileIsToldInTheConsole) {
  // The directory and what is in it are removed when this goes out of scope, at the end of the
  // test.
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString there = dir.filePath(QStringLiteral("game.rom"));
  QFile file(there);
  // Opening for writing creates the file. It stays empty, which is enough, since the note is about
  // whether the file exists and not about what it holds.
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  const QString missing = dir.filePath(QStringLiteral("gone.rom"));
  EXPECT_EQ(MissingFileNote(missing),
            QStringLiteral("korvex-lvs: %1: no such file\n").arg(missing));
  EXPECT_EQ(MissingFileNote(there), QString());
  // No file on the command line gives an empty name, and that must not be reported as a missing
  // file.
  EXPECT_EQ(MissingFileNote(QString()), QString());
}

}  // namespace
