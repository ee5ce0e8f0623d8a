#include "SocketBatch.h"

#include <algorithm>

void SocketBatch::Queue(Member& connection, std::span<const std::uint8_t> bytes) {
  if (!m_runs.empty() && m_runs.back().connection == &connection) {
    m_runs.back().size += bytes.size();
  } else {
    m_runs.push_back({&connection, bytes.size()});
  }
  m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
  if (m_bytes.size() >= kFlushEarlyAt && !m_flushing) Flush();
}

void SocketBatch::RunIfIdle() {
  if (!Idle()) return;
  if (!m_runs.empty()) {
    Busy busy(*this);
    Flush();
  }
  if (!m_afterSends.empty()) RunAfterSends();
}

void SocketBatch::AfterSends(std::function<void()> task) {
  if (Idle() && m_runs.empty() && m_afterSends.empty()) {
    task();
    return;
  }
  m_afterSends.push_back(std::move(task));
}

void SocketBatch::RunAfterSends() {
  m_runningAfterSends.swap(m_afterSends);
  for (auto& task : m_runningAfterSends) task();
  m_runningAfterSends.clear();
}

void SocketBatch::Flush() {
  // A send may find its peer gone and run disconnect handling, whose own sends queue behind.
  m_flushing = true;
  while (!m_runs.empty()) {
    m_flushingBytes.swap(m_bytes);
    m_flushingRuns.swap(m_runs);
    std::size_t offset = 0;
    for (const Run& run : m_flushingRuns) {
      run.connection->WriteNow(std::span(m_flushingBytes).subspan(offset, run.size));
      offset += run.size;
    }
    m_flushingBytes.clear();
    m_flushingRuns.clear();
  }
  m_flushing = false;
}

void SocketBatch::Register(Member& connection) { m_open.push_back(&connection); }

void SocketBatch::Unregister(Member& connection) {
  const auto found = std::find(m_open.begin(), m_open.end(), &connection);
  if (found != m_open.end()) m_open.erase(found);
}

void SocketBatch::HandlePendingEnds() {
  // Handling one connection's end may close or drop others: work on a copy of the list. None is
  // deleted meanwhile, since deletion waits for the loop's deferred work.
  m_reporting = m_open;
  for (Member* connection : m_reporting) connection->HandlePendingEnds();
  m_reporting.clear();
  RunIfIdle();
}
