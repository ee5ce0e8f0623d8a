#include "SocketBatch.h"

#include "ServerConnection.h"

SocketBatch& SocketBatch::OfThisThread() {
  // Sockets live on the thread that made them, and so does their pending work.
  thread_local SocketBatch batch;
  return batch;
}

void SocketBatch::QueueInput(ServerConnection& connection) {
  if (connection.m_inputQueued) return;
  connection.m_inputQueued = true;
  m_input.emplace_back(&connection);
}

void SocketBatch::QueueFlush(ServerConnection& connection) {
  if (connection.m_flushQueued) return;
  connection.m_flushQueued = true;
  m_flush.emplace_back(&connection);
}

void SocketBatch::RunIfIdle() {
  if (!Idle()) return;
  Busy busy(*this);
  while (!m_input.empty() || !m_flush.empty()) {
    while (!m_input.empty()) {
      QPointer<ServerConnection> connection = m_input.front();
      m_input.pop_front();
      if (connection) connection->DeliverInput();
    }
    // A flush can run disconnect handling, which may write again: work on a copy of the list.
    m_flushing.swap(m_flush);
    for (const auto& connection : m_flushing) {
      if (connection) connection->FlushWrites();
    }
    m_flushing.clear();
  }
}
