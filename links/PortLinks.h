// The handlers' logic of the three port listeners, on the link thread: start and stop passes with
// their log lines, connect / disconnect / read handling, ReadyMask with MarkReady, and SendToPort
// to a port's link client (ServerSocket says which client that is).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "ControllerState.h"
#include "LinkLoop.h"
#include "LinksView.h"
#include "ListenPlace.h"
#include "LvsLink.h"
#include "PortChannel.h"
#include "PortSink.h"

class ServerSocket;
class ServerConnection;

class PortLinks : public PortSink {
 public:
  // servers are Server0..Server2 (ports 5..7), owned by the caller.
  PortLinks(ControllerState& state, std::array<ServerSocket*, 3> servers, LinksView& view);
  ~PortLinks() override;
  PortLinks(const PortLinks&) = delete;
  PortLinks& operator=(const PortLinks&) = delete;

  // The protocol core that gets every received byte and runs on readiness.
  void SetLink(LvsLink* link) { m_link = link; }
  // Elsewhere than 127.0.0.1:30360-30362 (port 0: any free one).
  void SetPlace(ListenPlace place) { m_place = std::move(place); }
  void SetTcpPorts(std::array<std::uint16_t, 3> ports) { m_place.tcpPorts = ports; }

  void FormCreate();  // ReadyMask := 0, then start all three listeners with their lines
  void StartPass();   // Start button: start the inactive ones
  void StopPass();    // Stop button: stop the active ones with their lines
  void ClosePass();   // window closing: stop the active ones, no lines
  // Stop and closing also untick the stopped ports and clear their bits: they have no client.

  // Events of listener index 0..2 (ServerSocket's handlers). A port stays ticked while it has at
  // least one open client; its bit is set while it has a link client, so only the link client
  // can start the link. An error from the link inside connect handling drops that connection at
  // once, without disconnect handling, and is rethrown.
  void ClientConnect(std::size_t index, ServerConnection* connection);
  void ClientDisconnect(std::size_t index, ServerConnection* connection);
  void ClientRead(std::size_t index, std::uint8_t byte);
  // A client past the listener's bound: a log line. With a loop, a crowd's refusals take one line
  // a second per port, with their count, so that a connect storm cannot flood the log.
  void ClientRefused(std::size_t index);
  void SetLoop(LinkLoop* loop) { m_loop = loop; }

  // To the port's link client; nothing while it has none (a closed one, or only bystanders).
  // Throws std::runtime_error("List index out of bounds (0)") when the port has no connection.
  void SendToPort(std::uint8_t port, std::span<const std::uint8_t> bytes) override;
  void MarkReady(std::uint8_t bit);  // runs InitLVS whenever ReadyMask is then 15

 private:
  static constexpr std::uint8_t kAllReady = 15;

  void StartListener(std::size_t index);
  void WarnIfReachable();
  void ClearPort(std::size_t index);
  // After a client of the port has gone: the bit without a link client, the tick without any.
  void ClientGone(std::size_t index, bool wasLinkClient);
  void RefusedSecondOver(std::size_t index);

  ControllerState& m_state;
  std::array<ServerSocket*, 3> m_servers;
  LinksView& m_view;
  LvsLink* m_link = nullptr;
  LinkLoop* m_loop = nullptr;
  std::array<LinkLoop::TimerId, 3> m_refusedTimers{};  // a line went out less than a second ago
  std::array<std::int64_t, 3> m_refusedSince{};        // refusals since that line
  ListenPlace m_place;
};
