#include "ServerSocket.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>
#include <stdexcept>
#include <string>

#include "SocketBatch.h"

namespace {
constexpr int kListenBacklog = 5;
}  // namespace

ServerSocket::ServerSocket(QObject* parent) : QObject(parent), m_server(new QTcpServer(this)) {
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
  while (QTcpSocket* socket = m_server->nextPendingConnection()) {
    auto* connection = new ServerConnection(*this, socket);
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
