#include "RecordingStatus.h"

void RecordingStatus::SetStatusText(std::string_view utf8) { m_texts.emplace_back(utf8); }
