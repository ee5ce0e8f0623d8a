// The file-open dialog in which the operator chooses a ROM image (the window's OpenDialog).
#pragma once

#include <QString>

class QFileDialog;

// One filter entry for *.rom, no title, folder or default extension of its own, and any typed
// name accepted, so that a name of no file reaches the loader and gets its refusal text.
// fileName, when not empty, is offered in the name field.
void SetUpOpenDialog(QFileDialog& dialog, const QString& fileName);
