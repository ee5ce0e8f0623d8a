#include "NativeSocket.h"

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include "SocketErrorWords.h"
#include "WindowsErrorText.h"
#ifdef _MSC_VER
#pragma comment(lib, "Ws2_32.lib")
#endif
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>

namespace native {
namespace {

// Set by a test on its own thread while the link thread sends.
std::atomic<SendObserver> g_sendObserver{nullptr};

// A dead peer on the same machine is normally reported at once; keep-alive finds the rest (a
// connection whose other end vanished without a word) within about a minute.
constexpr int kKeepAliveIdleSeconds = 30;
constexpr int kKeepAliveIntervalSeconds = 5;
constexpr int kKeepAliveProbes = 6;

#ifdef Q_OS_WIN
SOCKET nativeOf(Descriptor descriptor) { return static_cast<SOCKET>(descriptor); }

// Qt starts Winsock for its own socket classes; this layer uses none of them.
void startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

std::ptrdiff_t outcome(int result) {
  if (result != SOCKET_ERROR) return result;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : kBroken;
}

// Winsock's own text for the error, as Windows words it in the user's language; ours where it has
// none.
std::string systemMessage(int error) {
  std::string text = WindowsErrorText(static_cast<DWORD>(error));
  return text.empty() ? SocketErrorText(error) : text;
}

void setOption(SOCKET socket, int level, int name, int value) {
  ::setsockopt(socket, level, name, reinterpret_cast<const char*>(&value),
               static_cast<int>(sizeof value));
}
#else
int nativeOf(Descriptor descriptor) { return static_cast<int>(descriptor); }

// The link client's socket is in blocking mode while LinkClientReader follows it: nothing here
// may wait on it.
constexpr int kDontWait = MSG_DONTWAIT;

std::ptrdiff_t outcome(ssize_t result) {
  if (result >= 0) return result;
  return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kBroken;
}

void setOption(int socket, int level, int name, int value) {
  ::setsockopt(socket, level, name, &value, sizeof value);
}
#endif

template <typename Socket>
void prepareAccepted(Socket socket) {
  setOption(socket, IPPROTO_TCP, TCP_NODELAY, 1);
  setOption(socket, SOL_SOCKET, SO_KEEPALIVE, 1);
#ifdef TCP_KEEPIDLE
  setOption(socket, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleSeconds);
#endif
#ifdef TCP_KEEPINTVL
  setOption(socket, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
#endif
#ifdef TCP_KEEPCNT
  setOption(socket, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes);
#endif
#ifdef SO_NOSIGPIPE
  setOption(socket, SOL_SOCKET, SO_NOSIGPIPE, 1);
#endif
}

// Four decimal numbers to 255: the resolvers also take "1.2.3" or "0x7f.1", which a person typing
// an address has most likely not meant.
bool IsDottedQuad(const std::string& address) {
  int parts = 0;
  std::size_t at = 0;
  while (at <= address.size()) {
    const std::size_t end = std::min(address.find('.', at), address.size());
    const std::string part = address.substr(at, end - at);
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(part) > 255) {
      return false;
    }
    ++parts;
    at = end + 1;
  }
  return parts == 4;
}

bool ParseAddress(const std::string& address, std::uint16_t port, sockaddr_storage& parsed,
                  int& size) {
  if (address.find(':') == std::string::npos && !IsDottedQuad(address)) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Numbers only: a name would ask a resolver, and a listener wants one address, not a list.
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* found = nullptr;
#ifdef Q_OS_WIN
  startWinsock();
#endif
  if (address.empty() || ::getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0) {
    return false;
  }
  const bool usable = found != nullptr && found->ai_addrlen <= sizeof parsed &&
                      (found->ai_family == AF_INET || found->ai_family == AF_INET6);
  if (usable) {
    parsed = {};
    std::memcpy(&parsed, found->ai_addr, found->ai_addrlen);
    size = static_cast<int>(found->ai_addrlen);
    if (parsed.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in&>(parsed).sin_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in6&>(parsed).sin6_port = htons(port);
    }
  }
  ::freeaddrinfo(found);
  return usable;
}

}  // namespace

bool IsListenAddress(const std::string& address) {
  sockaddr_storage parsed{};
  int size = 0;
  return ParseAddress(address, 0, parsed, size);
}

bool IsLoopbackAddress(const std::string& address) {
  sockaddr_storage parsed{};
  int size = 0;
  if (!ParseAddress(address, 0, parsed, size)) return false;
  if (parsed.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(parsed);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(parsed).sin6_addr;
  const auto* bytes = reinterpret_cast<const unsigned char*>(&v6);
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes, kLoopback, 16) == 0 ||
         (std::memcmp(bytes, kMapped, 12) == 0 && bytes[12] == 127);
}

bool Listen(const std::string& host, std::uint16_t port, Descriptor& listener,
            std::string& reason) {
  sockaddr_storage address{};
  int addressSize = 0;
  if (!ParseAddress(host, port, address, addressSize)) {
    reason = "not a numeric IPv4 or IPv6 address";
    return false;
  }
  const int family = address.ss_family;
#ifdef Q_OS_WIN
  const SOCKET socket = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) {
    reason = systemMessage(::WSAGetLastError());
    return false;
  }
  // Neither SO_REUSEADDR nor SO_EXCLUSIVEADDRUSE: Windows' default already keeps other users'
  // programs off a port we listen on, and an exclusive listener could not be opened again while
  // the connections it just closed wait in TIME_WAIT (Stop, then Start at once).
  // An IPv6 address is that address alone, as on Linux with the option set below.
  if (family == AF_INET6) setOption(socket, IPPROTO_IPV6, IPV6_V6ONLY, 1);
  u_long nonBlocking = 1;
  if (::ioctlsocket(socket, FIONBIO, &nonBlocking) != 0 ||
      ::bind(socket, reinterpret_cast<const sockaddr*>(&address), addressSize) != 0 ||
      ::listen(socket, SOMAXCONN) != 0) {
    reason = systemMessage(::WSAGetLastError());
    ::closesocket(socket);
    return false;
  }
#else
  const int socket = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (socket < 0) {
    reason = std::error_code(errno, std::generic_category()).message();
    return false;
  }
  // A port left in TIME_WAIT by an earlier run is free again; one that is listened on is not.
  setOption(socket, SOL_SOCKET, SO_REUSEADDR, 1);
  // "::" is IPv6 alone: what IPv4 reaches is what --listen named for IPv4.
  if (family == AF_INET6) setOption(socket, IPPROTO_IPV6, IPV6_V6ONLY, 1);
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&address),
             static_cast<socklen_t>(addressSize)) != 0 ||
      ::listen(socket, SOMAXCONN) != 0) {
    reason = std::error_code(errno, std::generic_category()).message();
    ::close(socket);
    return false;
  }
#endif
  listener = static_cast<Descriptor>(socket);
  return true;
}

std::uint16_t BoundPort(Descriptor listener) {
  sockaddr_storage address{};
#ifdef Q_OS_WIN
  int size = static_cast<int>(sizeof address);
#else
  socklen_t size = sizeof address;
#endif
  if (::getsockname(nativeOf(listener), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return 0;
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

AcceptOutcome Accept(Descriptor listener, Descriptor& accepted) {
#ifdef Q_OS_WIN
  for (;;) {
    const SOCKET socket = ::accept(nativeOf(listener), nullptr, nullptr);
    if (socket == INVALID_SOCKET) {
      switch (::WSAGetLastError()) {
        case WSAEWOULDBLOCK:
          return AcceptOutcome::Empty;
        case WSAEINTR:
        case WSAECONNRESET:
          continue;  // that client is gone already; the next may wait
        case WSAEMFILE:
        case WSAENOBUFS:
          return AcceptOutcome::OutOfDescriptors;
        default:
          return AcceptOutcome::Failed;
      }
    }
    u_long nonBlocking = 1;
    ::ioctlsocket(socket, FIONBIO, &nonBlocking);
    accepted = static_cast<Descriptor>(socket);
    return AcceptOutcome::Accepted;
  }
#else
  for (;;) {
#ifdef __linux__
    const int socket =
        ::accept4(nativeOf(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
    const int socket = ::accept(nativeOf(listener), nullptr, nullptr);
    if (socket >= 0) {
      ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
      ::fcntl(socket, F_SETFD, FD_CLOEXEC);
    }
#endif
    if (socket < 0) {
      switch (errno) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
          return AcceptOutcome::Empty;
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
          continue;  // that client is gone already; the next may wait
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          return AcceptOutcome::OutOfDescriptors;
        default:
          return AcceptOutcome::Failed;
      }
    }
    // Descriptors are handed out lowest first: one this high means only the reserve is left.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(socket) + DescriptorReserve(limit.rlim_cur) >= limit.rlim_cur) {
      ::close(socket);
      return AcceptOutcome::Refused;
    }
    accepted = static_cast<Descriptor>(socket);
    return AcceptOutcome::Accepted;
  }
#endif
}

void PrepareAccepted(Descriptor socket) { prepareAccepted(nativeOf(socket)); }

std::ptrdiff_t Receive(Descriptor socket, std::span<std::uint8_t> into) {
  for (;;) {
#ifdef Q_OS_WIN
    const int size = static_cast<int>(std::min<std::size_t>(into.size(), 1 << 30));
    const int result = ::recv(nativeOf(socket), reinterpret_cast<char*>(into.data()), size, 0);
    if (result == SOCKET_ERROR && ::WSAGetLastError() == WSAEINTR) continue;
#else
    const ssize_t result = ::recv(nativeOf(socket), into.data(), into.size(), kDontWait);
    if (result < 0 && errno == EINTR) continue;
#endif
    return outcome(result);
  }
}

std::ptrdiff_t Discard(Descriptor socket, std::span<std::uint8_t> scratch) {
#ifdef __linux__
  for (;;) {
    // MSG_TRUNC on a TCP socket drops what it takes instead of copying it.
    const ssize_t result =
        ::recv(nativeOf(socket), scratch.data(), scratch.size(), MSG_TRUNC | MSG_DONTWAIT);
    if (result < 0 && errno == EINTR) continue;
    return outcome(result);
  }
#else
  return Receive(socket, scratch);
#endif
}

std::ptrdiff_t Send(Descriptor socket, std::span<const std::uint8_t> bytes) {
  for (;;) {
#ifdef Q_OS_WIN
    const int size = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30));
    const int result =
        ::send(nativeOf(socket), reinterpret_cast<const char*>(bytes.data()), size, 0);
    if (result == SOCKET_ERROR && ::WSAGetLastError() == WSAEINTR) continue;
#else
#ifdef MSG_NOSIGNAL
    constexpr int kFlags = MSG_NOSIGNAL | kDontWait;  // a peer gone is an error, not a SIGPIPE
#else
    constexpr int kFlags = kDontWait;
#endif
    const ssize_t result = ::send(nativeOf(socket), bytes.data(), bytes.size(), kFlags);
    if (result < 0 && errno == EINTR) continue;
#endif
    const std::ptrdiff_t moved = outcome(result);
    if (const SendObserver observer = g_sendObserver.load(); moved > 0 && observer != nullptr) {
      observer(socket, bytes.first(static_cast<std::size_t>(moved)));
    }
    return moved;
  }
}

void Close(Descriptor socket) {
#ifdef Q_OS_WIN
  ::closesocket(nativeOf(socket));
#else
  ::close(nativeOf(socket));
#endif
}

bool WakePair(Descriptor& in, Descriptor& out) {
#ifdef Q_OS_WIN
  startWinsock();
  using Socket = SOCKET;
  const auto bad = [](Socket s) { return s == INVALID_SOCKET; };
#else
  using Socket = int;
  const auto bad = [](Socket s) { return s < 0; };
#endif
  const Socket receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
  const Socket sender = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool made = !bad(receiver) && !bad(sender) &&
              ::bind(receiver, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (made) {
#ifdef Q_OS_WIN
    int size = static_cast<int>(sizeof address);
#else
    socklen_t size = sizeof address;
#endif
    made = ::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
           ::connect(sender, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  if (!made) {
    if (!bad(receiver)) Close(static_cast<Descriptor>(receiver));
    if (!bad(sender)) Close(static_cast<Descriptor>(sender));
    return false;
  }
  for (const Socket socket : {receiver, sender}) {
#ifdef Q_OS_WIN
    u_long nonBlocking = 1;
    ::ioctlsocket(socket, FIONBIO, &nonBlocking);
#else
    ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
    ::fcntl(socket, F_SETFD, FD_CLOEXEC);
#endif
  }
  in = static_cast<Descriptor>(receiver);
  out = static_cast<Descriptor>(sender);
  return true;
}

void RingWake(Descriptor out) {
  const char one = 1;
  // A full queue already holds a ring.
  ::send(nativeOf(out), &one, 1, 0);
}

void DrainWake(Descriptor in) {
  char buffer[64];
  while (::recv(nativeOf(in), buffer, static_cast<int>(sizeof buffer), 0) > 0) {
  }
}

void SetSendObserver(SendObserver observer) { g_sendObserver = observer; }

}  // namespace native
