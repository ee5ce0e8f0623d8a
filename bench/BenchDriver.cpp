// Runs the largest transfer (48,895 bytes, 67,045 triggers; shorter ones on request) against the
// tool, the reference responder and a second copy of the reference (the control) at once, in
// chunks: each round gives every side the same stretch of its transfer in turn, the order rotated
// from round to round, so that all of them meet the machine as it is at that moment. The ratio of
// the tool's figures to the reference's is taken per round; the control's ratio to the reference
// shows how far the machine alone moves such a ratio.
//
// The driver plays the loader on plain blocking POSIX sockets, with no event loop, so that what it
// measures is the responding side and the system, not the driver. It still checks every byte:
// the initialisation sequence, the count each trigger must bring, the strobe pairs on port 5,
// every frame's layout and checksum on port 6, the image rebuilt from the data frames against the
// file, and that nothing comes after the last answer.
//
//   lvs-bench [--chunk N] [--passes N] [--pipelined-chunk N] [--pipelined-passes N] [--window W]
//             [--mode lock-step|pipelined|both]
//             [--placement pinned|free3|both] [--cpu C | --unpinned] [--port-base P]
//             [--no-control] [--stall] [--tool PROGRAM] [--reference PROGRAM]
//             [--reference-style bare|as-tool|per-run] [--only tool|reference]
//             [--image-size BYTES] [--idle-clients N] [--noisy-clients N] [--connect-rate R]
//             [--crowd-cpu C]
// Each placement is a run of its own with its own control: "pinned" puts the driver and every side
// on CPU C, "free3" on CPUs C to C+2 with the scheduler free among them; --unpinned leaves the
// driver's own CPUs as they are. The sides inherit the driver's CPUs.
// --idle-clients connects N more clients to each of the tool's ports, which never send or read:
// what a crowd of idle strangers costs a transfer. --noisy-clients connects N more to each of the
// tool's ports that write without pause and never read, and --connect-rate makes R connects a
// second over its ports, each closed at once; both run on threads of their own for the whole
// transfer, and the tool's figures with and without them say what a noisy crowd costs. Their
// threads share the placement's CPUs unless --crowd-cpu gives them one of their own.
// --tool and --reference take any program with the same arguments (a wrapper that runs the real
// one under perf, strace or valgrind, an older build); --only drives that side alone, without
// ratios; --image-size shortens the transfer for slow profilers.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef LVS_BENCH_HOST
#error "LVS_BENCH_HOST must name the tool's benchmark host program"
#endif
#ifndef LVS_REFERENCE
#error "LVS_REFERENCE must name the reference responder"
#endif

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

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
constexpr int kTimeoutMs = 10000;
constexpr int kStartTimeoutMs = 120000;  // generous: a side may run under a profiler
constexpr int kStrayWatchMs = 50;

// A control ratio further than this from 1 says the machine moved the figures more than the
// difference to be judged.
constexpr double kControlTolerance = 0.03;

struct Options {
  std::int32_t chunk = 1000;
  std::int32_t pipelinedChunk = 2000;
  int passes = 1;
  int pipelinedPasses = 10;  // a pipelined transfer is short: several give rounds enough
  int cpu = 1;
  bool pinned = true;  // false: --unpinned
  bool placePinned = true;
  bool placeFree3 = true;
  // The goal of the median reply and the time in lock-step, per placement: on one CPU a reply
  // is all the machine does; across CPUs wake-ups cost more, and the goal leaves room for them.
  double replyGoal = 1.10;
  std::uint16_t base = 31360;
  std::int32_t window = 256;
  std::int32_t imageSize = kLargestImage;
  bool lockStep = true;
  bool pipelined = true;
  bool control = true;
  bool stall = false;
  int idleClients = 0;   // per port, on the tool only: strangers that connect and never speak
  int noisyClients = 0;  // per port, on the tool only: strangers that write and never read
  int connectRate = 0;   // a second over the tool's three ports, each closed at once
  int crowdCpu = -1;     // -1: the crowd shares the placement's CPUs
  std::string only;      // "tool" or "reference": that side alone
  std::string tool = LVS_BENCH_HOST;
  std::string reference = LVS_REFERENCE;
  // Unset: bare in lock-step; in pipelined as the tool may batch, since a bare responder's write
  // per trigger would make the reference, not the machine, the limit there.
  std::optional<std::string> referenceStyle;
};

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

[[noreturn]] void failSystem(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

// What trigger t (from 1) brings on ports 5 and 6 for an image of blockTotal blocks.
struct Answer {
  std::int32_t port5 = 0;
  std::int32_t port6 = 0;
};

std::int32_t triggerTotal(std::int32_t blockTotal) { return 4 + kTriggersPerBlock * blockTotal; }

Answer answerOf(std::int32_t t, std::int32_t blockTotal) {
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

// ---- the responding side as a child process --------------------------------------------------

class Side {
 public:
  Side(const std::string& program, const std::vector<std::string>& arguments) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) failSystem("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The CPUs the side may use are the driver's, inherited through the spawn.
    std::vector<std::string> args{program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // A group of its own, so that an end reaches a wrapper's children (strace, a shell) too.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const int rc = posix_spawnp(&m_pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    m_stdin = in[1];
    m_stdout = out[0];
    if (rc != 0) {
      m_pid = -1;
      errno = rc;
      failSystem("cannot start " + program);
    }
  }

  ~Side() {
    closeInput();
    if (m_stdout >= 0) ::close(m_stdout);
    if (m_pid > 0 && !waitExit(kTimeoutMs)) terminate();
  }
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  void closeInput() {
    if (m_stdin >= 0) ::close(m_stdin);
    m_stdin = -1;
  }

  // Ends the side's process group with SIGTERM, and with SIGKILL if that is not enough; the group
  // is signalled only while its leader is not yet reaped, so its number is still its own.
  void terminate() {
    if (m_pid <= 0) return;
    ::kill(-m_pid, SIGTERM);
    if (!waitExit(kTimeoutMs)) {
      ::kill(-m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
      m_pid = -1;
    }
  }

  // The side's peak and present resident memory from /proc; -1 once it has gone.
  long peakRssKb() const { return statusKb("VmHWM:"); }
  long rssKb() const { return statusKb("VmRSS:"); }

  // One line of the side's standard output; empty at its end or after timeoutMs.
  std::string readLine(int timeoutMs) {
    std::string line;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto newline = m_pending.find('\n');
      if (newline != std::string::npos) {
        line = m_pending.substr(0, newline);
        m_pending.erase(0, newline + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{m_stdout, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return {};
      char buffer[512];
      const ssize_t n = ::read(m_stdout, buffer, sizeof buffer);
      if (n <= 0) return {};
      m_pending.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  bool waitExit(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
      if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        m_pid = -1;
        return true;
      }
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 5);
    }
    return false;
  }

  long statusKb(const std::string& field) const {
    std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    }
    return -1;
  }

  pid_t m_pid = -1;
  int m_stdin = -1;
  int m_stdout = -1;
  std::string m_pending;
};

// ---- the loader's three connections ----------------------------------------------------------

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

// ---- strangers around the tool, on threads of their own --------------------------------------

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

struct CrowdFigures {
  int senders = 0;
  int sendersClosed = 0;  // by the tool (refused past its bound, or dropped)
  std::int64_t bytesSent = 0;
  std::int64_t connects = 0;
  std::int64_t connectsFailed = 0;
  double seconds = 0;

  void add(const CrowdFigures& other) {
    senders = std::max(senders, other.senders);
    sendersClosed += other.sendersClosed;
    bytesSent += other.bytesSent;
    connects += other.connects;
    connectsFailed += other.connectsFailed;
    seconds += other.seconds;
  }
};

// Strangers on the three ports from base: `noisy` clients per port that write without pause and
// never read, and `connectRate` connects a second over the three, each closed at once. Their own
// threads leave the driver's per-trigger path as it is; both stop at stop() or at their bounds,
// so a driver that hangs leaves no load behind.
class Crowd {
 public:
  static constexpr int kMaxSeconds = 600;
  static constexpr std::int64_t kMaxWrites = std::int64_t{1} << 28;
  static constexpr int kConnectTimeoutMs = 200;

  Crowd(std::uint16_t base, int noisy, int connectRate, int cpu)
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
    for (auto& b : m_bytes)
      b = random() % 2 == 0 ? 0 : static_cast<std::uint8_t>(1 + random() % 255);
    m_started = Clock::now();
    m_deadline = m_started + std::chrono::seconds(kMaxSeconds);
    if (!m_noisy.empty()) m_senderThread = std::thread([this] { send(); });
    if (m_rate > 0) m_connectorThread = std::thread([this] { connect(); });
  }
  ~Crowd() {
    stop();
    for (const int fd : m_noisy) {
      if (fd >= 0) ::close(fd);
    }
    ::close(m_wake);
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  CrowdFigures stop() {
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

 private:
  bool going() const {
    return !m_stopped.load(std::memory_order_relaxed) && Clock::now() < m_deadline;
  }

  // A crowd on a CPU of its own takes none of the placement's time: what is left is the tool's
  // own cost of the strangers.
  void place() const {
    if (m_cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(m_cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
  }

  void send() {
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

  void connect() {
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

  std::uint16_t m_base;
  int m_rate;
  int m_cpu;
  int m_wake = -1;
  std::vector<int> m_noisy;
  std::array<std::uint8_t, 4096> m_bytes{};
  Clock::time_point m_started;
  Clock::time_point m_deadline;
  std::atomic<bool> m_stopped{false};
  // Each thread writes only its own counters, and they are read after the joins.
  CrowdFigures m_figures;
  std::thread m_senderThread;
  std::thread m_connectorThread;
};

// ---- the checks ------------------------------------------------------------------------------

std::string hex(std::uint8_t b) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", b);
  return text;
}

void expectByte(const char* port, std::int64_t position, std::uint8_t got, std::uint8_t want) {
  if (got != want) {
    fail(std::string(port) + " byte " + std::to_string(position) + ": came " + hex(got) +
         ", expected " + hex(want));
  }
}

template <std::size_t N>
void checkInit(Port& port, const std::array<std::uint8_t, N>& expected) {
  port.receiveExactly(static_cast<std::int32_t>(N));
  for (std::size_t i = 0; i < N; ++i) {
    expectByte(port.where().c_str(), static_cast<std::int64_t>(i), port.received()[i], expected[i]);
  }
  port.received().clear();
}

// Port 5 after the init sequence: 0x70, then strobe pairs only.
void checkPort5(const std::vector<std::uint8_t>& bytes, std::int64_t expectedTotal) {
  if (static_cast<std::int64_t>(bytes.size()) != expectedTotal) {
    fail("port 5: " + std::to_string(bytes.size()) + " bytes after the init sequence, expected " +
         std::to_string(expectedTotal));
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    expectByte("port 5", static_cast<std::int64_t>(i), bytes[i], kStrobePair[(i + 1) % 2]);
  }
}

// Port 6 after the init sequence: 0x55, then a header and eight data frames per block; the data
// frames must rebuild the file.
void checkPort6(const std::vector<std::uint8_t>& bytes, std::int32_t blockTotal,
                const std::vector<std::uint8_t>& image) {
  const std::int64_t frames = std::int64_t{kFramesPerBlock} * blockTotal;
  const std::int64_t expectedTotal = 1 + frames * kFrameSize;
  if (static_cast<std::int64_t>(bytes.size()) != expectedTotal) {
    fail("port 6: " + std::to_string(bytes.size()) + " bytes after the init sequence, expected " +
         std::to_string(expectedTotal));
  }
  expectByte("port 6", 0, bytes[0], kFirstReplyPort6);
  std::vector<std::uint8_t> rebuilt(static_cast<std::size_t>(blockTotal) * kBlockSize);
  std::uint8_t headerSum = 0;
  for (std::int64_t f = 0; f < frames; ++f) {
    const std::int64_t at = 1 + f * kFrameSize;
    const std::uint8_t* frame = bytes.data() + at;
    auto expectAt = [&](std::int32_t offset, std::uint8_t want) {
      expectByte("port 6", at + offset, frame[offset], want);
    };
    for (std::int32_t i = 0; i < 3; ++i) expectAt(i, 0x00);
    expectAt(3, kFrameSync);
    std::uint8_t sum = 0;
    for (std::int32_t i = 4; i < kFrameSize - 1; ++i)
      sum = static_cast<std::uint8_t>(sum + frame[i]);
    expectAt(kFrameSize - 1, sum);
    const auto block = static_cast<std::int32_t>(f / kFramesPerBlock);
    const auto inBlock = static_cast<std::int32_t>(f % kFramesPerBlock);
    if (inBlock == 0) {
      for (std::int32_t i = 4; i < 35; ++i) expectAt(i, 0x00);
      expectAt(35, 0x01);
      expectAt(36, static_cast<std::uint8_t>(blockTotal));
      expectAt(37, static_cast<std::uint8_t>(blockTotal - block));
      headerSum = frame[kFrameSize - 1];
      continue;
    }
    const std::int32_t n = inBlock - 1;
    expectAt(4, static_cast<std::uint8_t>(kSubBlockMarker + n));
    expectAt(5, headerSum);
    std::copy(frame + kDataOffsetInFrame, frame + kDataOffsetInFrame + kDataBytesPerFrame,
              rebuilt.begin() + block * kBlockSize + n * kDataBytesPerFrame);
  }
  const auto mismatch = std::mismatch(image.begin(), image.end(), rebuilt.begin());
  if (mismatch.first != image.end()) {
    fail("the rebuilt image differs from the file at byte " +
         std::to_string(mismatch.first - image.begin()));
  }
}

void watchForStrays(Ports& ports) {
  std::array<pollfd, 3> fds{
      {{ports.p5.fd(), POLLIN, 0}, {ports.p6.fd(), POLLIN, 0}, {ports.p7.fd(), POLLIN, 0}}};
  if (::poll(fds.data(), fds.size(), kStrayWatchMs) > 0) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0) fail("port " + std::to_string(5 + i) + ": bytes after the end");
    }
  }
}

// ---- the two ways of driving, one chunk of triggers at a time -------------------------------

// Triggers [from, to) one at a time, each sent once the previous one's whole answer has come.
void runLockStep(Ports& ports, const Expectations& expected, std::int32_t from, std::int32_t to,
                 std::vector<std::int64_t>& replyNanos) {
  const std::uint8_t zero = 0;
  for (std::int32_t t = from; t < to; ++t) {
    const Answer& answer = expected.perTrigger[static_cast<std::size_t>(t)];
    const auto sentAt = Clock::now();
    ports.p5.send(&zero, 1);
    // Port 6 first: an answer written port 5 first then wakes the driver once. The kernel holds
    // whichever port's bytes come first, so the order is right for any responder.
    if (answer.port6 > 0) ports.p6.receiveExactly(answer.port6);
    ports.p5.receiveExactly(answer.port5);
    replyNanos.push_back(std::chrono::nanoseconds(Clock::now() - sentAt).count());
  }
}

// Triggers [from, to) with up to window of them unanswered; returns once all are answered.
void runPipelined(Ports& ports, const Expectations& expected, std::int32_t from, std::int32_t to,
                  std::int32_t window) {
  const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(window), 0);
  std::int32_t sent = from;
  std::int32_t answered = from;
  while (answered < to) {
    if (sent < to && sent - answered < window) {
      const std::int32_t chunk = std::min(window - (sent - answered), to - sent);
      ports.p5.send(zeros.data(), static_cast<std::size_t>(chunk));
      sent += chunk;
    }
    std::array<pollfd, 2> fds{{{ports.p5.fd(), POLLIN, 0}, {ports.p6.fd(), POLLIN, 0}}};
    const int ready = ::poll(fds.data(), fds.size(), kTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) fail("no answer in time after " + std::to_string(answered) + " triggers");
    if ((fds[0].revents != 0 && !ports.p5.receiveAvailable()) ||
        (fds[1].revents != 0 && !ports.p6.receiveAvailable())) {
      fail("closed by the responder after " + std::to_string(answered) + " triggers");
    }
    while (answered < sent &&
           expected.upTo5[static_cast<std::size_t>(answered)] <= ports.p5.count() &&
           expected.upTo6[static_cast<std::size_t>(answered)] <= ports.p6.count()) {
      ++answered;
    }
  }
}

// ---- one responding side and what it did ----------------------------------------------------

struct Round {
  double seconds = 0;
  std::vector<std::int64_t> replyNanos;  // lock-step only: per trigger, write to whole answer
};

struct Session {
  std::string name;
  bool isTool = false;
  std::unique_ptr<Side> side;
  std::unique_ptr<Ports> ports;
  std::vector<std::unique_ptr<Port>> idle;
  std::unique_ptr<Crowd> crowd;  // after the side and its ports, so that it stops before them
  std::uint16_t base = 0;
  std::vector<Round> rounds;
  long peakRssKb = -1;
  long maxStallUs = -1;
  long startRssKb = -1;  // once connected, before any crowd
  long endRssKb = -1;
  std::optional<CrowdFigures> crowdFigures;
};

std::string referenceStyleOf(bool pipelined, const Options& options) {
  return options.referenceStyle.value_or(pipelined ? "as-tool" : "bare");
}

std::vector<std::unique_ptr<Session>> startSessions(const std::string& imagePath, bool pipelined,
                                                    const Options& options) {
  struct Want {
    const char* name;
    bool isTool;
  };
  std::vector<Want> wants;
  if (options.only != "reference") wants.push_back({"tool", true});
  if (options.only != "tool") wants.push_back({"reference", false});
  if (options.only.empty() && options.control) wants.push_back({"control", false});
  std::vector<std::unique_ptr<Session>> sessions;
  for (std::size_t i = 0; i < wants.size(); ++i) {
    auto session = std::make_unique<Session>();
    session->name = wants[i].name;
    session->isTool = wants[i].isTool;
    const auto base = static_cast<std::uint16_t>(options.base + 10 * i);
    session->base = base;
    std::vector<std::string> arguments{imagePath, std::to_string(base)};
    if (session->isTool && options.stall) arguments.emplace_back("--stall");
    const std::string style = referenceStyleOf(pipelined, options);
    if (!session->isTool && style != "bare") arguments.push_back("--" + style);
    session->side =
        std::make_unique<Side>(session->isTool ? options.tool : options.reference, arguments);
    sessions.push_back(std::move(session));
  }
  // All start together; each is connected once it says it is ready (the tool: painted).
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    Session& session = *sessions[i];
    if (session.side->readLine(kStartTimeoutMs).rfind("ready", 0) != 0) {
      fail(session.name + " did not get ready");
    }
    session.ports = std::make_unique<Ports>(static_cast<std::uint16_t>(options.base + 10 * i));
    checkInit(session.ports->p5, kInitPort5);
    checkInit(session.ports->p6, kInitPort6);
    checkInit(session.ports->p7, kInitPort7);
    if (!session.isTool) continue;
    session.startRssKb = session.side->rssKb();
    for (int n = 0; n < options.idleClients; ++n) {
      for (std::uint16_t port = 0; port < 3; ++port) {
        session.idle.push_back(
            std::make_unique<Port>(static_cast<std::uint16_t>(options.base + 10 * i + port)));
      }
    }
  }
  // The crowd comes once every side is connected, and stays for the whole transfer: the other
  // sides' turns too, where it is load on the machine that they share with the tool.
  if (options.noisyClients > 0 || options.connectRate > 0) {
    for (auto& session : sessions) {
      if (session->isTool) {
        session->crowd = std::make_unique<Crowd>(session->base, options.noisyClients,
                                                 options.connectRate, options.crowdCpu);
      }
    }
  }
  return sessions;
}

// Every byte checked, the figures that only the side knows taken, and the side ended.
void finishSession(Session& session, std::int32_t blockTotal, const Expectations& expected,
                   const std::vector<std::uint8_t>& image, const Options& options) {
  if (session.crowd) {
    session.crowdFigures = session.crowd->stop();
    session.crowd.reset();
  }
  watchForStrays(*session.ports);
  checkPort5(session.ports->p5.received(), expected.upTo5.back());
  checkPort6(session.ports->p6.received(), blockTotal, image);
  session.peakRssKb = session.side->peakRssKb();
  session.endRssKb = session.side->rssKb();
  if (session.isTool && options.stall) {
    session.side->closeInput();
    const std::string line = session.side->readLine(kTimeoutMs);
    std::sscanf(line.c_str(), "max_stall_us=%ld peak_rss_kb=%ld", &session.maxStallUs,
                &session.peakRssKb);
  }
  session.ports.reset();
  // The reference ends with its connections; a program standing in for it may not.
  session.side->terminate();
}

// ---- figures --------------------------------------------------------------------------------

double quantile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const double at = fraction * static_cast<double>(values.size() - 1);
  const auto below = static_cast<std::size_t>(at);
  const std::size_t above = std::min(below + 1, values.size() - 1);
  return values[below] + (values[above] - values[below]) * (at - static_cast<double>(below));
}

double percentileUs(std::vector<std::int64_t> nanos, double fraction) {
  if (nanos.empty()) return 0;
  std::sort(nanos.begin(), nanos.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(nanos.size() - 1));
  return static_cast<double>(nanos[index]) / 1000.0;
}

void printSide(const Session& session, bool pipelined, std::int32_t triggers) {
  double seconds = 0;
  std::vector<std::int64_t> all;
  for (const Round& round : session.rounds) {
    seconds += round.seconds;
    all.insert(all.end(), round.replyNanos.begin(), round.replyNanos.end());
  }
  std::printf("  %-9s %7.3f s  %9.0f triggers/s", session.name.c_str(), seconds,
              triggers / seconds);
  if (!pipelined) {
    const auto slowest = std::max_element(all.begin(), all.end()) - all.begin() + 1;
    std::printf("  median %6.1f us  p99 %6.1f us  max %8.1f us (trigger %ld)",
                percentileUs(all, 0.5), percentileUs(all, 0.99), percentileUs(all, 1.0),
                static_cast<long>(slowest));
  }
  if (session.isTool) {
    std::printf("  peak %ld KiB", session.peakRssKb);
    if (session.maxStallUs >= 0) {
      std::printf("  stall %.1f ms", static_cast<double>(session.maxStallUs) / 1000.0);
    }
  }
  std::printf("\n");
  if (const auto& crowd = session.crowdFigures) {
    // What the strangers did, and the tool's memory before them and after: growth shows here.
    std::printf("  %-9s %d senders (%d closed by the tool) %.0f MiB in %.2f s (%.0f MiB/s)",
                "crowd", crowd->senders, crowd->sendersClosed,
                static_cast<double>(crowd->bytesSent) / 1048576.0, crowd->seconds,
                static_cast<double>(crowd->bytesSent) / 1048576.0 / crowd->seconds);
    std::printf("  %ld connects (%.0f/s, %ld failed)", static_cast<long>(crowd->connects),
                static_cast<double>(crowd->connects) / crowd->seconds,
                static_cast<long>(crowd->connectsFailed));
    std::printf("  tool memory at start %ld KiB, at end %ld KiB\n", session.startRssKb,
                session.endRssKb);
  }
}

// What a round says of a side: its median or 99th-percentile reply, or its time.
using Measure = double (*)(const Round&);

double roundMedian(const Round& round) { return percentileUs(round.replyNanos, 0.5); }
double roundP99(const Round& round) { return percentileUs(round.replyNanos, 0.99); }
double roundSeconds(const Round& round) { return round.seconds; }

// The per-round ratios of a to b, over the rounds long enough to count.
std::vector<double> ratios(const Session& a, const Session& b, Measure measure,
                           std::int32_t fullChunk, const std::vector<std::int32_t>& sizes) {
  std::vector<double> out;
  for (std::size_t r = 0; r < a.rounds.size(); ++r) {
    if (sizes[r] * 2 < fullChunk) continue;
    out.push_back(measure(a.rounds[r]) / measure(b.rounds[r]));
  }
  return out;
}

// "1.23 (rounds: middle half 1.20-1.26, all 1.10-1.40)"; returns the median.
double printRatio(const char* what, const std::vector<double>& values) {
  const double mid = quantile(values, 0.5);
  std::printf("    %-14s %5.2f  (middle half of the rounds %.2f-%.2f, all %.2f-%.2f)\n", what, mid,
              quantile(values, 0.25), quantile(values, 0.75), quantile(values, 0.0),
              quantile(values, 1.0));
  return mid;
}

// One line of judgement: the ratio against its goal, unless the control says the machine moved
// ratios more than the tolerance.
void judge(const char* what, double ratio, double goal, std::optional<double> control) {
  std::printf("  => %s: tool / reference %.3f (goal <= %.2f)", what, ratio, goal);
  if (!control) {
    std::printf(", no control run: not judged\n");
  } else if (std::abs(*control - 1.0) <= kControlTolerance) {
    std::printf(", control %.3f within 1.00 +- %.2f: %s\n", *control, kControlTolerance,
                ratio <= goal ? "met" : "NOT met");
  } else {
    std::printf(", control %.3f outside 1.00 +- %.2f: too noisy to judge\n", *control,
                kControlTolerance);
  }
}

// A verdict's figures, kept for the closing summary.
struct Verdict {
  std::string what;
  double ratio = 0;
  std::optional<double> control;
  double goal = 0;
};

std::vector<Verdict> runMode(bool pipelined, const std::string& imagePath,
                             const std::vector<std::uint8_t>& image, const Options& options) {
  const auto blockTotal = static_cast<std::int32_t>((image.size() + kBlockSize - 1) / kBlockSize);
  const Expectations expected(blockTotal);
  const std::int32_t total = expected.triggers();
  const std::int32_t chunk = pipelined ? options.pipelinedChunk : options.chunk;
  const int passes = pipelined ? options.pipelinedPasses : options.passes;
  std::vector<std::unique_ptr<Session>> sessions;  // the first pass's, with every pass's rounds
  std::vector<std::int32_t> sizes;
  for (int pass = 0; pass < passes; ++pass) {
    std::vector<std::unique_ptr<Session>> now = startSessions(imagePath, pipelined, options);
    // Every order of the sides in turn, so that each follows and precedes each as often.
    std::vector<std::size_t> order(now.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    for (int skip = 0; skip < pass; ++skip) std::next_permutation(order.begin(), order.end());
    for (std::int32_t from = 0; from < total; from += chunk) {
      const std::int32_t to = std::min(from + chunk, total);
      sizes.push_back(to - from);
      for (const std::size_t i : order) {
        Session& session = *now[i];
        Round& round = session.rounds.emplace_back();
        round.replyNanos.reserve(static_cast<std::size_t>(to - from));
        const auto start = Clock::now();
        if (pipelined) {
          runPipelined(*session.ports, expected, from, to, options.window);
        } else {
          runLockStep(*session.ports, expected, from, to, round.replyNanos);
        }
        round.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      }
      std::next_permutation(order.begin(), order.end());
    }
    for (auto& session : now) finishSession(*session, blockTotal, expected, image, options);
    if (sessions.empty()) {
      sessions = std::move(now);
      continue;
    }
    for (std::size_t i = 0; i < now.size(); ++i) {
      Session& into = *sessions[i];
      for (Round& round : now[i]->rounds) into.rounds.push_back(std::move(round));
      into.peakRssKb = std::max(into.peakRssKb, now[i]->peakRssKb);
      into.maxStallUs = std::max(into.maxStallUs, now[i]->maxStallUs);
      into.endRssKb = std::max(into.endRssKb, now[i]->endRssKb);
      if (into.crowdFigures && now[i]->crowdFigures) into.crowdFigures->add(*now[i]->crowdFigures);
    }
  }

  const std::string title =
      pipelined ? "pipelined (window " + std::to_string(options.window) + ")" : "lock-step";
  std::printf("%s: %d transfer%s, %zu rounds of up to %d triggers%s; reference %s\n", title.c_str(),
              passes, passes > 1 ? "s" : "", sizes.size(), chunk,
              sessions.size() > 1 ? ", the order of the sides rotated" : "",
              referenceStyleOf(pipelined, options).c_str());
  for (const auto& session : sessions) printSide(*session, pipelined, total * passes);
  std::vector<Verdict> verdicts;
  if (sessions.size() < 2) return verdicts;
  const Session& tool = *sessions[0];
  const Session& reference = *sessions[1];
  const Session* control = sessions.size() > 2 ? sessions[2].get() : nullptr;
  auto compare = [&](const char* title, Measure measure, double goal) {
    std::printf("  %s, per round:\n", title);
    const std::vector<double> toolRatios = ratios(tool, reference, measure, chunk, sizes);
    const double ratio = printRatio("tool / ref", toolRatios);
    if (passes > 1) {
      // Each transfer has processes of its own: one placed badly by the scheduler shows here.
      std::printf("    %-14s", "by transfer");
      const std::size_t perPass = toolRatios.size() / static_cast<std::size_t>(passes);
      for (int pass = 0; pass < passes && perPass > 0; ++pass) {
        const auto begin = toolRatios.begin() + static_cast<std::ptrdiff_t>(perPass * pass);
        std::printf(" %5.2f", quantile({begin, begin + static_cast<std::ptrdiff_t>(perPass)}, 0.5));
      }
      std::printf("\n");
    }
    std::optional<double> controlRatio;
    if (control != nullptr) {
      controlRatio =
          printRatio("control / ref", ratios(*control, reference, measure, chunk, sizes));
    }
    judge(title, ratio, goal, controlRatio);
    verdicts.push_back(
        {std::string(pipelined ? "pipelined " : "") + title, ratio, controlRatio, goal});
  };
  if (pipelined) {
    compare("time", roundSeconds, 1.5);
  } else {
    compare("median reply", roundMedian, options.replyGoal);
    compare("p99 reply", roundP99, 1.5);
    compare("time", roundSeconds, options.replyGoal);
  }
  std::fflush(stdout);
  return verdicts;
}

// One line per verdict and placement: what to copy when runs are compared.
void printSummary(const std::vector<std::pair<std::string, std::vector<Verdict>>>& placed) {
  std::printf("summary (tool / reference, control / reference in brackets):\n");
  for (const auto& [placement, verdicts] : placed) {
    for (const Verdict& v : verdicts) {
      std::printf("  %-8s %-24s %6.3f", placement.c_str(), v.what.c_str(), v.ratio);
      if (v.control) {
        const bool steady = std::abs(*v.control - 1.0) <= kControlTolerance;
        std::printf("  (%5.3f)  %s\n", *v.control,
                    !steady ? "too noisy" : (v.ratio <= v.goal ? "met" : "NOT met"));
      } else {
        std::printf("  no control\n");
      }
    }
  }
}

void restrictTo(const cpu_set_t& set) {
  if (sched_setaffinity(0, sizeof set, &set) != 0) failSystem("sched_setaffinity");
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--unpinned") {
      options.pinned = false;
      continue;
    }
    if (name == "--no-control") {
      options.control = false;
      continue;
    }
    if (name == "--stall") {
      options.stall = true;
      continue;
    }
    if (i + 1 >= argc) fail("missing value after " + name);
    const std::string value = argv[++i];
    if (name == "--chunk") {
      options.chunk = std::max(1, std::stoi(value));
    } else if (name == "--pipelined-chunk") {
      options.pipelinedChunk = std::max(1, std::stoi(value));
    } else if (name == "--passes") {
      options.passes = std::max(1, std::stoi(value));
    } else if (name == "--pipelined-passes") {
      options.pipelinedPasses = std::max(1, std::stoi(value));
    } else if (name == "--placement") {
      if (value != "pinned" && value != "free3" && value != "both") {
        fail("--placement takes pinned, free3 or both");
      }
      options.placePinned = value != "free3";
      options.placeFree3 = value != "pinned";
    } else if (name == "--reference-style") {
      if (value != "bare" && value != "as-tool" && value != "per-run") {
        fail("--reference-style takes bare, as-tool or per-run");
      }
      options.referenceStyle = value;
    } else if (name == "--cpu") {
      options.cpu = std::stoi(value);
    } else if (name == "--port-base") {
      options.base = static_cast<std::uint16_t>(std::stoi(value));
    } else if (name == "--image-size") {
      options.imageSize = std::clamp(std::stoi(value), 1, kLargestImage);
    } else if (name == "--window") {
      options.window = std::max(1, std::stoi(value));
    } else if (name == "--mode") {
      if (value != "lock-step" && value != "pipelined" && value != "both") {
        fail("--mode takes lock-step, pipelined or both");
      }
      options.lockStep = value != "pipelined";
      options.pipelined = value != "lock-step";
    } else if (name == "--tool") {
      options.tool = value;
    } else if (name == "--reference") {
      options.reference = value;
    } else if (name == "--idle-clients") {
      options.idleClients = std::clamp(std::stoi(value), 0, 64);
    } else if (name == "--noisy-clients") {
      options.noisyClients = std::clamp(std::stoi(value), 0, 64);
    } else if (name == "--connect-rate") {
      options.connectRate = std::clamp(std::stoi(value), 0, 100000);
    } else if (name == "--crowd-cpu") {
      options.crowdCpu = std::stoi(value);
    } else if (name == "--only") {
      if (value != "tool" && value != "reference") fail("--only takes tool or reference");
      options.only = value;
    } else {
      fail("unknown option " + name);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options options = parse(argc, argv);
    cpu_set_t own;
    if (sched_getaffinity(0, sizeof own, &own) != 0) failSystem("sched_getaffinity");
    // Each placement: a name, a line saying what it is, and the CPUs of the driver and the sides.
    struct Placement {
      std::string name;
      std::string text;
      cpu_set_t cpus;
    };
    std::vector<Placement> placements;
    auto firstCpus = [&](int count) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int cpu = options.cpu; cpu < options.cpu + count; ++cpu) {
        if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &own)) {
          fail("CPU " + std::to_string(cpu) +
               " is not one this driver may use (see --cpu, --placement, --unpinned)");
        }
        CPU_SET(cpu, &set);
      }
      return set;
    };
    if (options.crowdCpu >= 0 &&
        (options.crowdCpu >= CPU_SETSIZE || !CPU_ISSET(options.crowdCpu, &own))) {
      fail("CPU " + std::to_string(options.crowdCpu) +
           " is not one this driver may use (see --crowd-cpu)");
    }
    if (!options.pinned) {
      placements.push_back({"unpinned", "the driver and every side on the CPUs it was given", own});
    } else {
      if (options.placePinned) {
        placements.push_back(
            {"pinned", "the driver and every side pinned to CPU " + std::to_string(options.cpu),
             firstCpus(1)});
      }
      if (options.placeFree3) {
        placements.push_back({"free3",
                              "the driver and every side on CPUs " + std::to_string(options.cpu) +
                                  "-" + std::to_string(options.cpu + 2) +
                                  ", the scheduler free among them",
                              firstCpus(3)});
      }
    }

    char dirTemplate[] = "/tmp/lvs-bench-XXXXXX";
    if (::mkdtemp(dirTemplate) == nullptr) failSystem("mkdtemp");
    const std::filesystem::path dir = dirTemplate;
    // Qt wants a private runtime directory; without one it complains on every start.
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 0);
    const std::string imagePath = (dir / "bench.rom").string();
    std::vector<std::uint8_t> image(static_cast<std::size_t>(options.imageSize));
    std::mt19937 random(20261218);
    for (auto& b : image) b = static_cast<std::uint8_t>(random());
    std::ofstream(imagePath, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));

    const auto blockTotal = static_cast<std::int32_t>((image.size() + kBlockSize - 1) / kBlockSize);
    std::printf("%d-byte image, %d triggers\n", options.imageSize, triggerTotal(blockTotal));
    int status = 0;
    std::vector<std::pair<std::string, std::vector<Verdict>>> placed;
    try {
      for (const Placement& placement : placements) {
        restrictTo(placement.cpus);
        options.replyGoal = placement.name == "pinned" ? 1.10 : 1.15;
        std::printf("\n[%s] %s\n", placement.name.c_str(), placement.text.c_str());
        std::vector<Verdict> verdicts;
        if (options.lockStep) verdicts = runMode(false, imagePath, image, options);
        if (options.pipelined) {
          std::vector<Verdict> more = runMode(true, imagePath, image, options);
          verdicts.insert(verdicts.end(), more.begin(), more.end());
        }
        placed.emplace_back(placement.name, std::move(verdicts));
      }
      if (!placed.empty() && !placed.front().second.empty()) {
        std::printf("\n");
        printSummary(placed);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "lvs-bench: %s\n", e.what());
      status = 1;
    }
    std::filesystem::remove_all(dir);
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lvs-bench: %s\n", e.what());
    return 1;
  }
}
