#include "TraceFormat.h"

#include <array>
#include <charconv>

namespace {

constexpr std::array<std::string_view, 8> kKindNames{"connect",  "disconnect", "refused", "in",
                                                     "in-count", "out",        "dropped", "end"};
constexpr std::array<std::string_view, 6> kEndNames{"peer-closed",     "peer-reset", "send-failed",
                                                    "too-much-unsent", "stopped",    "error"};
constexpr char kHex[] = "0123456789ABCDEF";
// Wide enough for about three hours, so that the columns of a session stay aligned.
constexpr std::size_t kTimeWidth = 10;

void appendNumber(std::string& out, std::int64_t value, std::size_t width = 0) {
  std::array<char, 24> digits{};
  const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  const std::size_t length = static_cast<std::size_t>(end - digits.data());
  if (length < width) out.append(width - length, ' ');
  out.append(digits.data(), length);
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> found;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) ++at;
    const std::size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '\r') ++at;
    if (at > start) found.push_back(line.substr(start, at - start));
  }
  return found;
}

std::optional<std::int64_t> number(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string TraceHeaderLine() {
  return std::string(kTraceMagic) + ' ' + std::to_string(kTraceVersion);
}

std::optional<int> TraceHeaderVersion(std::string_view line) {
  const auto found = words(line);
  if (found.size() != 3 || found[0] != "korvex-lvs" || found[1] != "trace") return std::nullopt;
  const auto version = number(found[2]);
  if (!version || *version < 1 || *version > 1000000) return std::nullopt;
  return static_cast<int>(*version);
}

std::string_view TraceEndName(TraceEnd why) { return kEndNames[static_cast<std::size_t>(why)]; }

void AppendTraceLine(std::string& out, std::int64_t micros, int port, char role,
                     std::uint32_t client, TraceKind kind, TraceEnd why, std::int64_t count,
                     std::span<const std::uint8_t> bytes) {
  appendNumber(out, micros, kTimeWidth);
  out += ' ';
  if (port == 0) {
    out += '-';
  } else {
    appendNumber(out, port);
  }
  out += ' ';
  if (role == 0) {
    out += '-';
  } else {
    out += role;
    appendNumber(out, client);
  }
  out += ' ';
  out += kKindNames[static_cast<std::size_t>(kind)];
  switch (kind) {
    case TraceKind::Disconnect:
      out += ' ';
      out += TraceEndName(why);
      break;
    case TraceKind::InCount:
    case TraceKind::Dropped:
      out += ' ';
      appendNumber(out, count);
      break;
    case TraceKind::In:
    case TraceKind::Out:
      for (const std::uint8_t byte : bytes) {
        out += ' ';
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
      }
      break;
    default:
      break;
  }
}

std::optional<TraceEvent> ParseTraceLine(std::string_view line, std::string& why) {
  const auto found = words(line);
  if (found.size() < 4) {
    why = "not a trace event (time, port, client and event expected)";
    return std::nullopt;
  }
  TraceEvent event;
  const auto micros = number(found[0]);
  if (!micros) {
    why = "not a time in microseconds: '" + std::string(found[0]) + "'";
    return std::nullopt;
  }
  event.micros = *micros;
  if (found[1] != "-") {
    if (found[1] != "5" && found[1] != "6" && found[1] != "7") {
      why = "not a port (5, 6, 7 or -): '" + std::string(found[1]) + "'";
      return std::nullopt;
    }
    event.port = found[1][0] - '0';
  }
  if (found[2] != "-") {
    const auto client = found[2].size() >= 2 ? number(found[2].substr(1)) : std::nullopt;
    if ((found[2][0] != 'L' && found[2][0] != 'B') || !client || *client == 0 ||
        *client > 0xFFFFFFFF) {
      why = "not a client (L<n>, B<n> or -): '" + std::string(found[2]) + "'";
      return std::nullopt;
    }
    event.role = found[2][0];
    event.client = static_cast<std::uint32_t>(*client);
  }
  std::size_t kind = 0;
  while (kind < kKindNames.size() && kKindNames[kind] != found[3]) ++kind;
  if (kind == kKindNames.size()) {
    why = "not an event this reader knows: '" + std::string(found[3]) + "'";
    return std::nullopt;
  }
  event.kind = static_cast<TraceKind>(kind);
  const std::span<const std::string_view> data = std::span(found).subspan(4);
  const bool onClient = event.port != 0 && event.role != 0;
  switch (event.kind) {
    case TraceKind::Connect:
    case TraceKind::Disconnect:
    case TraceKind::In:
    case TraceKind::InCount:
    case TraceKind::Out:
      if (!onClient) {
        why = "a client's event without its port and client";
        return std::nullopt;
      }
      break;
    case TraceKind::Refused:
      if (event.port == 0) {
        why = "a refusal without its port";
        return std::nullopt;
      }
      break;
    default:
      break;
  }
  switch (event.kind) {
    case TraceKind::Disconnect: {
      std::size_t end = 0;
      while (end < kEndNames.size() && (data.size() != 1 || kEndNames[end] != data[0])) ++end;
      if (end == kEndNames.size()) {
        why = "a disconnect without a reason this reader knows";
        return std::nullopt;
      }
      event.why = static_cast<TraceEnd>(end);
      return event;
    }
    case TraceKind::InCount:
    case TraceKind::Dropped: {
      const auto count = data.size() == 1 ? number(data[0]) : std::nullopt;
      if (!count) {
        why = "a count expected";
        return std::nullopt;
      }
      event.count = *count;
      return event;
    }
    case TraceKind::In:
    case TraceKind::Out:
      if (data.empty()) {
        why = "bytes expected";
        return std::nullopt;
      }
      event.bytes.reserve(data.size());
      for (const std::string_view text : data) {
        const int high = text.size() == 2 ? hexDigit(text[0]) : -1;
        const int low = text.size() == 2 ? hexDigit(text[1]) : -1;
        if (high < 0 || low < 0) {
          why = "not a byte in hex: '" + std::string(text) + "'";
          return std::nullopt;
        }
        event.bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
      }
      return event;
    default:
      if (!data.empty()) {
        why = "more than the event carries";
        return std::nullopt;
      }
      return event;
  }
}
