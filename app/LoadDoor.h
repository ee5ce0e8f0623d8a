// The one door every load comes through on the link thread: the file is read aside, and what was
// read takes effect as OneImagePerTransfer says: at once between transfers, after the transfer
// under way, or inside the next handshake before its first block. It also tells when a transfer
// has ended, whichever way, and tells each load's stages and notes to the window.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "ControllerState.h"
#include "LinkEvents.h"
#include "LinkLoop.h"
#include "LoadRequest.h"
#include "OneImagePerTransfer.h"
#include "TransferObserver.h"

class ErrorThrottle;
class ImageReader;
class RomFileSystem;
class RomLoader;

class LoadDoor final : public TransferObserver {
 public:
  // Sets a ready bit the way a load between transfers does (with InitLVS once all are set).
  using MarkReady = std::function<void(std::uint8_t bit)>;

  LoadDoor(LinkLoop& loop, ControllerState& state, LinkEvents& events, ErrorThrottle& errors,
           MarkReady markReady);
  ~LoadDoor() override;
  LoadDoor(const LoadDoor&) = delete;
  LoadDoor& operator=(const LoadDoor&) = delete;

  void Load(const LoadRequest& request);
  // Reads from now on go to files.
  void SetFileSystem(std::shared_ptr<RomFileSystem> files);
  // A zero byte came on port 5: a transfer under way is still going.
  void Triggered() { ++m_triggers; }
  // A client of the link may have gone, or Stop: a transfer under way ends with its link.
  void LinkMayBeGone();

  void HandshakeStarting() override;
  void TransferFinished() override;

 private:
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
  // A transfer has ended, whichever way: what waited goes ahead at once. Short of its last block,
  // the window is told it broke off.
  void EndTransfer(bool lastBlockWent);
  void IdleTick();

  LinkLoop& m_loop;
  ControllerState& m_state;
  LinkEvents& m_events;
  ErrorThrottle& m_errors;
  MarkReady m_markReady;
  std::shared_ptr<RomFileSystem> m_files;
  std::unique_ptr<RomLoader> m_romLoader;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);  // for reads delivered late
  std::unique_ptr<ImageReader> m_reader;

  std::map<LoadId, Reading> m_reading;
  LoadId m_newest = 0;
  OneImagePerTransfer m_rule;
  bool m_quietLoad = false;              // a load inside a handshake just begun: no InitLVS
  std::optional<LoadRequest> m_inPlace;  // the load whose image is in RomImage
  bool m_inPlaceSent = false;
  bool m_sentNoted = false;  // this transfer's end is told once, not at each repeat
  // Triggers, counted so that a transfer that the emulator has left can be seen to end.
  std::uint64_t m_triggers = 0;
  std::uint64_t m_triggersAtTick = 0;
  int m_quietTicks = 0;
  LinkLoop::TimerId m_idleTimer = 0;
};
