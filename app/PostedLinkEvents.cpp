#include "PostedLinkEvents.h"

#include <QMetaObject>
#include <QObject>
#include <string>
#include <utility>

PostedLinkEvents::PostedLinkEvents(QObject& window, const char* drainMethod, LinkEvents& shown)
    : m_window(window), m_drainMethod(drainMethod), m_shown(shown) {}

void PostedLinkEvents::AppendLog(const QString& line, LogStyle style) {
  {
    // Lines a crowd brings faster than the pane lays them out are counted, not queued: the
    // queue stays bounded, and what the window shows next says how many it missed.
    const std::lock_guard lock(m_lock);
    if (m_queue.size() >= kQueuedAtMost) {
      ++m_droppedLines;
      return;
    }
  }
  Post([line, style](LinkEvents& shown) { shown.AppendLog(line, style); });
}

void PostedLinkEvents::SetPortTicked(std::uint8_t port, bool ticked) {
  {
    // Past the bound only the latest state of each box is kept.
    const std::lock_guard lock(m_lock);
    if (m_queue.size() >= kQueuedAtMost && port >= 5 && port <= 7) {
      m_lateTicks[port - 5] = ticked;
      return;
    }
  }
  Post([port, ticked](LinkEvents& shown) { shown.SetPortTicked(port, ticked); });
}

void PostedLinkEvents::SetStatusText(std::string_view utf8) {
  Post([text = std::string(utf8)](LinkEvents& shown) { shown.SetStatusText(text); });
}

void PostedLinkEvents::ShowTransferStep(TransferStep step, std::int32_t blocksSent,
                                        std::int32_t blockTotal) {
  Post([=](LinkEvents& shown) { shown.ShowTransferStep(step, blocksSent, blockTotal); });
}

void PostedLinkEvents::ClearDialogFileName() {
  Post([](LinkEvents& shown) { shown.ClearDialogFileName(); });
}

void PostedLinkEvents::LoadDone() {
  Post([](LinkEvents& shown) { shown.LoadDone(); });
}

void PostedLinkEvents::LoadReached(LoadId id, LoadStage stage) {
  Post([id, stage](LinkEvents& shown) { shown.LoadReached(id, stage); });
}

void PostedLinkEvents::TransferBrokenOff() {
  Post([](LinkEvents& shown) { shown.TransferBrokenOff(); });
}

void PostedLinkEvents::Note(const QString& line) {
  Post([line](LinkEvents& shown) { shown.Note(line); });
}

void PostedLinkEvents::ShowError(const QString& text, std::int64_t times) {
  Post([text, times](LinkEvents& shown) { shown.ShowError(text, times); });
}

void PostedLinkEvents::Post(Shown shown) {
  bool wake = false;
  {
    const std::lock_guard lock(m_lock);
    wake = m_queue.empty();
    m_queue.push_back(std::move(shown));
  }
  // By name: a functor's slot object would be freed by whichever thread drops it last, behind
  // Qt's own reference count, which ThreadSanitizer cannot see.
  if (wake) QMetaObject::invokeMethod(&m_window, m_drainMethod, Qt::QueuedConnection);
}

void PostedLinkEvents::Drain() {
  std::vector<Shown> taking;
  std::int64_t dropped = 0;
  std::array<std::optional<bool>, 3> lateTicks;
  {
    const std::lock_guard lock(m_lock);
    taking.swap(m_queue);
    dropped = std::exchange(m_droppedLines, 0);
    lateTicks = std::exchange(m_lateTicks, {});
  }
  for (Shown& shown : taking) shown(m_shown);
  for (std::uint8_t index = 0; index < lateTicks.size(); ++index) {
    if (lateTicks[index]) m_shown.SetPortTicked(5 + index, *lateTicks[index]);
  }
  if (dropped > 0) {
    m_shown.AppendLog(
        QStringLiteral("(%1 more lines came faster than they could be shown)").arg(dropped),
        LogStyle::Current);
  }
}
