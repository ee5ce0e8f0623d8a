#include "ServerSocket.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

#include "ListenPlace.h"
#include "SocketBatch.h"

namespace {

// Accepts per readable event: a connect storm cannot hold the link; the rest come next turn.
constexpr int kAcceptsPerEvent = 64;
// Out of descriptors, accepting again at once would only spin: wait for some to be freed.
constexpr std::chrono::milliseconds kAcceptPause{100};

}  // namespace

ServerSocket::ServerSocket(LinkLoop& loop, SocketBatch& batch)
    : m_loop(loop), m_batch(batch), m_self(std::make_shared<ServerSocket*>(this)) {}

ServerSocket::~ServerSocket() {
  Stop();
  *m_self = nullptr;
}

bool ServerSocket::Start(std::uint16_t tcpPort, const std::string& address) {
  if (m_listening) return true;
  std::string reason;
  if (!native::Listen(address, tcpPort, m_listener, reason)) {
    m_startFailure = AddressAndPort(address, tcpPort) + ": " + reason;
    return false;
  }
  m_startFailure.clear();
  m_listening = true;
  m_port = native::BoundPort(m_listener);
  ++m_listenings;
  m_loop.Sockets().Add(m_listener, *this, true, false);
  return true;
}

void ServerSocket::Stop() {
  std::vector<std::unique_ptr<ServerConnection>> connections;
  connections.swap(m_connections);
  m_linkClient = nullptr;
  for (auto& connection : connections) {
    connection->Drop(TraceEnd::Stopped);
    // A handler further up may still hold it: it goes with the deferred work.
    m_loop.Defer([gone = std::shared_ptr<ServerConnection>(std::move(connection))] {});
  }
  if (!m_listening) return;
  m_listening = false;
  m_loop.CancelTimer(m_pause);
  // Unwatched before the number is closed.
  m_loop.Sockets().Remove(m_listener);
  native::Close(m_listener);
  m_port = 0;
}

std::size_t ServerSocket::OpenConnectionCount() const {
  return static_cast<std::size_t>(
      std::count_if(m_connections.begin(), m_connections.end(),
                    [](const auto& connection) { return connection->Connected(); }));
}

ServerConnection* ServerSocket::Connection(std::size_t index) const {
  if (index >= m_connections.size()) {
    throw std::runtime_error("List index out of bounds (" + std::to_string(index) + ")");
  }
  return m_connections[index].get();
}

ServerConnection* ServerSocket::OpenLinkClient() const {
  return m_linkClient != nullptr && m_linkClient->Connected() ? m_linkClient : nullptr;
}

void ServerSocket::Drop(ServerConnection* connection) {
  const auto found =
      std::find_if(m_connections.begin(), m_connections.end(),
                   [connection](const auto& owned) { return owned.get() == connection; });
  if (found == m_connections.end()) return;
  std::unique_ptr<ServerConnection> owned = std::move(*found);
  m_connections.erase(found);
  Forget(connection);
  owned->Drop(TraceEnd::Error);
  m_loop.Defer([gone = std::shared_ptr<ServerConnection>(std::move(owned))] {});
}

void ServerSocket::OnReady(bool readable, bool /*writable*/) {
  if (readable) AcceptPending();
}

void ServerSocket::AcceptPending() {
  for (int accepts = 0; accepts < kAcceptsPerEvent && m_listening; ++accepts) {
    native::Descriptor descriptor = 0;
    switch (native::Accept(m_listener, descriptor)) {
      case native::AcceptOutcome::Empty:
        return;
      case native::AcceptOutcome::Refused:
        Refuse();
        continue;
      case native::AcceptOutcome::OutOfDescriptors:
      case native::AcceptOutcome::Failed:
        return PauseAccepting();
      case native::AcceptOutcome::Accepted:
        break;
    }
    // At the bound only this port's link client can make room (a bystander's end is met at its
    // own pace): a refusal reads nothing else, so a connect storm costs the link little.
    if (OpenConnectionCount() >= kMaxClients) {
      if (ServerConnection* const linkClient = OpenLinkClient()) {
        linkClient->HandlePendingEnds();
        m_batch.RunIfIdle();  // what its bytes made the link send
      }
      if (!m_listening || OpenConnectionCount() >= kMaxClients) {
        native::Close(descriptor);
        if (m_listening) Refuse();
        if (!m_listening) return;  // that handling stopped this listener
        continue;
      }
    }
    // Ends and resets the system has already reported come first: a client that reconnects at
    // once must find its old connection gone, not have its bytes sent there.
    m_batch.HandlePendingEnds();
    if (!m_listening) {  // that handling stopped this listener
      native::Close(descriptor);
      return;
    }
    if (OpenConnectionCount() >= kMaxClients) {
      native::Close(descriptor);
      Refuse();
      continue;
    }
    native::PrepareAccepted(descriptor);
    m_connections.push_back(std::unique_ptr<ServerConnection>(
        new ServerConnection(*this, m_loop, m_batch, descriptor)));
    ServerConnection* connection = m_connections.back().get();
    if (OpenLinkClient() == nullptr) {
      m_linkClient = connection;
      connection->BecomeLinkClient(m_linkClientFollowed);
    }
    connection->m_traced = {m_tracePort, m_loop.NextClientNumber(), m_linkClient == connection};
    if (WireTap* const tap = m_loop.Tap()) tap->Connected(connection->m_traced);
    {
      SocketBatch::Busy busy(m_batch);
      if (m_onConnect) m_onConnect(connection);
    }
    m_batch.RunIfIdle();
  }
}

void ServerSocket::Refuse() {
  if (WireTap* const tap = m_loop.Tap()) tap->Refused(m_tracePort);
  if (m_onRefused) m_onRefused();
}

void ServerSocket::PauseAccepting() {
  m_loop.Sockets().Change(m_listener, false, false);
  m_pause = m_loop.StartTimer(kAcceptPause, [this, listening = m_listenings] {
    // A Stop, or a Stop and Start, meanwhile made this pause obsolete.
    if (m_listening && listening == m_listenings) m_loop.Sockets().Change(m_listener, true, false);
  });
}

void ServerSocket::Closed(ServerConnection& connection) {
  ScheduleRemoval(connection);
  if (m_onDisconnect) m_onDisconnect(&connection);
}

void ServerSocket::ScheduleRemoval(ServerConnection& connection) {
  m_loop.Defer([self = std::weak_ptr<ServerSocket*>(m_self), connection = &connection] {
    if (const auto alive = self.lock(); alive && *alive != nullptr) (*alive)->Remove(connection);
  });
}

void ServerSocket::Remove(ServerConnection* connection) {
  const auto found =
      std::find_if(m_connections.begin(), m_connections.end(),
                   [connection](const auto& owned) { return owned.get() == connection; });
  if (found == m_connections.end()) return;  // a Stop or Drop took it meanwhile
  std::unique_ptr<ServerConnection> owned = std::move(*found);
  m_connections.erase(found);
  Forget(connection);
}

void ServerSocket::Forget(ServerConnection* connection) {
  if (m_linkClient == connection) m_linkClient = nullptr;
}
