// A TCP listener on 127.0.0.1 with what the port links rely on: start and stop, a list of its
// connections oldest first, the port's link client, and one call per accepted client, per client
// that leaves, and per received byte of the link client. It lives on the link thread and is
// driven by its loop.
//
// The link client is the first client that connects while the port has none; when it leaves, the
// next client to connect takes its place. Clients that were already there stay bystanders: an
// idle program beside the emulator must not inherit the link when the emulator reconnects, and a
// newcomer cannot take over a transfer under way.
//
// Handlers run straight from the socket work and must not throw:
//   connect(c):     c has just been appended to the list and takes sends. Before it, what the
//                   system had already reported on older connections (an end of stream, a
//                   reset) has been handled, so a client that reconnects at once finds its old
//                   connection gone.
//   disconnect(c):  once per connection that the peer closed or reset, whose send or receive
//                   failed, or that had more than ServerConnection::kMaxUnsent bytes waiting
//                   unsent; c is still in the list but already closed (Connected() false, sends
//                   ignored) and leaves the list with the loop's deferred work. Not raised for
//                   connections that Stop or Drop remove.
//   read(c, b):     one per received byte b of the link client, in stream order, each after the
//                   previous one's handling has finished; other clients' bytes are read and let go.
//   refused():      a client came while kMaxClients were open; it was closed at once.
// Sends made while handling an event wait until the event's handling is done, then leave in the
// order they were made across all connections, consecutive runs to one connection in one send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "LinkLoop.h"
#include "NativeSocket.h"
#include "Poller.h"
#include "ServerConnection.h"

class SocketBatch;

class ServerSocket : private Poller::Watcher, private ServerConnection::Owner {
 public:
  // Open clients per listener: several stay allowed, a crowd does not.
  static constexpr std::size_t kMaxClients = 8;

  using ConnectionHandler = std::function<void(ServerConnection* connection)>;
  using ReadHandler = std::function<void(ServerConnection* connection, std::uint8_t byte)>;

  ServerSocket(LinkLoop& loop, SocketBatch& batch);
  ~ServerSocket();  // stops, without disconnect events
  ServerSocket(const ServerSocket&) = delete;
  ServerSocket& operator=(const ServerSocket&) = delete;

  // Listens on address:tcpPort (0: any free port) with the system's usual backlog. On failure
  // (port held by another program, ...) nothing stays open and Active() is false. An active
  // listener is left as it is.
  bool Start(std::uint16_t tcpPort, const std::string& address = "127.0.0.1");
  // Why the last Start failed, in the system's words after the address, as "127.0.0.1:30361:
  // Address already in use"; empty after one that succeeded.
  const std::string& StartFailure() const { return m_startFailure; }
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
  // The link client while it is open, or nullptr.
  ServerConnection* OpenLinkClient() const;
  bool IsOpenLinkClient(const ServerConnection* connection) const {
    return OpenLinkClient() == connection;
  }
  // Whether connection is or was, until it leaves the list, the link client.
  bool IsLinkClient(const ServerConnection* connection) const {
    return connection != nullptr && m_linkClient == connection;
  }
  // Closes a connection of this listener and takes it from the list at once, without its
  // disconnect event.
  void Drop(ServerConnection* connection);

  void SetConnectHandler(ConnectionHandler handler) { m_onConnect = std::move(handler); }
  void SetDisconnectHandler(ConnectionHandler handler) { m_onDisconnect = std::move(handler); }
  // Where each received byte of the link client goes; empty: bytes are read and let go.
  void SetReadHandler(ReadHandler handler) { m_readHandler = std::move(handler); }
  void SetRefusedHandler(std::function<void()> handler) { m_onRefused = std::move(handler); }
  // While this port's link client keeps sending (the port that drives a transfer), the loop
  // follows its socket alone between sweeps (LinkClientReader); a link client taken later too.
  void SetLinkClientFollowed(bool on) { m_linkClientFollowed = on; }
  // The emulated port (5, 6, 7) a trace of the wire names this listener's clients by.
  void SetTracePort(std::uint8_t port) { m_tracePort = port; }

 private:
  void OnReady(bool readable, bool writable) override;
  bool WantsBytesOf(const ServerConnection& connection) const override {
    return m_readHandler && IsOpenLinkClient(&connection);
  }
  void ByteFrom(ServerConnection& connection, std::uint8_t byte) override {
    m_readHandler(&connection, byte);
  }
  void Closed(ServerConnection& connection) override;
  void AcceptPending();
  void PauseAccepting();
  void Refuse();
  void ScheduleRemoval(ServerConnection& connection);
  void Remove(ServerConnection* connection);
  void Forget(ServerConnection* connection);

  LinkLoop& m_loop;
  SocketBatch& m_batch;
  ConnectionHandler m_onConnect;
  ConnectionHandler m_onDisconnect;
  ReadHandler m_readHandler;
  std::function<void()> m_onRefused;
  native::Descriptor m_listener = 0;
  bool m_listening = false;
  std::uint16_t m_port = 0;
  std::string m_startFailure;
  std::uint64_t m_listenings = 0;  // Starts so far: tells a pause of an earlier listener apart
  LinkLoop::TimerId m_pause = 0;
  std::vector<std::unique_ptr<ServerConnection>> m_connections;
  ServerConnection* m_linkClient = nullptr;  // until it leaves the list, also when closed
  bool m_linkClientFollowed = false;
  std::uint8_t m_tracePort = 0;
  // Alive while this listener is, so that deferred work can tell it has gone.
  std::shared_ptr<ServerSocket*> m_self;
};
