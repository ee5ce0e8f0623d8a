// How soon the link thread meets what is not the link client's next trigger: a newcomer, a posted
// command, a Stop. Each probe comes right after a few lock-step triggers (the link client has
// just been active, so the thread is following its socket) or after the link has been quiet for
// a while; the figures of both are printed, in milliseconds.
//
//   newcomer  the port-7 client leaves and a new one connects: from its connect to the
//             initialisation it gets (the tool has met the leave and the newcomer, and sent)
//   command   a command posted from the window's thread, until its answer is back there
//   stop      the Stop button's command and the answer behind it; the loader then starts the
//             listeners again and reconnects
//
//   lvs-bench-latency [--rounds N] [--port-base P] [--tool PROGRAM]
// The tool is lvs-bench-host --probe (or a program with the same arguments). Linux only, like the
// other benchmarks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "DriverBasics.h"
#include "SideProcess.h"

namespace {

using bench::Clock;
using bench::fail;
using bench::failSystem;
using bench::kTimeoutMs;

constexpr int kStartTimeoutMs = 120000;
constexpr std::int32_t kAcksPerFrame = 39;
constexpr std::int32_t kFrameSize = 39;
constexpr std::size_t kImageSize = 48895;  // far more triggers than the probes use
constexpr int kTriggersBeforeProbe = 3;
constexpr int kQuietMs = 20;  // "quiet": well past any bound of the link client's reads

void pause(int ms) {
  pollfd none{-1, 0, 0};
  ::poll(&none, 0, ms);
}

// The tool's host as a child (the driver's Side), answering each command with a line.
class Tool {
 public:
  Tool(const std::string& program, const std::vector<std::string>& arguments)
      : m_side(program, arguments) {}

  void say(const std::string& line) { m_side.writeLine(line); }
  std::string readLine(int timeoutMs) {
    std::string line = m_side.readLine(timeoutMs);
    if (line.empty()) fail("the tool said nothing, or has gone");
    return line;
  }
  // The figure of an "us=N" answer, in milliseconds.
  double answerMs() {
    const std::string line = readLine(kTimeoutMs);
    if (line.rfind("us=", 0) != 0) fail("unexpected answer: " + line);
    return std::stod(line.substr(3)) / 1000.0;
  }

 private:
  bench::Side m_side;
};

// One blocking loopback connection of the loader.
class Port {
 public:
  explicit Port(std::uint16_t tcpPort) {
    for (int attempt = 0; attempt < kTimeoutMs / 10; ++attempt) {
      m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(tcpPort);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return;
      }
      ::close(m_fd);
      pause(10);  // the listeners are starting again
    }
    fail("cannot connect to port " + std::to_string(tcpPort));
  }
  ~Port() { ::close(m_fd); }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  void send(std::uint8_t byte) {
    if (::send(m_fd, &byte, 1, MSG_NOSIGNAL) != 1) failSystem("send");
  }
  void receive(std::int32_t count) {
    std::array<std::uint8_t, 4096> buffer{};
    while (count > 0) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, kTimeoutMs) <= 0) fail("no answer in time");
      const ssize_t n =
          ::recv(m_fd, buffer.data(),
                 std::min<std::size_t>(buffer.size(), static_cast<std::size_t>(count)), 0);
      if (n <= 0) fail("closed by the tool");
      count -= static_cast<std::int32_t>(n);
    }
  }
  // Until the tool closes it.
  void waitForEnd() {
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, kTimeoutMs) <= 0) fail("not closed in time");
      if (::recv(m_fd, buffer.data(), buffer.size(), 0) <= 0) return;
    }
  }

 private:
  int m_fd = -1;
};

// The loader: three connections, and the trigger it is at.
class Loader {
 public:
  explicit Loader(std::uint16_t base) : m_base(base) { connectAll(); }

  void connectAll() {
    m_ports[0] = std::make_unique<Port>(m_base);
    m_ports[1] = std::make_unique<Port>(static_cast<std::uint16_t>(m_base + 1));
    m_ports[2] = std::make_unique<Port>(static_cast<std::uint16_t>(m_base + 2));
    takeInit(true);
  }
  void closeAll() {
    for (auto& port : m_ports) port.reset();
  }
  Port& port(int index) { return *m_ports[static_cast<std::size_t>(index)]; }
  // The port-7 client leaves and a new one comes at once.
  void replacePort7() {
    m_ports[2].reset();
    m_ports[2] = std::make_unique<Port>(static_cast<std::uint16_t>(m_base + 2));
  }

  // What the tool sends when the link starts: the transfer begins again.
  void takeInit(bool port7 = true) {
    port(0).receive(9);
    port(1).receive(1);
    if (port7) port(2).receive(2);
    m_trigger = 0;
  }

  // The next trigger, once its whole answer has come.
  void trigger() {
    const std::int32_t t = ++m_trigger;
    std::int32_t on5 = 2;
    std::int32_t on6 = 0;
    if (t == 1) {
      on5 = 3;
      on6 = 1;
    } else if (t == 4) {
      on5 = 2 * kAcksPerFrame;
      on6 = kFrameSize;
    } else if (t > 4 && (t - 4) % kAcksPerFrame == 0) {
      on5 = 2 + 2 * kAcksPerFrame;
      on6 = kFrameSize;
    }
    port(0).send(0);
    if (on6 > 0) port(1).receive(on6);
    port(0).receive(on5);
  }

 private:
  std::uint16_t m_base;
  std::array<std::unique_ptr<Port>, 3> m_ports;
  std::int32_t m_trigger = 0;
};

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double quantile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 100;
  std::uint16_t base = 30460;
  std::string tool = LVS_BENCH_HOST;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--rounds") {
      rounds = std::max(1, std::stoi(argv[i + 1]));
    } else if (name == "--port-base") {
      base = static_cast<std::uint16_t>(std::stoi(argv[i + 1]));
    } else if (name == "--tool") {
      tool = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: lvs-bench-latency [--rounds N] [--port-base P] [--tool P]\n");
      return 2;
    }
  }
  try {
    const auto imagePath = std::filesystem::temp_directory_path() /
                           ("lvs-bench-latency-" + std::to_string(::getpid()) + ".rom");
    {
      std::vector<char> image(kImageSize);
      std::mt19937 random(7);
      for (char& byte : image) byte = static_cast<char>(random());
      std::ofstream(imagePath, std::ios::binary)
          .write(image.data(), static_cast<std::streamsize>(image.size()));
    }
    Tool host(tool, {imagePath.string(), std::to_string(base), "--probe"});
    if (host.readLine(kStartTimeoutMs).rfind("ready", 0) != 0) fail("the tool did not get ready");
    Loader loader(base);

    enum Probe { kNewcomer, kCommand, kStop, kProbes };
    const std::array<const char*, kProbes> names{"newcomer", "command", "stop"};
    // [probe][0: right after triggers, 1: after quiet]
    std::array<std::array<std::vector<double>, 2>, kProbes> figures;
    for (int round = 0; round < rounds; ++round) {
      for (int probe = 0; probe < kProbes; ++probe) {
        for (int quiet = 0; quiet < 2; ++quiet) {
          if (quiet) {
            pause(kQuietMs);
          } else {
            for (int t = 0; t < kTriggersBeforeProbe; ++t) loader.trigger();
          }
          auto& into = figures[static_cast<std::size_t>(probe)][static_cast<std::size_t>(quiet)];
          switch (probe) {
            case kNewcomer: {
              const auto start = Clock::now();
              loader.replacePort7();
              loader.port(2).receive(2);
              into.push_back(msSince(start));
              loader.takeInit(false);
              break;
            }
            case kCommand:
              host.say("command");
              into.push_back(host.answerMs());
              break;
            case kStop:
              host.say("stop");
              into.push_back(host.answerMs());
              for (int i = 0; i < 3; ++i) loader.port(i).waitForEnd();
              loader.closeAll();
              host.say("start");
              static_cast<void>(host.answerMs());
              loader.connectAll();
              break;
          }
        }
      }
    }
    std::filesystem::remove(imagePath);
    std::printf("met within (ms), %d rounds:\n", rounds);
    for (int probe = 0; probe < kProbes; ++probe) {
      for (int quiet = 0; quiet < 2; ++quiet) {
        const auto& values =
            figures[static_cast<std::size_t>(probe)][static_cast<std::size_t>(quiet)];
        std::printf("  %-9s %-16s median %6.3f  p90 %6.3f  max %6.3f\n",
                    names[static_cast<std::size_t>(probe)],
                    quiet ? "after quiet" : "while streaming", quantile(values, 0.5),
                    quantile(values, 0.9), quantile(values, 1.0));
      }
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "lvs-bench-latency: %s\n", error.what());
    return 1;
  }
  return 0;
}
