// The bytes a correct LVS controller sends, trigger by trigger, written from the protocol's state
// table for these tests. The loader's checker works from frame positions instead, so the two check
// each other; the worked two-block totals pin both.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

struct ControllerAnswer {
  std::vector<std::uint8_t> port5;
  std::vector<std::uint8_t> port6;
  // How many of the port-5 bytes go out before the port-6 bytes; the rest follow them.
  std::size_t port5Before = 0;
};

class ControllerScript {
 public:
  explicit ControllerScript(std::vector<std::uint8_t> image);

  // The init sequence for ports 5, 6 and 7, and back to the first handshake state from block 1.
  static std::array<std::vector<std::uint8_t>, 3> initSequence();
  // The same bytes as the controller sends them: (port, bytes) in order across the ports.
  static std::vector<std::pair<int, std::vector<std::uint8_t>>> initSends();
  void restart();
  ControllerAnswer trigger();

  std::int32_t blockTotal() const { return m_blockTotal; }
  bool finished() const { return m_finished; }

 private:
  void sendHeader(ControllerAnswer& answer);
  void sendData(ControllerAnswer& answer, std::uint8_t subBlock);
  static void appendPairs(ControllerAnswer& answer, std::int32_t count);

  std::vector<std::uint8_t> m_image;  // padded like the controller's image buffer
  std::int32_t m_blockTotal = 0;
  std::uint8_t m_state = 0;
  std::uint8_t m_ackCount = 0;
  std::uint8_t m_subBlock = 0;
  std::uint8_t m_blocksSent = 0;
  std::uint8_t m_headerSum = 0;
  std::int32_t m_offset = 0;
  bool m_finished = false;
};
