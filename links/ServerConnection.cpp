#include "ServerConnection.h"

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#ifdef _MSC_VER
#pragma comment(lib, "Ws2_32.lib")
#endif
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <QSocketNotifier>
#include <algorithm>

#include "ServerSocket.h"
#include "SocketBatch.h"

namespace {

// Writes beyond this within one batch go out at once rather than at the batch's end, so only what
// the peer has not taken counts against kMaxUnsent.
constexpr std::size_t kFlushEarlyAt = std::size_t{64} << 10;
constexpr std::size_t kReceiveChunk = std::size_t{16} << 10;

// The few socket calls this needs, on Winsock or POSIX. Results: bytes moved (receive: 0 is the
// end of the stream), kWouldBlock, or kBroken (the connection is unusable: reset, aborted, ...).
constexpr std::ptrdiff_t kWouldBlock = -1;
constexpr std::ptrdiff_t kBroken = -2;

#ifdef Q_OS_WIN
constexpr bool kReadUntilEmpty = true;

SOCKET nativeOf(qintptr descriptor) { return static_cast<SOCKET>(descriptor); }

std::ptrdiff_t outcome(int result) {
  if (result != SOCKET_ERROR) return result;
  return WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : kBroken;
}

void prepareSocket(qintptr descriptor) {
  u_long nonBlocking = 1;
  ::ioctlsocket(nativeOf(descriptor), FIONBIO, &nonBlocking);
  const BOOL noDelay = TRUE;
  ::setsockopt(nativeOf(descriptor), IPPROTO_TCP, TCP_NODELAY,
               reinterpret_cast<const char*>(&noDelay), static_cast<int>(sizeof noDelay));
}

std::ptrdiff_t receiveSome(qintptr descriptor, std::uint8_t* into, std::size_t size) {
  for (;;) {
    const int result =
        ::recv(nativeOf(descriptor), reinterpret_cast<char*>(into), static_cast<int>(size), 0);
    if (result == SOCKET_ERROR && WSAGetLastError() == WSAEINTR) continue;
    return outcome(result);
  }
}

std::ptrdiff_t sendSome(qintptr descriptor, const std::uint8_t* bytes, std::size_t size) {
  const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
  for (;;) {
    const int result = ::send(nativeOf(descriptor), reinterpret_cast<const char*>(bytes), chunk, 0);
    if (result == SOCKET_ERROR && WSAGetLastError() == WSAEINTR) continue;
    return outcome(result);
  }
}

void closeSocket(qintptr descriptor) { ::closesocket(nativeOf(descriptor)); }
#else
constexpr bool kReadUntilEmpty = false;

int nativeOf(qintptr descriptor) { return static_cast<int>(descriptor); }

std::ptrdiff_t outcome(ssize_t result) {
  if (result >= 0) return result;
  return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kBroken;
}

void prepareSocket(qintptr descriptor) {
  const int fd = nativeOf(descriptor);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#ifdef SO_NOSIGPIPE
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

std::ptrdiff_t receiveSome(qintptr descriptor, std::uint8_t* into, std::size_t size) {
  for (;;) {
    const ssize_t result = ::recv(nativeOf(descriptor), into, size, 0);
    if (result < 0 && errno == EINTR) continue;
    return outcome(result);
  }
}

std::ptrdiff_t sendSome(qintptr descriptor, const std::uint8_t* bytes, std::size_t size) {
#ifdef MSG_NOSIGNAL
  constexpr int kFlags = MSG_NOSIGNAL;  // a peer gone is an error here, not a SIGPIPE
#else
  constexpr int kFlags = 0;
#endif
  for (;;) {
    const ssize_t result = ::send(nativeOf(descriptor), bytes, size, kFlags);
    if (result < 0 && errno == EINTR) continue;
    return outcome(result);
  }
}

void closeSocket(qintptr descriptor) { ::close(nativeOf(descriptor)); }
#endif

}  // namespace

ServerConnection::ServerConnection(ServerSocket& server, qintptr descriptor)
    : QObject(&server), m_server(server), m_descriptor(descriptor), m_descriptorOpen(true) {
  prepareSocket(m_descriptor);
  m_readNotifier = new QSocketNotifier(m_descriptor, QSocketNotifier::Read, this);
  m_writeNotifier = new QSocketNotifier(m_descriptor, QSocketNotifier::Write, this);
  m_writeNotifier->setEnabled(false);
  connect(m_readNotifier, &QSocketNotifier::activated, this, &ServerConnection::OnReadable);
  connect(m_writeNotifier, &QSocketNotifier::activated, this, &ServerConnection::OnWritable);
}

ServerConnection::~ServerConnection() { Shut(); }

std::int64_t ServerConnection::BytesWaiting() const {
  return static_cast<std::int64_t>(m_output.size() - m_outputPos);
}

void ServerConnection::Send(std::span<const std::uint8_t> bytes) {
  if (m_state != State::Open || bytes.empty()) return;
  m_output.insert(m_output.end(), bytes.begin(), bytes.end());
  auto& batch = SocketBatch::OfThisThread();
  if (batch.Idle()) {
    // Outside handler code: whatever is sent until the event loop runs again leaves together.
    if (!m_writeNotifier->isEnabled()) m_writeNotifier->setEnabled(true);
  } else {
    batch.QueueFlush(*this);
  }
  if (m_output.size() - m_outputPos <= kFlushEarlyAt) return;
  FlushWrites();  // may find the peer gone and run disconnect handling
  if (m_state == State::Open && BytesWaiting() > kMaxUnsent) Close();
}

void ServerConnection::OnReadable() {
  if (m_state != State::Open) return;
  TakeInput();
  SocketBatch::OfThisThread().RunIfIdle();
}

void ServerConnection::OnWritable() {
  if (m_state == State::Open) FlushWrites();
}

void ServerConnection::TakeInput() {
  std::uint8_t buffer[kReceiveChunk];
  for (;;) {
    const std::ptrdiff_t got = receiveSome(m_descriptor, buffer, sizeof buffer);
    if (got == kWouldBlock) break;
    if (got <= 0) {
      // The end of the stream or a reset: what came before it is handed on first.
      m_peerGone = true;
      m_readNotifier->setEnabled(false);
      break;
    }
    m_input.insert(m_input.end(), buffer, buffer + got);
    // POSIX notifiers fire again while bytes are left, so a short read ends the turn. Winsock
    // reports a close only once: read on until the system has nothing, to meet the end there.
    if constexpr (!kReadUntilEmpty) {
      if (static_cast<std::size_t>(got) < sizeof buffer) break;
    }
  }
  if (m_inputPos < m_input.size() || m_peerGone) SocketBatch::OfThisThread().QueueInput(*this);
}

void ServerConnection::DeliverInput() {
  m_inputQueued = false;
  // Each byte is read handling of its own; a handler may close or drop this connection, which
  // ends its input there.
  while (m_state == State::Open && m_inputPos < m_input.size()) {
    const std::uint8_t byte = m_input[m_inputPos++];
    emit m_server.ClientRead(this, byte);
  }
  if (m_state != State::Open) return;
  m_input.clear();
  m_inputPos = 0;
  if (m_peerGone) Close();
}

void ServerConnection::FlushWrites() {
  m_flushQueued = false;
  if (m_state != State::Open) return;
  const std::size_t waiting = m_output.size() - m_outputPos;
  if (waiting > 0) {
    const std::ptrdiff_t sent = sendSome(m_descriptor, m_output.data() + m_outputPos, waiting);
    if (sent == kBroken) {
      Close();
      return;
    }
    if (sent > 0) m_outputPos += static_cast<std::size_t>(sent);
    if (m_outputPos == m_output.size()) {
      m_output.clear();
      m_outputPos = 0;
    } else if (m_outputPos >= m_output.size() / 2) {
      m_output.erase(m_output.begin(), m_output.begin() + static_cast<std::ptrdiff_t>(m_outputPos));
      m_outputPos = 0;
    }
  }
  // Only while the system has refused part of it: the notifier then says when it takes more.
  const bool refused = m_outputPos < m_output.size();
  if (m_writeNotifier->isEnabled() != refused) m_writeNotifier->setEnabled(refused);
}

void ServerConnection::Close() {
  m_state = State::Closed;
  Shut();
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
  Shut();
  deleteLater();
}

void ServerConnection::Shut() {
  // The notifiers go quiet before the socket closes, so none watches a number the system may
  // hand out again. They are deleted with this object, never from inside their own signal.
  if (m_readNotifier != nullptr) m_readNotifier->setEnabled(false);
  if (m_writeNotifier != nullptr) m_writeNotifier->setEnabled(false);
  if (m_descriptorOpen) closeSocket(m_descriptor);
  m_descriptorOpen = false;
  m_input.clear();
  m_inputPos = 0;
  m_output.clear();
  m_outputPos = 0;
}
