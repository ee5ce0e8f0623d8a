// The log pane Rich0 and the port boxes P5-P7 as the port links see them. Lines go to the end of
// the pane through a cursor of our own, so the operator's cursor and selection stay where they are;
// past kLogPaneLines the oldest go, so that a peer coming and going for ever costs bounded memory.
#pragma once

#include <QRgb>
#include <QString>
#include <array>
#include <cstdint>

#include "LinksView.h"

class QCheckBox;
class QTextCharFormat;
class QTextEdit;

inline constexpr QRgb kConnectedColour = qRgb(0, 128, 0);
inline constexpr QRgb kDisconnectedColour = qRgb(255, 0, 0);
// The most lines the pane holds, as a terminal keeps its scrollback. Dropping a rich text pane's
// first line costs a relayout of all of it, so past the bound the oldest kLogPaneTrim go at once.
inline constexpr int kLogPaneLines = 10000;
inline constexpr int kLogPaneTrim = 1000;

class LogPaneView : public LinksView {
 public:
  // portBoxes are the boxes of ports 5, 6 and 7, in this order.
  LogPaneView(QTextEdit& pane, std::array<QCheckBox*, 3> portBoxes);

  void AppendLog(const QString& line, LogStyle style) override;
  void SetPortTicked(std::uint8_t port, bool ticked) override;

 private:
  void DropOldest(const QTextCharFormat& current);

  QTextEdit& m_pane;
  std::array<QCheckBox*, 3> m_portBoxes;
};
