// The rule every load follows, whichever way it came: one image per transfer. A transfer under way
// finishes with the image it began with; what a load does (the new image, bit 3, InitLVS, the
// status text) takes effect between transfers. A load read during a transfer waits, the newest
// replacing one that waited, until the transfer ends or the emulator begins a new handshake first
// (then it is put in place inside that handshake, before block 1).
//
// A transfer begins with a handshake that has an image to send, and ends when its last block has
// gone, when the link's connections go (a client of the link leaves, or Stop), or when the
// emulator has sent no trigger for kTransferIdle: a running transfer triggers every few
// milliseconds, so silence that long means the emulator gave the transfer up.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include "LoadRequest.h"
#include "RomLoader.h"

inline constexpr std::chrono::milliseconds kTransferIdle{1000};

class OneImagePerTransfer {
 public:
  // A load whose file has been read, on its way to the record.
  struct Load {
    LoadRequest request;
    RomRead read;
    bool slow = false;        // its read took long enough to be noted
    bool announced = false;   // its outcome was noted when it came, during a transfer
    bool errorShown = false;  // its read's error has been shown already
  };

  bool UnderWay() const { return m_underWay; }
  // A load has been read: false when it can take effect at once.
  bool MustWait() const { return m_underWay; }
  // It waits; what waited before it comes back, superseded.
  std::optional<Load> Hold(Load load) { return std::exchange(m_waiting, std::move(load)); }
  // A handshake begins: what waited, to be put in place within it (no InitLVS of its own).
  // Then Begun, with whether there is an image for it to send.
  std::optional<Load> HandshakeStarting() {
    m_underWay = false;
    return std::exchange(m_waiting, std::nullopt);
  }
  void Begun(bool withImage) { m_underWay = withImage; }
  // The transfer has ended, in any of its ways: what waited, to take effect with all a load does.
  std::optional<Load> Ended() {
    m_underWay = false;
    return std::exchange(m_waiting, std::nullopt);
  }

 private:
  bool m_underWay = false;
  std::optional<Load> m_waiting;
};
