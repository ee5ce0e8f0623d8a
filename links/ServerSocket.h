// A TCP listener on 127.0.0.1 with what the port links rely on: start and stop, a list of its
// connections oldest first, and one event per accepted client, per client that leaves, and per
// received byte.
//
// Events are Qt signals, emitted on the listener's thread straight from its socket work; connect
// them directly (the default for objects on one thread), for example
//   connect(&Server0, &ServerSocket::ClientRead, this, &TKorvexForm::Server0ClientRead);
// Slots must not throw and must not run a nested event loop (exec(), processEvents(), waitFor*).
//   ClientConnect(c):    c has just been appended to the list and takes sends.
//   ClientDisconnect(c): once per connection that the peer closed or reset, whose send or
//                        receive failed, or that had more than ServerConnection::kMaxUnsent
//                        bytes waiting unsent; c is still in the list but already closed
//                        (Connected() false, sends ignored) and leaves the list on a later turn of
//                        the event loop. Not raised for connections that Stop or Drop remove.
//   ClientRead(c, b):    one per received byte b, in stream order, each after the previous one's
//                        handling (all the sends it caused included) has finished. Bytes still
//                        unhandled when c gets its disconnect handling, or is dropped, are
//                        discarded: disconnect is a connection's last event.
// Sends made while handling an event leave in one flush per connection when the event's bytes
// are done; sends made elsewhere leave when the event loop next runs.
#pragma once

#include <QObject>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ServerConnection.h"

class ServerSocket : public QObject {
  Q_OBJECT
 public:
  explicit ServerSocket(QObject* parent = nullptr);
  ~ServerSocket() override;  // stops, without disconnect events

  // Listens on 127.0.0.1:tcpPort (0: any free port), backlog 5. On failure (port held by another
  // program, ...) nothing stays open and Active() is false. An active listener is left as it is.
  bool Start(std::uint16_t tcpPort);
  // Closes and drops every connection at once, without disconnect events, then stops listening.
  void Stop();
  bool Active() const;
  // The port listened on while active (the chosen one after Start(0)); 0 when inactive.
  std::uint16_t Port() const;

  // The connection list, oldest first; closed connections stay in it until their removal.
  std::size_t ConnectionCount() const { return m_connections.size(); }
  std::size_t OpenConnectionCount() const;
  // Throws std::runtime_error("List index out of bounds (<index>)") past the end.
  ServerConnection* Connection(std::size_t index) const;
  // Closes a connection of this listener and takes it from the list at once, without its
  // disconnect event.
  void Drop(ServerConnection* connection);

 signals:
  void ClientConnect(ServerConnection* connection);
  void ClientDisconnect(ServerConnection* connection);
  void ClientRead(ServerConnection* connection, std::uint8_t byte);

 private:
  friend class ServerConnection;

  void AcceptPending();
  void ScheduleRemoval(ServerConnection& connection);
  void Remove(ServerConnection* connection);

  class Listener;
  Listener* m_server = nullptr;
  std::vector<ServerConnection*> m_connections;
};
