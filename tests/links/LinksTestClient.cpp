/*
 * Runs Qt client sockets on the test thread, with waits that pass through PumpUntil, which
 * alternates Qt's events with one shared turn. Socket signals raised during those events fill the
 * received bytes and set the connected and closed flags, so a test must wait or pump before it
 * looks at them.
 */
#include "LinksTestClient.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <chrono>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <winsock2.h>
using NativeSocket = SOCKET;
constexpr int kShutSend = SD_SEND;
#else
#include <sys/socket.h>
using NativeSocket = int;
constexpr int kShutSend = SHUT_WR;
#endif

namespace {

constexpr int kWaitMs = 10000;

ClientWaitTurn& waitTurn() {
  static ClientWaitTurn turn;
  return turn;
}

}  // namespace

ClientWaitTurn SetClientWaitTurn(ClientWaitTurn turn) {
  // Handing back the old turn lets nested holders restore it in reverse order.
  return std::exchange(waitTurn(), std::move(turn));
}

bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
  const QDeadlineTimer deadline(timeoutMs);
  // The condition comes before the deadline, so one that already holds succeeds even with a zero
  // time-out.
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents();
    if (const ClientWaitTurn& turn = waitTurn()) {
      turn();
    } else {
      // Nothing else to run: the peer gets the processor instead of a spinning wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

LinksTestClient::LinksTestClient(std::uint16_t port) {
  // The handlers are in place before connectToHost, so no signal is missed.
  QObject::connect(&m_socket, &QTcpSocket::readyRead, [this] {
    if (m_reading) m_received.append(m_socket.readAll());
  });
  QObject::connect(&m_socket, &QTcpSocket::connected, [this] { m_wasConnected = true; });
  QObject::connect(&m_socket, &QTcpSocket::disconnected, [this] { m_closed = true; });
  m_socket.connectToHost(QHostAddress::LocalHost, port);
  // Refused, connected or connected and closed: the caller checks which with WasConnected().
  static_cast<void>(PumpUntil(
      [this] { return Connected() || m_socket.state() == QAbstractSocket::UnconnectedState; },
      kWaitMs));
}

void LinksTestClient::Write(const QByteArray& bytes) {
  m_socket.write(bytes);
  m_socket.flush();
}

bool LinksTestClient::WaitForBytes(qsizetype count) {
  // The count is the total since connecting: after 9 bytes, a 3-byte reply means waiting for 12.
  return PumpUntil([&] { return m_received.size() >= count; }, kWaitMs);
}

bool LinksTestClient::WaitForClose() {
  return PumpUntil([&] { return m_closed; }, kWaitMs);
}

void LinksTestClient::StopReading() {
  m_reading = false;
  // With Qt's buffer capped at one byte, the rest stays in the system's buffer until that fills
  // and the sender stalls.
  m_socket.setReadBufferSize(1);
}

void LinksTestClient::ResumeReading() {
  m_reading = true;
  m_socket.setReadBufferSize(0);
  // Bytes buffered during the pause may bring no new readyRead, so they are taken here.
  m_received.append(m_socket.readAll());
}

void ResetConnection(QTcpSocket& socket) {
  // Linger with a zero time-out makes the close send a reset.
  linger option{};
  option.l_onoff = 1;
  option.l_linger = 0;
  // Must precede abort(), which gives up the descriptor.
  setsockopt(static_cast<NativeSocket>(socket.socketDescriptor()), SOL_SOCKET, SO_LINGER,
             reinterpret_cast<const char*>(&option), sizeof option);
  socket.abort();
}

void LinksTestClient::Reset() { ResetConnection(m_socket); }

void LinksTestClient::EndSending() {
  // Bytes still in Qt's buffer would find the sending half shut.
  static_cast<void>(PumpUntil([&] { return m_socket.bytesToWrite() == 0; }, kWaitMs));
  ::shutdown(static_cast<NativeSocket>(m_socket.socketDescriptor()), kShutSend);
}

QByteArray Bytes(std::initializer_list<std::uint8_t> bytes) {
  QByteArray result;
  for (std::uint8_t byte : bytes) result.append(static_cast<char>(byte));
  return result;
}
