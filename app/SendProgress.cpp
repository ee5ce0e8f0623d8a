#include "SendProgress.h"

QString SendProgress::Blocks(std::int32_t sent, std::int32_t total) {
  if (total <= 0 || (sent == m_lastSent && total == m_lastTotal)) return {};
  // A new transfer (a handshake again) counts its tenths afresh.
  if (total != m_lastTotal || sent < m_lastSent) m_lastTenth = -1;
  m_lastSent = sent;
  m_lastTotal = total;
  const QString line = QStringLiteral("block %1 of %2").arg(sent).arg(total);
  if (m_terminal) {
    m_open = true;
    // Blanks after it clear what a longer line before it left.
    return u'\r' + line + QStringLiteral("   ");
  }
  const std::int32_t tenth = static_cast<std::int32_t>(std::int64_t{sent} * 10 / total);
  if (tenth == m_lastTenth) return {};
  m_lastTenth = tenth;
  return line + u'\n';
}

QString SendProgress::End() {
  if (!m_open) return {};
  m_open = false;
  return QStringLiteral("\n");
}
