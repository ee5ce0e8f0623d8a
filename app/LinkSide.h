// Everything the link thread owns: the three listeners, the port links, the protocol core, the
// ROM loader with the shared record, and the watched file's reload bookkeeping. Its methods run on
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
#include "WatchedReload.h"

class LvsLink;
class PortLinks;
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
  LinkSide(LinkLoop& loop, ControllerState& state, LinkEvents& events,
           std::array<std::uint16_t, 3> tcpPorts);
  ~LinkSide();
  LinkSide(const LinkSide&) = delete;
  LinkSide& operator=(const LinkSide&) = delete;

  // The operator's commands.
  void FormCreate();
  void FormCloseQuery();
  void ButOpenClick();
  void ButCloseClick();
  // A load by the dialog, a drop or the command line (UTF-8; nullopt: the dialog was cancelled).
  void Load(const std::optional<std::string>& path);
  // The watched file has new contents: loaded now, or once the transfer under way has ended.
  void WatchedFileChanged(const std::string& path);

  // The window took an error it was posted.
  void ErrorTaken() { --m_errorsQueued; }

  ListenerInfo Listener(std::size_t index) const;
  LinkSnapshot Snapshot() const;
  ControllerState& State() { return m_state; }

 private:
  class ProtocolStatus;

  template <typename Body>
  void Guarded(Body&& body) noexcept;
  // Every load goes through here, so that the window hears of each one's end.
  LoadOutcome LoadRom(const std::optional<std::string>& path);
  void ReloadWatchedFile(bool atHandshake);
  void Act(WatchedReload::Action action);
  void HandshakeStarting();
  void TransferEnded();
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
  std::unique_ptr<RomFileSystem> m_files;
  std::unique_ptr<RomLoader> m_romLoader;

  // The watched file: a change during a transfer waits for its end or the next handshake.
  std::string m_watchedPath;
  WatchedReload m_reload;
  bool m_quietLoad = false;  // a reload at a handshake's start: no InitLVS inside it
  LinkLoop::TimerId m_reloadTimer = 0;

  // Errors the window has not taken yet are bounded; past the bound they are counted here.
  std::int64_t m_errorsQueued = 0;  // posted minus taken, as the window last said
  std::map<std::string, std::int64_t> m_heldErrors;
  LinkLoop::TimerId m_errorTimer = 0;
};
