/*
 * Prepares the dialog for choosing a ROM and keeps the last chosen folder in a settings object
 * that reading and remembering share.
 */
#include "OpenDialog.h"

#include <QFileDialog>
#include <QFileInfo>

#include "FormLayout.h"
#include "SettingsFile.h"

void SetUpOpenDialog(QFileDialog& dialog, const QString& fileName, const QString& folder) {
  dialog.setObjectName(QStringLiteral("OpenDialog"));
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilter(QString::fromUtf8(kOpenDialogFilter.data(),
                                         static_cast<qsizetype>(kOpenDialogFilter.size())));
  if (!fileName.isEmpty()) {
    dialog.selectFile(fileName);
  } else if (!folder.isEmpty() && QFileInfo(folder).isDir()) {
    dialog.setDirectory(folder);
  }
}

namespace {

SettingsFile& Settings() {
  // Built at the first call and kept for the run, so both functions below use the same object.
  static SettingsFile settings;
  return settings;
}

const QString kLastFolderKey = QStringLiteral("OpenDialog/lastFolder");

}  // namespace

QString LastRomFolder() { return Settings().Value(kLastFolderKey).toString(); }

QString RememberRomFolder(const QString& chosenPath) {
  const QFileInfo chosen(chosenPath);
  // Only the folder must exist, not the file: /roms/new.rom stores /roms; if /roms is gone, the
  // earlier folder stays.
  if (!chosen.absoluteDir().exists()) return {};
  return Settings().SetValue(kLastFolderKey, chosen.absolutePath());
}
