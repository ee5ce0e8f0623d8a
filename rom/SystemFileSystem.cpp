#include "RomFileSystem.h"

std::unique_ptr<RomFileSystem> MakeSystemFileSystem() { return nullptr; }
