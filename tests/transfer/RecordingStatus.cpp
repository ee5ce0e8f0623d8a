/*
 * Appends texts and steps to two separate lists, so their order relative to each other is not
 * kept.
 */
#include "RecordingStatus.h"

void RecordingStatus::SetStatusText(std::string_view utf8) { m_texts.emplace_back(utf8); }

void RecordingStatus::ShowTransferStep(TransferStep step, std::int32_t blocksSent,
                                       std::int32_t blockTotal) {
  m_steps.push_back({step, blocksSent, blockTotal});
}
