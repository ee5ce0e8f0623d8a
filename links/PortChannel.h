// The tie of each emulated port (5, 6, 7) to its listener, TCP port, check box, readiness bit,
// receive cell and log texts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ControllerState.h"

struct PortChannel {
  std::uint8_t port;          // the emulated port: the key every other room uses
  std::string_view listener;  // Server0..Server2
  std::uint16_t tcpPort;      // 30360..30362
  std::string_view checkBox;  // CBox5..CBox7
  std::uint8_t bit;           // its ReadyMask bit value
  std::uint8_t ControllerState::*receiveCell;
  std::string_view connectedTail;     // after "[time"
  std::string_view disconnectedTail;  // after "[time"
  std::string_view refusedTail;       // after "[time": a client past the listener's bound
  std::string_view startLine;
  std::string_view startFailureLine;
  std::string_view stopLine;
};

inline constexpr std::array<PortChannel, 3> kPortChannels{{
    {5, "Server0", 30360, "CBox5", 0x01, &ControllerState::InByte5, "] connected: 5",
     "] disconnected: 5", "] refused: 5 (too many clients)", "Server5 start Ok",
     "Error start Server5", "Server5 Stop"},
    {6, "Server1", 30361, "CBox6", 0x02, &ControllerState::InByte6, "] connected: 6",
     "] disconnected: 6", "] refused: 6 (too many clients)", "Server6 start Ok",
     "Error start Server6", "Server6 Stop"},
    {7, "Server2", 30362, "CBox7", 0x04, &ControllerState::InByte7, "] connected: 7",
     "] disconnected: 7", "] refused: 7 (too many clients)", "Server7 start Ok",
     "Error start Server7", "Server7 Stop"},
}};

// The channel of port 5, 6 or 7; nullptr for any other number.
constexpr const PortChannel* ChannelOfPort(std::uint8_t port) {
  for (const auto& channel : kPortChannels) {
    if (channel.port == port) return &channel;
  }
  return nullptr;
}
