#include "LvsLink.h"

LvsLink::LvsLink(ControllerState& state, PortSink& sink, StatusView& status)
    : m_state(state), m_sink(sink), m_status(status) {}
void LvsLink::InitLVS() {}
void LvsLink::Read_PU(std::uint8_t) {}
void LvsLink::SendZ() {}
void LvsLink::Send32(std::uint8_t) {}
