#include "StatusPanelView.h"

#include <QLabel>

StatusPanelView::StatusPanelView(QLabel& panel, QString& dialogFileName)
    : m_panel(panel), m_dialogFileName(dialogFileName) {}

void StatusPanelView::SetStatusText(std::string_view utf8) {
  m_panel.setText(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())));
}

void StatusPanelView::ClearDialogFileName() { m_dialogFileName.clear(); }
