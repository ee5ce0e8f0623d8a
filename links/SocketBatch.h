// The socket work of one thread that must wait for handler code to finish: received bytes still
// to be handed on, and connections whose writes get one flush once those bytes are handled.
// Internal to the listener layer.
#pragma once

#include <QPointer>
#include <deque>
#include <vector>

class ServerConnection;

class SocketBatch {
 public:
  static SocketBatch& OfThisThread();

  // While one exists, handler code is running: bytes are queued, not handed on.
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
  void QueueInput(ServerConnection& connection);
  void QueueFlush(ServerConnection& connection);
  // Outside handler code only: hands on every queued byte, then flushes every connection written
  // meanwhile, until nothing is left.
  void RunIfIdle();

 private:
  int m_depth = 0;
  std::deque<QPointer<ServerConnection>> m_input;
  std::vector<QPointer<ServerConnection>> m_flush;
  std::vector<QPointer<ServerConnection>> m_flushing;
};
