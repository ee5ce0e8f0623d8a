// The link thread's loop: one system wait over its sockets and a wake-up, the work other threads
// post to it (taken in the order posted, between socket events), timers, and work deferred until
// the event being handled is done. Everything but Post belongs to the thread that runs the loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "LinkClientReader.h"
#include "Poller.h"

class WireTap;

class LinkLoop {
 public:
  using Task = std::function<void()>;
  using TimerId = std::uint64_t;

  LinkLoop() : m_linkClientReader(m_poller.WakeDescriptor(), m_anyPosted) {}
  LinkLoop(const LinkLoop&) = delete;
  LinkLoop& operator=(const LinkLoop&) = delete;

  Poller& Sockets() { return m_poller; }
  // While the link client keeps sending, the loop's turns are this reader's.
  LinkClientReader& LinkClientReads() { return m_linkClientReader; }

  // The trace of the wire the sockets report to, or nullptr (most of the time).
  WireTap* Tap() const { return m_tap; }
  void SetTap(WireTap* tap) { m_tap = tap; }
  // Clients are numbered in the order accepted, over all ports, so that a trace can name them.
  std::uint32_t NextClientNumber() { return ++m_clientsAccepted; }

  // Any thread: runs task on the loop's thread, after the work posted before it.
  void Post(Task task);
  // After the current event's handling: what a handler must not do under its caller's feet
  // (deleting a connection whose event is running, say).
  void Defer(Task task) { m_deferred.push_back(std::move(task)); }
  TimerId StartTimer(std::chrono::milliseconds delay, Task task);
  void CancelTimer(TimerId id) { m_timers.erase(id); }

  // One wait of at most timeoutMs (negative: until something happens) and the work it brings.
  void RunOnce(int timeoutMs);
  // Until Quit, called on the loop's thread or posted.
  void Run();
  void Quit() { m_quit = true; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Timer {
    Clock::time_point due;
    Task task;
  };

  void RunPosted();
  void RunDeferred();
  void RunDueTimers();
  int UntilNextTimer(int timeoutMs) const;
  void Wait(int timeoutMs);

  Poller m_poller;
  LinkClientReader m_linkClientReader;
  std::mutex m_postedLock;
  std::vector<Task> m_posted;  // under m_postedLock
  // Whether m_posted may hold work: a reply's turn of the loop then takes no lock.
  std::atomic<bool> m_anyPosted{false};
  std::vector<Task> m_taking;
  std::vector<Task> m_deferred;
  std::map<TimerId, Timer> m_timers;
  TimerId m_nextTimer = 1;
  bool m_quit = false;
  WireTap* m_tap = nullptr;
  std::uint32_t m_clientsAccepted = 0;
};
