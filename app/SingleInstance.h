// One tool per set of ports and user: the ports are the machine's, so a later start finds the
// running copy on its ports through a local server (a socket file in a folder of the user's own on
// Linux, a named pipe on Windows), hands it the file it was given and ends, instead of opening a
// second window whose listeners cannot start. Only a server that runs as the same user is handed
// anything.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QString>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ListenPlace.h"
#include "LoadRequest.h"

class QLocalServer;
class QLocalSocket;
class TKorvexForm;

// What a later start asks of the running copy.
struct HandOff {
  // OpenAndReport (--send): the connection stays open for the load's news (SendNews). A running
  // copy older than it closes on it, as on any kind it does not know.
  enum class Kind : std::uint8_t {
    Show = 'S',
    Open = 'O',
    OpenAndWatch = 'W',
    OpenAndReport = 'R'
  };
  Kind kind = Kind::Show;
  // Absolute; on Linux the very bytes the system names the file by, on Windows UTF-8.
  std::string path;

  friend bool operator==(const HandOff&, const HandOff&) = default;
};

// The request for a file named on the command line (empty: only the window to the front).
HandOff MakeHandOff(const QString& file, bool watch, const std::optional<std::string>& systemPath);

// The wire form: a tag, the kind, the path's length (4 bytes, big-endian) and the path.
QByteArray EncodeHandOff(const HandOff& handOff);
enum class HandOffParse : std::uint8_t { More, Garbage, Done };
// Done only for exactly one well-formed request; anything else a peer may send is Garbage as soon
// as it cannot become one.
HandOffParse ParseHandOff(QByteArrayView bytes, HandOff& handOff);
// The running copy's answer once it has taken a request.
QByteArray HandOffAck();

// What a running copy tells a --send client after the ack, in this order: InPlace once its image is
// the one the next handshake sends, Blocks as its transfer goes, then one Outcome, and it closes.
struct SendNews {
  enum class Kind : std::uint8_t { InPlace = 'I', Blocks = 'B', Outcome = 'E' };
  enum class Outcome : std::uint8_t {
    Sent = 's',       // the image went out whole
    NotLoaded = 'n',  // refused, or its read failed (reason says why)
    BrokenOff = 'b',  // its transfer ended short of its last block
    Replaced = 'r',   // another load took its place before it went out
    Busy = 'q',       // too many sends queued already
  };
  // The reason's bound: a line, not a file.
  static constexpr qsizetype kMaxReasonBytes = 1024;
  // Far above any image's blocks; a count past it is no news of a transfer.
  static constexpr std::int32_t kMaxBlocks = 0xffff;

  Kind kind = Kind::InPlace;
  std::int32_t sent = 0;  // Blocks: whole blocks gone
  std::int32_t total = 0;
  Outcome outcome = Outcome::Sent;
  std::string reason;  // Outcome: UTF-8, may be empty

  friend bool operator==(const SendNews&, const SendNews&) = default;
};
// InPlace: its kind alone; Blocks: the kind, sent and total (4 bytes each, big-endian); Outcome:
// the kind, the outcome, the reason's length (2 bytes, big-endian) and the reason (cut at the
// bound).
QByteArray EncodeSendNews(const SendNews& news);
// One message from the front of bytes: Done with used set to its size, More, or Garbage when it
// cannot become one.
HandOffParse ParseSendNews(QByteArrayView bytes, SendNews& news, qsizetype& used);

// The running copy's part: the file loaded as Open File would, watched if --watch was given, and
// the window brought to the front.
void TakeHandOff(TKorvexForm& form, const HandOff& handOff);
// An OpenAndReport's file loaded by the window as a file named on the command line is.
LoadId SendLoad(TKorvexForm& form, const std::string& path);

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // A path, not more.
  static constexpr qsizetype kMaxPathBytes = 64 * 1024;
  // Hand-off clients held at once; a newcomer beyond them pushes out the one waiting longest.
  static constexpr std::size_t kMaxClients = 8;
  // A client that has not made its request by then is closed.
  static constexpr std::chrono::milliseconds kClientTimeout{3000};
  // How long a later start keeps trying to hand off before it gives up.
  static constexpr std::chrono::milliseconds kHandOffWait{10000};

  enum class Role : std::uint8_t {
    First,       // listening: this copy is the tool
    HandedOff,   // the running copy took the request
    Unanswered,  // a running copy is there but did not take the request in time
    Alone,       // could not tell (an odd or another user's file in the way, another user's
                 // server answered, ...): runs without the server, at once
    Older,       // the running copy closed on each try at an OpenAndReport: it does not know it
  };

  // The user's own name for the tool that listens on tcpPorts: one tool per set of ports, so a
  // second emulator's tool beside the first is a tool of its own.
  static QString DefaultName(
      const std::array<std::uint16_t, 3>& tcpPorts = ListenPlace::kUsualPorts);

  // name: the server's (on Linux an absolute socket path, in a folder nobody else may write to,
  // made when missing; the lock beside it); by default the user's own for the usual ports.
  explicit SingleInstance(QString name = DefaultName(), QObject* parent = nullptr);
  ~SingleInstance() override;

  // Hands request to a running copy, or becomes the one that listens. Two copies started at the
  // same moment settle it under a lock file: exactly one listens and the other hands off to it.
  // kept, when given, takes the connection of a request handed off, for what the copy says next.
  Role Claim(const HandOff& request, std::unique_ptr<QLocalSocket>* kept = nullptr);
  // What made Claim end Unanswered or Alone, for the note on stderr.
  const QString& Problem() const { return m_problem; }
  // main's part: nullopt when this copy is to run, otherwise its exit status (notes on stderr).
  std::optional<int> StartOrHandOff(const HandOff& request);

  // Called on this object's thread for each well-formed request, after it has been acknowledged.
  void SetHandler(std::function<void(const HandOff&)> handler) { m_handler = std::move(handler); }
  // The same for an OpenAndReport, with its connection, which the handler owns from then on (it
  // is still this object's child until the handler moves it). Without one such a request is
  // closed on, as an older copy does.
  using SendHandler = std::function<void(const HandOff&, QLocalSocket*)>;
  void SetSendHandler(SendHandler handler) { m_sendHandler = std::move(handler); }
  // Stops listening at once: a later start no longer finds this copy.
  void Close();

  // Hand-off clients held now, and taken since listening (tests).
  std::size_t ClientCount() const { return m_clients.size(); }
  std::size_t AcceptedCount() const { return m_accepted; }
  const QString& Name() const { return m_name; }

 private:
  struct Client {
    QLocalSocket* socket;
    QByteArray bytes;
  };
  enum class Delivery : std::uint8_t { Taken, Closed, NoServer };

  Delivery Deliver(const HandOff& request, std::chrono::milliseconds within);
  bool Listen();
  void Accept();
  void Read(QLocalSocket* socket);
  void Drop(QLocalSocket* socket);
  Client* Find(const QLocalSocket* socket);
  void Forget(const QLocalSocket* socket);

  QString m_name;
  QString m_problem;
  QLocalServer* m_server = nullptr;
  std::vector<Client> m_clients;  // oldest first
  std::size_t m_accepted = 0;
  std::function<void(const HandOff&)> m_handler;
  SendHandler m_sendHandler;
};
