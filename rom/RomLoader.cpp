#include "RomLoader.h"

#include <utility>

RomLoader::RomLoader(ControllerState& state, RomFileSystem& files, RomView& view,
                     MarkReadyFn markReady)
    : m_state(state), m_files(files), m_view(view), m_markReady(std::move(markReady)) {}
void RomLoader::Load(const std::optional<std::string>&) {}
