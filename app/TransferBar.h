// The transfer's progress bar: hidden at rest, "block k of N" while a transfer goes, full once the
// file has gone, and greyed "stopped in block k of N" when a transfer breaks off.
#pragma once

#include <QTimer>
#include <cstdint>

#include "FormLayout.h"
#include "StatusView.h"

class QProgressBar;
class QWidget;

class TransferBar {
 public:
  // Updating the bar (a synchronous paint in QProgressBar::setValue, 0.2 ms offscreen here) costs
  // more than a pipelined block takes: it shows the latest block at most this often.
  static constexpr int kPaintIntervalMs = 100;

  // The bar is client's child, placed as place says.
  TransferBar(QWidget* client, const ControlPlace& place);
  TransferBar(const TransferBar&) = delete;
  TransferBar& operator=(const TransferBar&) = delete;

  // A step as the protocol reports it; a handshake starts again at block 1.
  void Step(TransferStep step, std::int32_t blocksSent, std::int32_t blockTotal);
  // The file has gone: a bar under way shows all its blocks.
  void FileSent();
  // The transfer ended short of its last block: false when none was under way (a finished one
  // keeps its full bar), and then nothing changes.
  bool BreakOff();
  // A load has taken effect: the blocks shown so far were of an image no longer there.
  void Clear();

 private:
  void ShowBlocks(std::int32_t blocksSent, std::int32_t blockTotal);
  void Apply();

  QProgressBar* m_bar;  // owned by its parent
  QTimer m_paint;       // runs from one update of the bar until the next may come
  std::int32_t m_done = 0;
  std::int32_t m_blocks = 1;
  bool m_dirty = false;  // blocks done or total moved since the bar last showed them
};
