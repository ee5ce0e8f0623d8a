// The link protocol to the emulated machine's network loader: the initialisation sequence, the
// block frames and the handshake state machine that answers each zero byte on port 5.
// Pure C++: it works on the shared record and sends through a PortSink, whose sends may throw; a
// throwing send ends the call at that step, with the steps before it standing.
#pragma once

#include <cstdint>
#include <string_view>

#include "ControllerState.h"
#include "PortSink.h"
#include "StatusView.h"
#include "TransferObserver.h"

// Shown in the status panel when the last block of the image has gone out.
inline constexpr std::string_view kTextFileSent = "Файл отправлен.";

class LvsLink {
 public:
  LvsLink(ControllerState& state, PortSink& sink, StatusView& status);
  // Told of each handshake's start (before the status view) and each transfer's end (after it);
  // nullptr: nobody.
  void SetObserver(TransferObserver* observer) { m_observer = observer; }

  // Sends the twelve-byte initialisation sequence and puts the handshake back to its first state.
  void InitLVS();
  // Handles one received byte; the caller has stored it in InByte5/6/7 first.
  void Read_PU(std::uint8_t port);
  // The header frame of the current block, then its 39 strobe pairs.
  void SendZ();
  // Data frame n (0-7) of the current block, then its 39 strobe pairs; advances ImageOffset by 32.
  void Send32(std::uint8_t n);

 private:
  void sendCell(std::uint8_t port, const std::uint8_t& cell);
  void sendStrobePair();
  void sendFrameTail();
  std::uint8_t blocksBeforeOffset() const;

  ControllerState& m_state;
  PortSink& m_sink;
  StatusView& m_status;
  TransferObserver* m_observer = nullptr;
};
