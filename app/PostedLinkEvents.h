// What the link tells the window, each call queued as a copy and played to the window's own
// LinkEvents on the window's thread; the link goes on at once.
#pragma once

#include <QString>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "LinkEvents.h"

class QObject;

class PostedLinkEvents final : public LinkEvents {
 public:
  // Past this many calls waiting, log lines are counted and port boxes keep only their latest
  // state: a crowd of clients cannot grow the queue without bound.
  static constexpr std::size_t kQueuedAtMost = 10000;

  // Each time the queue stops being empty, drainMethod (a Q_INVOKABLE of window taking nothing) is
  // invoked queued on window's thread; it calls Drain, which plays the calls to shown.
  PostedLinkEvents(QObject& window, const char* drainMethod, LinkEvents& shown);

  // The window's thread: what was posted since the last call, in its order.
  void Drain();

  // Any thread.
  void AppendLog(const QString& line, LogStyle style) override;
  void SetPortTicked(std::uint8_t port, bool ticked) override;
  void SetStatusText(std::string_view utf8) override;
  void ShowTransferStep(TransferStep step, std::int32_t blocksSent,
                        std::int32_t blockTotal) override;
  void ClearDialogFileName() override;
  void LoadDone() override;
  void LoadReached(LoadId id, LoadStage stage) override;
  void TransferBrokenOff() override;
  void Note(const QString& line) override;
  void ShowError(const QString& text, std::int64_t times) override;

 private:
  using Shown = std::function<void(LinkEvents&)>;

  void Post(Shown shown);

  QObject& m_window;
  const char* m_drainMethod;
  LinkEvents& m_shown;  // the window's thread's
  // Ours rather than Qt's (a std::mutex), so that ThreadSanitizer sees the hand-over.
  std::mutex m_lock;
  std::vector<Shown> m_queue;                      // under m_lock
  std::int64_t m_droppedLines = 0;                 // under m_lock
  std::array<std::optional<bool>, 3> m_lateTicks;  // under m_lock
};
