// The loader's side of the wire: what each trigger must bring, the three blocking connections
// the driver plays the loader on, the checks of every byte that came, and the two ways of driving
// a stretch of triggers.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "DriverBasics.h"

namespace bench {

constexpr std::int32_t kLargestImage = 48895;
constexpr std::int32_t kBlockSize = 256;
constexpr std::int32_t kFrameSize = 39;
constexpr std::int32_t kAcksPerFrame = 39;
constexpr std::int32_t kFramesPerBlock = 9;  // a header and eight data frames
constexpr std::int32_t kTriggersPerBlock = kFramesPerBlock * kAcksPerFrame;
constexpr std::int32_t kDataBytesPerFrame = 32;
constexpr std::int32_t kDataOffsetInFrame = 6;
constexpr std::uint8_t kFrameSync = 0xE6;
constexpr std::uint8_t kSubBlockMarker = 0x80;
constexpr std::uint8_t kFirstReplyPort6 = 0x55;
constexpr std::array<std::uint8_t, 2> kStrobePair{0x60, 0x70};
constexpr std::array<std::uint8_t, 9> kInitPort5{0x5F, 0x57, 0x5F, 0x57, 0x5F,
                                                 0x57, 0x5F, 0x57, 0x4F};
constexpr std::array<std::uint8_t, 1> kInitPort6{0x00};
constexpr std::array<std::uint8_t, 2> kInitPort7{0x00, 0x00};

// What trigger t (from 1) brings on ports 5 and 6 for an image of blockTotal blocks.
struct Answer {
  std::int32_t port5 = 0;
  std::int32_t port6 = 0;
};

inline std::int32_t triggerTotal(std::int32_t blockTotal) {
  return 4 + kTriggersPerBlock * blockTotal;
}

inline Answer answerOf(std::int32_t t, std::int32_t blockTotal) {
  if (t == 1) return {3, 1};  // a pair's second byte and a pair; 0x55 on port 6
  if (t <= 3) return {2, 0};
  if (t == 4) return {2 * kAcksPerFrame, kFrameSize};  // the first header
  const std::int32_t ack = t - 4;
  if (ack % kAcksPerFrame == 0 && ack < kTriggersPerBlock * blockTotal) {
    return {2 + 2 * kAcksPerFrame, kFrameSize};  // the frame's last ack brings the next frame
  }
  return {2, 0};
}

// What every trigger brings, and each port's running total after it: trigger t (from 1) is
// answered once both totals at index t-1 have come.
struct Expectations {
  std::vector<Answer> perTrigger;  // index t-1
  std::vector<std::int64_t> upTo5;
  std::vector<std::int64_t> upTo6;

  explicit Expectations(std::int32_t blockTotal) {
    const std::int32_t total = triggerTotal(blockTotal);
    std::int64_t sum5 = 0;
    std::int64_t sum6 = 0;
    for (std::int32_t t = 1; t <= total; ++t) {
      const Answer a = answerOf(t, blockTotal);
      perTrigger.push_back(a);
      upTo5.push_back(sum5 += a.port5);
      upTo6.push_back(sum6 += a.port6);
    }
  }
  std::int32_t triggers() const { return static_cast<std::int32_t>(perTrigger.size()); }
};

// One of the loader's three connections, blocking: a side that falls silent fails the run after
// the time-out instead of holding it.
class Port {
 public:
  explicit Port(std::uint16_t tcpPort) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) failSystem("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(tcpPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      failSystem("connect to 127.0.0.1:" + std::to_string(tcpPort));
    }
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval timeout{kTimeoutMs / 1000, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    m_received.reserve(1 << 20);
  }
  ~Port() { ::close(m_fd); }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  int fd() const { return m_fd; }
  std::vector<std::uint8_t>& received() { return m_received; }
  std::int64_t count() const { return static_cast<std::int64_t>(m_received.size()); }

  void send(const std::uint8_t* bytes, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(m_fd, bytes, size, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        failSystem("send");
      }
      bytes += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  // Blocks until exactly size more bytes have come (a timeout or a close is a failure).
  void receiveExactly(std::int32_t size) {
    const std::size_t want = m_received.size() + static_cast<std::size_t>(size);
    std::uint8_t buffer[4096];
    while (m_received.size() < want) {
      const std::size_t ask = std::min(sizeof buffer, want - m_received.size());
      const ssize_t n = ::recv(m_fd, buffer, ask, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) fail(where() + ": no answer in time");
      if (n < 0) failSystem(where());
      if (n == 0) fail(where() + ": closed by the responder");
      m_received.insert(m_received.end(), buffer, buffer + n);
    }
  }

  // Takes what is there without waiting; false once the peer has closed.
  bool receiveAvailable() {
    std::uint8_t buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        m_received.insert(m_received.end(), buffer, buffer + n);
        if (static_cast<std::size_t>(n) < sizeof buffer) return true;
        continue;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      failSystem(where());
    }
  }

  void setName(std::string name) { m_name = std::move(name); }
  const std::string& where() const { return m_name; }

 private:
  int m_fd = -1;
  std::string m_name;
  std::vector<std::uint8_t> m_received;
};

struct Ports {
  explicit Ports(std::uint16_t base) : p5(base), p6(base + 1), p7(base + 2) {
    p5.setName("port 5");
    p6.setName("port 6");
    p7.setName("port 7");
  }
  Port p5;
  Port p6;
  Port p7;
};

void expectByte(const char* port, std::int64_t position, std::uint8_t got, std::uint8_t want);

template <std::size_t N>
void checkInit(Port& port, const std::array<std::uint8_t, N>& expected) {
  port.receiveExactly(static_cast<std::int32_t>(N));
  for (std::size_t i = 0; i < N; ++i) {
    expectByte(port.where().c_str(), static_cast<std::int64_t>(i), port.received()[i], expected[i]);
  }
  port.received().clear();
}

// Port 5 after the init sequence: 0x70, then strobe pairs only.
void checkPort5(const std::vector<std::uint8_t>& bytes, std::int64_t expectedTotal);

// Port 6 after the init sequence: 0x55, then a header and eight data frames per block; the data
// frames must rebuild the file.
void checkPort6(const std::vector<std::uint8_t>& bytes, std::int32_t blockTotal,
                const std::vector<std::uint8_t>& image);

// Fails if any port brings a byte within a short watch after the last answer.
void watchForStrays(Ports& ports);

// Triggers [from, to) one at a time, each sent once the previous one's whole answer has come.
void runLockStep(Ports& ports, const Expectations& expected, std::int32_t from, std::int32_t to,
                 std::vector<std::int64_t>& replyNanos);

// Triggers [from, to) with up to window of them unanswered; returns once all are answered.
void runPipelined(Ports& ports, const Expectations& expected, std::int32_t from, std::int32_t to,
                  std::int32_t window);

}  // namespace bench
