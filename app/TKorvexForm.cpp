#include "TKorvexForm.h"

TKorvexForm::TKorvexForm(ControllerState& state, QWidget* parent)
    : QMainWindow(parent), m_state(state) {}
