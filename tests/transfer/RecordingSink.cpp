/*
 * Copies each run into the list, except the one that brings an armed countdown to zero, which
 * throws instead.
 */
#include "RecordingSink.h"

#include <stdexcept>

void RecordingSink::SendToPort(std::uint8_t port, std::span<const std::uint8_t> bytes) {
  if (m_sendsUntilFailure != 0 && --m_sendsUntilFailure == 0) {
    throw std::runtime_error("Socket error 10057");
  }
  m_sends.push_back({port, {bytes.begin(), bytes.end()}});
}

void RecordingSink::FailAt(std::size_t n) { m_sendsUntilFailure = n; }
