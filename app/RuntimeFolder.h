// Outside a login session (a terminal over ssh, su, cron, CI) XDG_RUNTIME_DIR is unset, and Qt
// warns at every start that it defaults to TEMP/runtime-USER. The tool takes that same folder
// itself, once it is a folder of this user's alone, so that Qt has nothing to warn about.
#pragma once

#include <QString>

// Where XDG_RUNTIME_DIR is unset or empty, makes TEMP/runtime-USER (mode 0700) if it is missing and
// sets the variable to it, provided it is then a real folder (no link) owned by this user that no
// one else may enter. Otherwise the variable stays unset, and Qt's own warning says what is wrong.
// Returns the folder set, or an empty string. Before QApplication; nothing on Windows.
QString ChoosePrivateRuntimeFolder();
