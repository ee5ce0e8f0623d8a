// A load as it goes through the one door: which way it came, which file, and the number that
// names it to whoever waits on what becomes of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

using LoadId = std::uint64_t;

// Only the wording of its notes depends on the way a load came; the rule is the same for all.
enum class LoadSource : std::uint8_t {
  Dialog,  // Open File or Ctrl+O
  Reload,  // F5: the file chosen last, again
  Drop,
  Named,  // on the command line, or handed over by a second start
  Watch,  // the watched file has changed
};

struct LoadRequest {
  LoadId id = 0;  // increasing: a later request has a greater id
  LoadSource source = LoadSource::Dialog;
  // UTF-8, or on Linux the system's own bytes; nullopt: the dialog was cancelled.
  std::optional<std::string> path;
};

// What has become of a load, told once per stage reached.
enum class LoadStage : std::uint8_t {
  Waiting,     // read; what it does waits for the end of the transfer under way
  InPlace,     // its image is the one the next handshake sends
  NotLoaded,   // refused, or its read failed; the status text and the log say why
  Superseded,  // a later load came before it took effect
  Sent,        // a transfer has sent its image whole
  Replaced,    // another load took its image's place before a transfer sent it whole
};
