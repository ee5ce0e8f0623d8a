// What `korvex-lvs --send` shows while it waits: on a terminal one line that each block rewrites
// (carriage return), as file-transfer tools do; into a pipe or a file a line per tenth, so that a
// log stays short.
#pragma once

#include <QString>
#include <cstdint>

class SendProgress {
 public:
  explicit SendProgress(bool terminal) : m_terminal(terminal) {}

  // The text to write for the blocks gone so far (empty: nothing new to show).
  QString Blocks(std::int32_t sent, std::int32_t total);
  // Before any other line: ends a line being rewritten.
  QString End();

 private:
  bool m_terminal;
  bool m_open = false;
  std::int32_t m_lastSent = -1;
  std::int32_t m_lastTotal = -1;
  std::int32_t m_lastTenth = -1;
};
