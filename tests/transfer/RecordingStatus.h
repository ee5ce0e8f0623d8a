// A StatusView for tests: keeps every text the panel was given, in order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "StatusView.h"

class RecordingStatus : public StatusView {
 public:
  void SetStatusText(std::string_view utf8) override;
  const std::vector<std::string>& Texts() const { return m_texts; }

 private:
  std::vector<std::string> m_texts;
};
