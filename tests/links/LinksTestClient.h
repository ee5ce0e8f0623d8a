// A loopback TCP client for the listener tests: collects what it receives and notices its close.
#pragma once

#include <QByteArray>
#include <QTcpSocket>
#include <cstdint>
#include <initializer_list>

class LinksTestClient {
 public:
  // Connects to 127.0.0.1:port and waits (event loop) until connected.
  explicit LinksTestClient(std::uint16_t port);

  bool Connected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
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

 private:
  QTcpSocket m_socket;
  QByteArray m_received;
  bool m_reading = true;
  bool m_closed = false;
};

QByteArray Bytes(std::initializer_list<std::uint8_t> bytes);
