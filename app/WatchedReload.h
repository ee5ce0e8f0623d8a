// When the watched file's new contents may be loaded: at once between transfers; during a
// transfer of an image, at the next handshake's start (block 1 comes next) or a while after the
// transfer's end, so that no block mixes two images. Bookkeeping only: the owner loads and times.
#pragma once

#include <cstdint>

class WatchedReload {
 public:
  enum class State : std::uint8_t {
    Idle,              // no transfer of an image under way
    Transferring,      // a transfer of an image runs; no change waits
    WaitingForEnd,     // a change waits for the transfer's end or the next handshake
    SettlingAfterEnd,  // the transfer ended with a change waiting: it is loaded shortly
  };
  enum class Action : std::uint8_t {
    None,
    LoadNow,        // load it, with everything a load does
    LoadQuietly,    // load it inside the handshake that has just begun: no InitLVS
    NoteWaiting,    // say that it waits for the transfer's end
    StartSettling,  // load it when the settling time is over (Settled)
  };

  State Now() const { return m_state; }

  Action FileChanged();
  // A handshake has begun; withImage: an image is loaded for it.
  Action HandshakeStarted();
  void HandshakeHasImage(bool withImage);
  Action TransferFinished();
  Action Settled();
  // A load by the operator: it replaces whatever waited.
  void OperatorLoaded() { m_state = State::Idle; }
  // A new image is in place: a transfer that ran is over.
  void ImageReplaced();

 private:
  State m_state = State::Idle;
};
