// Runs the largest transfer (48,895 bytes, 67,045 triggers; shorter ones on request) against the
// tool and against the reference responder, alternating them, with this driver and the responding
// side pinned to one CPU, in lock-step and pipelined mode, and prints the figures.
//
// The driver plays the loader on plain blocking POSIX sockets, with no event loop, so that what it
// measures is the responding side and the system, not the driver. It still checks every byte:
// the initialisation sequence, the count each trigger must bring, the strobe pairs on port 5,
// every frame's layout and checksum on port 6, the image rebuilt from the data frames against the
// file, and that nothing comes after the last answer.
//
//   lvs-bench [--rounds N] [--cpu C] [--port-base P] [--window W] [--mode lock-step|pipelined|both]
//             [--tool PROGRAM] [--reference PROGRAM] [--only tool|reference] [--image-size BYTES]
// --tool and --reference take any program with the same arguments (a wrapper that runs the real one
// under perf or strace, an older build); --image-size shortens the transfer for slow profilers.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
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

struct Options {
  int rounds = 5;
  int cpu = 1;
  std::uint16_t base = 31360;
  std::int32_t window = 256;
  std::int32_t imageSize = kLargestImage;
  bool lockStep = true;
  bool pipelined = true;
  bool runTool = true;
  bool runReference = true;
  std::string tool = LVS_BENCH_HOST;
  std::string reference = LVS_REFERENCE;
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
  Side(const std::string& program, const std::string& image, const Options& options) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) failSystem("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string cpu = std::to_string(options.cpu);
    const std::string base = std::to_string(options.base);
    std::vector<std::string> args{"taskset", "-c", cpu, program, image, base};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&m_pid, "taskset", &actions, nullptr, argv.data(), environ);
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
    if (m_pid > 0) {
      if (!waitExit(kTimeoutMs)) {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
      }
    }
  }
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  void closeInput() {
    if (m_stdin >= 0) ::close(m_stdin);
    m_stdin = -1;
  }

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
      if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) return true;
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 5);
    }
    return false;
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

// ---- the two ways of driving ----------------------------------------------------------------

struct Run {
  double seconds = 0;
  std::vector<std::int64_t> replyNanos;  // per trigger, from its write to its whole answer
};

Run runLockStep(Ports& ports, const Expectations& expected) {
  Run run;
  run.replyNanos.reserve(expected.perTrigger.size());
  const std::uint8_t zero = 0;
  const auto start = Clock::now();
  for (const Answer& answer : expected.perTrigger) {
    const auto sentAt = Clock::now();
    ports.p5.send(&zero, 1);
    // The tool puts a frame out before its pairs; either order works, the kernel holds the rest.
    if (answer.port6 > 0) ports.p6.receiveExactly(answer.port6);
    ports.p5.receiveExactly(answer.port5);
    run.replyNanos.push_back(std::chrono::nanoseconds(Clock::now() - sentAt).count());
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

Run runPipelined(Ports& ports, const Expectations& expected, std::int32_t window) {
  Run run;
  const std::int32_t total = expected.triggers();
  std::vector<Clock::time_point> sentAt(static_cast<std::size_t>(total));
  run.replyNanos.reserve(static_cast<std::size_t>(total));
  const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(window), 0);
  std::int32_t sent = 0;
  std::int32_t answered = 0;
  const auto start = Clock::now();
  while (answered < total) {
    if (sent < total && sent - answered < window) {
      const std::int32_t chunk = std::min(window - (sent - answered), total - sent);
      const auto now = Clock::now();
      ports.p5.send(zeros.data(), static_cast<std::size_t>(chunk));
      std::fill_n(sentAt.begin() + sent, chunk, now);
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
    const auto now = Clock::now();
    while (answered < sent &&
           expected.upTo5[static_cast<std::size_t>(answered)] <= ports.p5.count() &&
           expected.upTo6[static_cast<std::size_t>(answered)] <= ports.p6.count()) {
      run.replyNanos.push_back(
          std::chrono::nanoseconds(now - sentAt[static_cast<std::size_t>(answered)]).count());
      ++answered;
    }
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

// ---- figures --------------------------------------------------------------------------------

struct Figures {
  double seconds = 0;
  double triggersPerSecond = 0;
  double medianUs = 0;
  double p99Us = 0;
  double maxUs = 0;
  std::int32_t slowestTrigger = 0;
  long maxStallUs = -1;
  long peakRssKb = -1;
};

double percentileUs(std::vector<std::int64_t> nanos, double fraction) {
  if (nanos.empty()) return 0;
  std::sort(nanos.begin(), nanos.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(nanos.size() - 1));
  return static_cast<double>(nanos[index]) / 1000.0;
}

// reportsFigures: the side prints "max_stall_us=N peak_rss_kb=N" when its standard input closes.
Figures runOnce(const std::string& program, bool reportsFigures, const std::string& imagePath,
                const std::vector<std::uint8_t>& image, const Options& options, bool pipelined) {
  const auto blockTotal = static_cast<std::int32_t>((image.size() + kBlockSize - 1) / kBlockSize);
  const Expectations expected(blockTotal);
  Side side(program, imagePath, options);
  if (side.readLine(kStartTimeoutMs).rfind("ready", 0) != 0) fail(program + " did not get ready");
  Figures figures;
  {
    Ports ports(options.base);
    checkInit(ports.p5, kInitPort5);
    checkInit(ports.p6, kInitPort6);
    checkInit(ports.p7, kInitPort7);
    const Run run =
        pipelined ? runPipelined(ports, expected, options.window) : runLockStep(ports, expected);
    watchForStrays(ports);
    checkPort5(ports.p5.received(), expected.upTo5.back());
    checkPort6(ports.p6.received(), blockTotal, image);
    figures.seconds = run.seconds;
    figures.triggersPerSecond = expected.triggers() / run.seconds;
    figures.medianUs = percentileUs(run.replyNanos, 0.5);
    figures.p99Us = percentileUs(run.replyNanos, 0.99);
    figures.maxUs = percentileUs(run.replyNanos, 1.0);
    figures.slowestTrigger =
        static_cast<std::int32_t>(std::max_element(run.replyNanos.begin(), run.replyNanos.end()) -
                                  run.replyNanos.begin() + 1);
    // The session's figures first, then the connections go.
    side.closeInput();
    if (reportsFigures) {
      const std::string line = side.readLine(kTimeoutMs);
      std::sscanf(line.c_str(), "max_stall_us=%ld peak_rss_kb=%ld", &figures.maxStallUs,
                  &figures.peakRssKb);
    }
  }
  return figures;
}

void print(const char* who, const Figures& f) {
  std::printf("  %-9s %7.3f s  %9.0f triggers/s  median %7.1f us  p99 %7.1f us  max %8.1f us", who,
              f.seconds, f.triggersPerSecond, f.medianUs, f.p99Us, f.maxUs);
  if (f.peakRssKb >= 0) {
    std::printf("  stall %6.1f ms  peak %ld KiB", static_cast<double>(f.maxStallUs) / 1000.0,
                f.peakRssKb);
  }
  std::printf("\n");
  std::fflush(stdout);
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) fail("missing value after " + name);
    const std::string value = argv[++i];
    if (name == "--rounds") {
      options.rounds = std::max(1, std::stoi(value));
    } else if (name == "--cpu") {
      options.cpu = std::stoi(value);
    } else if (name == "--port-base") {
      options.base = static_cast<std::uint16_t>(std::stoi(value));
    } else if (name == "--image-size") {
      options.imageSize = std::clamp(std::stoi(value), 1, kLargestImage);
    } else if (name == "--window") {
      options.window = std::max(1, std::stoi(value));
    } else if (name == "--mode") {
      options.lockStep = value != "pipelined";
      options.pipelined = value != "lock-step";
    } else if (name == "--tool") {
      options.tool = value;
    } else if (name == "--reference") {
      options.reference = value;
    } else if (name == "--only") {
      options.runTool = value == "tool";
      options.runReference = value == "reference";
    } else {
      fail("unknown option " + name);
    }
  }
  return options;
}

void runMode(bool pipelined, const std::string& imagePath, const std::vector<std::uint8_t>& image,
             const Options& options) {
  std::printf("%s:\n", pipelined ? "pipelined" : "lock-step");
  std::vector<double> tool, reference, toolP99, referenceP99;
  long maxStall = -1, peak = -1;
  double maxReply = 0;
  std::int32_t slowestTrigger = 0;
  for (int round = 0; round < options.rounds; ++round) {
    // Alternate who goes first, so neither side always meets a warm or a cold machine.
    for (int turn = 0; turn < 2; ++turn) {
      const bool isTool = (turn + round) % 2 == 0;
      if (!(isTool ? options.runTool : options.runReference)) continue;
      const Figures f = runOnce(isTool ? options.tool : options.reference, isTool, imagePath, image,
                                options, pipelined);
      print(isTool ? "tool" : "reference", f);
      (isTool ? tool : reference).push_back(f.seconds);
      (isTool ? toolP99 : referenceP99).push_back(f.p99Us);
      if (isTool) {
        maxStall = std::max(maxStall, f.maxStallUs);
        peak = std::max(peak, f.peakRssKb);
        if (f.maxUs > maxReply) {
          maxReply = f.maxUs;
          slowestTrigger = f.slowestTrigger;
        }
      }
    }
  }
  if (!tool.empty() && !reference.empty()) {
    std::printf("  => median time: tool %.3f s, reference %.3f s, ratio %.2f%s\n", median(tool),
                median(reference), median(tool) / median(reference),
                pipelined ? "" : " (goal <= 1.40)");
    std::printf("  => median p99 reply: tool %.1f us, reference %.1f us, ratio %.2f%s\n",
                median(toolP99), median(referenceP99), median(toolP99) / median(referenceP99),
                pipelined ? "" : " (goal <= 2.00)");
  }
  if (!tool.empty()) {
    std::printf(
        "  => longest single reply of the tool: %.1f us, trigger %d (Nagle's delay: 40,000 us or "
        "more)\n",
        maxReply, slowestTrigger);
    std::printf(
        "  => tool: longest event-loop stall %.1f ms (goal <= 50 ms), peak memory %ld KiB\n",
        static_cast<double>(maxStall) / 1000.0, peak);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse(argc, argv);
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(options.cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");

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
    std::printf(
        "%d-byte image, %d triggers; driver and responder pinned to CPU %d; %d rounds; pipelined "
        "window %d\n",
        options.imageSize, triggerTotal(blockTotal), options.cpu, options.rounds, options.window);
    int status = 0;
    try {
      if (options.lockStep) runMode(false, imagePath, image, options);
      if (options.pipelined) runMode(true, imagePath, image, options);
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
