#include "PortLinks.h"

PortLinks::PortLinks(ControllerState& state, std::array<ServerSocket*, 3> servers, LinksView& view)
    : m_state(state), m_servers(servers), m_view(view) {}
void PortLinks::FormCreate() { m_state.ReadyMask = 0; }
void PortLinks::StartPass() {}
void PortLinks::StopPass() {}
void PortLinks::ClosePass() {}
void PortLinks::ClientConnect(std::size_t, ServerConnection*) {}
void PortLinks::ClientDisconnect(std::size_t, ServerConnection*) {}
void PortLinks::ClientRead(std::size_t, std::uint8_t) {}
void PortLinks::SendToPort(std::uint8_t, std::span<const std::uint8_t>) {}
void PortLinks::MarkReady(std::uint8_t) {}
