#include "LogPaneView.h"

#include <QCheckBox>
#include <QColor>
#include <QScrollBar>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

#include "PortChannel.h"

LogPaneView::LogPaneView(QTextEdit& pane, std::array<QCheckBox*, 3> portBoxes)
    : m_pane(pane), m_portBoxes(portBoxes) {
  // The undo history would keep every line ever written.
  m_pane.document()->setUndoRedoEnabled(false);
}

void LogPaneView::AppendLog(const QString& line, LogStyle style) {
  if (style != LogStyle::Current) {
    // Like setting the insertion point's attributes: the colour stays for the lines after it, and
    // a selection the operator holds takes it too.
    QTextCharFormat emphasis;
    emphasis.setForeground(
        QColor(style == LogStyle::Connected ? kConnectedColour : kDisconnectedColour));
    emphasis.setFontWeight(QFont::Bold);
    m_pane.mergeCurrentCharFormat(emphasis);
  }
  const QTextCharFormat format = m_pane.currentCharFormat();

  QTextCursor end(m_pane.document());
  end.movePosition(QTextCursor::End);
  if (!m_pane.document()->isEmpty()) end.insertBlock(end.blockFormat(), format);
  end.insertText(line, format);
  if (m_pane.document()->blockCount() > kLogPaneLines) DropOldest(format);

  QScrollBar* bar = m_pane.verticalScrollBar();
  bar->setValue(bar->maximum());
}

void LogPaneView::DropOldest(const QTextCharFormat& current) {
  QTextCursor oldest(m_pane.document());
  oldest.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor,
                      m_pane.document()->blockCount() - (kLogPaneLines - kLogPaneTrim));
  oldest.removeSelectedText();
  // Text going before the operator's cursor makes it forget the format it had for what comes next;
  // the colour must go on to the following lines as if nothing had been dropped.
  if (!m_pane.textCursor().hasSelection() && m_pane.currentCharFormat() != current) {
    m_pane.setCurrentCharFormat(current);
  }
}

void LogPaneView::SetPortTicked(std::uint8_t port, bool ticked) {
  const PortChannel* channel = ChannelOfPort(port);
  if (channel == nullptr) return;
  m_portBoxes[static_cast<std::size_t>(channel - kPortChannels.data())]->setChecked(ticked);
}
