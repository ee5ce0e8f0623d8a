// Strangers around the tool, on threads of their own: clients that write and never read, and
// connects closed at once, with what they did.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "DriverBasics.h"

namespace bench {

struct CrowdFigures {
  int senders = 0;
  int sendersClosed = 0;  // by the tool (refused past its bound, or dropped)
  std::int64_t bytesSent = 0;
  std::int64_t connects = 0;
  std::int64_t connectsFailed = 0;
  double seconds = 0;

  void add(const CrowdFigures& other);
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

  Crowd(std::uint16_t base, int noisy, int connectRate, int cpu);
  ~Crowd();
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  CrowdFigures stop();

 private:
  bool going() const {
    return !m_stopped.load(std::memory_order_relaxed) && Clock::now() < m_deadline;
  }

  // A crowd on a CPU of its own takes none of the placement's time: what is left is the tool's
  // own cost of the strangers.
  void place() const;
  void send();
  void connect();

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

}  // namespace bench
