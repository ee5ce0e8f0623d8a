// Status panel 1 and the open dialog's file name, as the ROM loader and the protocol see them, and
// the protocol's transfer steps handed on to the window.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <string_view>

#include "RomLoader.h"

class QLabel;

class StatusPanelView : public RomView {
 public:
  using StepListener = std::function<void(TransferStep, std::int32_t, std::int32_t)>;

  // dialogFileName is the name the open dialog offers the next time it opens.
  StatusPanelView(QLabel& panel, QString& dialogFileName);

  // step hears a handshake's start and each block; fileSent hears each completion.
  void SetTransferListeners(StepListener step, std::function<void()> fileSent);

  void SetStatusText(std::string_view utf8) override;
  void ClearDialogFileName() override;
  void ShowTransferStep(TransferStep step, std::int32_t blocksSent,
                        std::int32_t blockTotal) override;

 private:
  QLabel& m_panel;
  QString& m_dialogFileName;
  StepListener m_onStep;
  std::function<void()> m_onFileSent;
};
