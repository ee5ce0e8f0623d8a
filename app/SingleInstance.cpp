#include "SingleInstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QThread>
#include <QTimer>
#include <QtEndian>
#include <algorithm>
#include <iterator>

#include "Console.h"
#include "TKorvexForm.h"

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace {

constexpr QByteArrayView kTag("KLVS1");
constexpr qsizetype kHeaderSize = 5 + 1 + 4;
constexpr qsizetype kFrameMax = kHeaderSize + SingleInstance::kMaxPathBytes;
// A live server takes a connect at once; this only bounds a server that has stopped answering.
constexpr int kConnectWaitMs = 1000;
// Between two tries at a server that closed us unanswered (a crowd of clients in front).
constexpr unsigned long kRetryPauseMs = 50;
// An older copy closes on every OpenAndReport at once; a crowd pushes a request out now and then.
constexpr int kClosesOfAnOlderCopy = 8;

QString Shown(const std::string& path) {
#ifdef Q_OS_WIN
  return QString::fromStdString(path);
#else
  return QFile::decodeName(QByteArray::fromStdString(path));
#endif
}

#ifdef Q_OS_WIN
// In the user's own temp folder, beside nothing another user can reach.
QString LockPath(const QString& name) {
  return QDir::temp().filePath(name + QStringLiteral(".lock"));
}

// The pipe's server runs as this user: a pipe of the same name made first by another user's
// program would take the request otherwise.
bool ServerIsOurs(const QLocalSocket& socket, QString& problem) {
  const auto pipe = reinterpret_cast<HANDLE>(socket.socketDescriptor());
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &pid)) {
    problem = QStringLiteral("cannot tell who answered on %1").arg(socket.serverName());
    return false;
  }
  const auto userOf = [](HANDLE process, QByteArray& sid) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return false;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    QByteArray info(static_cast<qsizetype>(size), '\0');
    const bool got = size != 0 && ::GetTokenInformation(token, TokenUser, info.data(), size, &size);
    ::CloseHandle(token);
    if (!got) return false;
    const PSID user = reinterpret_cast<const TOKEN_USER*>(info.constData())->User.Sid;
    if (!::IsValidSid(user)) return false;
    sid = QByteArray(static_cast<const char*>(user), static_cast<qsizetype>(::GetLengthSid(user)));
    return true;
  };
  QByteArray ours;
  QByteArray theirs;
  const HANDLE server = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  const bool known =
      server != nullptr && userOf(server, theirs) && userOf(::GetCurrentProcess(), ours);
  if (server != nullptr) ::CloseHandle(server);
  if (!known) {
    problem = QStringLiteral("cannot tell who answered on %1").arg(socket.serverName());
    return false;
  }
  if (ours != theirs) {
    problem = QStringLiteral("%1 answered as another user").arg(socket.serverName());
    return false;
  }
  return true;
}
#else
QString Errno() { return QString::fromLocal8Bit(std::strerror(errno)); }

// The socket's folder is where nobody else can put, rename or remove a file: the user's
// runtime folder, or the private one made for it. Made here when missing.
bool FolderIsOurs(const QString& folder, QString& problem) {
  const QByteArray path = QFile::encodeName(folder);
  if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
    problem = QStringLiteral("cannot make %1: %2").arg(folder, Errno());
    return false;
  }
  struct stat info {};
  if (::lstat(path.constData(), &info) != 0) {
    problem = QStringLiteral("%1: %2").arg(folder, Errno());
    return false;
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & (S_IWGRP | S_IWOTH))) {
    problem = QStringLiteral("%1 is no folder of the user's own").arg(folder);
    return false;
  }
  return true;
}

// What is at the socket's path: nothing yet, a socket of the user's own (a running copy, or a
// crashed one's), or something else, which is not touched.
enum class AtSocket : std::uint8_t { Nothing, Socket, Other };
AtSocket WhatIsAt(const QString& name) {
  struct stat info {};
  if (::lstat(QFile::encodeName(name).constData(), &info) != 0) {
    return errno == ENOENT ? AtSocket::Nothing : AtSocket::Other;
  }
  return S_ISSOCK(info.st_mode) && info.st_uid == ::getuid() ? AtSocket::Socket : AtSocket::Other;
}

// Who answered: the credentials the server had when it began to listen.
bool ServerIsOurs(const QLocalSocket& socket, QString& problem) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer,
                   &size) != 0) {
    problem =
        QStringLiteral("cannot tell who answered on %1: %2").arg(socket.serverName(), Errno());
    return false;
  }
  if (peer.uid != ::getuid()) {
    problem = QStringLiteral("%1 answered as another user").arg(socket.serverName());
    return false;
  }
  return true;
}

// The lock beside the socket, held by the descriptor: the system lets it go with a crashed copy,
// and a FIFO, a folder, a link or another user's file there is refused at once.
class FolderLock {
 public:
  explicit FolderLock(const QString& path) : m_path(path) {}
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() {
    if (m_fd >= 0) ::close(m_fd);
  }

  bool Lock(const QDeadlineTimer& deadline, QString& problem) {
    unlock();
    const QByteArray path = QFile::encodeName(m_path);
    m_fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (m_fd < 0) {
      problem = QStringLiteral("cannot open %1: %2").arg(m_path, Errno());
      return false;
    }
    struct stat info {};
    if (::fstat(m_fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid()) {
      problem = QStringLiteral("%1 is no file of the user's own").arg(m_path);
      return false;
    }
    // Held by another copy only while it looks for a running one or starts to listen.
    while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || deadline.hasExpired()) {
        problem = QStringLiteral("cannot lock %1").arg(m_path);
        return false;
      }
      QThread::msleep(kRetryPauseMs);
    }
    return true;
  }

  // As QLockFile's.
  void unlock() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  QString m_path;
  int m_fd = -1;
};
#endif

// Into the console the copy was started from, if any; a running copy that does not answer is
// worth a message box where there is none.
bool Print(const QString& text, Unseen unseen = Unseen::Drop) {
  return WriteConsoleText(ConsoleStream::Err, text, unseen);
}

}  // namespace

HandOff MakeHandOff(const QString& file, bool watch, const std::optional<std::string>& systemPath) {
  if (file.isEmpty()) return {};
  HandOff handOff{watch ? HandOff::Kind::OpenAndWatch : HandOff::Kind::Open, {}};
  if (systemPath) {
    handOff.path = *systemPath;
  } else {
#ifdef Q_OS_WIN
    handOff.path = QFileInfo(file).absoluteFilePath().toStdString();
#else
    handOff.path = QFile::encodeName(QFileInfo(file).absoluteFilePath()).toStdString();
#endif
  }
  return handOff;
}

QByteArray EncodeHandOff(const HandOff& handOff) {
  QByteArray bytes = kTag.toByteArray();
  bytes.append(static_cast<char>(handOff.kind));
  char length[4];
  qToBigEndian(static_cast<quint32>(handOff.path.size()), length);
  bytes.append(length, 4);
  bytes.append(handOff.path.data(), static_cast<qsizetype>(handOff.path.size()));
  return bytes;
}

HandOffParse ParseHandOff(QByteArrayView bytes, HandOff& handOff) {
  const qsizetype tagBytes = std::min(bytes.size(), kTag.size());
  if (bytes.first(tagBytes) != kTag.first(tagBytes)) return HandOffParse::Garbage;
  if (bytes.size() < kHeaderSize) return HandOffParse::More;
  const auto kind = static_cast<HandOff::Kind>(bytes[kTag.size()]);
  if (kind != HandOff::Kind::Show && kind != HandOff::Kind::Open &&
      kind != HandOff::Kind::OpenAndWatch && kind != HandOff::Kind::OpenAndReport) {
    return HandOffParse::Garbage;
  }
  const quint32 length = qFromBigEndian<quint32>(bytes.data() + kTag.size() + 1);
  if (length > static_cast<quint32>(SingleInstance::kMaxPathBytes)) return HandOffParse::Garbage;
  if ((kind == HandOff::Kind::Show) != (length == 0)) return HandOffParse::Garbage;
  const qsizetype whole = kHeaderSize + static_cast<qsizetype>(length);
  if (bytes.size() < whole) return HandOffParse::More;
  if (bytes.size() > whole) return HandOffParse::Garbage;
  const QByteArrayView path = bytes.sliced(kHeaderSize);
  std::string text(path.data(), static_cast<std::size_t>(path.size()));
  if (path.contains('\0')) return HandOffParse::Garbage;
  if (!path.isEmpty() && !QDir::isAbsolutePath(Shown(text))) return HandOffParse::Garbage;
  handOff = {kind, std::move(text)};
  return HandOffParse::Done;
}

QByteArray HandOffAck() { return kTag.toByteArray() + 'A'; }

QByteArray EncodeSendNews(const SendNews& news) {
  QByteArray bytes(1, static_cast<char>(news.kind));
  switch (news.kind) {
    case SendNews::Kind::InPlace:
      break;
    case SendNews::Kind::Blocks: {
      char numbers[8];
      qToBigEndian(static_cast<quint32>(news.sent), numbers);
      qToBigEndian(static_cast<quint32>(news.total), numbers + 4);
      bytes.append(numbers, 8);
      break;
    }
    case SendNews::Kind::Outcome: {
      bytes.append(static_cast<char>(news.outcome));
      const auto length = static_cast<quint16>(std::min<qsizetype>(
          static_cast<qsizetype>(news.reason.size()), SendNews::kMaxReasonBytes));
      char size[2];
      qToBigEndian(length, size);
      bytes.append(size, 2);
      bytes.append(news.reason.data(), length);
      break;
    }
  }
  return bytes;
}

HandOffParse ParseSendNews(QByteArrayView bytes, SendNews& news, qsizetype& used) {
  if (bytes.isEmpty()) return HandOffParse::More;
  const auto kind = static_cast<SendNews::Kind>(bytes[0]);
  switch (kind) {
    case SendNews::Kind::InPlace:
      news = {};
      used = 1;
      return HandOffParse::Done;
    case SendNews::Kind::Blocks: {
      if (bytes.size() < 9) return HandOffParse::More;
      const quint32 sent = qFromBigEndian<quint32>(bytes.data() + 1);
      const quint32 total = qFromBigEndian<quint32>(bytes.data() + 5);
      if (total > static_cast<quint32>(SendNews::kMaxBlocks) || sent > total) {
        return HandOffParse::Garbage;
      }
      news = {};
      news.kind = kind;
      news.sent = static_cast<std::int32_t>(sent);
      news.total = static_cast<std::int32_t>(total);
      used = 9;
      return HandOffParse::Done;
    }
    case SendNews::Kind::Outcome: {
      if (bytes.size() < 2) return HandOffParse::More;
      const auto outcome = static_cast<SendNews::Outcome>(bytes[1]);
      if (outcome != SendNews::Outcome::Sent && outcome != SendNews::Outcome::NotLoaded &&
          outcome != SendNews::Outcome::BrokenOff && outcome != SendNews::Outcome::Replaced &&
          outcome != SendNews::Outcome::Busy) {
        return HandOffParse::Garbage;
      }
      if (bytes.size() < 4) return HandOffParse::More;
      const quint16 length = qFromBigEndian<quint16>(bytes.data() + 2);
      if (length > SendNews::kMaxReasonBytes) return HandOffParse::Garbage;
      if (bytes.size() < 4 + length) return HandOffParse::More;
      news = {};
      news.kind = kind;
      news.outcome = outcome;
      news.reason.assign(bytes.data() + 4, length);
      used = 4 + length;
      return HandOffParse::Done;
    }
  }
  return HandOffParse::Garbage;
}

void TakeHandOff(TKorvexForm& form, const HandOff& handOff) {
  if (!handOff.path.empty()) {
    const QString path = Shown(handOff.path);
#ifdef Q_OS_WIN
    if (handOff.kind == HandOff::Kind::OpenAndWatch) form.WatchFile(path);
    form.LoadFile(path);
#else
    if (handOff.kind == HandOff::Kind::OpenAndWatch) form.WatchFile(path, handOff.path);
    form.LoadFile(path, handOff.path);
#endif
  }
  form.BringToFront();
}

LoadId SendLoad(TKorvexForm& form, const std::string& path) {
#ifdef Q_OS_WIN
  return form.LoadFile(Shown(path));
#else
  return form.LoadFile(Shown(path), path);
#endif
}

SingleInstance::SingleInstance(QString name, QObject* parent)
    : QObject(parent), m_name(std::move(name)) {}

// The sockets are children of the server, which goes with this object.
SingleInstance::~SingleInstance() = default;

QString SingleInstance::DefaultName(const std::array<std::uint16_t, 3>& tcpPorts) {
  // The usual ports keep the name every earlier version used.
  const QString tool = tcpPorts == ListenPlace::kUsualPorts ? QStringLiteral("korvex-lvs")
                                                            : QStringLiteral("korvex-lvs-%1-%2-%3")
                                                                  .arg(tcpPorts[0])
                                                                  .arg(tcpPorts[1])
                                                                  .arg(tcpPorts[2]);
#ifdef Q_OS_WIN
  // A pipe name of the user's own; UserAccessOption keeps other users off it.
  wchar_t user[256 + 1];
  DWORD size = static_cast<DWORD>(std::size(user));
  const QString who = ::GetUserNameW(user, &size) != 0
                          ? QString::fromWCharArray(user, static_cast<qsizetype>(size) - 1)
                          : qEnvironmentVariable("USERNAME");
  return tool + u'-' + who;
#else
  // The user's runtime folder is the user's alone (and each test's own).
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime)) {
    return QDir(runtime).filePath(tool);
  }
  // Elsewhere (su, cron, a service) a private folder in the temp folder, made and checked before
  // each use: the temp folder is everyone's.
  return QDir::temp().filePath(QStringLiteral("korvex-lvs-%1/").arg(::getuid()) + tool);
#endif
}

SingleInstance::Role SingleInstance::Claim(const HandOff& request,
                                           std::unique_ptr<QLocalSocket>* kept) {
  const QDeadlineTimer deadline(kHandOffWait);
  int closedUnanswered = 0;
  // Held from the look for a running copy until this one listens, so that of two copies started
  // together one listens and the other finds it; a crashed holder's lock is taken over.
#ifdef Q_OS_WIN
  QLockFile lock(LockPath(m_name));
  // A folder or a link there would only be waited on until the hand-off's time is up.
  if (const QFileInfo there(lock.fileName());
      there.isSymLink() || (there.exists() && !there.isFile())) {
    m_problem = QStringLiteral("%1 is no file").arg(QDir::toNativeSeparators(lock.fileName()));
    return Role::Alone;
  }
#else
  if (!FolderIsOurs(QFileInfo(m_name).path(), m_problem)) return Role::Alone;
  FolderLock lock(m_name + QStringLiteral(".lock"));
#endif
  for (;;) {
#ifdef Q_OS_WIN
    if (!lock.tryLock(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0)))) {
      m_problem = QStringLiteral("cannot lock %1").arg(QDir::toNativeSeparators(lock.fileName()));
      return Role::Alone;
    }
    constexpr bool someoneThere = true;
#else
    if (!lock.Lock(deadline, m_problem)) return Role::Alone;
    const AtSocket there = WhatIsAt(m_name);
    if (there == AtSocket::Other) {
      m_problem = QStringLiteral("%1 is no socket of the user's own").arg(m_name);
      return Role::Alone;
    }
    const bool someoneThere = there == AtSocket::Socket;
#endif
    auto connection = std::make_unique<QLocalSocket>();
    QLocalSocket& socket = *connection;
    if (someoneThere) socket.connectToServer(m_name);
    if (!socket.waitForConnected(kConnectWaitMs)) {
      if (Listen()) return Role::First;
      m_problem = QStringLiteral("cannot listen on %1: %2").arg(m_name, m_server->errorString());
      return Role::Alone;
    }
    lock.unlock();
    // Nothing goes to a server of another user's, whatever name it took.
    if (!ServerIsOurs(socket, m_problem)) return Role::Alone;
#ifdef Q_OS_WIN
    // A program started in the background may not take the focus; the running copy may.
    ::AllowSetForegroundWindow(ASFW_ANY);
#endif
    socket.write(EncodeHandOff(request));
    socket.flush();
    const QByteArray ack = HandOffAck();
    QByteArray answer;
    while (answer.size() < ack.size() && !deadline.hasExpired()) {
      if (socket.bytesAvailable() == 0 &&
          !socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
        break;
      }
      answer += socket.read(ack.size() - answer.size());
    }
    if (answer == ack) {
      if (kept != nullptr) *kept = std::move(connection);
      return Role::HandedOff;
    }
    if (request.kind == HandOff::Kind::OpenAndReport && answer.isEmpty() &&
        socket.state() == QLocalSocket::UnconnectedState &&
        ++closedUnanswered >= kClosesOfAnOlderCopy) {
      m_problem = QStringLiteral(
                      "the running korvex-lvs on %1 is older and cannot report what "
                      "becomes of a load")
                      .arg(m_name);
      return Role::Older;
    }
    if (deadline.hasExpired()) {
      m_problem = QStringLiteral("the running copy did not answer on %1").arg(m_name);
      return Role::Unanswered;
    }
    socket.abort();
    QThread::msleep(kRetryPauseMs);
  }
}

std::optional<int> SingleInstance::StartOrHandOff(const HandOff& request) {
  switch (Claim(request)) {
    case Role::First:
      return std::nullopt;
    case Role::Alone:
      Print(QStringLiteral("korvex-lvs: %1: not looking for a running copy\n").arg(m_problem));
      return std::nullopt;
    case Role::HandedOff:
      // The note is this start's whole output: one that could not be written is a failure.
      return Print(request.path.empty()
                       ? QStringLiteral("korvex-lvs: already running: its window brought forward\n")
                       : QStringLiteral("korvex-lvs: already running: %1 handed to it\n")
                             .arg(QDir::toNativeSeparators(Shown(request.path))))
                 ? 0
                 : 1;
    case Role::Unanswered:
    case Role::Older:
      Print(QStringLiteral("korvex-lvs: %1\n").arg(m_problem), Unseen::ShowBox);
      return 1;
  }
  return 1;
}

bool SingleInstance::Listen() {
  delete m_server;
  m_server = new QLocalServer(this);
  m_server->setSocketOptions(QLocalServer::UserAccessOption);
  connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::Accept);
  // Under the lock no copy listens there: what is left is a crashed copy's socket file.
  QLocalServer::removeServer(m_name);
  return m_server->listen(m_name);
}

void SingleInstance::Accept() {
  while (QLocalSocket* socket = m_server->nextPendingConnection()) {
    // A crowd cannot hold the door: the one that has waited longest without a request goes.
    if (m_clients.size() >= kMaxClients) Drop(m_clients.front().socket);
    ++m_accepted;
    socket->setReadBufferSize(kFrameMax + 1);
    m_clients.push_back({socket, {}});
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { Read(socket); });
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] { Drop(socket); });
    // Only one that has not made its request: a --send's stays as long as its load goes.
    QTimer::singleShot(kClientTimeout, socket, [this, socket] {
      if (Find(socket) != nullptr) Drop(socket);
    });
    Read(socket);
  }
}

void SingleInstance::Read(QLocalSocket* socket) {
  Client* client = Find(socket);
  if (client == nullptr) return;
  client->bytes += socket->read(kFrameMax + 1 - client->bytes.size());
  HandOff handOff;
  switch (ParseHandOff(client->bytes, handOff)) {
    case HandOffParse::More:
      return;
    case HandOffParse::Garbage:
      Drop(socket);
      return;
    case HandOffParse::Done:
      break;
  }
  if (handOff.kind == HandOff::Kind::OpenAndReport && !m_sendHandler) {
    Drop(socket);
    return;
  }
  Forget(socket);
  disconnect(socket, nullptr, this, nullptr);
  socket->write(HandOffAck());
  if (handOff.kind == HandOff::Kind::OpenAndReport) {
    m_sendHandler(handOff, socket);
    return;
  }
  connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  socket->disconnectFromServer();
  if (m_handler) m_handler(handOff);
}

void SingleInstance::Close() {
  if (m_server != nullptr) m_server->close();
}

void SingleInstance::Drop(QLocalSocket* socket) {
  Forget(socket);
  disconnect(socket, nullptr, this, nullptr);
  socket->abort();
  socket->deleteLater();
}

SingleInstance::Client* SingleInstance::Find(const QLocalSocket* socket) {
  const auto found = std::find_if(m_clients.begin(), m_clients.end(),
                                  [socket](const Client& c) { return c.socket == socket; });
  return found == m_clients.end() ? nullptr : &*found;
}

void SingleInstance::Forget(const QLocalSocket* socket) {
  std::erase_if(m_clients, [socket](const Client& c) { return c.socket == socket; });
}
