#include "LinksTestClient.h"

#include <QHostAddress>
#include <QTest>

#ifdef _WIN32
#include <winsock2.h>
using NativeSocket = SOCKET;
#else
#include <sys/socket.h>
using NativeSocket = int;
#endif

namespace {
constexpr int kWaitMs = 10000;
}

LinksTestClient::LinksTestClient(std::uint16_t port) {
  QObject::connect(&m_socket, &QTcpSocket::readyRead, [this] {
    if (m_reading) m_received.append(m_socket.readAll());
  });
  QObject::connect(&m_socket, &QTcpSocket::connected, [this] { m_wasConnected = true; });
  QObject::connect(&m_socket, &QTcpSocket::disconnected, [this] { m_closed = true; });
  m_socket.connectToHost(QHostAddress::LocalHost, port);
  // Refused, connected or connected and closed: the caller checks which with WasConnected().
  static_cast<void>(QTest::qWaitFor(
      [this] { return Connected() || m_socket.state() == QAbstractSocket::UnconnectedState; },
      kWaitMs));
}

void LinksTestClient::Write(const QByteArray& bytes) {
  m_socket.write(bytes);
  m_socket.flush();
}

bool LinksTestClient::WaitForBytes(qsizetype count) {
  return QTest::qWaitFor([&] { return m_received.size() >= count; }, kWaitMs);
}

bool LinksTestClient::WaitForClose() {
  return QTest::qWaitFor([&] { return m_closed; }, kWaitMs);
}

void LinksTestClient::StopReading() {
  m_reading = false;
  m_socket.setReadBufferSize(1);
}

void LinksTestClient::ResumeReading() {
  m_reading = true;
  m_socket.setReadBufferSize(0);
  m_received.append(m_socket.readAll());
}

void LinksTestClient::Reset() {
  // Linger with a zero time-out makes the close send a reset.
  linger option{};
  option.l_onoff = 1;
  option.l_linger = 0;
  setsockopt(static_cast<NativeSocket>(m_socket.socketDescriptor()), SOL_SOCKET, SO_LINGER,
             reinterpret_cast<const char*>(&option), sizeof option);
  m_socket.abort();
}

QByteArray Bytes(std::initializer_list<std::uint8_t> bytes) {
  QByteArray result;
  for (std::uint8_t byte : bytes) result.append(static_cast<char>(byte));
  return result;
}
