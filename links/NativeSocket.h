// The few system socket calls the listener layer makes, on POSIX or Winsock, with the outcomes it
// tells apart. Nothing here waits: every socket is non-blocking, but for the link client's while
// LinkClientReader follows it, and every call here passes "don't wait" for that one too.
#pragma once

#include <QtGlobal>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace native {

using Descriptor = qintptr;

// Bytes moved (receive: 0 is the end of the stream), or one of these.
inline constexpr std::ptrdiff_t kWouldBlock = -1;
inline constexpr std::ptrdiff_t kBroken = -2;  // reset, aborted, ...: the connection is unusable

// A listening socket on address:port (a numeric IPv4 or IPv6 address; port 0: any free one) with
// the system's usual backlog; false when the port is held or the system refuses, with nothing left
// open and reason holding the system's own words for it (UTF-8), as "Address already in use".
bool Listen(const std::string& address, std::uint16_t port, Descriptor& listener,
            std::string& reason);
// Whether address is one Listen takes, and whether it is one of this machine's loopback ones
// (127.0.0.0/8, ::1, or 127.x mapped into IPv6): only these keep other machines off the link.
bool IsListenAddress(const std::string& address);
bool IsLoopbackAddress(const std::string& address);
std::uint16_t BoundPort(Descriptor listener);

// Refused: taken and closed at once, since it came when only the program's reserve of descriptors
// was left (DescriptorReserve): a crowd of clients must not leave the window none for its dialog.
enum class AcceptOutcome : std::uint8_t { Accepted, Empty, Refused, OutOfDescriptors, Failed };
inline constexpr int kDescriptorReserve = 64;
// Of a limit of descriptors, those kept back: a quarter of a small limit, so that at a limit of 64
// the three links are still served, and kDescriptorReserve of a large one.
constexpr std::uint64_t DescriptorReserve(std::uint64_t limit) {
  constexpr std::uint64_t most = kDescriptorReserve;
  return limit / 4 < most ? limit / 4 : most;
}
// Takes one pending connection, made non-blocking. One that is kept goes through PrepareAccepted;
// one refused at once is spared those calls: a connect storm would pay them a thousand times a
// second.
AcceptOutcome Accept(Descriptor listener, Descriptor& accepted);
// Without delay (Nagle off) and with keep-alive.
void PrepareAccepted(Descriptor socket);

std::ptrdiff_t Receive(Descriptor socket, std::span<std::uint8_t> into);
// Takes up to size received bytes and lets them go: where the system can (Linux), without copying
// them out. Same outcomes as Receive.
std::ptrdiff_t Discard(Descriptor socket, std::span<std::uint8_t> scratch);
std::ptrdiff_t Send(Descriptor socket, std::span<const std::uint8_t> bytes);
void Close(Descriptor socket);

// The link thread's wake-up where the system cannot wait on anything but sockets: a UDP socket on
// the loopback (in) and one that sends to it (out), both non-blocking.
bool WakePair(Descriptor& in, Descriptor& out);
void RingWake(Descriptor out);
void DrainWake(Descriptor in);

// Tests watch what the system takes, send by send, in the order the calls are made.
using SendObserver = void (*)(Descriptor socket, std::span<const std::uint8_t> taken);
void SetSendObserver(SendObserver observer);

}  // namespace native
