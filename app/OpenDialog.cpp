/*
 * Prepares a caller's file dialog and keeps one folder path in the user's settings;
 * RememberRomFolder writes what LastRomFolder reads in a later run.
 */
#include "OpenDialog.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QSettings>

#include "FormLayout.h"

void SetUpOpenDialog(QFileDialog& dialog, const QString& fileName, const QString& folder) {
  dialog.setObjectName(QStringLiteral("OpenDialog"));
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::AnyFile);
  // The size goes along because data() need not end in a null.
  dialog.setNameFilter(QString::fromUtf8(kOpenDialogFilter.data(),
                                         static_cast<qsizetype>(kOpenDialogFilter.size())));
  if (!fileName.isEmpty()) {
    dialog.selectFile(fileName);
  } else if (!folder.isEmpty() && QFileInfo(folder).isDir()) {
    dialog.setDirectory(folder);
  }
}

namespace {

// An INI file of the user's own (~/.config/korvex-lvs/ on Linux, %APPDATA%\korvex-lvs\ on
// Windows): the program leaves nothing in the registry.
QSettings Settings() {
  // QSettings cannot be copied, so the temporary is returned directly and built in place.
  return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("korvex-lvs"),
                   QStringLiteral("korvex-lvs"));
}

const QString kLastFolderKey = QStringLiteral("OpenDialog/lastFolder");

}  // namespace

// Empty before the first save, which SetUpOpenDialog skips as a folder.
QString LastRomFolder() { return Settings().value(kLastFolderKey).toString(); }

void RememberRomFolder(const QString& chosenPath) {
  const QFileInfo chosen(chosenPath);
  // Only the folder must exist: /roms/new.rom stores /roms even without that file.
  if (!chosen.absoluteDir().exists()) return;
  Settings().setValue(kLastFolderKey, chosen.absolutePath());
}
