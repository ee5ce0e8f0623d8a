// One accepted client of a ServerSocket: open or closed, with a send that never waits and never
// drops a byte. Pointers to it stay valid until it has left its listener's list and the event
// loop has run once more.
//
// It works on the system's socket itself, woken by Qt's socket notifiers: it receives when the
// socket is readable, and all the bytes one event's handling produced leave in one send. The write
// notifier runs only while something waits: bytes the system refused, or sends made outside an
// event's handling.
#pragma once

#include <QObject>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

class QSocketNotifier;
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

  // Takes over an accepted native socket.
  ServerConnection(ServerSocket& server, qintptr descriptor);

  void OnReadable();
  void OnWritable();
  void TakeInput();
  void DeliverInput();
  void FlushWrites();
  void Close();
  void Drop();
  void Shut();  // notifiers off, socket closed, buffers emptied

  ServerSocket& m_server;
  qintptr m_descriptor = 0;
  bool m_descriptorOpen = false;
  QSocketNotifier* m_readNotifier = nullptr;
  QSocketNotifier* m_writeNotifier = nullptr;
  State m_state = State::Open;
  bool m_peerGone = false;  // end of stream or a failed receive: disconnect after the input
  std::vector<std::uint8_t> m_input;  // received, not yet handed on
  std::size_t m_inputPos = 0;
  std::vector<std::uint8_t> m_output;  // taken by Send, not yet by the system
  std::size_t m_outputPos = 0;
  bool m_inputQueued = false;
  bool m_flushQueued = false;
};
