#include "PortLinks.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

#include "NativeSocket.h"
#include "PortChannel.h"
#include "ServerSocket.h"
#include "TimeStamp.h"
#include "Utf8Text.h"

namespace {

QString timeStampedLine(std::string_view tail) {
  return u'[' + CurrentTimeStamp() + Utf8Text(tail);
}

std::size_t indexOfPort(std::uint8_t port) {
  const PortChannel* channel = ChannelOfPort(port);
  if (channel == nullptr) throw std::runtime_error("No listener for port " + std::to_string(port));
  return static_cast<std::size_t>(channel - kPortChannels.data());
}

}  // namespace

PortLinks::PortLinks(ControllerState& state, std::array<ServerSocket*, 3> servers, LinksView& view)
    : m_state(state), m_servers(servers), m_view(view) {
  for (std::size_t index = 0; index < m_servers.size(); ++index) {
    // Only a log line: nothing of the link changes.
    m_servers[index]->SetRefusedHandler([this, index] { ClientRefused(index); });
    m_servers[index]->SetTracePort(kPortChannels[index].port);
  }
  // Port 5's client sends the triggers: during a transfer the link thread follows its socket.
  m_servers[0]->SetLinkClientFollowed(true);
}

PortLinks::~PortLinks() {
  if (m_loop == nullptr) return;
  for (const LinkLoop::TimerId timer : m_refusedTimers) m_loop->CancelTimer(timer);
}

void PortLinks::FormCreate() {
  m_state.ReadyMask = 0;
  WarnIfReachable();
  for (std::size_t index = 0; index < kPortChannels.size(); ++index) StartListener(index);
}

void PortLinks::StartPass() {
  bool any = false;
  for (const ServerSocket* server : m_servers) any = any || !server->Active();
  if (any) WarnIfReachable();
  for (std::size_t index = 0; index < kPortChannels.size(); ++index) {
    if (!m_servers[index]->Active()) StartListener(index);
  }
}

void PortLinks::StopPass() {
  for (std::size_t index = 0; index < kPortChannels.size(); ++index) {
    if (!m_servers[index]->Active()) continue;
    m_servers[index]->Stop();
    m_view.AppendLog(Utf8Text(kPortChannels[index].stopLine), LogStyle::Current);
    ClearPort(index);
  }
}

void PortLinks::ClosePass() {
  for (std::size_t index = 0; index < kPortChannels.size(); ++index) {
    if (!m_servers[index]->Active()) continue;
    m_servers[index]->Stop();
    ClearPort(index);
  }
}

void PortLinks::ClientConnect(std::size_t index, ServerConnection* connection) {
  const PortChannel& channel = kPortChannels.at(index);
  m_view.AppendLog(timeStampedLine(channel.connectedTail), LogStyle::Connected);
  m_view.SetPortTicked(channel.port, true);
  // Readiness comes with the port's link client; a bystander must not restart the link under
  // the one that has it.
  if (!m_servers[index]->IsLinkClient(connection)) return;
  try {
    MarkReady(channel.bit);
  } catch (...) {
    // The connection that failed to take its part of the link goes at once; the port then shows
    // whether another client is still there.
    m_servers[index]->Drop(connection);
    ClientGone(index, true);
    throw;
  }
}

void PortLinks::ClientDisconnect(std::size_t index, ServerConnection* connection) {
  const PortChannel& channel = kPortChannels.at(index);
  m_view.AppendLog(timeStampedLine(channel.disconnectedTail), LogStyle::Disconnected);
  ClientGone(index, m_servers[index]->IsLinkClient(connection));
}

void PortLinks::ClientGone(std::size_t index, bool wasLinkClient) {
  const PortChannel& channel = kPortChannels[index];
  if (wasLinkClient) {
    m_state.ReadyMask = static_cast<std::uint8_t>(m_state.ReadyMask & ~channel.bit);
  }
  if (m_servers[index]->OpenConnectionCount() == 0) ClearPort(index);
}

void PortLinks::ClientRefused(std::size_t index) {
  const PortChannel& channel = kPortChannels.at(index);
  if (m_loop == nullptr) {
    m_view.AppendLog(timeStampedLine(channel.refusedTail), LogStyle::Disconnected);
    return;
  }
  if (m_refusedTimers[index] != 0) {
    ++m_refusedSince[index];
    return;
  }
  m_view.AppendLog(timeStampedLine(channel.refusedTail), LogStyle::Disconnected);
  m_refusedTimers[index] =
      m_loop->StartTimer(std::chrono::seconds(1), [this, index] { RefusedSecondOver(index); });
}

void PortLinks::RefusedSecondOver(std::size_t index) {
  m_refusedTimers[index] = 0;
  const std::int64_t count = std::exchange(m_refusedSince[index], 0);
  if (count == 0) return;
  m_view.AppendLog(timeStampedLine(kPortChannels[index].refusedTail) +
                       QStringLiteral(", %1 more in the last second").arg(count),
                   LogStyle::Disconnected);
  // A storm that goes on keeps its one line a second.
  m_refusedTimers[index] =
      m_loop->StartTimer(std::chrono::seconds(1), [this, index] { RefusedSecondOver(index); });
}

void PortLinks::ClientRead(std::size_t index, std::uint8_t byte) {
  const PortChannel& channel = kPortChannels.at(index);
  m_state.*channel.receiveCell = byte;
  if (m_link != nullptr) m_link->Read_PU(channel.port);
}

void PortLinks::SendToPort(std::uint8_t port, std::span<const std::uint8_t> bytes) {
  const ServerSocket& server = *m_servers[indexOfPort(port)];
  ServerConnection* target = server.OpenLinkClient();
  if (target == nullptr) {
    // Entry 0 raises the empty-list error; a bystander is sent nothing.
    static_cast<void>(server.Connection(0));
    return;
  }
  target->Send(bytes);
}

void PortLinks::MarkReady(std::uint8_t bit) {
  m_state.ReadyMask = static_cast<std::uint8_t>(m_state.ReadyMask | bit);
  if (m_state.ReadyMask == kAllReady && m_link != nullptr) m_link->InitLVS();
}

void PortLinks::StartListener(std::size_t index) {
  const PortChannel& channel = kPortChannels[index];
  ServerSocket& server = *m_servers[index];
  const bool started = server.Start(m_place.tcpPorts[index], m_place.address);
  m_view.AppendLog(Utf8Text(started ? channel.startLine : channel.startFailureLine),
                   LogStyle::Current);
  // The operator can only act on a held port knowing why: the system's reason, in its words.
  if (!started) {
    m_view.AppendLog(
        QStringLiteral("Server%1: %2")
            .arg(QString::number(channel.port), QString::fromStdString(server.StartFailure())),
        LogStyle::Current);
  }
}

void PortLinks::WarnIfReachable() {
  if (native::IsLoopbackAddress(m_place.address)) return;
  // Nothing on the wire is secret or checked: whoever reaches the address can play the emulator.
  m_view.AppendLog(QStringLiteral("Warning: listening on %1, not on loopback: any machine that "
                                  "reaches it can take the link and read the image")
                       .arg(QString::fromStdString(m_place.address)),
                   LogStyle::Current);
}

void PortLinks::ClearPort(std::size_t index) {
  const PortChannel& channel = kPortChannels[index];
  m_view.SetPortTicked(channel.port, false);
  m_state.ReadyMask = static_cast<std::uint8_t>(m_state.ReadyMask & ~channel.bit);
}
