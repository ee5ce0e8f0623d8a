// The window's status panel 1, as the Qt-free rooms see it: file and transfer messages.
#pragma once

#include <string_view>

class StatusView {
 public:
  virtual ~StatusView() = default;
  // Replaces the panel's text; utf8 is one of the fixed texts of the tool.
  virtual void SetStatusText(std::string_view utf8) = 0;
};
