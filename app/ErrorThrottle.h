// Errors that ended the link's handlers, on their way to the window. Those the window has not
// taken yet are bounded: past the bound each text is counted, not queued, and the counts go out as
// the window takes what it has. The link thread's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <string>

#include "LinkLoop.h"

class ErrorThrottle {
 public:
  // Shows one error to the window; times > 1: it ended as many handlers in a row.
  using Show = std::function<void(const std::string& text, std::int64_t times)>;

  static constexpr std::int64_t kQueuedAtMost = 256;
  // Distinct texts held past the bound; more are dropped (a flood has few).
  static constexpr std::size_t kHeldTextsAtMost = 16;
  static constexpr std::chrono::milliseconds kRetry{50};

  ErrorThrottle(LinkLoop& loop, Show show) : m_loop(loop), m_show(std::move(show)) {}
  ~ErrorThrottle() { m_loop.CancelTimer(m_timer); }
  ErrorThrottle(const ErrorThrottle&) = delete;
  ErrorThrottle& operator=(const ErrorThrottle&) = delete;

  void Report(std::string text) noexcept;
  // The window took one error it was shown.
  void Taken() { --m_queued; }

  // Runs a handler's body; an error ending it is reported and goes no further.
  template <typename Body>
  void Guarded(Body&& body) noexcept {
    try {
      body();
    } catch (const std::exception& error) {
      Report(error.what());
    } catch (...) {
      Report("Unknown error");
    }
  }

 private:
  void Flush();
  void Retry();

  LinkLoop& m_loop;
  Show m_show;
  std::int64_t m_queued = 0;  // shown minus taken, as the window last said
  std::map<std::string, std::int64_t> m_held;
  LinkLoop::TimerId m_timer = 0;
};
