// The handlers' logic of the three port listeners: start and stop passes with their log lines,
// connect / disconnect / read handling, ReadyMask with MarkReady, and SendToPort to a port's
// oldest client.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ControllerState.h"
#include "LinksView.h"
#include "LvsLink.h"
#include "PortSink.h"

class ServerSocket;
class ServerConnection;

class PortLinks : public PortSink {
 public:
  // servers are Server0..Server2 (ports 5..7), owned by the window.
  PortLinks(ControllerState& state, std::array<ServerSocket*, 3> servers, LinksView& view);

  // The protocol core that gets every received byte and runs on readiness.
  void SetLink(LvsLink* link) { m_link = link; }
  // Tests listen elsewhere than 30360-30362 (0: any free port).
  void SetTcpPorts(std::array<std::uint16_t, 3> ports) { m_tcpPorts = ports; }

  void FormCreate();  // ReadyMask := 0, then start all three listeners with their lines
  void StartPass();   // Start button: start the inactive ones
  void StopPass();    // Stop button: stop the active ones with their lines
  void ClosePass();   // window closing: stop the active ones, no lines

  // Events of listener index 0..2.
  void ClientConnect(std::size_t index, ServerConnection* connection);
  void ClientDisconnect(std::size_t index, ServerConnection* connection);
  void ClientRead(std::size_t index, std::uint8_t byte);

  void SendToPort(std::uint8_t port, std::span<const std::uint8_t> bytes) override;
  void MarkReady(std::uint8_t bit);

 private:
  ControllerState& m_state;
  std::array<ServerSocket*, 3> m_servers;
  LinksView& m_view;
  LvsLink* m_link = nullptr;
  std::array<std::uint16_t, 3> m_tcpPorts{30360, 30361, 30362};
};
