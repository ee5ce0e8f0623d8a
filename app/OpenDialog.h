// The file-open dialog in which the operator chooses a ROM image (the window's OpenDialog).
#pragma once

#include <QString>

class QFileDialog;

// One filter entry for *.rom, no title or default extension of its own, and any typed name
// accepted, so that a name of no file reaches the loader and gets its refusal text. fileName, when
// not empty, is offered in the name field; otherwise the dialog opens in folder, when it exists.
void SetUpOpenDialog(QFileDialog& dialog, const QString& fileName, const QString& folder = {});

// The folder of the file last chosen, remembered across runs, and its keeping; the keeping gives
// the note to log when the settings file could not be written (once a run), else nothing.
QString LastRomFolder();
QString RememberRomFolder(const QString& chosenPath);
