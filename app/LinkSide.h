// Everything the link thread owns: the three listeners, the port links, the protocol core, the
// ROM loader with the shared record, and the one door every load comes through. Its methods run on
// the link thread only; the window posts them there and hears back through LinkEvents.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ControllerState.h"
#include "LinkEvents.h"
#include "LinkLoop.h"
#include "ListenPlace.h"
#include "LoadRequest.h"
#include "OneImagePerTransfer.h"

class LvsLink;
class PortLinks;
class ImageReader;
class RomFileSystem;
class RomLoader;
class ServerConnection;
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

class LinkSide {
 public:
  LinkSide(LinkLoop& loop, ControllerState& state, LinkEvents& events, ListenPlace place);
  ~LinkSide();
  LinkSide(const LinkSide&) = delete;
  LinkSide& operator=(const LinkSide&) = delete;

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
  void ErrorTaken() { --m_errorsQueued; }

  ListenerInfo Listener(std::size_t index) const;
  LinkSnapshot Snapshot() const;
  ControllerState& State() { return m_state; }

 private:
  class ProtocolStatus;

  template <typename Body>
  void Guarded(Body&& body) noexcept;
  using Load_ = OneImagePerTransfer::Load;
  // A load in reading.
  struct Reading {
    LoadRequest request;
    LinkLoop::TimerId slowTimer = 0;
    bool slow = false;
  };

  void ReadBack(LoadId id, RomRead read);
  void SlowRead(LoadId id);
  // Puts what was read in place; inside a handshake just begun, without InitLVS.
  void Apply(Load_ load, bool inHandshake);
  void NoteWaiting(const Load_& load);
  void Report(LoadId id, LoadStage stage);
  void HandshakeStarting();
  void TransferFinished();
  // A transfer has ended, whichever way: what waited goes ahead at once. Short of its last block,
  // the window is told it broke off.
  void EndTransfer(bool lastBlockWent);
  void EndTransferIfLinkGone();
  void IdleTick();
  void ReportError(std::string text);
  void FlushHeldErrors();
  void RetryHeldErrors();

  // The listeners' handlers, one per listener and event.
  void Server0ClientConnect(ServerConnection* connection);
  void Server1ClientConnect(ServerConnection* connection);
  void Server2ClientConnect(ServerConnection* connection);
  void Server0ClientDisconnect(ServerConnection* connection);
  void Server1ClientDisconnect(ServerConnection* connection);
  void Server2ClientDisconnect(ServerConnection* connection);
  void Server0ClientRead(std::uint8_t byte);
  void Server1ClientRead(std::uint8_t byte);
  void Server2ClientRead(std::uint8_t byte);

  LinkLoop& m_loop;
  ControllerState& m_state;
  LinkEvents& m_events;
  std::unique_ptr<SocketBatch> m_batch;
  std::unique_ptr<ServerSocket> m_server0;
  std::unique_ptr<ServerSocket> m_server1;
  std::unique_ptr<ServerSocket> m_server2;
  std::unique_ptr<ProtocolStatus> m_status;
  std::unique_ptr<PortLinks> m_ports;
  std::unique_ptr<LvsLink> m_protocol;
  std::shared_ptr<RomFileSystem> m_files;
  std::unique_ptr<RomLoader> m_romLoader;

  // The door: reads out, what waits for the transfer's end, and the image in place.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);  // for reads delivered late
  std::unique_ptr<ImageReader> m_reader;
  std::map<LoadId, Reading> m_reading;
  LoadId m_newest = 0;
  OneImagePerTransfer m_door;
  bool m_quietLoad = false;              // a load inside a handshake just begun: no InitLVS
  std::optional<LoadRequest> m_inPlace;  // the load whose image is in RomImage
  bool m_inPlaceSent = false;
  bool m_sentNoted = false;  // this transfer's end is told once, not at each repeat
  // Triggers, counted so that a transfer that the emulator has left can be seen to end.
  std::uint64_t m_triggers = 0;
  std::uint64_t m_triggersAtTick = 0;
  int m_quietTicks = 0;
  LinkLoop::TimerId m_idleTimer = 0;

  // Errors the window has not taken yet are bounded; past the bound they are counted here.
  std::int64_t m_errorsQueued = 0;  // posted minus taken, as the window last said
  std::map<std::string, std::int64_t> m_heldErrors;
  LinkLoop::TimerId m_errorTimer = 0;
};
