#include "OpenDialog.h"

#include <QFileDialog>

#include "FormLayout.h"

void SetUpOpenDialog(QFileDialog& dialog, const QString& fileName) {
  dialog.setObjectName(QStringLiteral("OpenDialog"));
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilter(QString::fromUtf8(kOpenDialogFilter.data(),
                                         static_cast<qsizetype>(kOpenDialogFilter.size())));
  if (!fileName.isEmpty()) dialog.selectFile(fileName);
}
