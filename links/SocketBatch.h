// The one place that knows what leaves next: while handler code runs, every run sent on any
// connection of the link waits here, in the order it was issued, and when the handling is done
// the runs go to the system in that order, consecutive runs to one connection as one send. It
// also knows the link's open connections, so that what the system has already reported on
// them can be taken in before a newer connection is handled. Internal to the listener layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

class SocketBatch {
 public:
  // What the batch needs of a connection: to write a run now, and to take in what the system
  // has already reported on it.
  class Member {
   public:
    virtual void WriteNow(std::span<const std::uint8_t> bytes) = 0;
    virtual void HandlePendingEnds() = 0;

   protected:
    ~Member() = default;
  };

  SocketBatch() = default;
  SocketBatch(const SocketBatch&) = delete;
  SocketBatch& operator=(const SocketBatch&) = delete;

  // While one exists, handler code is running: sends wait in issue order.
  class Busy {
   public:
    explicit Busy(SocketBatch& batch) : m_batch(batch) { ++m_batch.m_depth; }
    ~Busy() { --m_batch.m_depth; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    SocketBatch& m_batch;
  };

  bool Idle() const { return m_depth == 0; }
  void Queue(Member& connection, std::span<const std::uint8_t> bytes);
  // Outside handler code only: hands every waiting run to its connection, in issue order, until
  // none is left (a disconnect that a send brings about may queue more); then runs what waited
  // for those sends.
  void RunIfIdle();
  // What must not come before the replies being made (telling the window of them): at once while
  // no handler runs and nothing waits, otherwise in RunIfIdle once the waiting runs are sent, in
  // the order given. It must not send.
  void AfterSends(std::function<void()> task);

  void Register(Member& connection);
  void Unregister(Member& connection);
  // Reads what every open connection has waiting, so that an end of stream or a reset there is
  // handled now; then sends what that handling queued.
  void HandlePendingEnds();

 private:
  // Before this much waits, it goes out at once rather than at the handling's end, so that only
  // what a peer has not taken counts against a connection's bound.
  static constexpr std::size_t kFlushEarlyAt = std::size_t{64} << 10;

  struct Run {
    Member* connection;
    std::size_t size;
  };

  void Flush();
  void RunAfterSends();

  int m_depth = 0;
  std::vector<std::uint8_t> m_bytes;
  std::vector<Run> m_runs;
  std::vector<std::uint8_t> m_flushingBytes;
  std::vector<Run> m_flushingRuns;
  bool m_flushing = false;
  std::vector<std::function<void()>> m_afterSends;
  std::vector<std::function<void()>> m_runningAfterSends;
  std::vector<Member*> m_open;
  std::vector<Member*> m_reporting;
};
