// The program's icon, carried inside the program: the title bar and the task bar take it from the
// application on Linux and on Windows alike (the .exe's own icon only serves Explorer).
#pragma once

#include <QIcon>

// The icon at every size the program carries.
QIcon AppIcon();

// Makes it every window's icon; needs the application object.
void InstallAppIcon();
