#include <QApplication>
#include <memory>

#include "ControllerState.h"
#include "TKorvexForm.h"

int main(int argc, char** argv) {
  auto state = std::make_unique<ControllerState>();
  QApplication app(argc, argv);
  TKorvexForm KorvexForm(*state);
  KorvexForm.show();
  return app.exec();
}
