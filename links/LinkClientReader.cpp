#include "LinkClientReader.h"

#include <algorithm>

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#else
#include <poll.h>

#include <cerrno>
#endif

void LinkClientReader::Follow(Client* client, native::Descriptor socket) {
  m_client = client;
  m_socket = client != nullptr ? socket : 0;
  m_streaming = false;
  m_readsSinceSweep = 0;
}

void LinkClientReader::Forget(const Client& client) {
  if (m_client == &client) Follow(nullptr, 0);
}

void LinkClientReader::Came(const Client& client) {
  if (m_client != &client || m_streaming) return;
  m_streaming = true;
  m_readsSinceSweep = 0;
  m_sweptAt = Clock::now();
}

LinkClientReader::Turn LinkClientReader::Take(int boundMs) {
  if (!Streaming()) return Turn::Quiet;
  if (++m_readsSinceSweep > kReadsPerSweep || Clock::now() - m_sweptAt >= kTimePerSweep) {
    m_readsSinceSweep = 0;
    m_sweptAt = Clock::now();
    return Turn::Sweep;
  }
  const int bound =
      static_cast<int>(boundMs < 0 ? kBound.count() : std::min<long long>(boundMs, kBound.count()));
  switch (Poll(bound)) {
    case Ready::Client:
      if (m_client->ReadFollowed()) return Turn::Read;
      break;  // it may not read now: the loop's wait meets it
    case Ready::Wake:
      return Turn::Sweep;
    case Ready::Neither:
      break;
  }
  m_streaming = false;
  return Turn::Quiet;
}

LinkClientReader::Ready LinkClientReader::Poll(int timeoutMs) const {
#ifdef Q_OS_WIN
  WSAPOLLFD fds[2] = {};
  fds[0].fd = static_cast<SOCKET>(m_socket);
  fds[1].fd = static_cast<SOCKET>(m_wake);
  fds[0].events = fds[1].events = POLLIN;
  const int ready = ::WSAPoll(fds, 2, timeoutMs);
#else
  pollfd fds[2] = {};
  fds[0].fd = static_cast<int>(m_socket);
  fds[1].fd = static_cast<int>(m_wake);
  fds[0].events = fds[1].events = POLLIN;
  int ready = 0;
  do {
    ready = ::poll(fds, 2, timeoutMs);
  } while (ready < 0 && errno == EINTR);
#endif
  if (ready <= 0) return Ready::Neither;
  // A ring first: it is a Stop or a command, and the sweep it brings also serves the client.
  if (fds[1].revents != 0) return Ready::Wake;
  return fds[0].revents != 0 ? Ready::Client : Ready::Neither;
}
