// A PortSink for tests: keeps every send (port and bytes, in order) and can be told to throw at
// the n-th send from now, as a port without a client would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "PortSink.h"

struct SentRun {
  std::uint8_t port = 0;
  std::vector<std::uint8_t> bytes;

  bool operator==(const SentRun&) const = default;
};

class RecordingSink : public PortSink {
 public:
  void SendToPort(std::uint8_t port, std::span<const std::uint8_t> bytes) override;

  // The n-th send from now (1 = the next one) throws and is not recorded; later sends go through.
  void FailAt(std::size_t n);

  const std::vector<SentRun>& Sends() const { return m_sends; }
  void Clear() { m_sends.clear(); }

 private:
  std::vector<SentRun> m_sends;
  std::size_t m_sendsUntilFailure = 0;  // 0: no failure armed
};
