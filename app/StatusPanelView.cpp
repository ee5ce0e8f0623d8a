/*
 * Forwards each call at once to a label, a string or a callback; label and string are held by
 * reference and must outlive the view.
 */
#include "StatusPanelView.h"

#include <QLabel>

#include "Translations.h"

StatusPanelView::StatusPanelView(QLabel& panel, QString& dialogFileName)
    : m_panel(panel), m_dialogFileName(dialogFileName) {}

void StatusPanelView::SetTransferListeners(StepListener step, std::function<void()> fileSent) {
  m_onStep = std::move(step);
  m_onFileSent = std::move(fileSent);
}

void StatusPanelView::SetStatusText(std::string_view utf8) { m_panel.setText(WindowText(utf8)); }

void StatusPanelView::ClearDialogFileName() { m_dialogFileName.clear(); }

void StatusPanelView::ShowTransferStep(TransferStep step, std::int32_t blocksSent,
                                       std::int32_t blockTotal) {
  // Finished drops the block counts and never reaches m_onStep; an unset callback is skipped, as
  // calling it would throw.
  if (step == TransferStep::Finished) {
    if (m_onFileSent) m_onFileSent();
    return;
  }
  if (m_onStep) m_onStep(step, blocksSent, blockTotal);
}
