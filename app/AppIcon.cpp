#include "AppIcon.h"

#include <QApplication>

QIcon AppIcon() {
  QIcon icon;
  // Rendered sizes rather than one scaled picture: 16 and 32 px are drawn for their size.
  for (int size : {16, 24, 32, 48, 64, 256}) {
    icon.addFile(QStringLiteral(":/icons/%1x%1/apps/korvex-lvs.png").arg(size), QSize(size, size));
  }
  return icon;
}

void InstallAppIcon() { QApplication::setWindowIcon(AppIcon()); }
