#include "SendCommand.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QTimer>
#include <cmath>
#include <memory>

#include "Console.h"
#include "RomFileSystem.h"
#include "RomLoader.h"
#include "SendProgress.h"
#include "SendQueue.h"
#include "SingleInstance.h"
#include "WindowlessTool.h"

#ifndef _WIN32
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#endif

namespace {

// How long a windowless tool that is done waits for the emulator to leave first, as it does after
// checking the last block; one that stays is cut off then.
constexpr std::chrono::milliseconds kLingerAtMost{2000};
constexpr std::chrono::milliseconds kLingerStep{20};

// More than any one message can be: a peer that sends this much unparsed is no running copy.
constexpr qsizetype kNewsBufferAtMost = 4 * SendNews::kMaxReasonBytes;

void Say(const QString& text) { WriteConsoleText(ConsoleStream::Err, text, Unseen::Drop); }

std::string SystemName(const QString& file, const std::optional<std::string>& systemPath) {
  if (systemPath) return *systemPath;
#ifdef _WIN32
  return QFileInfo(file).absoluteFilePath().toStdString();
#else
  return QFile::encodeName(QFileInfo(file).absoluteFilePath()).toStdString();
#endif
}

// What the user is told of a send's news, and the status it ends with.
class SendReport {
 public:
  SendReport(QString shown, std::optional<double> timeoutSeconds)
      : m_shown(std::move(shown)),
        m_timeout(timeoutSeconds),
        m_progress(IsTerminal(ConsoleStream::Err)) {}

  // The status once the news is an outcome.
  std::optional<int> Take(const SendNews& news) {
    switch (news.kind) {
      case SendNews::Kind::InPlace:
        m_inPlace = true;
        return std::nullopt;
      case SendNews::Kind::Blocks:
        m_begun = true;
        m_sent = news.sent;
        m_total = news.total;
        Show(m_progress.Blocks(news.sent, news.total));
        return std::nullopt;
      case SendNews::Kind::Outcome:
        break;
    }
    const QString reason = QString::fromUtf8(news.reason);
    switch (news.outcome) {
      case SendNews::Outcome::Sent:
        return End(QStringLiteral("sent (%1 blocks)").arg(m_total), SendStatus::kSent);
      case SendNews::Outcome::NotLoaded:
        return End(QStringLiteral("not loaded: %1").arg(reason), SendStatus::kRefused);
      case SendNews::Outcome::BrokenOff:
        return End(QStringLiteral("the transfer broke off in block %1 of %2 (the emulator left, "
                                  "fell silent, or Stop)")
                       .arg(std::min(m_sent + 1, m_total))
                       .arg(m_total),
                   SendStatus::kBrokenOff);
      case SendNews::Outcome::Replaced:
        return End(QStringLiteral("another load took its place before it went out"),
                   SendStatus::kReplaced);
      case SendNews::Outcome::Busy:
        return End(QStringLiteral("not sent: %1").arg(reason), SendStatus::kToolGone);
    }
    return End(QStringLiteral("not sent"), SendStatus::kToolGone);
  }

  // The timeout counts only while its image is in place and no transfer of it has begun.
  bool TimeoutRuns() const { return m_timeout && m_inPlace && !m_begun; }
  std::chrono::milliseconds Timeout() const {
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(*m_timeout * 1000)));
  }
  int TimedOut() {
    return End(QStringLiteral("no transfer within %1 s (no emulator connected, or it did not "
                              "start loading from the network)")
                   .arg(*m_timeout),
               SendStatus::kTimedOut);
  }
  int ToolGone() {
    return End(QStringLiteral("not sent: the running korvex-lvs ended before it went out"),
               SendStatus::kToolGone);
  }

 private:
  void Show(const QString& text) {
    if (!text.isEmpty()) Say(text);
  }
  int End(const QString& what, int status) {
    Show(m_progress.End());
    Say(QStringLiteral("korvex-lvs: %1: %2\n").arg(m_shown, what));
    return status;
  }

  QString m_shown;
  std::optional<double> m_timeout;
  SendProgress m_progress;
  bool m_inPlace = false;
  bool m_begun = false;
  std::int32_t m_sent = 0;
  std::int32_t m_total = 0;
};

// The tool without a window: this start's own send first, then those that later starts hand
// to it; it ends once its own has its outcome and no other is left.
int ServeWindowless(SingleInstance& single, bool listening, const CommandLine& line,
                    const std::string& path) {
  WindowlessTool* tool = nullptr;
  SendQueue queue([&tool](const std::string& file) { return tool->Load(file); });
  WindowlessTool windowless(line.place, queue);
  tool = &windowless;
  if (!windowless.Listening()) {
    // Another program holds a port: nothing could ever be sent from here.
    QString log;
    for (const QString& logged : windowless.Log()) log += QStringLiteral("  %1\n").arg(logged);
    Say(QStringLiteral("korvex-lvs: %1: not sent: the ports could not be listened on:\n%2")
            .arg(QDir::toNativeSeparators(line.file), log));
    return SendStatus::kToolGone;
  }
  if (!line.trace.isEmpty()) windowless.StartTrace(line.trace);

  SendReport report(QDir::toNativeSeparators(line.file), line.timeoutSeconds);
  std::optional<int> status;
  int replies = 0;
  QObject repliesParent;
  QTimer linger;
  linger.setInterval(kLingerStep);
  QDeadlineTimer lingerEnd;
  const auto done = [&] { return status && queue.Idle() && replies == 0; };
  const auto endIfDone = [&] {
    if (!done() || linger.isActive()) return;
    lingerEnd = QDeadlineTimer(kLingerAtMost);
    linger.start();
  };
  QObject::connect(&linger, &QTimer::timeout, &repliesParent, [&] {
    // A send handed over meanwhile is served first.
    if (!done()) {
      linger.stop();
      return;
    }
    if (windowless.Connected() && !lingerEnd.hasExpired()) return;
    linger.stop();
    // The ports go before the rendezvous: a start that finds no tool any more can take them.
    windowless.Close();
    single.Close();
    QCoreApplication::quit();
  });
  queue.SetIdleListener([&] { QTimer::singleShot(0, &repliesParent, endIfDone); });

  QTimer timeout;
  timeout.setSingleShot(true);
  SendQueue::Ticket own = 0;
  const auto took = [&](const SendNews& news) {
    if (status) return;
    status = report.Take(news);
    if (report.TimeoutRuns()) {
      timeout.start(report.Timeout());
    } else {
      timeout.stop();
    }
  };
  QObject::connect(&timeout, &QTimer::timeout, &repliesParent, [&] {
    if (status) return;
    status = report.TimedOut();
    queue.Withdraw(own);
    endIfDone();
  });

  if (listening) {
    single.SetSendHandler([&](const HandOff& request, QLocalSocket* socket) {
      auto* reply = new SendReply(socket, queue, request.path, &repliesParent);
      ++replies;
      QObject::connect(reply, &QObject::destroyed, &repliesParent, [&] {
        --replies;
        endIfDone();
      });
    });
    // A plain later start is a load as the window takes one; it takes a send's place as any
    // other load does.
    single.SetHandler([&](const HandOff& request) {
      if (!request.path.empty()) windowless.Load(request.path);
    });
  }
  own = queue.Add(path, took);
  QCoreApplication::exec();
  return status.value_or(SendStatus::kToolGone);
}

}  // namespace

QString RefusalOf(const RomRead& read) {
  switch (read.outcome) {
    case LoadOutcome::NotOpened: {
      if (!read.path) return QStringLiteral("no file named");
#ifndef _WIN32
      struct stat info {};
      if (::stat(read.path->c_str(), &info) != 0) {
        return QString::fromLocal8Bit(std::strerror(errno));
      }
      if (S_ISDIR(info.st_mode)) return QString::fromLocal8Bit(std::strerror(EISDIR));
      return QStringLiteral("not a regular file");
#else
      const QFileInfo info(QString::fromStdString(*read.path));
      if (!info.exists()) return QStringLiteral("no such file");
      if (info.isDir()) return QStringLiteral("a folder, not a file");
      return QStringLiteral("not a regular file");
#endif
    }
    case LoadOutcome::TooLarge:
      return QStringLiteral("%1 bytes, more than the %2 a ROM image may have")
          .arg(read.size.value_or(0))
          .arg(kRomSizeLimit - 1);
    case LoadOutcome::Incomplete:
      return QStringLiteral("it changed while being read");
    case LoadOutcome::Failed:
      return QString::fromUtf8(read.error);
    case LoadOutcome::Loaded:
      break;
  }
  return {};
}

int FollowSend(QLocalSocket& socket, const QString& shown, std::optional<double> timeoutSeconds) {
  SendReport report(shown, timeoutSeconds);
  QByteArray buffer;
  std::optional<QDeadlineTimer> deadline;
  for (;;) {
    for (;;) {
      SendNews news;
      qsizetype used = 0;
      const HandOffParse parse = ParseSendNews(buffer, news, used);
      if (parse == HandOffParse::More) break;
      if (parse == HandOffParse::Garbage) {
        Say(QStringLiteral("korvex-lvs: %1: not sent: the running korvex-lvs said what no "
                           "korvex-lvs says\n")
                .arg(shown));
        return SendStatus::kToolGone;
      }
      buffer.remove(0, used);
      if (const std::optional<int> status = report.Take(news)) return *status;
      if (!report.TimeoutRuns()) {
        deadline.reset();
      } else if (!deadline) {
        deadline = QDeadlineTimer(report.Timeout());
      }
    }
    if (deadline && deadline->hasExpired()) return report.TimedOut();
    const int wait =
        deadline ? static_cast<int>(std::max<qint64>(deadline->remainingTime(), 0)) : -1;
    if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(wait)) {
      if (socket.state() != QLocalSocket::ConnectedState && socket.bytesAvailable() == 0) {
        return report.ToolGone();
      }
      continue;
    }
    buffer += socket.read(kNewsBufferAtMost - buffer.size());
    if (buffer.size() >= kNewsBufferAtMost) {
      Say(QStringLiteral("korvex-lvs: %1: not sent: the running korvex-lvs said too much\n")
              .arg(shown));
      return SendStatus::kToolGone;
    }
  }
}

int RunSend(int argc, char** argv, const CommandLine& line,
            const std::optional<std::string>& systemPath) {
  // The arguments are ours alone; Qt takes its settings from the environment.
  int qtArgc = 1;
  QCoreApplication app(qtArgc, argv);
  static_cast<void>(argc);
  const QString shown = QDir::toNativeSeparators(line.file);
  const std::string path = SystemName(line.file, systemPath);

  // Looked at here first, so that a file no tool could send is told at once, in this console,
  // with the system's reason; the tool that loads it reads it again.
  {
    const std::unique_ptr<RomFileSystem> files = MakeSystemFileSystem();
    const RomRead read = ReadRom(*files, path);
    if (read.outcome != LoadOutcome::Loaded) {
      Say(QStringLiteral("korvex-lvs: %1: not sent: %2\n").arg(shown, RefusalOf(read)));
      return SendStatus::kRefused;
    }
  }

  SingleInstance single(SingleInstance::DefaultName(line.place.tcpPorts));
  std::unique_ptr<QLocalSocket> socket;
  switch (single.Claim({HandOff::Kind::OpenAndReport, path}, &socket)) {
    case SingleInstance::Role::HandedOff:
      if (!line.trace.isEmpty()) {
        Say(
            QStringLiteral("korvex-lvs: --trace: the running korvex-lvs traces only with its own "
                           "--trace or Ctrl+T\n"));
      }
      Say(QStringLiteral("korvex-lvs: %1 handed to the running korvex-lvs\n").arg(shown));
      return FollowSend(*socket, shown, line.timeoutSeconds);
    case SingleInstance::Role::Older:
      Say(QStringLiteral("korvex-lvs: %1: not sent: %2; close it, or load the file in its "
                         "window\n")
              .arg(shown, single.Problem()));
      return SendStatus::kOlderTool;
    case SingleInstance::Role::Unanswered:
      Say(QStringLiteral("korvex-lvs: %1: not sent: %2\n").arg(shown, single.Problem()));
      return SendStatus::kToolGone;
    case SingleInstance::Role::Alone:
      Say(QStringLiteral("korvex-lvs: %1: not looking for a running copy\n").arg(single.Problem()));
      return ServeWindowless(single, false, line, path);
    case SingleInstance::Role::First:
      return ServeWindowless(single, true, line, path);
  }
  return SendStatus::kToolGone;
}
