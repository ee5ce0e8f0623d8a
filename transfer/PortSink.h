// Where the protocol's bytes go: one call is one send of one run on port 5, 6 or 7.
// An implementation may throw std::runtime_error (no client on the port, a failed socket); the
// protocol then stops at that send, keeping what it had done before it.
#pragma once

#include <cstdint>
#include <span>

class PortSink {
 public:
  virtual ~PortSink() = default;
  virtual void SendToPort(std::uint8_t port, std::span<const std::uint8_t> bytes) = 0;
};
