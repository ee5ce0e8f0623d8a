/*
 * Each pass of RunOnce takes posted work, waits once on the sockets, then runs the due timers.
 * Deferred work is drained after each posted task and timer, so it never waits behind the next
 * one. Other threads hand work in through the posted queue, which a lock guards; timers and
 * deferred work have no lock.
 */
#include "LinkLoop.h"

#include <algorithm>

void LinkLoop::Post(Task task) {
  bool first = false;
  {
    const std::lock_guard lock(m_postedLock);
    first = m_posted.empty();
    m_posted.push_back(std::move(task));
    m_anyPosted.store(true);  // before Interrupt looks whether the reader waits
  }
  // One ring per batch: the loop takes everything posted when it wakes.
  if (first) {
    m_poller.Wake();
    m_linkClientReader.Interrupt();
  }
}

LinkLoop::TimerId LinkLoop::StartTimer(std::chrono::milliseconds delay, Task task) {
  const TimerId id = m_nextTimer++;
  m_timers.emplace(id, Timer{Clock::now() + delay, std::move(task)});
  return id;
}

void LinkLoop::RunOnce(int timeoutMs) {
  RunPosted();
  RunDeferred();
  Wait(m_deferred.empty() ? UntilNextTimer(timeoutMs) : 0);
  RunDeferred();
  RunPosted();
  RunDeferred();
  RunDueTimers();
  RunDeferred();
}

void LinkLoop::Wait(int timeoutMs) {
  // A zero timeout must not block, so it passes over the reader, whose read may wait.
  if (timeoutMs != 0 && m_linkClientReader.Streaming()) {
    switch (m_linkClientReader.Take()) {
      case LinkClientReader::Turn::Read:
        return;
      case LinkClientReader::Turn::Sweep:
        timeoutMs = 0;
        break;
      case LinkClientReader::Turn::Quiet:
        // A bound has passed, maybe the timer's: a wait as usual for what is left of it.
        if (timeoutMs > 0)
          timeoutMs = std::max<int>(0, timeoutMs - LinkClientReader::kBound.count());
        break;
    }
  }
  m_poller.Wait(timeoutMs);
}

void LinkLoop::Run() {
  m_quit = false;
  while (!m_quit) RunOnce(-1);
}

void LinkLoop::RunPosted() {
  if (!m_anyPosted.load(std::memory_order_acquire)) return;
  {
    const std::lock_guard lock(m_postedLock);
    m_taking.swap(m_posted);
    // Cleared under the lock that guards the swap, so a later post sets it again and is not
    // missed.
    m_anyPosted.store(false, std::memory_order_relaxed);
  }
  for (Task& task : m_taking) {
    task();
    RunDeferred();
  }
  m_taking.clear();
}

void LinkLoop::RunDeferred() {
  // Deferred work may defer more.
  while (!m_deferred.empty()) {
    // Swapped out first, since a task that defers more would grow the vector being walked.
    std::vector<Task> now;
    now.swap(m_deferred);
    for (Task& task : now) task();
  }
}

void LinkLoop::RunDueTimers() {
  if (m_timers.empty()) return;
  const Clock::time_point now = Clock::now();
  // Ids are collected first because a task may start or cancel timers; one started here waits for
  // a later pass.
  std::vector<TimerId> due;
  for (const auto& [id, timer] : m_timers) {
    if (timer.due <= now) due.push_back(id);
  }
  for (const TimerId id : due) {
    const auto found = m_timers.find(id);
    if (found == m_timers.end()) continue;  // cancelled by an earlier one
    Task task = std::move(found->second.task);
    m_timers.erase(found);
    task();
    RunDeferred();
  }
}

int LinkLoop::UntilNextTimer(int timeoutMs) const {
  if (m_timers.empty()) return timeoutMs;
  Clock::time_point next = Clock::time_point::max();
  for (const auto& [id, timer] : m_timers) next = std::min(next, timer.due);
  // Rounded up so the wait does not end early: 2.3 ms left gives 3, an overdue timer 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
  const int untilTimer = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
  return timeoutMs < 0 ? untilTimer : std::min(timeoutMs, untilTimer);
}
