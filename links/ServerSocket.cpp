#include "ServerSocket.h"

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#else
#include <unistd.h>
#endif

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <algorithm>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>

#include "SocketBatch.h"

namespace {
constexpr int kListenBacklog = 5;
}  // namespace

// Qt listens and accepts; the accepted sockets stay native, for ServerConnection to work on.
class ServerSocket::Listener : public QTcpServer {
 public:
  using QTcpServer::QTcpServer;
  ~Listener() override { CloseAccepted(); }

  // The oldest socket accepted and not yet taken; newConnection follows each accept.
  std::optional<qintptr> TakeAccepted() {
    if (m_accepted.empty()) return std::nullopt;
    const qintptr descriptor = m_accepted.front();
    m_accepted.pop_front();
    return descriptor;
  }

  void CloseAccepted() {
    while (const auto descriptor = TakeAccepted()) {
#ifdef Q_OS_WIN
      ::closesocket(static_cast<SOCKET>(*descriptor));
#else
      ::close(static_cast<int>(*descriptor));
#endif
    }
  }

 protected:
  void incomingConnection(qintptr descriptor) override { m_accepted.push_back(descriptor); }

 private:
  std::deque<qintptr> m_accepted;
};

ServerSocket::ServerSocket(QObject* parent) : QObject(parent), m_server(new Listener(this)) {
  m_server->setListenBacklogSize(kListenBacklog);
  connect(m_server, &QTcpServer::newConnection, this, &ServerSocket::AcceptPending);
}

ServerSocket::~ServerSocket() { Stop(); }

bool ServerSocket::Start(std::uint16_t tcpPort) {
  if (Active()) return true;
  return m_server->listen(QHostAddress::LocalHost, tcpPort);
}

void ServerSocket::Stop() {
  std::vector<ServerConnection*> connections;
  connections.swap(m_connections);
  for (ServerConnection* connection : connections) connection->Drop();
  m_server->close();
  m_server->CloseAccepted();
}

bool ServerSocket::Active() const { return m_server->isListening(); }

std::uint16_t ServerSocket::Port() const { return Active() ? m_server->serverPort() : 0; }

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

void ServerSocket::Drop(ServerConnection* connection) {
  const auto found = std::find(m_connections.begin(), m_connections.end(), connection);
  if (found == m_connections.end()) return;
  m_connections.erase(found);
  connection->Drop();
}

void ServerSocket::AcceptPending() {
  auto& batch = SocketBatch::OfThisThread();
  // A handler that stops the listener closes the rest of them.
  while (const auto descriptor = m_server->TakeAccepted()) {
    auto* connection = new ServerConnection(*this, *descriptor);
    m_connections.push_back(connection);
    {
      SocketBatch::Busy busy(batch);
      emit ClientConnect(connection);
    }
    batch.RunIfIdle();
  }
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
