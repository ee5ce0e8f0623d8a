// One accepted client of a ServerSocket: open or closed, with a send that never waits and never
// drops a byte. Pointers to it stay valid until it has left its listener's list and the event
// loop has run once more.
#pragma once

#include <QByteArray>
#include <QObject>
#include <cstdint>
#include <span>

class QTcpSocket;
class ServerSocket;

class ServerConnection : public QObject {
  Q_OBJECT
 public:
  // More than this waiting unsent closes the connection: a peer that stops reading must not make
  // the tool's memory grow without bound.
  static constexpr std::int64_t kMaxUnsent = std::int64_t{1} << 20;

  ~ServerConnection() override;

  // True until its disconnect handling begins or its listener drops it.
  bool Connected() const { return m_state == State::Open; }

  // Bytes taken by Send that the system has not taken yet.
  std::int64_t BytesWaiting() const;

  // Queues the run behind the earlier ones; it leaves with the next flush. A closed connection
  // takes nothing and reports nothing. May run this connection's disconnect handling before it
  // returns (the peer is gone, or more than kMaxUnsent is waiting).
  void Send(std::span<const std::uint8_t> bytes);

 private:
  friend class ServerSocket;
  friend class SocketBatch;

  enum class State : std::uint8_t {
    Open,
    Closed,   // disconnect handling has run; it leaves the list on a later event-loop turn
    Dropped,  // taken from the list by its listener without disconnect handling
  };

  ServerConnection(ServerSocket& server, QTcpSocket* socket);

  void TakeInput();
  void DeliverInput();
  void FlushWrites();
  void OnDisconnected();
  void Fail();
  void Close();
  void Drop();

  ServerSocket& m_server;
  QTcpSocket* m_socket = nullptr;
  State m_state = State::Open;
  QByteArray m_input;  // received, not yet handed on
  qsizetype m_inputPos = 0;
  bool m_inputQueued = false;
  bool m_flushQueued = false;
};
