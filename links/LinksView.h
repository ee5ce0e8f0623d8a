// What the port links show in the window: log lines in Rich0 and the P5-P7 ticks.
#pragma once

#include <QString>
#include <cstdint>

enum class LogStyle {
  Current,       // keep the pane's current colour and weight (start and stop lines)
  Connected,     // green RGB 0,128,0, bold
  Disconnected,  // red RGB 255,0,0, bold
};

class LinksView {
 public:
  virtual ~LinksView() = default;
  virtual void AppendLog(const QString& line, LogStyle style) = 0;
  virtual void SetPortTicked(std::uint8_t port, bool ticked) = 0;
};
