/*
 * Builds the link's objects around one loop and one shared ControllerState, then ties them
 * together with callbacks. A client's arrival, departure or byte comes from a ServerSocket
 * handler, passes through the error throttle and reaches PortLinks with its port index, while
 * LvsLink reports to LoadDoor as its observer. The window's button and close commands take the
 * same throttled way into PortLinks, and loads go straight to LoadDoor. Construction order
 * matters, since later objects hold references to earlier ones.
 */
#include "LinkRoot.h"

#include "AfterRepliesEvents.h"
#include "ErrorThrottle.h"
#include "LoadDoor.h"
#include "LvsLink.h"
#include "PortLinks.h"
#include "ServerSocket.h"
#include "SocketBatch.h"

// m_events is bound to *m_afterReplies, which itself refers to *m_batch, so the members must stay
// declared in the order batch, wrapper, reference.
LinkRoot::LinkRoot(LinkLoop& loop, ControllerState& state, LinkEvents& events, ListenPlace place)
    : m_loop(loop),
      m_state(state),
      m_batch(std::make_unique<SocketBatch>()),
      m_afterReplies(std::make_unique<AfterRepliesEvents>(events, *m_batch)),
      m_events(*m_afterReplies) {
  m_errors =
      std::make_unique<ErrorThrottle>(m_loop, [this](const std::string& text, std::int64_t times) {
        m_events.ShowError(QString::fromStdString(text), times);
      });
  // The sockets must exist before Servers() hands their raw pointers to PortLinks below.
  for (std::size_t index = 0; index < m_listeners.size(); ++index) {
    m_listeners[index] = {std::make_unique<ServerSocket>(m_loop, *m_batch), index};
  }
  m_ports = std::make_unique<PortLinks>(m_state, Servers(), m_events);
  m_ports->SetPlace(std::move(place));
  m_ports->SetLoop(&m_loop);
  m_door = std::make_unique<LoadDoor>(m_loop, m_state, m_events, *m_errors,
                                      [this](std::uint8_t bit) { m_ports->MarkReady(bit); });
  m_protocol = std::make_unique<LvsLink>(m_state, *m_ports, m_events);
  m_protocol->SetObserver(m_door.get());
  // LvsLink needs the ports in its constructor and the ports need the link, so this second half of
  // the cycle is closed afterwards.
  m_ports->SetLink(m_protocol.get());

  for (const Port& port : m_listeners) {
    const std::size_t index = port.index;
    port.server->SetConnectHandler([this, index](ServerConnection* connection) {
      m_errors->Guarded([&] { m_ports->ClientConnect(index, connection); });
    });
    port.server->SetDisconnectHandler([this, index](ServerConnection* connection) {
      m_errors->Guarded([&] { m_ports->ClientDisconnect(index, connection); });
      m_errors->Guarded([this] { m_door->LinkMayBeGone(); });
    });
    port.server->SetReadHandler([this, index](ServerConnection*, std::uint8_t byte) {
      // Port 5's zero bytes are the emulator's triggers: while they come, a transfer goes on.
      if (index == 0 && byte == 0) m_door->Triggered();
      m_errors->Guarded([&] { m_ports->ClientRead(index, byte); });
    });
  }
}

LinkRoot::~LinkRoot() {
  // Reads still out are left to end on their own; nothing of theirs reaches this side any more.
  m_door.reset();
  // The listeners go down with their sockets, without reaching the handlers.
  for (const Port& port : m_listeners) {
    // m_door is already gone here, and the disconnect and read handlers would go through it, so
    // they are emptied before Stop.
    port.server->SetConnectHandler({});
    port.server->SetDisconnectHandler({});
    port.server->SetReadHandler({});
    port.server->SetRefusedHandler({});
    port.server->Stop();
  }
}

void LinkRoot::FormCreate() {
  m_errors->Guarded([this] { m_ports->FormCreate(); });
}

void LinkRoot::FormCloseQuery() {
  m_errors->Guarded([this] { m_ports->ClosePass(); });
}

void LinkRoot::ButOpenClick() {
  m_errors->Guarded([this] { m_ports->StartPass(); });
}

void LinkRoot::ButCloseClick() {
  m_errors->Guarded([this] { m_ports->StopPass(); });
  m_errors->Guarded([this] { m_door->LinkMayBeGone(); });
}

void LinkRoot::Load(const LoadRequest& request) { m_door->Load(request); }

void LinkRoot::SetFileSystem(std::shared_ptr<RomFileSystem> files) {
  m_door->SetFileSystem(std::move(files));
}

void LinkRoot::ErrorTaken() { m_errors->Taken(); }

std::array<ServerSocket*, 3> LinkRoot::Servers() const {
  return {m_listeners[0].server.get(), m_listeners[1].server.get(), m_listeners[2].server.get()};
}

// An index above 2 makes at() throw std::out_of_range.
ListenerInfo LinkRoot::Listener(std::size_t index) const {
  const ServerSocket& server = *m_listeners.at(index).server;
  return {server.Active(), server.Port(), server.ConnectionCount(), server.OpenConnectionCount()};
}

LinkSnapshot LinkRoot::Snapshot() const {
  return {m_state, {Listener(0), Listener(1), Listener(2)}};
}
