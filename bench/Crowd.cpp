#include "Crowd.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>

namespace bench {

namespace {

// A blocking connect to 127.0.0.1:tcpPort that gives up after timeoutMs; the descriptor, or -1.
int connectLoopback(std::uint16_t tcpPort, int timeoutMs) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // On Linux a send timeout bounds a blocking connect too.
  timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(tcpPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void CrowdFigures::add(const CrowdFigures& other) {
  senders = std::max(senders, other.senders);
  sendersClosed += other.sendersClosed;
  bytesSent += other.bytesSent;
  connects += other.connects;
  connectsFailed += other.connectsFailed;
  seconds += other.seconds;
}

Crowd::Crowd(std::uint16_t base, int noisy, int connectRate, int cpu)
    : m_base(base), m_rate(connectRate), m_cpu(cpu) {
  m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_wake < 0) failSystem("eventfd");
  // Connected before the connector starts, so that the tool's accept queue takes them first
  // and none loses its place under the tool's bound to a passing connect.
  for (int n = 0; n < noisy; ++n) {
    for (std::uint16_t port = 0; port < 3; ++port) {
      const int fd = connectLoopback(static_cast<std::uint16_t>(base + port), kTimeoutMs);
      if (fd < 0) failSystem("noisy client to 127.0.0.1:" + std::to_string(base + port));
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      m_noisy.push_back(fd);
    }
  }
  m_figures.senders = static_cast<int>(m_noisy.size());
  // Zeros are what the loader's triggers are made of, so half the bytes are zeros.
  std::mt19937 random(20261219);
  for (auto& b : m_bytes) b = random() % 2 == 0 ? 0 : static_cast<std::uint8_t>(1 + random() % 255);
  m_started = Clock::now();
  m_deadline = m_started + std::chrono::seconds(kMaxSeconds);
  if (!m_noisy.empty()) m_senderThread = std::thread([this] { send(); });
  if (m_rate > 0) m_connectorThread = std::thread([this] { connect(); });
}

Crowd::~Crowd() {
  stop();
  for (const int fd : m_noisy) {
    if (fd >= 0) ::close(fd);
  }
  ::close(m_wake);
}

CrowdFigures Crowd::stop() {
  if (!m_stopped.exchange(true)) {
    const std::uint64_t one = 1;
    if (::write(m_wake, &one, sizeof one) < 0) {
      // The flag alone stops both within a poll's timeout.
    }
    if (m_senderThread.joinable()) m_senderThread.join();
    if (m_connectorThread.joinable()) m_connectorThread.join();
    m_figures.seconds = std::chrono::duration<double>(Clock::now() - m_started).count();
  }
  return m_figures;
}

void Crowd::place() const {
  if (m_cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(m_cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

void Crowd::send() {
  place();
  std::vector<pollfd> fds;
  std::int64_t writes = 0;
  while (going() && writes < kMaxWrites) {
    bool taken = false;
    fds.assign(1, {m_wake, POLLIN, 0});
    for (int& fd : m_noisy) {
      if (fd < 0) continue;
      const ssize_t n = ::send(fd, m_bytes.data(), m_bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      ++writes;
      if (n > 0) {
        m_figures.bytesSent += n;
        taken = true;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        fds.push_back({fd, POLLOUT, 0});
      } else {
        ::close(fd);
        fd = -1;
        ++m_figures.sendersClosed;
      }
    }
    // Every socket full (or gone): wait until one takes bytes again, or the stop.
    if (!taken) ::poll(fds.data(), fds.size(), 100);
  }
}

void Crowd::connect() {
  place();
  const auto every = std::chrono::nanoseconds(1'000'000'000 / m_rate);
  auto due = m_started;
  const std::int64_t most = std::int64_t{m_rate} * kMaxSeconds;
  for (std::int64_t k = 0; k < most && going(); ++k) {
    const auto wait = due - Clock::now();
    if (wait > Clock::duration::zero()) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
      const timespec span{static_cast<time_t>(ns / 1'000'000'000),
                          static_cast<long>(ns % 1'000'000'000)};
      pollfd wake{m_wake, POLLIN, 0};
      if (::ppoll(&wake, 1, &span, nullptr) > 0) break;
    }
    due += every;
    const int fd = connectLoopback(static_cast<std::uint16_t>(m_base + k % 3), kConnectTimeoutMs);
    ++m_figures.connects;
    if (fd < 0) {
      ++m_figures.connectsFailed;
    } else {
      ::close(fd);
    }
  }
}

}  // namespace bench
