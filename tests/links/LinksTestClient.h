// A loopback TCP client for the listener tests: collects what it receives and notices its close.
#pragma once

#include <QByteArray>
#include <QTcpSocket>
#include <cstdint>
#include <functional>
#include <initializer_list>

// What the clients' waits run besides Qt's events, one turn at a time: the listeners' own loop in
// the tests that run one on their thread, since the server would not move while a client waits.
using ClientWaitTurn = std::function<void()>;
// Returns the turn it replaces.
ClientWaitTurn SetClientWaitTurn(ClientWaitTurn turn);
// Qt's events and the turn by turns until done() holds; false once timeoutMs have passed.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs);
// Ends the socket's connection with a reset instead of a normal close.
void ResetConnection(QTcpSocket& socket);

class LinksTestClient {
 public:
  // Connects to 127.0.0.1:port and waits until connected, refused or already closed.
  explicit LinksTestClient(std::uint16_t port);

  bool Connected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
  // The connection was made, even if the server has closed it since: on Windows the connect and
  // a close right inside the server's accept can come to the client in one pass of the event loop.
  bool WasConnected() const { return m_wasConnected; }
  bool SawClose() const { return m_closed; }
  const QByteArray& Received() const { return m_received; }

  void Write(const QByteArray& bytes);  // in one segment where it fits
  // Waits until at least count bytes have come; false on time-out.
  bool WaitForBytes(qsizetype count);
  bool WaitForClose();
  // Stops taking bytes from the system, as a peer that never reads.
  void StopReading();
  void ResumeReading();
  // Ends the connection with a reset instead of a normal close.
  void Reset();
  void Close() { m_socket.close(); }
  // Ends only the sending half once everything written has gone: the server meets the end of the
  // stream behind those bytes, and whatever it sent before its close still arrives here.
  void EndSending();

 private:
  QTcpSocket m_socket;
  QByteArray m_received;
  bool m_reading = true;
  bool m_wasConnected = false;
  bool m_closed = false;
};

QByteArray Bytes(std::initializer_list<std::uint8_t> bytes);
