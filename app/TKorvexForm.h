// The main window.
#pragma once

#include <QMainWindow>

#include "ControllerState.h"

class TKorvexForm : public QMainWindow {
  Q_OBJECT
 public:
  explicit TKorvexForm(ControllerState& state, QWidget* parent = nullptr);

 private:
  ControllerState& m_state;
};
