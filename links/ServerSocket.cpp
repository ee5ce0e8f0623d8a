#include "ServerSocket.h"

#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <stdexcept>
#include <string>

#include "SocketBatch.h"

namespace {

// Accepts per readable event: a connect storm cannot hold the window; the rest come next turn.
constexpr int kAcceptsPerEvent = 256;
// Out of descriptors, accepting again at once would only spin: wait for some to be freed.
constexpr int kAcceptPauseMs = 100;

}  // namespace

ServerSocket::ServerSocket(QObject* parent)
    : QObject(parent), m_batch(SocketBatch::OfThisThread()) {}

ServerSocket::~ServerSocket() { Stop(); }

bool ServerSocket::Start(std::uint16_t tcpPort) {
  if (m_listening) return true;
  if (!native::Listen(tcpPort, m_listener)) return false;
  m_listening = true;
  m_port = native::BoundPort(m_listener);
  ++m_listenings;
  m_acceptWatch =
      std::make_unique<ReadWatch>(m_listener, static_cast<ReadWatch::Reader&>(*this), this);
  return true;
}

void ServerSocket::Stop() {
  std::vector<ServerConnection*> connections;
  connections.swap(m_connections);
  for (ServerConnection* connection : connections) connection->Drop();
  if (!m_listening) return;
  m_listening = false;
  // Quiet before the number is closed.
  m_acceptWatch.reset();
  native::Close(m_listener);
  m_port = 0;
}

std::size_t ServerSocket::OpenConnectionCount() const {
  return static_cast<std::size_t>(
      std::count_if(m_connections.begin(), m_connections.end(),
                    [](const ServerConnection* connection) { return connection->Connected(); }));
}

ServerConnection* ServerSocket::Connection(std::size_t index) const {
  if (index >= m_connections.size()) {
    throw std::runtime_error("List index out of bounds (" + std::to_string(index) + ")");
  }
  return m_connections[index];
}

ServerConnection* ServerSocket::Current() const {
  for (ServerConnection* connection : m_connections) {
    if (connection->Connected()) return connection;
  }
  return nullptr;
}

void ServerSocket::Drop(ServerConnection* connection) {
  const auto found = std::find(m_connections.begin(), m_connections.end(), connection);
  if (found == m_connections.end()) return;
  m_connections.erase(found);
  connection->Drop();
}

void ServerSocket::AcceptPending() {
  for (int accepts = 0; accepts < kAcceptsPerEvent && m_listening; ++accepts) {
    native::Descriptor descriptor = 0;
    switch (native::Accept(m_listener, descriptor)) {
      case native::AcceptOutcome::Empty:
        return;
      case native::AcceptOutcome::OutOfDescriptors:
      case native::AcceptOutcome::Failed:
        return PauseAccepting();
      case native::AcceptOutcome::Accepted:
        break;
    }
    // Ends and resets the system has already reported come first: a client that reconnects at
    // once must find its old connection gone, not have its bytes sent there.
    m_batch.TakeReported(nullptr);
    if (!m_listening) {  // that handling stopped this listener
      native::Close(descriptor);
      return;
    }
    if (OpenConnectionCount() >= kMaxClients) {
      native::Close(descriptor);
      emit ClientRefused();
      continue;
    }
    auto* connection = new ServerConnection(*this, descriptor);
    m_connections.push_back(connection);
    {
      SocketBatch::Busy busy(m_batch);
      emit ClientConnect(connection);
    }
    m_batch.RunIfIdle();
  }
}

void ServerSocket::PauseAccepting() {
  m_acceptWatch->SetEnabled(false);
  QTimer::singleShot(kAcceptPauseMs, this, [this, listening = m_listenings] {
    // A Stop, or a Stop and Start, meanwhile made this pause obsolete.
    if (m_listening && listening == m_listenings) m_acceptWatch->SetEnabled(true);
  });
}

void ServerSocket::ScheduleRemoval(ServerConnection& connection) {
  QMetaObject::invokeMethod(
      this, [this, connection = QPointer<ServerConnection>(&connection)] { Remove(connection); },
      Qt::QueuedConnection);
}

void ServerSocket::Remove(ServerConnection* connection) {
  if (connection == nullptr) return;
  const auto found = std::find(m_connections.begin(), m_connections.end(), connection);
  if (found == m_connections.end()) return;  // a Stop took it meanwhile
  m_connections.erase(found);
  connection->deleteLater();
}
