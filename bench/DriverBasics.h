// What every part of the benchmark driver shares: its clock, how long it waits for an answer,
// and how it gives up (an exception with the text, which main prints).
#pragma once

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

namespace bench {

using Clock = std::chrono::steady_clock;

constexpr int kTimeoutMs = 10000;

[[noreturn]] inline void fail(const std::string& text) { throw std::runtime_error(text); }

[[noreturn]] inline void failSystem(const std::string& what) {
  fail(what + ": " + std::strerror(errno));
}

}  // namespace bench
