// The wire trace's text: one event a line, readable by people and by the trace checker. A trace
// written by one version is read by every later one: a reader of version kTraceVersion takes the
// lines of every version up to it, skips comment lines (#) and blank ones.
//
//   korvex-lvs trace 1
//   # comments
//   <microseconds> <port> <client> <event> [data]
//
// microseconds: since the trace began; port: 5, 6, 7 or "-"; client: L<n> (the port's link client)
// or B<n> (a bystander), numbered from 1 in the order accepted, or "-"; event and data:
//   connect                     a client was accepted
//   disconnect <why>            it is gone: peer-closed, peer-reset, send-failed, too-much-unsent,
//                               stopped (Stop or closing), error (its connect handling failed)
//   refused                     a client past the port's bound, closed at once
//   in <hex bytes>              what one receive of the link client took
//   in-count <n>                what one receive of a bystander took: its count only
//   out <hex bytes>             what one send took, to the link client
//   dropped <n>                 n events were lost here: the trace's buffer was full
//   end                         the trace was closed; a trace without it was cut short
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int kTraceVersion = 1;
inline constexpr std::string_view kTraceMagic = "korvex-lvs trace";

enum class TraceKind : std::uint8_t {
  Connect,
  Disconnect,
  Refused,
  In,
  InCount,
  Out,
  Dropped,
  End
};

// Why a client left, as the trace names it.
enum class TraceEnd : std::uint8_t {
  PeerClosed,
  PeerReset,
  SendFailed,
  TooMuchUnsent,
  Stopped,
  Error
};

struct TraceEvent {
  std::int64_t micros = 0;
  int port = 0;              // 5, 6, 7; 0: none
  char role = 0;             // 'L', 'B'; 0: none
  std::uint32_t client = 0;  // 0: none
  TraceKind kind = TraceKind::End;
  TraceEnd why = TraceEnd::PeerClosed;  // Disconnect
  std::int64_t count = 0;               // InCount, Dropped
  std::vector<std::uint8_t> bytes;      // In, Out

  bool operator==(const TraceEvent&) const = default;
};

// "korvex-lvs trace 1".
std::string TraceHeaderLine();
// The version a header line names, if it is one.
std::optional<int> TraceHeaderVersion(std::string_view line);

// Appends one event's line, without its line end. Made for the writer's loop: no allocation
// beyond the growth of out.
void AppendTraceLine(std::string& out, std::int64_t micros, int port, char role,
                     std::uint32_t client, TraceKind kind, TraceEnd why, std::int64_t count,
                     std::span<const std::uint8_t> bytes);
inline void AppendTraceLine(std::string& out, const TraceEvent& event) {
  AppendTraceLine(out, event.micros, event.port, event.role, event.client, event.kind, event.why,
                  event.count, event.bytes);
}

// One line (without its end) as an event; nullopt with why set for a line that is none.
std::optional<TraceEvent> ParseTraceLine(std::string_view line, std::string& why);

std::string_view TraceEndName(TraceEnd why);
