// Status panel 1 and the open dialog's file name, as the ROM loader and the protocol see them.
#pragma once

#include <QString>
#include <string_view>

#include "RomLoader.h"

class QLabel;

class StatusPanelView : public RomView {
 public:
  // dialogFileName is the name the open dialog offers the next time it opens.
  StatusPanelView(QLabel& panel, QString& dialogFileName);

  void SetStatusText(std::string_view utf8) override;
  void ClearDialogFileName() override;

 private:
  QLabel& m_panel;
  QString& m_dialogFileName;
};
