// A TCP listener on 127.0.0.1 with what the port links rely on: start and stop, a list of its
// connections oldest first, and one event per accepted client, per client that leaves, and per
// received byte of the port's current client.
//
// Events are Qt signals, emitted on the listener's thread straight from its socket work; connect
// them directly (the default for objects on one thread), for example
//   connect(&Server0, &ServerSocket::ClientConnect, this, &TKorvexForm::Server0ClientConnect);
// Received bytes, one call each, go to the read handler instead: a plain call per byte costs a
// fraction of a signal's. Handlers must not throw and must not run a nested event loop (exec(),
// processEvents(), waitFor*).
//   ClientConnect(c):    c has just been appended to the list and takes sends. Before it, what
//                        the system had already reported on older connections of this thread
//                        (an end of stream, a reset) has been handled, so a client that
//                        reconnects at once finds its old connection gone.
//   ClientDisconnect(c): once per connection that the peer closed or reset, whose send or
//                        receive failed, or that had more than ServerConnection::kMaxUnsent
//                        bytes waiting unsent; c is still in the list but already closed
//                        (Connected() false, sends ignored) and leaves the list on a later turn of
//                        the event loop. Not raised for connections that Stop or Drop remove.
//   read handler(c, b):  one per received byte b of the current client (the oldest open
//                        connection), in stream order, each after the previous one's handling
//                        has finished; other clients' bytes are read and let go.
//   ClientRefused():     a client came while kMaxClients were open; it was closed at once.
// Sends made while handling an event wait until the event's handling is done, then leave in the
// order they were made across all connections, consecutive runs to one connection in one send.
#pragma once

#include <QObject>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "NativeSocket.h"
#include "ReadWatch.h"
#include "ServerConnection.h"

class SocketBatch;

class ServerSocket : public QObject, private ReadWatch::Reader {
  Q_OBJECT
 public:
  // Open clients per listener: several stay allowed, a crowd does not.
  static constexpr std::size_t kMaxClients = 8;

  using ReadHandler = std::function<void(ServerConnection* connection, std::uint8_t byte)>;

  explicit ServerSocket(QObject* parent = nullptr);
  ~ServerSocket() override;  // stops, without disconnect events

  // Listens on 127.0.0.1:tcpPort (0: any free port) with the system's usual backlog. On failure
  // (port held by another program, ...) nothing stays open and Active() is false. An active
  // listener is left as it is.
  bool Start(std::uint16_t tcpPort);
  // Closes and drops every connection at once, without disconnect events, then stops listening.
  void Stop();
  bool Active() const { return m_listening; }
  // The port listened on while active (the chosen one after Start(0)); 0 when inactive.
  std::uint16_t Port() const { return m_listening ? m_port : 0; }

  // The connection list, oldest first; closed connections stay in it until their removal.
  std::size_t ConnectionCount() const { return m_connections.size(); }
  std::size_t OpenConnectionCount() const;
  // Throws std::runtime_error("List index out of bounds (<index>)") past the end.
  ServerConnection* Connection(std::size_t index) const;
  // The oldest open connection, or nullptr.
  ServerConnection* Current() const;
  bool IsCurrent(const ServerConnection* connection) const { return Current() == connection; }
  // Closes a connection of this listener and takes it from the list at once, without its
  // disconnect event.
  void Drop(ServerConnection* connection);

  // Where each received byte of the current client goes; empty: bytes are read and let go.
  void SetReadHandler(ReadHandler handler) { m_readHandler = std::move(handler); }

 signals:
  void ClientConnect(ServerConnection* connection);
  void ClientDisconnect(ServerConnection* connection);
  void ClientRefused();

 private:
  friend class ServerConnection;

  void OnSocketReadable() override { AcceptPending(); }
  void AcceptPending();
  void PauseAccepting();
  void ScheduleRemoval(ServerConnection& connection);
  void Remove(ServerConnection* connection);

  SocketBatch& m_batch;
  ReadHandler m_readHandler;
  native::Descriptor m_listener = 0;
  bool m_listening = false;
  std::uint16_t m_port = 0;
  std::unique_ptr<ReadWatch> m_acceptWatch;
  std::uint64_t m_listenings = 0;  // Starts so far: tells a pause of an earlier listener apart
  std::vector<ServerConnection*> m_connections;
};
