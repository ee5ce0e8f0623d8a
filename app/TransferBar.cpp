#include "TransferBar.h"

#include <QProgressBar>
#include <algorithm>

#include "FormControls.h"
#include "Utf8Text.h"

TransferBar::TransferBar(QWidget* client, const ControlPlace& place)
    : m_bar(Place(new QProgressBar(client), place)) {
  m_bar->setTextVisible(true);
  m_bar->setAlignment(Qt::AlignCenter);
  m_bar->reset();
  m_bar->hide();  // at rest the window shows none
  m_paint.setSingleShot(true);
  m_paint.setInterval(kPaintIntervalMs);
  QObject::connect(&m_paint, &QTimer::timeout, &m_paint, [this] { Apply(); });
}

void TransferBar::Step(TransferStep step, std::int32_t blocksSent, std::int32_t blockTotal) {
  ShowBlocks(step == TransferStep::HandshakeStarted ? 0 : blocksSent, blockTotal);
}

void TransferBar::ShowBlocks(std::int32_t blocksSent, std::int32_t blockTotal) {
  // An empty image still sends one block.
  m_blocks = std::max(blockTotal, 1);
  m_done = std::clamp(blocksSent, 0, m_blocks);
  m_dirty = true;
  if (!m_paint.isActive()) Apply();
}

void TransferBar::Apply() {
  if (!m_dirty) return;
  m_dirty = false;
  m_bar->show();
  m_bar->setEnabled(true);
  if (m_bar->maximum() != m_blocks) m_bar->setRange(0, m_blocks);
  m_bar->setFormat(Utf8Text(kTransferBarFormat).arg(std::min(m_done + 1, m_blocks)).arg(m_blocks));
  m_bar->setValue(m_done);
  m_paint.start();
}

void TransferBar::FileSent() {
  if (!m_bar->isHidden() || m_dirty) ShowBlocks(m_blocks, m_blocks);
}

bool TransferBar::BreakOff() {
  if ((m_bar->isHidden() && !m_dirty) || m_done >= m_blocks) return false;
  m_paint.stop();
  m_dirty = false;
  m_bar->show();
  if (m_bar->maximum() != m_blocks) m_bar->setRange(0, m_blocks);
  m_bar->setValue(m_done);
  m_bar->setFormat(Utf8Text(kTransferBarStoppedFormat).arg(m_done + 1).arg(m_blocks));
  m_bar->setEnabled(false);
  return true;
}

void TransferBar::Clear() {
  m_dirty = false;
  m_bar->setEnabled(true);
  m_bar->reset();
  m_bar->hide();
}
