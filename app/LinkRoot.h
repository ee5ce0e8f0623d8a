// Everything the link thread owns, put together: the three listeners, the port links, the protocol
// core, the one door every load comes through and the throttle of errors. Its methods run on the
// link thread only; the window posts them there and hears back through LinkEvents.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ControllerState.h"
#include "LinkEvents.h"
#include "LinkLoop.h"
#include "ListenPlace.h"
#include "LoadRequest.h"

class ErrorThrottle;
class LoadDoor;
class LvsLink;
class PortLinks;
class RomFileSystem;
class ServerSocket;
class SocketBatch;

// What a listener is doing, as a copy for the window's thread.
struct ListenerInfo {
  bool active = false;
  std::uint16_t port = 0;
  std::size_t connections = 0;
  std::size_t open = 0;
};

// The link's state as a copy for the window's thread (tests and diagnostics).
struct LinkSnapshot {
  ControllerState state;
  std::array<ListenerInfo, 3> listeners;
};

class LinkRoot {
 public:
  LinkRoot(LinkLoop& loop, ControllerState& state, LinkEvents& events, ListenPlace place);
  ~LinkRoot();
  LinkRoot(const LinkRoot&) = delete;
  LinkRoot& operator=(const LinkRoot&) = delete;

  // The operator's commands.
  void FormCreate();
  void FormCloseQuery();
  void ButOpenClick();
  void ButCloseClick();
  // The one door for every load: the file is read aside, and what was read takes effect as
  // OneImagePerTransfer says.
  void Load(const LoadRequest& request);
  // Reads from now on go to files (tests).
  void SetFileSystem(std::shared_ptr<RomFileSystem> files);

  // The window took an error it was posted.
  void ErrorTaken();

  ListenerInfo Listener(std::size_t index) const;
  LinkSnapshot Snapshot() const;
  ControllerState& State() { return m_state; }

 private:
  // A listener and the index of its port (0..2: ports 5..7) in PortLinks.
  struct Port {
    std::unique_ptr<ServerSocket> server;
    std::size_t index = 0;
  };

  std::array<ServerSocket*, 3> Servers() const;

  LinkLoop& m_loop;
  ControllerState& m_state;
  std::unique_ptr<SocketBatch> m_batch;
  // The window, told of what the link does only once the replies issued before are sent.
  std::unique_ptr<LinkEvents> m_afterReplies;
  LinkEvents& m_events;
  std::unique_ptr<ErrorThrottle> m_errors;
  std::array<Port, 3> m_listeners;
  std::unique_ptr<PortLinks> m_ports;
  std::unique_ptr<LoadDoor> m_door;
  std::unique_ptr<LvsLink> m_protocol;
};
