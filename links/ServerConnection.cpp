#include "ServerConnection.h"

#include <QTcpSocket>

#include "ServerSocket.h"
#include "SocketBatch.h"

namespace {
// Writes beyond this within one batch go out at once rather than at the batch's end, so only what
// the peer has not taken counts against kMaxUnsent.
constexpr qint64 kFlushEarlyAt = qint64{64} << 10;
}  // namespace

ServerConnection::ServerConnection(ServerSocket& server, QTcpSocket* socket)
    : QObject(&server), m_server(server), m_socket(socket) {
  m_socket->setParent(this);
  m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  connect(m_socket, &QTcpSocket::readyRead, this, [this] {
    TakeInput();
    SocketBatch::OfThisThread().RunIfIdle();
  });
  connect(m_socket, &QTcpSocket::disconnected, this, &ServerConnection::OnDisconnected);
}

ServerConnection::~ServerConnection() {
  // A socket still connected emits disconnected from its destructor; that is not ours to handle.
  QObject::disconnect(m_socket, nullptr, this, nullptr);
}

void ServerConnection::Send(std::span<const std::uint8_t> bytes) {
  if (m_state != State::Open || bytes.empty()) return;
  auto& batch = SocketBatch::OfThisThread();
  SocketBatch::Busy busy(batch);
  m_socket->write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
  batch.QueueFlush(*this);
  if (m_socket->bytesToWrite() <= kFlushEarlyAt) return;
  m_socket->flush();  // may find the peer gone and run disconnect handling
  if (m_state == State::Open && m_socket->bytesToWrite() > kMaxUnsent) Fail();
}

std::int64_t ServerConnection::BytesWaiting() const {
  return m_state == State::Open ? m_socket->bytesToWrite() : 0;
}

void ServerConnection::TakeInput() {
  if (m_state != State::Open) {
    m_socket->readAll();
    return;
  }
  if (m_input.isEmpty()) {
    m_input = m_socket->readAll();
  } else {
    m_input.append(m_socket->readAll());
  }
  if (m_inputPos < m_input.size()) SocketBatch::OfThisThread().QueueInput(*this);
}

void ServerConnection::DeliverInput() {
  m_inputQueued = false;
  // Each byte is read handling of its own; a handler may close or drop this connection, which
  // ends its input there.
  while (m_state == State::Open && m_inputPos < m_input.size()) {
    const auto byte = static_cast<std::uint8_t>(m_input[m_inputPos++]);
    emit m_server.ClientRead(this, byte);
  }
  m_input.clear();
  m_inputPos = 0;
}

void ServerConnection::FlushWrites() {
  m_flushQueued = false;
  if (m_state == State::Open && m_socket->bytesToWrite() > 0) m_socket->flush();
}

void ServerConnection::OnDisconnected() {
  if (m_state != State::Open) return;
  auto& batch = SocketBatch::OfThisThread();
  if (batch.Idle()) {
    // Straight from the event loop: what the peer sent before it closed comes first.
    TakeInput();
    batch.RunIfIdle();
    if (m_state != State::Open) return;
  }
  Close();
}

void ServerConnection::Fail() {
  m_socket->abort();  // emits disconnected, which closes us, unless the socket was already down
  if (m_state == State::Open) Close();
}

void ServerConnection::Close() {
  m_state = State::Closed;
  m_input.clear();
  m_inputPos = 0;
  m_server.ScheduleRemoval(*this);
  auto& batch = SocketBatch::OfThisThread();
  {
    SocketBatch::Busy busy(batch);
    emit m_server.ClientDisconnect(this);
  }
  batch.RunIfIdle();
}

void ServerConnection::Drop() {
  m_state = State::Dropped;
  m_input.clear();
  m_inputPos = 0;
  QObject::disconnect(m_socket, nullptr, this, nullptr);
  m_socket->abort();
  deleteLater();
}
