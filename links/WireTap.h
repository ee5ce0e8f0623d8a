// What the listener layer tells a trace of the wire, on the link thread: every connect, leave and
// refusal, and what each receive and send took, after the system call that moved it. Installed
// on the loop (LinkLoop::SetTap); nothing is asked of it on the way from a trigger to its reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "TraceFormat.h"

class WireTap {
 public:
  // A client as the trace names it: its port (5, 6, 7), its number in the order accepted, and
  // whether it is the port's link client (fixed when it is accepted).
  struct Client {
    std::uint8_t port = 0;
    std::uint32_t number = 0;
    bool link = false;
  };

  virtual void Connected(const Client& client) = 0;
  virtual void Disconnected(const Client& client, TraceEnd why) = 0;
  virtual void Refused(std::uint8_t port) = 0;
  // A bystander's bytes are traced by their count: a flood must not fill the disk.
  virtual void Received(const Client& client, std::span<const std::uint8_t> bytes) = 0;
  // Bytes let go unread (a bystander's, or any that no handler wants): their count.
  virtual void ReceivedCount(const Client& client, std::size_t count) = 0;
  virtual void Sent(const Client& client, std::span<const std::uint8_t> bytes) = 0;

 protected:
  ~WireTap() = default;
};
