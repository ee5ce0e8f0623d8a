#include "ErrorThrottle.h"

#include <utility>

void ErrorThrottle::Report(std::string text) noexcept {
  try {
    // Once some are held, a new one joins them rather than going past them.
    if (m_queued < kQueuedAtMost && m_held.empty()) {
      ++m_queued;
      m_show(text, 1);
      return;
    }
    if (m_held.size() < kHeldTextsAtMost || m_held.contains(text)) ++m_held[std::move(text)];
    if (m_timer == 0) Retry();
  } catch (...) {
    // Out of memory for an error's text: nothing is left to show it with.
  }
}

void ErrorThrottle::Flush() {
  while (!m_held.empty() && m_queued < kQueuedAtMost) {
    const auto first = m_held.begin();
    ++m_queued;
    m_show(first->first, first->second);
    m_held.erase(first);
  }
  if (!m_held.empty()) Retry();
}

void ErrorThrottle::Retry() {
  m_timer = m_loop.StartTimer(kRetry, [this] {
    m_timer = 0;
    Flush();
  });
}
