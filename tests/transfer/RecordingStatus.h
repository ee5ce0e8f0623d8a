// A StatusView for tests: keeps every text the panel was given and every transfer step, in order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "StatusView.h"

struct RecordedStep {
  TransferStep step;
  std::int32_t blocksSent;
  std::int32_t blockTotal;
  friend bool operator==(const RecordedStep&, const RecordedStep&) = default;
};

class RecordingStatus : public StatusView {
 public:
  void SetStatusText(std::string_view utf8) override;
  void ShowTransferStep(TransferStep step, std::int32_t blocksSent,
                        std::int32_t blockTotal) override;
  const std::vector<std::string>& Texts() const { return m_texts; }
  const std::vector<RecordedStep>& Steps() const { return m_steps; }

 private:
  std::vector<std::string> m_texts;
  std::vector<RecordedStep> m_steps;
};
