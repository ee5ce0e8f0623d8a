// The window's status panel 1, as the Qt-free rooms see it: file and transfer messages.
#pragma once

#include <cstdint>
#include <string_view>

// A point of the transfer worth showing: a handshake has started (block 1 comes next), a block's
// last data frame has gone out, or the completion text has been shown.
enum class TransferStep : std::uint8_t { HandshakeStarted, BlockSent, Finished };

class StatusView {
 public:
  virtual ~StatusView() = default;
  // Replaces the panel's text; utf8 is one of the fixed texts of the tool.
  virtual void SetStatusText(std::string_view utf8) = 0;
  // Called once per block, at a handshake's start and with each completion text, never per
  // trigger, with the whole blocks before the image position and BlockTotal. Shows nothing unless a
  // view wants a progress display.
  virtual void ShowTransferStep(TransferStep /*step*/, std::int32_t /*blocksSent*/,
                                std::int32_t /*blockTotal*/) {}
};
