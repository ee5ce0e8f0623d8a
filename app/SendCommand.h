// `korvex-lvs --send FILE`: the file through the one door of the tool on its ports, and an exit
// status that says what became of its image (SendStatus). With a tool running there, the file is
// handed to it and its news followed on the same local connection; with none, this start serves
// it without a window and takes the sends of later starts meanwhile.
#pragma once

#include <optional>
#include <string>

#include "CommandLine.h"

class QLocalSocket;
struct RomRead;

// Runs the whole command; its exit status. systemPath: the file's name as the system gave it.
int RunSend(int argc, char** argv, const CommandLine& line,
            const std::optional<std::string>& systemPath);

// Why a read that took no image refused the file, in the system's words where it has them.
QString RefusalOf(const RomRead& read);

// The client's part once the running copy has taken the request: its news shown as they come, the
// exit status at the end. shown: the file as the user named it.
int FollowSend(QLocalSocket& socket, const QString& shown, std::optional<double> timeoutSeconds);
